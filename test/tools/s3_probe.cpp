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
//       libcurl on AWS-LC: the body of a PUT from stdin, hashed and signed;
//       the server's CA from S3_CA_FILE. Prints the HTTP status on the first
//       line, then the body.
//   ostrel_s3_probe client BUCKET < KEYS
//       Checks the object-store client (core/s3/client.hpp) against the
//       server of S3_ENDPOINT and S3_ENDPOINT_TLS: listing BUCKET, which
//       holds exactly KEYS (one per line, in byte order) and the object
//       "a.txt", reading, multipart uploads, removal, refusals, TLS and the
//       signal mask of the client's threads. One line per check ("ok ..." or
//       "FAIL ..."), "info ..." lines for what the server does; exits 1 when
//       a check failed.
//   ostrel_s3_probe list < BODY
//       A listing page: one line "key<TAB>size<TAB>last_modified<TAB>etag"
//       per object, then "truncated" or "complete" and the next token.
//   ostrel_s3_probe failure STATUS < BODY
//       The SQLSTATE, message and detail of a refused request.
//
// Failures print the S3Error's SQLSTATE and message on stderr and exit 1.
#include <dirent.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include "core/s3/client.hpp"
#include "core/s3/list_response.hpp"
#include "core/s3/location.hpp"
#include "core/s3/sigv4.hpp"
#include "core/s3/store_error.hpp"
#include "crypto/signing_hash.hpp"
#include "test/tools/s3_tool.hpp"

#include <curl/curl.h>

namespace {

using namespace ostrel;
using tools::env;
using tools::fips_hash;
using tools::list_all;
using tools::never_interrupted;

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

size_t append(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

int fetch(int argc, char** argv) {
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

// The client's checks (command client).
struct Checks {
    int failed = 0;
    void expect(const std::string& name, bool passed, const std::string& detail = "") {
        std::cout << (passed ? "ok " : "FAIL ") << name << (passed || detail.empty() ? "" : ": " + detail) << "\n";
        if (!passed) ++failed;
    }
};

// The SQLSTATE of the S3Error `action` throws, "ok" when it throws none.
std::string outcome(const std::function<void()>& action) {
    try {
        action();
        return "ok";
    } catch (const s3::S3Error& e) {
        return unpack_sqlstate(e.sqlstate()) + " " + e.message() + " (" + e.detail().value_or("") + ")";
    }
}

s3::ClientSettings client_settings(const std::string& endpoint) {
    s3::ClientSettings settings;
    settings.endpoint = s3::parse_endpoint(endpoint);
    settings.region = env("S3_REGION");
    settings.ca_file = env("S3_CA_FILE", "");
    settings.retries = 1;
    return settings;
}

s3::Credentials credentials() { return {env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), ""}; }

std::string keys_of(const std::vector<s3::ListedObject>& objects) {
    std::string out;
    for (const auto& object : objects) out += object.key + "\n";
    return out;
}

std::set<std::string> task_ids() {
    std::set<std::string> out;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') out.insert(entry->d_name);
    closedir(dir);
    return out;
}

// Whether thread `tid` blocks every signal a process can be sent (all but
// SIGKILL, SIGSTOP and the two glibc keeps).
bool blocks_all_signals(const std::string& tid) {
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::uint64_t expected = ~std::uint64_t{0};
    for (int signal : {9, 19, 32, 33}) expected &= ~(std::uint64_t{1} << (signal - 1));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) & expected) == expected;
    return false;
}

void check_multipart(Checks& checks, s3::Client& client, const std::string& bucket) {
    const std::string part1(5u << 20, 'a'), part2 = "tail";
    std::string id = client.create_upload(bucket, "mp/obj");
    const std::vector<s3::CompletedPart> parts = {{1, client.upload_part(bucket, "mp/obj", id, 1, part1)},
                                                  {2, client.upload_part(bucket, "mp/obj", id, 2, part2)}};
    checks.expect("completing an upload of a new key with If-None-Match: *",
                  outcome([&] { client.complete_upload(bucket, "mp/obj", id, parts, true); }) == "ok");
    const auto listed = list_all(client, bucket, "mp/", 1000);
    checks.expect("the completed object is listed",
                  listed.size() == 1 && listed[0].key == "mp/obj" &&
                      listed[0].size == static_cast<std::int64_t>(part1.size() + part2.size()),
                  keys_of(listed));
    const auto body = client.get(bucket, "mp/obj", listed.empty() ? "" : listed[0].etag, 6u << 20);
    checks.expect("the completed object reads back", body && *body == part1 + part2);

    // Completing again over the existing key, asking for its absence.
    id = client.create_upload(bucket, "mp/obj");
    const std::vector<s3::CompletedPart> again = {{1, client.upload_part(bucket, "mp/obj", id, 1, "new")}};
    const std::string result = outcome([&] { client.complete_upload(bucket, "mp/obj", id, again, true); });
    std::cout << "info If-None-Match: * on completing over an existing key: " << result << "\n";
    const auto after = client.get(bucket, "mp/obj", "", 6u << 20);
    std::cout << "info the key then holds " << (after && *after == "new" ? "the new object" : "the old object") << "\n";
    if (result != "ok") client.abort_upload(bucket, "mp/obj", id);

    // An aborted upload leaves nothing.
    id = client.create_upload(bucket, "mp/aborted");
    client.upload_part(bucket, "mp/aborted", id, 1, "x");
    const auto pending = client.list_uploads(bucket, "mp/");
    bool found = false;
    for (const auto& upload : pending) found = found || (upload.key == "mp/aborted" && upload.upload_id == id);
    checks.expect("an unfinished upload is listed", found);
    client.abort_upload(bucket, "mp/aborted", id);
    bool still = false;
    for (const auto& upload : client.list_uploads(bucket, "mp/")) still = still || upload.upload_id == id;
    checks.expect("an aborted upload is no longer listed", !still);
    checks.expect("an aborted upload made no object", keys_of(list_all(client, bucket, "mp/aborted", 1000)).empty());
    checks.expect("aborting it again succeeds",
                  outcome([&] { client.abort_upload(bucket, "mp/aborted", id); }) == "ok");

    client.remove(bucket, "mp/obj");
    checks.expect("a removed object is not listed", keys_of(list_all(client, bucket, "mp/", 1000)).empty());
    checks.expect("removing it again succeeds", outcome([&] { client.remove(bucket, "mp/obj"); }) == "ok");
}

int client_checks(int argc, char** argv) {
    if (argc < 3) throw std::runtime_error("client BUCKET < KEYS");
    const std::string bucket = argv[2];
    const std::string expected = read_stdin();
    Checks checks;
    s3::Client client(client_settings(env("S3_ENDPOINT")), credentials(), fips_hash(), never_interrupted);

    const auto listed = list_all(client, bucket, "", 3);
    checks.expect("listing in pages of three returns every key", keys_of(listed) == expected, keys_of(listed));
    s3::Client tls(client_settings(env("S3_ENDPOINT_TLS")), credentials(), fips_hash(), never_interrupted);
    checks.expect("listing over https is the same", keys_of(list_all(tls, bucket, "", 3)) == expected);
    std::string etag;
    for (const auto& object : listed)
        if (object.key == "a.txt") etag = object.etag;
    checks.expect("reading with the listed ETag", client.get(bucket, "a.txt", etag, 100) == "body of a.txt");
    checks.expect("reading with another ETag is nothing", client.get(bucket, "a.txt", "\"0123\"", 100) == std::nullopt);
    checks.expect("reading over the size limit",
                  outcome([&] { client.get(bucket, "a.txt", etag, 5); }).rfind("54000", 0) == 0);
    checks.expect("reading a missing key",
                  outcome([&] { client.get(bucket, "nothing", "", 5); }).rfind("58P01", 0) == 0);
    checks.expect("a dot segment reaches the store",
                  client.get(bucket, "dots/a/../b", "", 100) == std::optional<std::string>("body of dots/a/../b"));
    check_multipart(checks, client, bucket);

    s3::Client anonymous(client_settings(env("S3_ENDPOINT")), std::nullopt, fips_hash(), never_interrupted);
    const std::string refused = outcome([&] { anonymous.list(bucket, {}); });
    std::cout << "info anonymous listing: " << refused << "\n";
    checks.expect("an anonymous listing is refused", refused.rfind("42501", 0) == 0, refused);
    s3::Credentials wrong = credentials();
    wrong.secret_access_key = "wrong-" + wrong.secret_access_key;
    s3::Client bad_secret(client_settings(env("S3_ENDPOINT")), wrong, fips_hash(), never_interrupted);
    const std::string bad = outcome([&] { bad_secret.list(bucket, {}); });
    std::cout << "info wrong secret: " << bad << "\n";
    checks.expect("a wrong secret is refused", bad.rfind("28000", 0) == 0, bad);
    s3::ClientSettings other_ca = client_settings(env("S3_ENDPOINT_TLS"));
    other_ca.ca_file = "/etc/ssl/certs/ca-certificates.crt";
    s3::Client untrusted(other_ca, credentials(), fips_hash(), never_interrupted);
    const std::string tls_refused = outcome([&] { untrusted.list(bucket, {}); });
    std::cout << "info certificate of another CA: " << tls_refused << "\n";
    checks.expect("a certificate of another CA is refused", tls_refused.rfind("HV00N", 0) == 0, tls_refused);

    // By host name: "localhost" the HTTP client knows by itself; this
    // machine's name it looks up in a thread of its own.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const s3::Endpoint endpoint = s3::parse_endpoint(env("S3_ENDPOINT"));
    for (const std::string& name : {std::string("localhost"), std::string(host)}) {
        const std::set<std::string> before = task_ids();
        s3::ClientSettings by_name = client_settings("http://" + name + ":" + std::to_string(endpoint.port));
        s3::Client named(by_name, credentials(), fips_hash(), never_interrupted);
        checks.expect("listing through " + name, keys_of(list_all(named, bucket, "", 1000)) == expected);
        int extra = 0;
        bool blocked = true;
        for (const std::string& tid : task_ids()) {
            if (before.count(tid) != 0) continue;
            ++extra;
            blocked = blocked && blocks_all_signals(tid);
        }
        std::cout << "info threads of the client after a request to " << name << ": " << extra << "\n";
        checks.expect("the client's threads block every signal (" + name + ")", blocked);
    }
    const s3::RequestStats& stats = client.stats();
    std::cout << "info requests " << stats.requests << ", received " << stats.bytes_received << " bytes, sent "
              << stats.bytes_sent << " bytes\n";
    // 5 MiB sent once as a part and received once as the object, besides
    // small bodies and the heads of some thirty requests.
    checks.expect("the statistics count the upload", stats.bytes_sent > (5u << 20) && stats.bytes_sent < (6u << 20) &&
                                                         stats.bytes_received > (5u << 20) &&
                                                         stats.bytes_received < (6u << 20));
    return checks.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "sign") return sign(argc, argv);
        if (command == "fetch") return fetch(argc, argv);
        if (command == "client") return client_checks(argc, argv);
        if (command == "list") return list();
        if (command == "failure") return failure(argc, argv);
        std::cerr << "usage: ostrel_s3_probe sign|fetch|client|list|failure ...\n";
        return 2;
    } catch (const ostrel::s3::S3Error& e) {
        std::cerr << ostrel::unpack_sqlstate(e.sqlstate()) << ": " << e.message() << " (" << e.detail().value_or("")
                  << ")\n";
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
    }
    return 1;
}
