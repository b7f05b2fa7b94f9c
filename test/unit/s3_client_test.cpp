// The object-store client against a scripted HTTP peer on 127.0.0.1 (a
// thread of the test): cancelling, the read timeout, retries and which
// requests are sent again, the size limit of a body, error documents in a
// 200 answer, paging of uploads, keys sent as they are, and the signal mask
// of the threads the HTTP client starts.
#include "core/s3/client.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace ostrel::s3 {
namespace {

using Clock = std::chrono::steady_clock;

// The interrupt check of the tests: true from a set time on.
constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();
std::atomic<Clock::rep> g_interrupt_at{kNever};
bool interrupted() noexcept { return Clock::now().time_since_epoch().count() >= g_interrupt_at.load(); }

class FakeHash final : public SigningHash {
public:
    Digest sha256(std::string_view data) const override { return digest(data); }
    Digest hmac_sha256(std::string_view key, std::string_view data) const override {
        return digest(std::string(key) + "|" + std::string(data));
    }

private:
    static Digest digest(std::string_view data) {
        Digest out{};
        for (std::size_t i = 0; i < data.size(); ++i) out[i % out.size()] ^= static_cast<std::uint8_t>(data[i] + i);
        return out;
    }
};

// A reply that reads the request and then answers nothing more on the
// connection until the client closes it.
constexpr std::string_view kHang = "HANG";

std::string reply(int status, const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra_headers + "\r\n" + body;
}

// Serves one connection at a time on 127.0.0.1, answering the requests it
// receives with `replies` in order; a reply that begins with kHang sends
// what follows it and then hangs.
class Peer {
public:
    explicit Peer(std::vector<std::string> replies) : replies_(std::move(replies)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("peer socket");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
        while (tid_.load() == 0) std::this_thread::yield();
    }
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
    // Waits until `fd` is readable; false when the peer is stopping.
    bool wait_readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        while (!stop_)
            if (poll(&p, 1, 10) > 0) return true;
        return false;
    }

    // One request (head and Content-Length body); false when the
    // connection closed.
    bool read_request(int fd, std::string& buffer) {
        for (;;) {
            const std::size_t head_end = buffer.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::size_t length = 0;
                const std::size_t at = buffer.find("Content-Length: ");
                if (at != std::string::npos && at < head_end) length = std::stoul(buffer.substr(at + 16));
                if (buffer.size() >= head_end + 4 + length) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(buffer.substr(0, head_end + 4 + length));
                    buffer.erase(0, head_end + 4 + length);
                    return true;
                }
            }
            if (!wait_readable(fd)) return false;
            char chunk[4096];
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void serve() {
        tid_ = static_cast<pid_t>(syscall(SYS_gettid));
        std::size_t next = 0;
        while (!stop_) {
            if (!wait_readable(listener_)) break;
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            std::string buffer;
            while (read_request(fd, buffer)) {
                std::string answer = next < replies_.size() ? replies_[next++] : reply(500, "");
                const bool hang = answer.compare(0, kHang.size(), kHang) == 0;
                if (hang) answer.erase(0, kHang.size());
                (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                if (hang) {
                    char sink[4096];
                    while (wait_readable(fd) && recv(fd, sink, sizeof sink, 0) > 0) {
                    }
                    break;
                }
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

ClientSettings settings_for(const std::string& host, std::uint16_t port) {
    ClientSettings settings;
    settings.endpoint = Endpoint{"http", host, port};
    settings.read_timeout_ms = 300;
    settings.connect_timeout_ms = 2000;
    settings.retries = 2;
    return settings;
}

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
        Peer peer(c.replies);
        Client client = client_for(peer, c.anonymous);
        std::string outcome = "ok";
        try {
            c.action(client);
        } catch (const S3Error& e) {
            outcome = unpack_sqlstate(e.sqlstate());
            EXPECT_NE(e.message().find("bucket \"bucket\" at http://127.0.0.1:"), std::string::npos) << e.message();
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(client.stats().requests, c.requests);
        const std::vector<std::string> requests = peer.requests();
        ASSERT_GE(requests.size(), c.request_has.size());
        for (std::size_t i = 0; i < c.request_has.size(); ++i)
            for (const std::string& text : c.request_has[i])
                EXPECT_NE(requests[i].find(text), std::string::npos) << text << " not in\n" << requests[i];
        std::uint64_t sent = 0;
        for (const std::string& request : requests) {
            EXPECT_EQ(request.find("Authorization:") != std::string::npos, !c.anonymous) << request;
            sent += request.size();
        }
        EXPECT_EQ(client.stats().bytes_sent, sent);
    }
}

TEST(S3Client, InterruptStopsAWaitingRequestPromptly) {
    Peer peer({std::string(kHang)});
    ClientSettings settings = settings_for("127.0.0.1", peer.port());
    settings.read_timeout_ms = 30000;
    Client client(settings, std::nullopt, kHash, interrupted);
    const Clock::time_point at = Clock::now() + std::chrono::milliseconds(50);
    g_interrupt_at = at.time_since_epoch().count();
    EXPECT_THROW(client.list("bucket", {}), Interrupted);
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at);
    g_interrupt_at = kNever;
    EXPECT_LT(late.count(), 100);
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
    if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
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
    for (int signal : {SIGKILL, SIGSTOP, 32, 33}) expected &= ~(std::uint64_t{1} << (signal - 1));
    int seen = 0;
    for (const std::string& tid : threads()) {
        if (before.count(tid) != 0) continue;
        ++seen;
        EXPECT_EQ(blocked_signals(tid) & expected, expected) << "thread " << tid;
    }
    // The lookup threads are the only threads this test can see: without
    // them the check above would show nothing.
    EXPECT_GE(seen, 1);
    EXPECT_EQ(client.stats().requests, 1u);
}

}  // namespace
}  // namespace ostrel::s3
