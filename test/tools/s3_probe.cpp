// A command-line face of the object-store core for checks against a real S3
// server (scripts/test-s3-core.sh): it signs requests that the command-line
// HTTP client then sends, and reads the bodies that come back, so the
// signer, the encodings and the parsers meet a real server before the
// extension's own client exists.
//
//   ostrel_s3_probe sign METHOD ENDPOINT STYLE BUCKET KEY [NAME=VALUE...]
//       Prints the url (origin, encoded path, canonical query) and then one
//       "Name: value" line per header to send. Credentials and region from
//       AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, S3_REGION; the payload hash
//       from S3_PAYLOAD_HASH (default: that of an empty body). STYLE is path
//       or virtual; query parameters are unencoded.
//   ostrel_s3_probe list < BODY
//       A listing page: one line "key<TAB>size<TAB>last_modified<TAB>etag"
//       per object, then "truncated" or "complete" and the next token.
//   ostrel_s3_probe failure STATUS < BODY
//       The SQLSTATE, message and detail of a refused request.
//
// Failures print the S3Error's SQLSTATE and message on stderr and exit 1.
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <iterator>
#include <string>

#include "core/s3/list_response.hpp"
#include "core/s3/location.hpp"
#include "core/s3/sigv4.hpp"
#include "core/s3/store_error.hpp"
#include "src/signing_hash.hpp"

namespace {

using namespace ostrel;

std::string env(const char* name, const char* fallback = nullptr) {
    const char* value = std::getenv(name);
    if (value != nullptr) return value;
    if (fallback != nullptr) return fallback;
    throw std::runtime_error(std::string(name) + " is not set");
}

std::string read_stdin() {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

int sign(int argc, char** argv) {
    if (argc < 7) throw std::runtime_error("sign METHOD ENDPOINT STYLE BUCKET KEY [NAME=VALUE...]");
    const s3::Endpoint endpoint = s3::parse_endpoint(argv[3]);
    const s3::RequestTarget target =
        s3::request_target(endpoint, s3::parse_addressing_style(argv[4]), argv[5], argv[6]);
    s3::HttpRequest request{
        argv[2], target.path, {}, {{"Host", target.host}}, env("S3_PAYLOAD_HASH", s3::kEmptyPayloadHash.data())};
    for (int i = 7; i < argc; ++i) {
        const std::string param = argv[i];
        const std::size_t equals = param.find('=');
        request.query.emplace_back(param.substr(0, equals),
                                   equals == std::string::npos ? "" : param.substr(equals + 1));
    }
    const std::unique_ptr<crypto::CryptoProvider> provider = crypto::aws_lc_fips_provider();
    const crypto::ProviderSigningHash hash(*provider);
    s3::sign_request(request, {env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), env("S3_SESSION_TOKEN", "")},
                     env("S3_REGION"), std::time(nullptr), hash);
    const std::string query = s3::canonical_query(request.query);
    std::cout << target.origin << s3::encoded_path(target.path) << (query.empty() ? "" : "?" + query) << "\n";
    for (const auto& [name, value] : request.headers) std::cout << name << ": " << value << "\n";
    return 0;
}

int list() {
    const s3::ListPage page = s3::parse_list_page(read_stdin());
    for (const s3::ListedObject& object : page.objects)
        std::cout << object.key << "\t" << object.size << "\t" << object.last_modified << "\t" << object.etag << "\n";
    std::cout << (page.is_truncated ? "truncated\t" : "complete\t") << page.next_continuation_token.value_or("")
              << "\n";
    return 0;
}

int failure(int argc, char** argv) {
    if (argc < 3) throw std::runtime_error("failure STATUS");
    const s3::StoreFailure failure =
        s3::failure_from_response(std::stoi(argv[2]), s3::parse_error_document(read_stdin()), "the request");
    std::cout << unpack_sqlstate(failure.sqlstate) << "\t" << failure.message << "\t" << failure.detail << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "sign") return sign(argc, argv);
        if (command == "list") return list();
        if (command == "failure") return failure(argc, argv);
        std::cerr << "usage: ostrel_s3_probe sign|list|failure ...\n";
        return 2;
    } catch (const ostrel::s3::S3Error& e) {
        std::cerr << ostrel::unpack_sqlstate(e.sqlstate()) << ": " << e.message() << " (" << e.detail().value_or("")
                  << ")\n";
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
    }
    return 1;
}
