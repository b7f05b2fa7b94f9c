// The S3 client on the static libcurl: one easy handle driven through one
// multi handle, so that the loop between two steps of a transfer is ours. It
// polls the interrupt check every few milliseconds, measures the read
// timeout and keeps curl's own threads away from the server's signals.
//
// Signals: this libcurl resolves names in threads of its own (a pool per
// multi handle whose threads stay up to two seconds after a lookup). A
// thread inherits the signal mask of the thread that creates it, and curl
// creates them only inside its calls, so every curl call but the wait runs
// with every signal blocked: its threads never run a handler of the server,
// and a signal that arrives meanwhile is delivered when the call returns,
// after a few milliseconds at most. The wait (curl_multi_poll) runs with
// the caller's mask, so a cancel request interrupts it at once.
#include "core/s3/client.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <new>
#include <thread>

#include "core/core_only.hpp"

namespace ostrel::s3 {

namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for the network lasts before the interrupt check and
// the read timeout are looked at again.
constexpr int kPollMs = 10;
// The first pause before a try is sent again; it doubles with each try.
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kMaxBackoff{2000};
// The body of a refused request kept for its error document; a longer one
// ends the transfer (the answer is then judged by its status alone).
constexpr std::size_t kMaxErrorBody = 1u << 20;

// Every signal blocked in the calling thread for the scope's duration.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t saved_;
};

void init_curl_once() {
    static const CURLcode result = [] {
        SignalsBlocked blocked;
        return curl_global_init(CURL_GLOBAL_DEFAULT);
    }();
    if (result != CURLE_OK)
        throw S3Error(state::kIoError, "could not initialize the HTTP client", curl_easy_strerror(result));
}

[[noreturn]] void malformed(const std::string& why) {
    throw S3Error(state::kIoError, "malformed response from the object store", why);
}

TransportProblem problem_of(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return TransportProblem::kResolve;
        case CURLE_COULDNT_CONNECT: return TransportProblem::kConnect;
        case CURLE_OPERATION_TIMEDOUT: return TransportProblem::kTimeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED: return TransportProblem::kTls;
        default: return TransportProblem::kTransfer;
    }
}

// Failures after which the same request may get through: the connection
// broke or the peer said nothing. Other transfer failures (a reply that is
// not HTTP, a refused option) would fail the same way again.
bool broken_connection(CURLcode code) {
    return code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING ||
           code == CURLE_PARTIAL_FILE;
}

std::string xml_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request as the operations describe it.
struct Call {
    const char* method;
    std::string_view bucket;
    std::string_view key;
    QueryParams query;
    Headers headers;  // besides Host and the signature's
    // PUT and POST send a body (with its Content-Length, also when empty).
    bool sends_body = false;
    std::string_view body;
    // Whether a try whose effect on the store is unknown (the connection
    // broke or timed out after the request went out) may be sent again.
    bool resend_when_unsure = true;
    std::string what;  // for messages: the operation, its object and the endpoint
};

// What an operation does with the answers to its request.
struct Handling {
    // Before each try: forget what an earlier try received.
    std::function<void()> reset = [] {};
    // An answer below 300: its announced length (-1 when unknown) once the
    // headers are complete, then the body piece by piece. Both may throw
    // (the transfer stops and the exception reaches the caller).
    std::function<void(curl_off_t)> length = [](curl_off_t) {};
    std::function<void(std::string_view)> body = [](std::string_view) {};
    // After a try that got an answer: the failure it means, or nothing
    // when the answer is the result.
    std::function<std::optional<StoreFailure>(long status, const std::optional<ErrorDocument>& document)> judge;
};

// The state of one try, shared with curl's callbacks. No exception leaves
// a callback: it is kept here and thrown once curl has returned.
struct Exchange {
    CURL* easy = nullptr;
    Handling* handling = nullptr;
    InterruptCheck interrupted = nullptr;
    std::string_view upload;
    std::size_t uploaded = 0;
    long status = 0;  // of the final answer, once its headers are complete
    std::string error_body;
    bool error_body_cut = false;
    // Set when curl is about to send the request on a connection.
    bool sent = false;
    Clock::time_point last_activity = Clock::now();
    std::uint64_t received = 0;
    std::exception_ptr failure;

    bool receive_headers_end() {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        if (code < 200) return true;  // an interim answer (100 Continue)
        status = code;
        if (status >= 300) return true;
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        handling->length(length);
        return true;
    }

    bool receive_body(std::string_view data) {
        if (status == 0) receive_headers_end();
        if (status < 300) {
            handling->body(data);
            return true;
        }
        if (error_body.size() + data.size() > kMaxErrorBody) {
            error_body_cut = true;
            return false;
        }
        error_body.append(data);
        return true;
    }
};

Exchange& exchange_of(void* data) { return *static_cast<Exchange*>(data); }

// A piece of the answer: counted, handed to `receive` (false stops the
// transfer) with any failure kept for after curl returns, never thrown
// through it.
template <typename Receive>
std::size_t on_received(void* user, std::size_t length, Receive receive) {
    Exchange& x = exchange_of(user);
    x.received += length;
    x.last_activity = Clock::now();
    if (x.failure) return 0;
    try {
        if (!receive(x)) return 0;
    } catch (...) {
        x.failure = std::current_exception();
        return 0;
    }
    return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    const std::string_view line(data, size * count);
    return on_received(user, line.size(),
                       [line](Exchange& x) { return (line != "\r\n" && line != "\n") || x.receive_headers_end(); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    const std::string_view piece(data, size * count);
    return on_received(user, piece.size(), [piece](Exchange& x) { return x.receive_body(piece); });
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    Exchange& x = exchange_of(user);
    const std::size_t n = std::min(size * count, x.upload.size() - x.uploaded);
    std::memcpy(buffer, x.upload.data() + x.uploaded, n);
    x.uploaded += n;
    x.last_activity = Clock::now();
    return n;
}

int on_seek(void* user, curl_off_t offset, int origin) {
    Exchange& x = exchange_of(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > x.upload.size())
        return CURL_SEEKFUNC_FAIL;
    x.uploaded = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return exchange_of(user).interrupted() ? 1 : 0;
}

int on_prerequest(void* user, char*, char*, int, int) {
    Exchange& x = exchange_of(user);
    x.sent = true;
    x.last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

struct CurlEasyDeleter {
    void operator()(CURL* easy) const {
        SignalsBlocked blocked;
        curl_easy_cleanup(easy);
    }
};
struct CurlMultiDeleter {
    void operator()(CURLM* multi) const {
        SignalsBlocked blocked;
        curl_multi_cleanup(multi);
    }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
    curl_slist* more = curl_slist_append(list.get(), line.c_str());
    if (more == nullptr) throw std::bad_alloc();
    (void)list.release();
    list.reset(more);
}

// The easy handle attached to the multi handle for one try.
class Attached {
public:
    Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
        SignalsBlocked blocked;
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) throw std::bad_alloc();
    }
    ~Attached() {
        SignalsBlocked blocked;
        curl_multi_remove_handle(multi_, easy_);
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

private:
    CURLM* multi_;
    CURL* easy_;
};

// A header value that curl would send as more than one line.
void check_header(const std::string& name, const std::string& value) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw S3Error(state::kInvalidParameterValue, "invalid value for header \"" + name + "\"");
}

}  // namespace

struct Client::Impl {
    ClientSettings settings;
    std::optional<Credentials> credentials;
    const SigningHash& hash;
    InterruptCheck interrupted;
    std::unique_ptr<CURLM, CurlMultiDeleter> multi;
    std::unique_ptr<CURL, CurlEasyDeleter> easy;
    char error_text[CURL_ERROR_SIZE] = {};
    RequestStats stats;

    Impl(ClientSettings settings_, std::optional<Credentials> credentials_, const SigningHash& hash_,
         InterruptCheck interrupted_)
        : settings(std::move(settings_)), credentials(std::move(credentials_)), hash(hash_), interrupted(interrupted_) {
        init_curl_once();
        SignalsBlocked blocked;
        multi.reset(curl_multi_init());
        easy.reset(curl_easy_init());
        if (!multi || !easy) throw std::bad_alloc();
        // Destroying the handle leaves a name lookup that still runs to
        // finish on its own rather than waiting for it.
        curl_multi_setopt(multi.get(), CURLMOPT_QUICK_EXIT, 1L);
        CURL* c = easy.get();
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // Keys are sent as they are: no dot-segment resolution.
        curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
        // No proxy, whatever the server's environment says.
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout_ms));
        if (!settings.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prerequest);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }

    std::string subject(std::string_view action, std::string_view bucket, std::string_view key = {}) const {
        std::string out(action);
        if (!key.empty()) out += " \"" + printable(key) + "\" in";
        return out + " bucket \"" + printable(bucket) + "\" at " + settings.endpoint.text();
    }

    // The headers of `call`, signed unless the client is anonymous, as
    // curl takes them; the url into `url`.
    Slist prepare(const Call& call, std::string& url) const {
        const RequestTarget target = request_target(settings.endpoint, settings.style, call.bucket, call.key);
        HttpRequest request{call.method, target.path, call.query, {{"Host", target.host}}, std::string()};
        for (const auto& header : call.headers) request.headers.push_back(header);
        if (credentials) {
            request.payload_hash = call.body.empty() ? std::string(kEmptyPayloadHash) : hex(hash.sha256(call.body));
            sign_request(request, *credentials, settings.region, std::time(nullptr), hash);
        } else {
            for (const auto& [name, value] : request.headers) check_header(name, value);
        }
        const std::string query = canonical_query(request.query);
        url = target.origin + encoded_path(target.path) + (query.empty() ? "" : "?" + query);
        Slist list;
        for (const auto& [name, value] : request.headers) {
            std::string line = name;
            line.append(": ").append(value);
            append(list, line);
        }
        // No waiting for "100 Continue" before a body, no Accept header.
        append(list, "Expect:");
        append(list, "Accept:");
        return list;
    }

    // Drives one try to its end: done, failed, interrupted or timed out.
    // Returns curl's result; `timed_out` when nothing arrived for the read
    // timeout.
    CURLcode drive(Exchange& x, bool& timed_out) {
        Attached attached(multi.get(), easy.get());
        const auto read_timeout = std::chrono::milliseconds(settings.read_timeout_ms);
        timed_out = false;
        for (;;) {
            int running = 0;
            CURLMcode code;
            {
                SignalsBlocked blocked;
                code = curl_multi_perform(multi.get(), &running);
            }
            if (code != CURLM_OK) return CURLE_RECV_ERROR;
            if (running == 0) break;
            if (interrupted()) return CURLE_ABORTED_BY_CALLBACK;
            if (x.sent && Clock::now() - x.last_activity > read_timeout) {
                timed_out = true;
                return CURLE_OPERATION_TIMEDOUT;
            }
            curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
        }
        CURLcode result = CURLE_OK;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) result = message->data.result;
        return result;
    }

    // One try: the failure it ended in (nothing when the answer is the
    // result), and whether the store may have acted on the request.
    std::optional<StoreFailure> attempt(const Call& call, Handling& handling, bool& maybe_acted) {
        std::string url;
        const Slist headers = prepare(call, url);
        Exchange x;
        x.easy = easy.get();
        x.handling = &handling;
        x.interrupted = interrupted;
        x.upload = call.body;
        handling.reset();
        CURL* c = easy.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        if (call.sends_body) {
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::strcmp(call.method, "PUT") == 0 ? nullptr : call.method);
        } else {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::strcmp(call.method, "GET") == 0 ? nullptr : call.method);
        }
        for (CURLoption option : {CURLOPT_HEADERDATA, CURLOPT_WRITEDATA, CURLOPT_READDATA, CURLOPT_SEEKDATA,
                                  CURLOPT_PREREQDATA, CURLOPT_XFERINFODATA})
            curl_easy_setopt(c, option, &x);
        error_text[0] = '\0';

        bool timed_out = false;
        const CURLcode result = drive(x, timed_out);
        ++stats.requests;
        stats.bytes_received += x.received;
        // Everything written to the connection: the request's head and body.
        long request_size = 0;
        curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &request_size);
        stats.bytes_sent += static_cast<std::uint64_t>(request_size);
        maybe_acted = x.sent;

        if (x.failure) std::rethrow_exception(x.failure);
        if (result == CURLE_ABORTED_BY_CALLBACK) throw Interrupted();
        if (result == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
        if (timed_out)
            return failure_from_transport(TransportProblem::kTimeout,
                                          "nothing received for " + std::to_string(settings.read_timeout_ms) + " ms",
                                          call.what);
        if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && x.error_body_cut)) {
            StoreFailure failure = failure_from_transport(
                problem_of(result), error_text[0] != '\0' ? error_text : curl_easy_strerror(result), call.what);
            if (problem_of(result) == TransportProblem::kTransfer && !broken_connection(result))
                failure.retryable = false;
            return failure;
        }
        long status = x.status;
        if (status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // The store answered: what it says decides, including whether it
        // acted (a retryable refusal means it did not).
        maybe_acted = false;
        const std::optional<ErrorDocument> document =
            status >= 300 ? parse_error_document(x.error_body) : std::optional<ErrorDocument>();
        if (handling.judge) return handling.judge(status, document);
        if (status >= 300) return failure_from_response(static_cast<int>(status), document, call.what);
        return std::nullopt;
    }

    // Pauses before try `tries` + 1, watching the interrupt check.
    void back_off(std::uint32_t tries) const {
        auto pause = kFirstBackoff;
        for (std::uint32_t i = 1; i < tries && pause < kMaxBackoff; ++i) pause *= 2;
        const auto until = Clock::now() + std::min(pause, kMaxBackoff);
        while (Clock::now() < until) {
            if (interrupted()) throw Interrupted();
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
    }

    // Sends `call` until an answer is its result, the failure is not
    // retryable or the retries are spent (the last failure is thrown).
    void send(const Call& call, Handling& handling) {
        for (std::uint32_t tries = 1;; ++tries) {
            if (interrupted()) throw Interrupted();
            bool maybe_acted = false;
            std::optional<StoreFailure> failure = attempt(call, handling, maybe_acted);
            if (!failure) return;
            const bool again = failure->retryable && (call.resend_when_unsure || !maybe_acted);
            if (!again || tries > settings.retries) throw failure->to_error();
            back_off(tries);
        }
    }

    // The XML answer of a successful request, parsed as it arrives.
    void parse_answer(Handling& handling, std::optional<ResponseParser>& parser) {
        handling.reset = [&parser] { parser.emplace(); };
        handling.body = [&parser](std::string_view data) { parser->feed(data); };
    }

    // The document of an answer below 300: the failure an error document
    // means, a malformed response when it is not of kind `expected`.
    static std::optional<StoreFailure> judge_document(long status, const std::optional<ErrorDocument>& document,
                                                      ResponseParser& parser, ResponseParser::Kind expected,
                                                      const std::string& what) {
        if (status >= 300) return failure_from_response(static_cast<int>(status), document, what);
        parser.finish();
        if (parser.kind() == ResponseParser::Kind::kError)
            return failure_from_response(static_cast<int>(status), parser.error(), what);
        if (parser.kind() != expected) malformed("the response is not the answer to the request");
        return std::nullopt;
    }
};

Client::Client(ClientSettings settings, std::optional<Credentials> credentials, const SigningHash& hash,
               InterruptCheck interrupted)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(credentials), hash, interrupted)) {}

Client::~Client() = default;

ListPage Client::list(std::string_view bucket, const ListRequest& request) {
    Call call{"GET", bucket, {}, {{"list-type", "2"}, {"encoding-type", "url"}}};
    call.query.emplace_back("max-keys", std::to_string(request.max_keys));
    if (!request.prefix.empty()) call.query.emplace_back("prefix", request.prefix);
    if (request.start_after) call.query.emplace_back("start-after", *request.start_after);
    if (request.continuation_token) call.query.emplace_back("continuation-token", *request.continuation_token);
    call.what = impl_->subject("listing", bucket);
    std::optional<ResponseParser> parser;
    Handling handling;
    impl_->parse_answer(handling, parser);
    handling.judge = [&](long status, const std::optional<ErrorDocument>& document) {
        return Impl::judge_document(status, document, *parser, ResponseParser::Kind::kList, call.what);
    };
    impl_->send(call, handling);
    return parser->take_page();
}

std::optional<std::string> Client::get(std::string_view bucket, std::string_view key, std::string_view etag,
                                       std::uint64_t max_bytes) {
    Call call{"GET", bucket, key};
    if (!etag.empty()) call.headers.emplace_back("If-Match", std::string(etag));
    call.what = impl_->subject("reading", bucket, key);
    const auto too_large = [&](const std::string& size) {
        return S3Error(state::kProgramLimitExceeded, call.what + " failed: the object is too large",
                       "Its size is " + size + " bytes; the limit is " + std::to_string(max_bytes) + " bytes.");
    };
    std::string body;
    bool changed = false;
    Handling handling;
    handling.reset = [&] {
        body.clear();
        changed = false;
    };
    handling.length = [&](curl_off_t length) {
        if (length >= 0 && static_cast<std::uint64_t>(length) > max_bytes) throw too_large(std::to_string(length));
    };
    handling.body = [&](std::string_view data) {
        if (data.size() > max_bytes - body.size()) throw too_large("more than " + std::to_string(max_bytes));
        body.append(data);
    };
    handling.judge = [&](long status, const std::optional<ErrorDocument>& document) -> std::optional<StoreFailure> {
        changed = status == 412;
        if (status >= 300 && !changed) return failure_from_response(static_cast<int>(status), document, call.what);
        return std::nullopt;
    };
    impl_->send(call, handling);
    if (changed) return std::nullopt;
    return body;
}

std::string Client::create_upload(std::string_view bucket, std::string_view key) {
    // Sent again when its outcome is unknown: an upload begun twice leaves
    // one that nobody completes, which the sweep of unfinished uploads
    // aborts.
    Call call{"POST", bucket, key, {{"uploads", ""}}};
    call.sends_body = true;
    call.what = impl_->subject("beginning an upload of", bucket, key);
    std::optional<ResponseParser> parser;
    Handling handling;
    impl_->parse_answer(handling, parser);
    handling.judge = [&](long status, const std::optional<ErrorDocument>& document) {
        return Impl::judge_document(status, document, *parser, ResponseParser::Kind::kInitiated, call.what);
    };
    impl_->send(call, handling);
    return parser->upload_id();
}

std::string Client::upload_part(std::string_view bucket, std::string_view key, std::string_view upload_id,
                                std::uint32_t part_number, std::string_view body) {
    Call call{"PUT", bucket, key, {{"partNumber", std::to_string(part_number)}, {"uploadId", std::string(upload_id)}}};
    call.sends_body = true;
    call.body = body;
    call.what = impl_->subject("uploading part " + std::to_string(part_number) + " of", bucket, key);
    Handling handling;
    impl_->send(call, handling);
    curl_header* etag = nullptr;
    if (curl_easy_header(impl_->easy.get(), "ETag", 0, CURLH_HEADER, -1, &etag) != CURLHE_OK || etag == nullptr ||
        etag->value[0] == '\0')
        malformed("the store sent no ETag for part " + std::to_string(part_number));
    return etag->value;
}

bool Client::complete_upload(std::string_view bucket, std::string_view key, std::string_view upload_id,
                             const std::vector<CompletedPart>& parts, bool only_if_absent) {
    std::string document = R"(<CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)";
    for (const CompletedPart& part : parts)
        document += "<Part><PartNumber>" + std::to_string(part.number) + "</PartNumber><ETag>" +
                    xml_escaped(part.etag) + "</ETag></Part>";
    document += "</CompleteMultipartUpload>";
    Call call{"POST", bucket, key, {{"uploadId", std::string(upload_id)}}};
    if (only_if_absent) call.headers.emplace_back("If-None-Match", "*");
    call.sends_body = true;
    call.body = document;
    // Not sent again when its outcome is unknown: a completion that went
    // through makes the second one fail (the upload is gone, or the key
    // exists), which would report a failure for an object that was made.
    call.resend_when_unsure = false;
    call.what = impl_->subject("completing the upload of", bucket, key);
    std::optional<ResponseParser> parser;
    Handling handling;
    impl_->parse_answer(handling, parser);
    // The store answers 200 at once and sends an error document later when
    // the completion fails.
    bool known = true;
    handling.judge = [&](long status, const std::optional<ErrorDocument>& error) -> std::optional<StoreFailure> {
        if (status == 404 && error && error->code == "NoSuchUpload") {
            known = false;
            return std::nullopt;
        }
        return Impl::judge_document(status, error, *parser, ResponseParser::Kind::kCompleted, call.what);
    };
    impl_->send(call, handling);
    return known;
}

void Client::abort_upload(std::string_view bucket, std::string_view key, std::string_view upload_id) {
    Call call{"DELETE", bucket, key, {{"uploadId", std::string(upload_id)}}};
    call.what = impl_->subject("aborting the upload of", bucket, key);
    Handling handling;
    handling.judge = [&](long status, const std::optional<ErrorDocument>& document) -> std::optional<StoreFailure> {
        if (status == 404 && (!document || document->code == "NoSuchUpload")) return std::nullopt;
        if (status >= 300) return failure_from_response(static_cast<int>(status), document, call.what);
        return std::nullopt;
    };
    impl_->send(call, handling);
}

void Client::remove(std::string_view bucket, std::string_view key) {
    Call call{"DELETE", bucket, key};
    call.what = impl_->subject("removing", bucket, key);
    Handling handling;
    handling.judge = [&](long status, const std::optional<ErrorDocument>& document) -> std::optional<StoreFailure> {
        if (status == 404 && (!document || document->code == "NoSuchKey")) return std::nullopt;
        if (status >= 300) return failure_from_response(static_cast<int>(status), document, call.what);
        return std::nullopt;
    };
    impl_->send(call, handling);
}

std::vector<PendingUpload> Client::list_uploads(std::string_view bucket, std::string_view prefix) {
    std::vector<PendingUpload> out;
    const std::string what = impl_->subject("listing the uploads of", bucket);
    std::optional<std::pair<std::string, std::string>> after;  // key and upload id
    for (;;) {
        Call call{"GET", bucket, {}, {{"uploads", ""}, {"encoding-type", "url"}}};
        if (!prefix.empty()) call.query.emplace_back("prefix", std::string(prefix));
        if (after) {
            call.query.emplace_back("key-marker", after->first);
            call.query.emplace_back("upload-id-marker", after->second);
        }
        call.what = what;
        std::optional<ResponseParser> parser;
        Handling handling;
        impl_->parse_answer(handling, parser);
        handling.judge = [&](long status, const std::optional<ErrorDocument>& document) {
            return Impl::judge_document(status, document, *parser, ResponseParser::Kind::kUploads, what);
        };
        impl_->send(call, handling);
        UploadsPage page = parser->take_uploads();
        // The next page begins after this page's last upload (a truncated
        // page has one); it must lie beyond where this page began.
        std::pair<std::string, std::string> last;
        if (!page.uploads.empty()) last = {page.uploads.back().key, page.uploads.back().upload_id};
        for (PendingUpload& upload : page.uploads) out.push_back(std::move(upload));
        if (!page.is_truncated) return out;
        if (after && last == *after) malformed("the listing of uploads does not advance");
        after = std::move(last);
    }
}

const RequestStats& Client::stats() const noexcept { return impl_->stats; }

}  // namespace ostrel::s3
