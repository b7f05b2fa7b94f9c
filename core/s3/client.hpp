// The S3 requests object-store locations make, sent over a few kept-alive
// connections of the HTTP client: listing pages, object bodies, multipart
// uploads (begun and filled during a statement, completed or aborted when
// the transaction ends), deletes and the listing of unfinished uploads.
// Uploads and the changes that end them also go in batches whose requests
// run side by side, one per connection.
//
// Each request is signed (SigV4) unless the client is anonymous, retried
// while the store's answer says it may succeed again, and stops as soon as
// the interrupt check says so. Failures are S3Errors with the SQLSTATE a SQL
// user can act on (store_error.hpp); an interrupted request is an
// Interrupted, which is not an S3Error, so that the caller lets the server
// handle the interrupt itself. Nothing here calls the server, and nothing
// thrown leaves a callback of the HTTP client.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/s3/list_response.hpp"
#include "core/s3/location.hpp"
#include "core/s3/sigv4.hpp"
#include "core/s3/store_error.hpp"

namespace ostrel::s3 {

struct ClientSettings {
    Endpoint endpoint;
    AddressingStyle style = AddressingStyle::kPath;
    std::string region = "us-east-1";
    std::uint32_t connect_timeout_ms = 10000;
    // A transfer that receives nothing for this long fails (58030).
    std::uint32_t read_timeout_ms = 30000;
    // Further tries of a request whose failure is retryable.
    std::uint32_t retries = 3;
    // PEM file of the certificate authorities to trust for https; empty for
    // the system's.
    std::string ca_file;
    // Requests of a batch in flight at once, each on a connection of its
    // own (kept alive between batches).
    std::uint32_t max_connections = 8;
};

// Polled while a request waits or transfers (at least every few
// milliseconds): true when the request must stop. Must not throw and must
// not call the server; it reads the server's interrupt flag and nothing else.
using InterruptCheck = bool (*)() noexcept;

// Thrown when a request stopped because the interrupt check said so.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

// What a client has sent and received, for EXPLAIN ANALYZE.
struct RequestStats {
    std::uint64_t requests = 0;  // sent, tries included
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_sent = 0;
};

struct ListRequest {
    std::string prefix;
    std::optional<std::string> start_after;
    std::optional<std::string> continuation_token;
    std::uint32_t max_keys = 1000;
};

struct CompletedPart {
    std::uint32_t number = 0;
    std::string etag;
};

// A body stored under `key` as a multipart upload of one part that is not
// completed (its transaction completes it). What the requests reached is
// kept here: the caller learns of every upload that exists whatever stopped
// the batch, and a batch sent again resumes where it stopped.
struct StagedPart {
    std::string bucket;
    std::string key;
    std::string body;
    std::optional<std::string> upload_id;  // once the upload is begun
    std::string part_etag;                 // once its part is stored
};

// A request that ends an upload or removes a key, made after its
// transaction's end, and what became of it.
struct EndingChange {
    enum class Kind { kComplete, kAbort, kRemove };
    Kind kind = Kind::kRemove;
    std::string bucket;
    std::string key;
    std::string upload_id;  // kComplete, kAbort
    std::string part_etag;  // kComplete: the ETag of part 1
    bool made = false;      // the store answered that it is done
    // kComplete: false when the store no longer knew the upload, as
    // complete_upload says.
    bool upload_known = true;
    std::exception_ptr failure;  // what stopped it when not made
};

class Client {
public:
    // `credentials` absent: anonymous requests, sent unsigned. `hash` and the
    // check outlive the client.
    Client(ClientSettings settings, std::optional<Credentials> credentials, const SigningHash& hash,
           InterruptCheck interrupted);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One page of ListObjectsV2 of `bucket` (keys asked for with
    // encoding-type=url and returned decoded).
    ListPage list(std::string_view bucket, const ListRequest& request);

    // The body of `key` if its ETag is still `etag` (If-Match), nothing when
    // the store answers 412 (the object changed since it was listed). A body
    // longer than `max_bytes` fails (54000) before any of it is received when
    // the store says its length, and as soon as it passes the limit
    // otherwise.
    std::optional<std::string> get(std::string_view bucket, std::string_view key, std::string_view etag,
                                   std::uint64_t max_bytes);

    // Multipart uploads. create returns the upload id. upload_part sends one
    // part and returns its ETag. complete makes the object appear; with
    // `only_if_absent` it sends If-None-Match: * and fails (40001) when the
    // key exists, on a store that honours the header there (radosgw 16.2
    // does not: it replaces the object). abort and complete of an upload the store no longer knows
    // (NoSuchUpload) are not failures for abort, so it can be sent again.
    std::string create_upload(std::string_view bucket, std::string_view key);
    std::string upload_part(std::string_view bucket, std::string_view key, std::string_view upload_id,
                            std::uint32_t part_number, std::string_view body);
    // False when the store no longer knows the upload (NoSuchUpload): made
    // already by an earlier completion, or aborted.
    bool complete_upload(std::string_view bucket, std::string_view key, std::string_view upload_id,
                         const std::vector<CompletedPart>& parts, bool only_if_absent = false);
    void abort_upload(std::string_view bucket, std::string_view key, std::string_view upload_id);

    // Removes `key`; a key that does not exist is not a failure.
    void remove(std::string_view bucket, std::string_view key);

    // Begins the upload of each item that has none and sends the part of
    // each whose part is not stored, up to max_connections requests at a
    // time, each with its own tries. After the first failure no request is
    // started; those in flight finish, then the failure of the first item
    // (in order) that failed is thrown. An interrupt drops every transfer
    // at once (Interrupted). Either way the items keep what was reached.
    void stage_parts(std::vector<StagedPart>& items);

    // Makes each change, up to max_connections requests at a time, each
    // whatever became of the others. Throws only Interrupted (every
    // transfer dropped), and the changes keep what was reached.
    void end_changes(std::vector<EndingChange>& changes);

    // The unfinished uploads of keys under `prefix` (every page).
    std::vector<PendingUpload> list_uploads(std::string_view bucket, std::string_view prefix);

    const RequestStats& stats() const noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::s3
