// The object-store client against a scripted HTTP peer on 127.0.0.1 (a
// thread of the test): cancelling, the read timeout, retries and which
// requests are sent again, the size limit of a body, error documents in a
// 200 answer, paging of uploads, keys sent as they are, and the signal mask
// of the threads the HTTP client starts. Batches against a peer that serves
// connections side by side: requests really overlap, a failing item stops
// the batch without hiding an upload begun, an interrupt drops the batch
// and a batch sent again resumes.
#include "core/s3/client.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace ostrel::s3 {
namespace {

using Clock = std::chrono::steady_clock;

// The interrupt check of the tests: true from a set time on.
constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();
// Holds a steady_clock tick count; kNever, the largest rep, keeps the check false. Each test that
// sets a time resets it to kNever afterwards, so later tests are not interrupted. It is atomic so
// the test thread's store does not race the client's reads.
std::atomic<Clock::rep> g_interrupt_at{kNever};
// The interrupt check handed to every Client in these tests.
bool interrupted() noexcept { return Clock::now().time_since_epoch().count() >= g_interrupt_at.load(); }

// A deterministic SigningHash, so the client can sign requests. The tests only look for the
// Authorization header's presence and scheme, never the signature's value.
class FakeHash final : public SigningHash {
public:
    Digest sha256(std::string_view data) const override { return digest(data); }
    Digest hmac_sha256(std::string_view key, std::string_view data) const override {
        // The HMAC digests the key and data joined by '|', so different keys give different
        // digests.
        return digest(std::string(key) + "|" + std::string(data));
    }

private:
    static Digest digest(std::string_view data) {
        Digest out{};
        // Byte i, offset by i and truncated to eight bits, is XORed into out[i % size]; input
        // longer than the digest wraps around.
        for (std::size_t i = 0; i < data.size(); ++i) out[i % out.size()] ^= static_cast<std::uint8_t>(data[i] + i);
        return out;
    }
};

// A reply that reads the request and then answers nothing more on the
// connection until the client closes it.
constexpr std::string_view kHang = "HANG";

// A minimal HTTP/1.1 answer with an exact Content-Length. Each header in extra_headers must end in
// CRLF, because only one blank line is added before the body.
std::string reply(int status, const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra_headers + "\r\n" + body;
}

// Waits until `fd` is readable; false when `stop` is set first.
bool wait_readable(int fd, const std::atomic<bool>& stop) {
    // poll waits at most 10 ms at a time, so a set stop flag ends every wait within about that
    // long; the peers' destructors rely on this to join their threads.
    pollfd p{fd, POLLIN, 0};
    while (!stop)
        if (poll(&p, 1, 10) > 0) return true;
    return false;
}

// One request (head and Content-Length body) into `request`; false when
// the connection closed or `stop` is set.
bool read_request(int fd, std::string& buffer, std::string& request, const std::atomic<bool>& stop) {
    for (;;) {
        const std::size_t head_end = buffer.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::size_t length = 0;
            const std::size_t at = buffer.find("Content-Length: ");
            // 16 is the length of "Content-Length: ". The header counts only if it lies inside the
            // head, and stoul reads its digits up to the CR; a request without it is taken to have
            // no body.
            if (at != std::string::npos && at < head_end) length = std::stoul(buffer.substr(at + 16));
            // For example, a head ending at offset 100 with a length of 4 needs 108 bytes.
            // Anything past the request stays in the buffer as the start of the next one.
            if (buffer.size() >= head_end + 4 + length) {
                request = buffer.substr(0, head_end + 4 + length);
                buffer.erase(0, head_end + 4 + length);
                return true;
            }
        }
        if (!wait_readable(fd, stop)) return false;
        char chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        // Zero means the client closed the connection, and a negative value is an error; both end
        // the connection's loop.
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// Sends `answer`; one that begins with kHang sends what follows it and then
// reads until the client closes the connection. False after a hang.
bool answer_request(int fd, std::string answer, const std::atomic<bool>& stop) {
    const bool hang = answer.compare(0, kHang.size(), kHang) == 0;
    if (hang) answer.erase(0, kHang.size());
    (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    if (!hang) return true;
    char sink[4096];
    // After a hang, everything the client sends is discarded until it closes the connection or the
    // peer stops. The false return makes the caller drop the connection without reading more
    // requests from it.
    while (wait_readable(fd, stop) && recv(fd, sink, sizeof sink, 0) > 0) {
    }
    return false;
}

// A listening socket on 127.0.0.1 and its port.
int listen_on_loopback(std::uint16_t& port) {
    // The zeroed port lets the kernel pick a free one, which getsockname reads back.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("peer socket");
    port = ntohs(address.sin_port);
    return listener;
}

// Serves one connection at a time on 127.0.0.1, answering the requests it
// receives with `replies` in order; a reply that begins with kHang sends
// what follows it and then hangs.
class Peer {
public:
    // The constructor waits until the serving thread records its thread id, so tid() is valid as
    // soon as construction ends.
    explicit Peer(std::vector<std::string> replies) : replies_(std::move(replies)) {
        listener_ = listen_on_loopback(port_);
        thread_ = std::thread([this] { serve(); });
        while (tid_.load() == 0) std::this_thread::yield();
    }
    // Setting stop_ ends the serving thread's waits within about 10 ms, so the join returns
    // promptly.
    ~Peer() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }

    std::uint16_t port() const { return port_; }
    pid_t tid() const { return tid_.load(); }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        tid_ = static_cast<pid_t>(syscall(SYS_gettid));
        std::size_t next = 0;
        while (!stop_) {
            if (!wait_readable(listener_, stop_)) break;
            const int fd = accept(listener_, nullptr, nullptr);
            // A failed accept is skipped; the loop goes back to waiting.
            if (fd < 0) continue;
            std::string buffer;
            std::string request;
            while (read_request(fd, buffer, request, stop_)) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(request);
                }
                // `next` runs across connections, so a retry on a fresh connection takes the next
                // scripted reply. Once the script is used up, every further request gets an empty
                // 500.
                if (!answer_request(fd, next < replies_.size() ? replies_[next++] : reply(500, ""), stop_)) break;
            }
            close(fd);
        }
    }

    std::vector<std::string> replies_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

const FakeHash kHash;

// The 300 ms read timeout keeps the hanging cases short. retries = 2 allows three attempts in all,
// as the "retries are spent" and read-timeout cases count.
ClientSettings settings_for(const std::string& host, std::uint16_t port) {
    ClientSettings settings;
    settings.endpoint = Endpoint{"http", host, port};
    settings.read_timeout_ms = 300;
    settings.connect_timeout_ms = 2000;
    settings.retries = 2;
    return settings;
}

// Without credentials the client sends no Authorization header; the loop over the requests
// received checks this both ways.
Client client_for(const Peer& peer, bool anonymous = false) {
    return Client(settings_for("127.0.0.1", peer.port()),
                  anonymous ? std::nullopt : std::optional<Credentials>(Credentials{"AKID", "secret", ""}), kHash,
                  interrupted);
}

std::string error_document(const std::string& code) { return "<Error><Code>" + code + "</Code></Error>"; }

std::string uploads_page(bool truncated, const std::string& key, const std::string& id) {
    return "<ListMultipartUploadsResult><IsTruncated>" + std::string(truncated ? "true" : "false") +
           "</IsTruncated><Upload><Key>" + key + "</Key><UploadId>" + id +
           "</UploadId><Initiated>2000-01-01T00:00:01Z</Initiated></Upload></ListMultipartUploadsResult>";
}

// The expected request count includes every retry, because it is compared with
// client.stats().requests.
struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::function<void(Client&)> action;
    const char* outcome;  // "ok" or the SQLSTATE of the S3Error thrown
    std::uint64_t requests;
    // Texts the requests received contain, by request.
    std::vector<std::vector<std::string>> request_has;
    bool anonymous = false;
};

TEST(S3Client, AnswersAndFailures) {
    const std::string listing =
        "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>k</Key><Size>2</Size>"
        "<LastModified>2000-01-01T00:00:00Z</LastModified></Contents></ListBucketResult>";
    const std::vector<CompletedPart> parts = {{1, "\"e&1\""}, {2, "\"e<2>\""}};
    const Case cases[] = {
        {"a 503 is retried",
         {reply(503, error_document("SlowDown")), reply(200, listing)},
         [](Client& c) { EXPECT_EQ(c.list("bucket", {}).objects.size(), 1u); },
         "ok",
         2,
         {{"GET /bucket?encoding-type=url&list-type=2&max-keys=1000 HTTP/1.1"}, {"Authorization: AWS4-HMAC-SHA256"}}},
        {"retries are spent",
         {reply(500, ""), reply(500, ""), reply(503, "")},
         [](Client& c) { c.list("bucket", {}); },
         "58030",
         3,
         {}},
        {"a refusal is not retried",
         {reply(403, error_document("AccessDenied"))},
         [](Client& c) { c.list("bucket", {}); },
         "42501",
         1,
         {}},
        {"keys are sent as they are, unsigned when anonymous",
         {reply(200, "body")},
         [](Client& c) { EXPECT_EQ(c.get("bucket", "a/../b", "\"e\"", 4), "body"); },
         "ok",
         1,
         {{"GET /bucket/a/../b HTTP/1.1", "If-Match: \"e\""}},
         true},
        {"a changed object is nothing",
         {reply(412, error_document("PreconditionFailed"))},
         [](Client& c) { EXPECT_EQ(c.get("bucket", "k", "\"e\"", 4), std::nullopt); },
         "ok",
         1,
         {}},
        {"a body over the limit by its length, before it arrives",
         {std::string(kHang) + "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n"},
         [](Client& c) { c.get("bucket", "k", "\"e\"", 100); },
         "54000",
         1,
         {}},
        {"a body over the limit as it arrives",
         {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(101, 'x')},
         [](Client& c) { c.get("bucket", "k", "", 100); },
         "54000",
         1,
         {}},
        {"a read timeout is retried",
         {std::string(kHang), std::string(kHang), std::string(kHang)},
         [](Client& c) { c.get("bucket", "k", "", 100); },
         "58030",
         3,
         {}},
        {"an upload is begun with an empty body",
         {reply(200, "<InitiateMultipartUploadResult><UploadId>2~u</UploadId></InitiateMultipartUploadResult>")},
         [](Client& c) { EXPECT_EQ(c.create_upload("bucket", "k"), "2~u"); },
         "ok",
         1,
         {{"POST /bucket/k?uploads= HTTP/1.1", "Content-Length: 0\r\n"}}},
        {"a part's ETag",
         {reply(200, "", "ETag: \"p1\"\r\n")},
         [](Client& c) { EXPECT_EQ(c.upload_part("bucket", "k", "2~u", 1, "data"), "\"p1\""); },
         "ok",
         1,
         {{"PUT /bucket/k?partNumber=1&uploadId=2~u HTTP/1.1", "Content-Length: 4\r\n\r\ndata"}}},
        {"a completion refused in a 200 answer",
         {reply(200, error_document("AccessDenied"))},
         [&](Client& c) { c.complete_upload("bucket", "k", "2~u", parts); },
         "42501",
         1,
         {{"<Part><PartNumber>1</PartNumber><ETag>&quot;e&amp;1&quot;</ETag></Part>"
           "<Part><PartNumber>2</PartNumber><ETag>&quot;e&lt;2&gt;&quot;</ETag></Part>"}}},
        {"a completion that failed in a 200 answer is retried",
         {reply(200, error_document("InternalError")),
          reply(200, "<CompleteMultipartUploadResult></CompleteMultipartUploadResult>")},
         [&](Client& c) { c.complete_upload("bucket", "k", "2~u", parts, true); },
         "ok",
         2,
         {{"If-None-Match: *"}}},
        {"a completion whose outcome is unknown is not sent again",
         {std::string(kHang)},
         [&](Client& c) { c.complete_upload("bucket", "k", "2~u", parts); },
         "58030",
         1,
         {}},
        {"completing an upload the store no longer knows",
         {reply(404, error_document("NoSuchUpload"))},
         [&](Client& c) { EXPECT_FALSE(c.complete_upload("bucket", "k", "2~u", parts)); },
         "ok",
         1,
         {}},
        {"aborting an unknown upload and removing a missing key",
         {reply(404, error_document("NoSuchUpload")), reply(404, error_document("NoSuchKey")),
          reply(404, error_document("NoSuchBucket"))},
         [](Client& c) {
             c.abort_upload("bucket", "k", "2~u");
             c.remove("bucket", "k");
             c.remove("bucket", "k");
         },
         "58P01",
         3,
         {{"DELETE /bucket/k?uploadId=2~u HTTP/1.1"}, {"DELETE /bucket/k HTTP/1.1"}}},
        {"uploads page after the last upload",
         {reply(200, uploads_page(true, "a", "1")), reply(200, uploads_page(false, "b c", "2"))},
         [](Client& c) {
             EXPECT_EQ(c.list_uploads("bucket", "p/"),
                       (std::vector<PendingUpload>{{"a", "1", 1000000}, {"b c", "2", 1000000}}));
         },
         "ok",
         2,
         {{"GET /bucket?encoding-type=url&prefix=p%2F&uploads= HTTP/1.1"},
          {"GET /bucket?encoding-type=url&key-marker=a&prefix=p%2F&upload-id-marker=1&uploads= HTTP/1.1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh peer and client per case, so the script and the statistics start from nothing.
        Peer peer(c.replies);
        Client client = client_for(peer, c.anonymous);
        std::string outcome = "ok";
        try {
            c.action(client);
        } catch (const S3Error& e) {
            outcome = unpack_sqlstate(e.sqlstate());
            // Each S3Error message names the bucket and the endpoint's scheme, host and port.
            EXPECT_NE(e.message().find("bucket \"bucket\" at http://127.0.0.1:"), std::string::npos) << e.message();
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(client.stats().requests, c.requests);
        const std::vector<std::string> requests = peer.requests();
        // request_has is checked by position, so the peer must have seen at least as many requests
        // as the case lists.
        ASSERT_GE(requests.size(), c.request_has.size());
        for (std::size_t i = 0; i < c.request_has.size(); ++i)
            for (const std::string& text : c.request_has[i])
                EXPECT_NE(requests[i].find(text), std::string::npos) << text << " not in\n" << requests[i];
        std::uint64_t sent = 0;
        for (const std::string& request : requests) {
            EXPECT_EQ(request.find("Authorization:") != std::string::npos, !c.anonymous) << request;
            sent += request.size();
        }
        // bytes_sent must equal the total size of the heads and bodies the peer received, counting
        // every retry.
        EXPECT_EQ(client.stats().bytes_sent, sent);
    }
}

TEST(S3Client, InterruptStopsAWaitingRequestPromptly) {
    Peer peer({std::string(kHang)});
    ClientSettings settings = settings_for("127.0.0.1", peer.port());
    // The read timeout is far beyond the 50 ms interrupt, so a throw within 100 ms of it must come
    // from the interrupt check.
    settings.read_timeout_ms = 30000;
    Client client(settings, std::nullopt, kHash, interrupted);
    const Clock::time_point at = Clock::now() + std::chrono::milliseconds(50);
    g_interrupt_at = at.time_since_epoch().count();
    EXPECT_THROW(client.list("bucket", {}), Interrupted);
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at);
    g_interrupt_at = kNever;
    EXPECT_LT(late.count(), 100);
    // An interrupted request is not tried again.
    EXPECT_EQ(client.stats().requests, 1u);
}

// The signals blocked in thread `tid` of this process, from /proc.
std::uint64_t blocked_signals(const std::string& tid) {
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

std::set<std::string> threads() {
    std::set<std::string> out;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') out.insert(entry->d_name);
    closedir(dir);
    return out;
}

// A name that the system resolves (not one the HTTP client knows by itself,
// as "localhost") to 127.0.0.1: this machine's own name, often.
std::optional<std::string> loopback_name() {
    char name[256] = {};
    // One byte is held back so the buffer stays NUL-terminated even if the name is truncated.
    if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
    // Only the first address returned is compared with 127.0.0.1.
    const bool loopback = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    freeaddrinfo(found);
    if (!loopback) return std::nullopt;
    return std::string(name);
}

TEST(S3Client, ThreadsOfTheClientReceiveNoSignal) {
    const std::optional<std::string> name = loopback_name();
    if (!name) GTEST_SKIP() << "this machine's name does not resolve to 127.0.0.1";
    const std::string listing = "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>";
    Peer peer({reply(200, listing)});
    const std::set<std::string> before = threads();
    Client client(settings_for(*name, peer.port()), std::nullopt, kHash, interrupted);
    EXPECT_TRUE(client.list("bucket", {}).objects.empty());
    // The name was looked up in a thread of the HTTP client, which stays a
    // while for the next lookup; it must block every signal a process can
    // be sent (all but SIGKILL, SIGSTOP and the two glibc keeps for itself).
    std::uint64_t expected = ~std::uint64_t{0};
    // Clears the bit of each of the four signals excluded above, leaving every other bit required.
    for (int signal : {SIGKILL, SIGSTOP, 32, 33}) expected &= ~(std::uint64_t{1} << (signal - 1));
    int seen = 0;
    for (const std::string& tid : threads()) {
        // The peer and the test's own threads existed before the snapshot, so only threads started
        // by the client are checked.
        if (before.count(tid) != 0) continue;
        ++seen;
        // The mask may hold more bits, but it must include every required one.
        EXPECT_EQ(blocked_signals(tid) & expected, expected) << "thread " << tid;
    }
    // The lookup threads are the only threads this test can see: without
    // them the check above would show nothing.
    EXPECT_GE(seen, 1);
    EXPECT_EQ(client.stats().requests, 1u);
}

// Serves every connection in a thread of its own, answering each request
// with what `route` says (called from those threads at once), and counts
// the requests it holds at the same time.
class RoutingPeer {
public:
    using Route = std::function<std::string(const std::string& request)>;
    explicit RoutingPeer(Route route) : route_(std::move(route)) {
        listener_ = listen_on_loopback(port_);
        acceptor_ = std::thread([this] { accept_all(); });
    }
    // The acceptor is joined first, so connections_ no longer grows while the connection threads
    // are joined.
    ~RoutingPeer() {
        stop_ = true;
        acceptor_.join();
        for (std::thread& thread : connections_) thread.join();
        close(listener_);
    }

    std::uint16_t port() const { return port_; }
    int peak() const { return peak_.load(); }
    int connections() const { return accepted_.load(); }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    // Only the acceptor thread appends to connections_; the destructor reads it only after joining
    // the acceptor.
    void accept_all() {
        while (wait_readable(listener_, stop_)) {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            ++accepted_;
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string buffer;
        std::string request;
        while (read_request(fd, buffer, request, stop_)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            // held_ counts requests received but not yet answered, across all connection threads.
            // The compare-exchange loop raises peak_ to the largest count seen: with four
            // connections whose routes sleep at once, held_ reaches 4 and so does peak_.
            const int now = ++held_;
            int seen = peak_.load();
            // On failure, compare_exchange_weak reloads seen; the loop also ends once another
            // thread has stored a value at least as large.
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::string answer = route_(request);
            // The count drops before the answer is sent, so a hanging answer is not counted as
            // held while it waits.
            --held_;
            if (!answer_request(fd, std::move(answer), stop_)) break;
        }
        close(fd);
    }

    Route route_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> held_{0};
    std::atomic<int> peak_{0};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// The key of a request to bucket "b": "POST /b/k3?uploads= HTTP/1.1" -> "k3".
std::string key_in(const std::string& request) {
    // The 4 skips " /b/", and the key ends at the first '?' or space.
    const std::size_t from = request.find(" /b/") + 4;
    return request.substr(from, request.find_first_of("? ", from) - from);
}

bool begins_upload(const std::string& request) { return request.find("?uploads=") != std::string::npos; }

std::string initiated(const std::string& id) {
    return reply(200, "<InitiateMultipartUploadResult><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>");
}

// A store that begins upload "u-KEY" for KEY and answers its part with ETag
// "e-KEY", after `delay`; the upload ids it gave out are kept.
struct UploadStore {
    std::chrono::milliseconds delay{0};
    std::mutex mutex;
    std::vector<std::string> issued;

    // Called from several connection threads at once; only `issued` is shared, so only the begin
    // path locks. Any request that does not begin an upload is treated as a part and answered with
    // an ETag.
    std::string operator()(const std::string& request) {
        std::this_thread::sleep_for(delay);
        const std::string key = key_in(request);
        if (!begins_upload(request)) return reply(200, "", "ETag: \"e-" + key + "\"\r\n");
        std::lock_guard<std::mutex> lock(mutex);
        issued.push_back("u-" + key);
        return initiated("u-" + key);
    }
};

// Item i has bucket "b", key "k<i>" and body "body<i>"; its remaining fields start empty.
std::vector<StagedPart> staged(int count) {
    std::vector<StagedPart> items;
    items.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        items.push_back(StagedPart{"b", "k" + std::to_string(i), "body" + std::to_string(i), {}, {}});
    return items;
}

// max_connections caps how many requests the batch keeps in flight. The 5 s read timeout is well
// above the delays the stores add.
Client batch_client(std::uint16_t port, std::uint32_t connections) {
    ClientSettings settings = settings_for("127.0.0.1", port);
    settings.read_timeout_ms = 5000;
    settings.max_connections = connections;
    return Client(settings, Credentials{"AKID", "secret", ""}, kHash, interrupted);
}

// The upload ids the items hold.
std::vector<std::string> ids_of(const std::vector<StagedPart>& items) {
    std::vector<std::string> ids;
    for (const StagedPart& item : items)
        if (item.upload_id) ids.push_back(*item.upload_id);
    return ids;
}

std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Twelve items each need a begin and a part, 24 requests in all. The 100 ms delay keeps requests
// overlapping, so with four connections the peak shows exactly four in flight.
TEST(S3ClientBatch, StagedPartsRunSideBySideOnTheirOwnConnections) {
    UploadStore store;
    store.delay = std::chrono::milliseconds(100);
    RoutingPeer peer([&store](const std::string& request) { return store(request); });
    Client client = batch_client(peer.port(), 4);
    std::vector<StagedPart> items = staged(12);
    client.stage_parts(items);
    // Each item holds its own upload and part, whichever connection and
    // order they came back on.
    for (const StagedPart& item : items) {
        EXPECT_EQ(item.upload_id, "u-" + item.key);
        EXPECT_EQ(item.part_etag, "\"e-" + item.key + "\"");
    }
    EXPECT_EQ(peer.peak(), 4);
    EXPECT_EQ(client.stats().requests, 24u);
    // The connections are kept alive between requests, and between batches.
    EXPECT_EQ(peer.connections(), 4);
    std::vector<StagedPart> more = staged(4);
    client.stage_parts(more);
    EXPECT_EQ(peer.connections(), 4);
    // Each part carried its own item's body.
    for (const std::string& request : peer.requests())
        if (!begins_upload(request)) {
            // For key "k7", substr(1) gives "7", so the body must end the request as "body7".
            const std::string body = "body" + key_in(request).substr(1);
            EXPECT_EQ(request.substr(request.size() - body.size()), body) << request;
        }
}

TEST(S3ClientBatch, AFailingItemStopsTheBatchAndEveryUploadBegunIsReported) {
    UploadStore store;
    store.delay = std::chrono::milliseconds(100);
    RoutingPeer peer([&store](const std::string& request) {
        if (key_in(request) == "k5") return reply(403, error_document("AccessDenied"));
        return store(request);
    });
    Client client = batch_client(peer.port(), 4);
    std::vector<StagedPart> items = staged(12);
    try {
        client.stage_parts(items);
        ADD_FAILURE() << "the batch succeeded";
    } catch (const S3Error& error) {
        EXPECT_EQ(unpack_sqlstate(error.sqlstate()), "42501");
        // The error names the failing item's key.
        EXPECT_NE(error.message().find("\"k5\""), std::string::npos) << error.message();
    }
    // The requests in flight when k5 failed finished and their uploads
    // are known; none was started after it.
    EXPECT_EQ(sorted(ids_of(items)), sorted(store.issued));
    // k5's begin request was refused, so it holds no upload.
    EXPECT_FALSE(items[5].upload_id);
    for (const std::string& request : peer.requests()) {
        const int index = std::stoi(key_in(request).substr(1));
        // No request reached an item at index 8 or above, so the batch stopped taking new items
        // soon after the failure.
        EXPECT_LT(index, 8) << request;
    }
}

TEST(S3ClientBatch, AnInterruptDropsTheBatchAndABatchSentAgainResumes) {
    // While parts_hang is set, every part request gets kHang and waits; begun counts each begin
    // request, including repeats.
    std::atomic<bool> parts_hang{true};
    std::atomic<int> begun{0};
    UploadStore store;
    RoutingPeer peer([&](const std::string& request) {
        if (begins_upload(request)) ++begun;
        if (!begins_upload(request) && parts_hang) return std::string(kHang);
        return store(request);
    });
    Client client = batch_client(peer.port(), 4);
    std::vector<StagedPart> items = staged(12);
    // The interrupt comes 150 ms in, while the part requests are hanging.
    const Clock::time_point at = Clock::now() + std::chrono::milliseconds(150);
    g_interrupt_at = at.time_since_epoch().count();
    EXPECT_THROW(client.stage_parts(items), Interrupted);
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at);
    g_interrupt_at = kNever;
    EXPECT_LT(late.count(), 100);
    EXPECT_EQ(sorted(ids_of(items)), sorted(store.issued));
    // All twelve uploads were begun before the interrupt, and every item kept its id.
    EXPECT_EQ(items.size(), store.issued.size());
    // No part finished, so no item holds an ETag.
    for (const StagedPart& item : items) EXPECT_EQ(item.part_etag, "");

    parts_hang = false;
    // In the second batch, items that already hold an upload id skip the begin request, which the
    // count of twelve confirms.
    client.stage_parts(items);
    for (const StagedPart& item : items) EXPECT_EQ(item.part_etag, "\"e-" + item.key + "\"");
    EXPECT_EQ(begun.load(), 12);  // no upload begun twice
}

TEST(S3ClientBatch, EndingChangesEachHaveTheirOwnOutcome) {
    RoutingPeer peer([](const std::string& request) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string key = key_in(request);
        if (key == "gone") return reply(404, error_document("NoSuchUpload"));
        if (key == "broken") return reply(500, error_document("InternalError"));
        if (key == "done") return reply(200, "<CompleteMultipartUploadResult></CompleteMultipartUploadResult>");
        // Every other request, whether an abort or a plain removal, gets an empty 204.
        return reply(204, "");
    });
    Client client = batch_client(peer.port(), 4);
    using Kind = EndingChange::Kind;
    const struct {
        Kind kind;
        const char* key;
        bool made;
        bool upload_known;
        const char* failure;  // the SQLSTATE, or ""
    } cases[] = {
        {Kind::kComplete, "done", true, true, ""},       {Kind::kComplete, "gone", true, false, ""},
        {Kind::kRemove, "broken", false, true, "58030"}, {Kind::kAbort, "gone", true, true, ""},
        {Kind::kRemove, "removed", true, true, ""},
    };
    std::vector<EndingChange> changes;
    for (const auto& c : cases) {
        EndingChange change;
        change.kind = c.kind;
        change.bucket = "b";
        change.key = c.key;
        // A plain removal carries no upload id.
        change.upload_id = c.kind == Kind::kRemove ? "" : "u1";
        change.part_etag = "\"e\"";
        changes.push_back(std::move(change));
    }
    client.end_changes(changes);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(cases[i].key);
        EXPECT_EQ(changes[i].made, cases[i].made);
        EXPECT_EQ(changes[i].upload_known, cases[i].upload_known);
        std::string failure;
        try {
            // A failure is stored as an exception_ptr; rethrowing it lets the test read its
            // SQLSTATE.
            if (changes[i].failure) std::rethrow_exception(changes[i].failure);
        } catch (const S3Error& error) {
            failure = unpack_sqlstate(error.sqlstate());
        }
        EXPECT_EQ(failure, cases[i].failure);
    }
    // Five changes on four connections, each delayed 100 ms, reach exactly four in flight.
    EXPECT_EQ(peer.peak(), 4);
    // The failing removal was tried 1 + retries times beside the others.
    EXPECT_EQ(client.stats().requests, 4u + 3u);
    const std::vector<std::string> requests = peer.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string& r) {
        // The abort of "gone" goes out as a DELETE with its uploadId. Its 404 still counts as
        // made, with the upload still marked known, while the completion of "gone" marks the
        // upload unknown.
        return r.rfind("DELETE /b/gone?uploadId=u1 HTTP/1.1", 0) == 0;
    }));
}

}  // namespace
}  // namespace ostrel::s3
