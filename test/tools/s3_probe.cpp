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
//   ostrel_s3_probe fetch METHOD ENDPOINT STYLE BUCKET KEY [NAME=VALUE...]
//       Signs as above and sends the request itself through the static
//       libcurl on AWS-LC (only when built with it; `fetch` alone exits 0
//       then): the body of a PUT from stdin, hashed and signed; the server's
//       CA from S3_CA_FILE. Prints the HTTP status on the first line, then
//       the body.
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
#include <memory>
#include <string>

#include "core/s3/list_response.hpp"
#include "core/s3/location.hpp"
#include "core/s3/sigv4.hpp"
#include "core/s3/store_error.hpp"
#include "crypto/signing_hash.hpp"

#ifdef OSTREL_PROBE_CURL
#include <curl/curl.h>
#endif

namespace {

using namespace ostrel;

std::string env(const char* name, const char* fallback = nullptr) {
    const char* value = std::getenv(name);
    if (value != nullptr) return value;
    if (fallback != nullptr) return fallback;
    throw std::runtime_error(std::string(name) + " is not set");
}

const s3::SigningHash& fips_hash() {
    static const std::unique_ptr<crypto::CryptoProvider> provider = crypto::aws_lc_fips_provider();
    static const crypto::ProviderSigningHash hash(*provider);
    return hash;
}

std::string read_stdin() {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// The request of the sign and fetch commands, signed, and its url.
struct SignedRequest {
    s3::HttpRequest request;
    std::string url;
};

SignedRequest signed_request(int argc, char** argv, const std::string& payload_hash) {
    if (argc < 7) throw std::runtime_error("sign|fetch METHOD ENDPOINT STYLE BUCKET KEY [NAME=VALUE...]");
    const s3::Endpoint endpoint = s3::parse_endpoint(argv[3]);
    const s3::RequestTarget target =
        s3::request_target(endpoint, s3::parse_addressing_style(argv[4]), argv[5], argv[6]);
    s3::HttpRequest request{argv[2], target.path, {}, {{"Host", target.host}}, payload_hash};
    for (int i = 7; i < argc; ++i) {
        const std::string param = argv[i];
        const std::size_t equals = param.find('=');
        request.query.emplace_back(param.substr(0, equals),
                                   equals == std::string::npos ? "" : param.substr(equals + 1));
    }
    s3::sign_request(request, {env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), env("S3_SESSION_TOKEN", "")},
                     env("S3_REGION"), std::time(nullptr), fips_hash());
    const std::string query = s3::canonical_query(request.query);
    return {request, target.origin + s3::encoded_path(target.path) + (query.empty() ? "" : "?" + query)};
}

int sign(int argc, char** argv) {
    const SignedRequest signed_ = signed_request(argc, argv, env("S3_PAYLOAD_HASH", s3::kEmptyPayloadHash.data()));
    std::cout << signed_.url << "\n";
    for (const auto& [name, value] : signed_.request.headers) std::cout << name << ": " << value << "\n";
    return 0;
}

#ifdef OSTREL_PROBE_CURL
size_t append(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

int fetch(int argc, char** argv) {
    if (argc == 2) return 0;
    const std::string method = argc > 2 ? argv[2] : "";
    const std::string body = method == "PUT" ? read_stdin() : "";
    const SignedRequest signed_ = signed_request(argc, argv, s3::hex(fips_hash().sha256(body)));
    const std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
    for (const auto& [name, value] : signed_.request.headers) {
        std::string line = name;
        line.append(": ").append(value);
        curl_slist* more = curl_slist_append(headers.get(), line.c_str());
        if (more == nullptr) throw std::bad_alloc();
        (void)headers.release();
        headers.reset(more);
    }
    std::string received;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, signed_.url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // Keys are sent as they are: no dot-segment resolution.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
    const std::string ca_file = env("S3_CA_FILE", "");
    if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    if (method == "PUT") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) throw std::runtime_error(std::string("transfer failed: ") + curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    std::cout << status << "\n" << received;
    return 0;
}
#endif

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
#ifdef OSTREL_PROBE_CURL
        if (command == "fetch") return fetch(argc, argv);
#endif
        if (command == "list") return list();
        if (command == "failure") return failure(argc, argv);
        std::cerr << "usage: ostrel_s3_probe sign|fetch|list|failure ...\n";
        return 2;
    } catch (const ostrel::s3::S3Error& e) {
        std::cerr << ostrel::unpack_sqlstate(e.sqlstate()) << ": " << e.message() << " (" << e.detail().value_or("")
                  << ")\n";
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
    }
    return 1;
}
