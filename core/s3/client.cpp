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
#include <deque>
#include <exception>
#include <functional>
#include <new>
#include <optional>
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
    // After the answer that is the result, before the connection's handle
    // serves another request: reads what the operation needs from it (a
    // header). May throw.
    std::function<void(CURL*)> finish = [](CURL*) {};
};

// One request of an operation.
struct Step {
    const Call* call;
    Handling* handling;
};

// Requests sent one after another (an upload begun, then its part), each
// with its own tries. `next` gives the first request, then the next one
// each time a request's answer was its result; nothing once the job is
// done.
struct Job {
    std::function<std::optional<Step>()> next;
    // What stopped the job: the last try's failure as an S3Error, or what
    // its handling threw.
    std::exception_ptr failure;
    bool done = false;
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
    // A handle of the HTTP client: one request at a time. The connections
    // are the multi handle's, kept alive between requests.
    struct Handle {
        std::unique_ptr<CURL, CurlEasyDeleter> easy;
        char error_text[CURL_ERROR_SIZE] = {};
    };

    // One try of a job's request on a handle, attached to the multi handle
    // while it is in flight. Stays where it is: curl holds its address.
    struct Try {
        std::size_t job = 0;
        Handle* handle = nullptr;
        std::string url;
        Slist headers;
        Exchange x;
        std::optional<Attached> attached;
    };

    ClientSettings settings;
    std::optional<Credentials> credentials;
    const SigningHash& hash;
    InterruptCheck interrupted;
    std::unique_ptr<CURLM, CurlMultiDeleter> multi;
    std::vector<std::unique_ptr<Handle>> handles;  // made as batches need them
    std::vector<Handle*> idle;
    RequestStats stats;

    Impl(ClientSettings settings_, std::optional<Credentials> credentials_, const SigningHash& hash_,
         InterruptCheck interrupted_)
        : settings(std::move(settings_)), credentials(std::move(credentials_)), hash(hash_), interrupted(interrupted_) {
        settings.max_connections = std::max<std::uint32_t>(settings.max_connections, 1);
        init_curl_once();
        SignalsBlocked blocked;
        multi.reset(curl_multi_init());
        if (!multi) throw std::bad_alloc();
        // Destroying the handle leaves a name lookup that still runs to
        // finish on its own rather than waiting for it.
        curl_multi_setopt(multi.get(), CURLMOPT_QUICK_EXIT, 1L);
        // One kept-alive connection per handle, across batches.
        curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(settings.max_connections));
        (void)take_handle();
        idle.push_back(handles.front().get());
    }

    // A handle no try uses: an idle one, or a new one while there are
    // fewer than max_connections. Null when every handle is busy.
    Handle* take_handle() {
        if (!idle.empty()) {
            Handle* handle = idle.back();
            idle.pop_back();
            return handle;
        }
        if (handles.size() >= settings.max_connections) return nullptr;
        auto handle = std::make_unique<Handle>();
        {
            SignalsBlocked blocked;
            handle->easy.reset(curl_easy_init());
        }
        if (!handle->easy) throw std::bad_alloc();
        CURL* c = handle->easy.get();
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
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, handle->error_text);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prerequest);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        handles.push_back(std::move(handle));
        return handles.back().get();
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

    // Sets `handle` up for one try of `step` and attaches it to the multi
    // handle.
    std::unique_ptr<Try> start(std::size_t job, const Step& step, Handle& handle) {
        auto attempt = std::make_unique<Try>();
        attempt->job = job;
        attempt->handle = &handle;
        const Call& call = *step.call;
        attempt->headers = prepare(call, attempt->url);
        Exchange& x = attempt->x;
        x.easy = handle.easy.get();
        x.handling = step.handling;
        x.interrupted = interrupted;
        x.upload = call.body;
        step.handling->reset();
        CURL* c = handle.easy.get();
        curl_easy_setopt(c, CURLOPT_URL, attempt->url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, attempt->headers.get());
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
        curl_easy_setopt(c, CURLOPT_PRIVATE, attempt.get());
        handle.error_text[0] = '\0';
        attempt->attached.emplace(multi.get(), c);
        return attempt;
    }

    // Counts a try that ended (or was dropped) and detaches its handle,
    // which becomes idle again.
    void end_try(Try& attempt) {
        attempt.attached.reset();
        CURL* c = attempt.handle->easy.get();
        ++stats.requests;
        stats.bytes_received += attempt.x.received;
        // Everything written to the connection: the request's head and body.
        long request_size = 0;
        curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &request_size);
        stats.bytes_sent += static_cast<std::uint64_t>(request_size);
        idle.push_back(attempt.handle);
    }

    // An ended try: the failure it ended in (nothing when the answer is
    // the result), and whether the store may have acted on the request.
    // Throws what the handling threw, and Interrupted.
    std::optional<StoreFailure> conclude(Try& attempt, const Call& call, CURLcode result, bool timed_out,
                                         bool& maybe_acted) {
        const Exchange& x = attempt.x;
        Handling& handling = *x.handling;
        maybe_acted = x.sent;
        if (x.failure) std::rethrow_exception(x.failure);
        if (result == CURLE_ABORTED_BY_CALLBACK) throw Interrupted();
        if (result == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
        if (timed_out)
            return failure_from_transport(TransportProblem::kTimeout,
                                          "nothing received for " + std::to_string(settings.read_timeout_ms) + " ms",
                                          call.what);
        const char* error_text = attempt.handle->error_text;
        if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && x.error_body_cut)) {
            StoreFailure failure = failure_from_transport(
                problem_of(result), error_text[0] != '\0' ? error_text : curl_easy_strerror(result), call.what);
            if (problem_of(result) == TransportProblem::kTransfer && !broken_connection(result))
                failure.retryable = false;
            return failure;
        }
        long status = x.status;
        if (status == 0) curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &status);
        // The store answered: what it says decides, including whether it
        // acted (a retryable refusal means it did not).
        maybe_acted = false;
        const std::optional<ErrorDocument> document =
            status >= 300 ? parse_error_document(x.error_body) : std::optional<ErrorDocument>();
        if (handling.judge) return handling.judge(status, document);
        if (status >= 300) return failure_from_response(static_cast<int>(status), document, call.what);
        return std::nullopt;
    }

    // The pause before try `tries` + 1.
    static Clock::duration back_off(std::uint32_t tries) {
        auto pause = kFirstBackoff;
        for (std::uint32_t i = 1; i < tries && pause < kMaxBackoff; ++i) pause *= 2;
        return std::min(pause, kMaxBackoff);
    }

    // The state of a run of jobs.
    struct Run {
        std::vector<Job>& jobs;
        bool stop_at_failure;
        std::vector<std::optional<Step>> steps;                          // each job's current request
        std::vector<std::uint32_t> tries;                                // of it, so far
        std::deque<std::size_t> ready;                                   // jobs whose request may be sent now
        std::vector<std::pair<Clock::time_point, std::size_t>> pausing;  // before their next try
        std::vector<std::unique_ptr<Try>> flying;
        bool stopping = false;

        void fail(std::size_t job, std::exception_ptr failure) {
            jobs[job].failure = std::move(failure);
            stopping = stopping || stop_at_failure;
        }
        // Moves `job` on to its next request.
        void advance(std::size_t job) {
            try {
                steps[job] = jobs[job].next();
                tries[job] = 0;
                if (steps[job])
                    ready.push_back(job);
                else
                    jobs[job].done = true;
            } catch (...) {
                fail(job, std::current_exception());
            }
        }
    };

    // Every try in flight dropped (counted as sent): the run stops for an
    // interrupt.
    [[noreturn]] void interrupt(Run& run) {
        for (std::unique_ptr<Try>& attempt : run.flying) end_try(*attempt);
        run.flying.clear();
        throw Interrupted();
    }

    // The end of one try of `run`: the job moves on, waits to try again or
    // fails.
    void settle(Run& run, std::unique_ptr<Try> attempt, CURLcode result, bool timed_out) {
        end_try(*attempt);
        const std::size_t job = attempt->job;
        const Step& step = *run.steps[job];
        std::optional<StoreFailure> failure;
        bool maybe_acted = false;
        try {
            failure = conclude(*attempt, *step.call, result, timed_out, maybe_acted);
            if (!failure) step.handling->finish(attempt->handle->easy.get());
        } catch (const Interrupted&) {
            interrupt(run);
        } catch (...) {
            run.fail(job, std::current_exception());
            return;
        }
        if (!failure) {
            run.advance(job);
            return;
        }
        const bool again = failure->retryable && (step.call->resend_when_unsure || !maybe_acted);
        if (!again || run.tries[job] > settings.retries) {
            run.fail(job, std::make_exception_ptr(failure->to_error()));
            return;
        }
        run.pausing.emplace_back(Clock::now() + back_off(run.tries[job]), job);
    }

    // Starts the ready jobs' requests on the handles free for them.
    void start_ready(Run& run) {
        while (!run.stopping && !run.ready.empty()) {
            Handle* handle = take_handle();
            if (handle == nullptr) return;
            const std::size_t job = run.ready.front();
            run.ready.pop_front();
            ++run.tries[job];
            try {
                run.flying.push_back(start(job, *run.steps[job], *handle));
            } catch (...) {
                idle.push_back(handle);
                run.fail(job, std::current_exception());
            }
        }
    }

    // The tries that ended since the last look, and those that received
    // nothing for the read timeout; false when none did.
    bool settle_ended(Run& run) {
        struct Ended {
            Try* attempt;
            CURLcode result;
            bool timed_out;
        };
        std::vector<Ended> ended;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            void* attempt = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &attempt);
            ended.push_back(Ended{static_cast<Try*>(attempt), message->data.result, false});
        }
        const auto read_timeout = std::chrono::milliseconds(settings.read_timeout_ms);
        const auto now = Clock::now();
        for (const std::unique_ptr<Try>& attempt : run.flying) {
            const bool listed =
                std::any_of(ended.begin(), ended.end(), [&](const Ended& e) { return e.attempt == attempt.get(); });
            if (!listed && attempt->x.sent && now - attempt->x.last_activity > read_timeout)
                ended.push_back(Ended{attempt.get(), CURLE_OPERATION_TIMEDOUT, true});
        }
        for (const Ended& end : ended) {
            const auto at = std::find_if(run.flying.begin(), run.flying.end(),
                                         [&end](const std::unique_ptr<Try>& t) { return t.get() == end.attempt; });
            if (at == run.flying.end()) continue;
            std::unique_ptr<Try> attempt = std::move(*at);
            run.flying.erase(at);
            settle(run, std::move(attempt), end.result, end.timed_out);
        }
        return !ended.empty();
    }

    // Sends the requests of `jobs`, up to max_connections at a time, each
    // with its own tries; a job that fails keeps its failure. With
    // `stop_at_failure` no request starts after the first failure and the
    // ones in flight finish. An interrupt drops every try in flight and
    // throws Interrupted. Nothing thrown leaves with a handle attached.
    void run(std::vector<Job>& jobs, bool stop_at_failure) {
        Run run{jobs, stop_at_failure, std::vector<std::optional<Step>>(jobs.size()),
                std::vector<std::uint32_t>(jobs.size(), 0)};
        for (std::size_t job = 0; job < jobs.size(); ++job) run.advance(job);
        try {
            drive(run);
        } catch (...) {
            // Interrupted has ended every try; anything else leaves the
            // handles detached and idle.
            for (std::unique_ptr<Try>& attempt : run.flying) {
                attempt->attached.reset();
                idle.push_back(attempt->handle);
            }
            run.flying.clear();
            throw;
        }
    }

    // The loop of `run`: starts requests, lets curl move them on, settles
    // the tries that ended, and waits for the network.
    void drive(Run& run) {
        for (;;) {
            if (interrupted()) interrupt(run);
            const auto now = Clock::now();
            for (auto it = run.pausing.begin(); it != run.pausing.end();) {
                if (it->first > now) {
                    ++it;
                    continue;
                }
                run.ready.push_back(it->second);
                it = run.pausing.erase(it);
            }
            start_ready(run);
            if (run.flying.empty() && (run.stopping || (run.ready.empty() && run.pausing.empty()))) return;
            if (run.flying.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
                continue;
            }
            int running = 0;
            CURLMcode code;
            {
                SignalsBlocked blocked;
                code = curl_multi_perform(multi.get(), &running);
            }
            if (code != CURLM_OK) {
                // The multi handle itself failed: every try in flight ends
                // as a broken connection.
                while (!run.flying.empty()) {
                    std::unique_ptr<Try> attempt = std::move(run.flying.back());
                    run.flying.pop_back();
                    settle(run, std::move(attempt), CURLE_RECV_ERROR, false);
                }
                continue;
            }
            // Tries that ended are settled before an interrupt is looked at:
            // an upload begun is known to the caller.
            const bool ended = settle_ended(run);
            if (interrupted()) interrupt(run);
            if (ended) continue;
            curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
        }
    }

    // Sends one request until an answer is its result, the failure is not
    // retryable or the retries are spent (the last failure is thrown).
    void send(const Call& call, Handling& handling) {
        std::vector<Job> jobs(1);
        bool sent = false;
        jobs[0].next = [&]() -> std::optional<Step> {
            if (sent) return std::nullopt;
            sent = true;
            return Step{&call, &handling};
        };
        run(jobs, /*stop_at_failure=*/true);
        if (jobs[0].failure) std::rethrow_exception(jobs[0].failure);
    }

    // The XML answer of a successful request, parsed as it arrives.
    static void parse_answer(Handling& handling, std::optional<ResponseParser>& parser) {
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

namespace {

// The operations on uploads and keys, each a request and what it keeps of
// the answers. An operation stays where it is while it is sent: its
// handling refers to it.
struct Operation {
    Call call;
    Handling handling;
    Operation() = default;
    virtual ~Operation() = default;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
};

struct BeginUpload : Operation {
    std::optional<ResponseParser> parser;
    BeginUpload(const Client::Impl& impl, std::string_view bucket, std::string_view key) {
        // Sent again when its outcome is unknown: an upload begun twice
        // leaves one that nobody completes, which the sweep of unfinished
        // uploads aborts.
        call = Call{"POST", bucket, key, {{"uploads", ""}}};
        call.sends_body = true;
        call.what = impl.subject("beginning an upload of", bucket, key);
        Client::Impl::parse_answer(handling, parser);
        handling.judge = [this](long status, const std::optional<ErrorDocument>& document) {
            return Client::Impl::judge_document(status, document, *parser, ResponseParser::Kind::kInitiated, call.what);
        };
    }
};

struct UploadPart : Operation {
    std::string etag;
    UploadPart(const Client::Impl& impl, std::string_view bucket, std::string_view key, std::string_view upload_id,
               std::uint32_t part_number, std::string_view body) {
        call = Call{
            "PUT", bucket, key, {{"partNumber", std::to_string(part_number)}, {"uploadId", std::string(upload_id)}}};
        call.sends_body = true;
        call.body = body;
        call.what = impl.subject("uploading part " + std::to_string(part_number) + " of", bucket, key);
        handling.finish = [this, part_number](CURL* easy) {
            curl_header* found = nullptr;
            if (curl_easy_header(easy, "ETag", 0, CURLH_HEADER, -1, &found) != CURLHE_OK || found == nullptr ||
                found->value[0] == '\0')
                malformed("the store sent no ETag for part " + std::to_string(part_number));
            etag = found->value;
        };
    }
};

struct CompleteUpload : Operation {
    std::string document;
    std::optional<ResponseParser> parser;
    bool known = true;
    CompleteUpload(const Client::Impl& impl, std::string_view bucket, std::string_view key, std::string_view upload_id,
                   const std::vector<CompletedPart>& parts, bool only_if_absent) {
        document = R"(<CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)";
        for (const CompletedPart& part : parts)
            document += "<Part><PartNumber>" + std::to_string(part.number) + "</PartNumber><ETag>" +
                        xml_escaped(part.etag) + "</ETag></Part>";
        document += "</CompleteMultipartUpload>";
        call = Call{"POST", bucket, key, {{"uploadId", std::string(upload_id)}}};
        if (only_if_absent) call.headers.emplace_back("If-None-Match", "*");
        call.sends_body = true;
        call.body = document;
        // Not sent again when its outcome is unknown: a completion that went
        // through makes the second one fail (the upload is gone, or the key
        // exists), which would report a failure for an object that was made.
        call.resend_when_unsure = false;
        call.what = impl.subject("completing the upload of", bucket, key);
        Client::Impl::parse_answer(handling, parser);
        // The store answers 200 at once and sends an error document later
        // when the completion fails.
        handling.judge = [this](long status, const std::optional<ErrorDocument>& error) -> std::optional<StoreFailure> {
            if (status == 404 && error && error->code == "NoSuchUpload") {
                known = false;
                return std::nullopt;
            }
            return Client::Impl::judge_document(status, error, *parser, ResponseParser::Kind::kCompleted, call.what);
        };
    }
};

// A DELETE for which a 404 with `gone_code` (or without a document) means
// done: an abort of an upload the store no longer knows, a removal of a
// missing key.
struct Delete : Operation {
    Delete(const Client::Impl& impl, std::string_view bucket, std::string_view key,
           std::optional<std::string_view> upload_id) {
        call = Call{"DELETE", bucket, key};
        if (upload_id) call.query.emplace_back("uploadId", std::string(*upload_id));
        call.what = impl.subject(upload_id ? "aborting the upload of" : "removing", bucket, key);
        const char* gone_code = upload_id ? "NoSuchUpload" : "NoSuchKey";
        handling.judge = [this, gone_code](
                             long status, const std::optional<ErrorDocument>& document) -> std::optional<StoreFailure> {
            if (status == 404 && (!document || document->code == gone_code)) return std::nullopt;
            if (status >= 300) return failure_from_response(static_cast<int>(status), document, call.what);
            return std::nullopt;
        };
    }
};

}  // namespace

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
    Impl::parse_answer(handling, parser);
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
    BeginUpload begin(*impl_, bucket, key);
    impl_->send(begin.call, begin.handling);
    return begin.parser->upload_id();
}

std::string Client::upload_part(std::string_view bucket, std::string_view key, std::string_view upload_id,
                                std::uint32_t part_number, std::string_view body) {
    UploadPart part(*impl_, bucket, key, upload_id, part_number, body);
    impl_->send(part.call, part.handling);
    return part.etag;
}

bool Client::complete_upload(std::string_view bucket, std::string_view key, std::string_view upload_id,
                             const std::vector<CompletedPart>& parts, bool only_if_absent) {
    CompleteUpload complete(*impl_, bucket, key, upload_id, parts, only_if_absent);
    impl_->send(complete.call, complete.handling);
    return complete.known;
}

void Client::abort_upload(std::string_view bucket, std::string_view key, std::string_view upload_id) {
    Delete abort(*impl_, bucket, key, upload_id);
    impl_->send(abort.call, abort.handling);
}

void Client::remove(std::string_view bucket, std::string_view key) {
    Delete remove(*impl_, bucket, key, std::nullopt);
    impl_->send(remove.call, remove.handling);
}

void Client::stage_parts(std::vector<StagedPart>& items) {
    // Each item's job: the upload begun unless it exists, then its part
    // sent unless stored. The operation in flight lives in `current`.
    std::vector<std::unique_ptr<Operation>> current(items.size());
    std::vector<Job> jobs(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        jobs[i].next = [this, &item = items[i], &operation = current[i]]() -> std::optional<Step> {
            if (auto* begun = dynamic_cast<BeginUpload*>(operation.get())) item.upload_id = begun->parser->upload_id();
            if (auto* part = dynamic_cast<UploadPart*>(operation.get())) item.part_etag = part->etag;
            if (!item.upload_id) {
                operation = std::make_unique<BeginUpload>(*impl_, item.bucket, item.key);
            } else if (item.part_etag.empty()) {
                operation = std::make_unique<UploadPart>(*impl_, item.bucket, item.key, *item.upload_id, 1, item.body);
            } else {
                operation.reset();
                return std::nullopt;
            }
            return Step{&operation->call, &operation->handling};
        };
    }
    impl_->run(jobs, /*stop_at_failure=*/true);
    for (const Job& job : jobs)
        if (job.failure) std::rethrow_exception(job.failure);
}

void Client::end_changes(std::vector<EndingChange>& changes) {
    std::vector<std::unique_ptr<Operation>> operations;
    operations.reserve(changes.size());
    std::vector<Job> jobs(changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const EndingChange& change = changes[i];
        switch (change.kind) {
            case EndingChange::Kind::kComplete:
                operations.push_back(std::make_unique<CompleteUpload>(
                    *impl_, change.bucket, change.key, change.upload_id,
                    std::vector<CompletedPart>{CompletedPart{1, change.part_etag}}, false));
                break;
            case EndingChange::Kind::kAbort:
                operations.push_back(
                    std::make_unique<Delete>(*impl_, change.bucket, change.key, std::string_view(change.upload_id)));
                break;
            case EndingChange::Kind::kRemove:
                operations.push_back(std::make_unique<Delete>(*impl_, change.bucket, change.key, std::nullopt));
                break;
        }
        jobs[i].next = [operation = operations.back().get(), given = false]() mutable -> std::optional<Step> {
            if (given) return std::nullopt;
            given = true;
            return Step{&operation->call, &operation->handling};
        };
    }
    struct Outcomes {
        std::vector<EndingChange>& changes;
        std::vector<Job>& jobs;
        std::vector<std::unique_ptr<Operation>>& operations;
        // What each change reached, kept also when an interrupt stops the
        // batch.
        ~Outcomes() {
            for (std::size_t i = 0; i < changes.size(); ++i) {
                changes[i].made = jobs[i].done;
                changes[i].failure = jobs[i].failure;
                if (auto* complete = dynamic_cast<CompleteUpload*>(operations[i].get()))
                    changes[i].upload_known = !jobs[i].done || complete->known;
            }
        }
    } outcomes{changes, jobs, operations};
    impl_->run(jobs, /*stop_at_failure=*/false);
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
        Impl::parse_answer(handling, parser);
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
