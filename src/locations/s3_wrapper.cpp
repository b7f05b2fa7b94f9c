// S3Fdw: the server-facing half of object-store locations. When a scan or
// modification begins it checks the endpoint against the setting, reads the
// checked role's user mapping and opens a client; a scan turns the query
// analysis into listing requests (core/s3/listing.hpp) and fetches bodies
// only when the query needs them; writes go to the transaction (s3_xact).
#include "src/locations/s3_wrapper.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/known_options.hpp"
#include "core/objects/keys.hpp"
#include "core/objects/scan_plan.hpp"
#include "core/s3/config.hpp"
#include "core/s3/listing.hpp"
#include "crypto/signing_hash.hpp"
#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/options.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/report.hpp"
#include "src/guc.hpp"
#include "src/locations/object_rows.hpp"
#include "src/locations/object_xact.hpp"
#include "src/locations/s3_xact.hpp"

extern "C" {
#include "foreign/foreign.h"
}

namespace ostrel {

namespace {

// The client's interrupt check: a pending cancel, timeout or termination
// that the server would act on now. During a commit's callbacks interrupts
// are held, so the changes a commit makes are never cut short by a cancel.
bool interrupt_pending() noexcept { return INTERRUPTS_PENDING_CONDITION() && INTERRUPTS_CAN_BE_PROCESSED(); }

const s3::SigningHash& signing_hash() {
    const crypto::CryptoProvider* provider = crypto::default_provider();
    if (provider == nullptr)
        throw s3::S3Error(sqlstate::kInternalError, "no crypto provider is installed to sign object-store requests");
    static const crypto::ProviderSigningHash hash(*provider);
    return hash;
}

void check_endpoint_allowed(const s3::Endpoint& endpoint) {
    const s3::EndpointAllowList allowed =
        s3::parse_allowed_endpoints(ALLOWED_S3_ENDPOINTS != nullptr ? ALLOWED_S3_ENDPOINTS : "");
    if (allowed.allows(endpoint)) return;
    throw s3::S3Error(s3::state::kInsufficientPrivilege,
                      "object-store endpoint \"" + endpoint.text() + "\" is not allowed",
                      std::string("The setting ostrel.allowed_s3_endpoints lists the endpoints that locations may "
                                  "use."));
}

// The credentials of `user`'s user mapping of the server (or of PUBLIC's).
// The mapping's options are copied out and the server's copy left to the
// statement's memory.
std::optional<s3::Credentials> mapping_credentials(const ForeignServerInfo& server, Oid user) {
    UserMapping* mapping = pg::guarded(GetUserMapping, user, static_cast<Oid>(server.server_id));
    return s3::mapping_credentials(options_or_raise(mapping->options), server.server_name);
}

struct Opened {
    s3::LocationConfig config;
    std::shared_ptr<s3::Client> client;
};

// The clients a backend keeps, so that a session's scans and writes reuse
// their connections: one per store, settings and credentials, the least
// recently used let go beyond a few. A client is used by one request at a
// time (requests never span calls), so a scan, a modification and the
// commit may share one.
class KeptClients {
public:
    std::shared_ptr<s3::Client> get(const s3::ClientSettings& settings,
                                    const std::optional<s3::Credentials>& credentials) {
        const std::string key = key_of(settings, credentials);
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (it->key == key) {
                std::rotate(kept_.begin(), it, it + 1);
                return kept_.front().client;
            }
        auto client = std::make_shared<s3::Client>(settings, credentials, signing_hash(), &interrupt_pending);
        if (kept_.size() == kKept) kept_.pop_back();
        kept_.insert(kept_.begin(), Entry{key, client});
        return client;
    }

private:
    static constexpr std::size_t kKept = 4;
    struct Entry {
        std::string key;
        std::shared_ptr<s3::Client> client;
    };

    static std::string key_of(const s3::ClientSettings& settings, const std::optional<s3::Credentials>& credentials) {
        std::string key = settings.endpoint.text();
        for (const std::string& part :
             {settings.region, std::to_string(static_cast<int>(settings.style)),
              std::to_string(settings.connect_timeout_ms), std::to_string(settings.read_timeout_ms),
              std::to_string(settings.retries), std::to_string(settings.max_connections), settings.ca_file})
            key.append(1, '\0').append(part);
        if (credentials)
            for (const std::string* part :
                 {&credentials->access_key_id, &credentials->secret_access_key, &credentials->session_token})
                key.append(1, '\0').append(*part);
        return key;
    }

    std::vector<Entry> kept_;
};

KeptClients& kept_clients() {
    static KeptClients clients;
    return clients;
}

Opened open_location(const ForeignServerInfo& server, const OptionMap& table_options, Oid user) {
    Opened opened{s3::location_config(server.options, table_options), nullptr};
    check_endpoint_allowed(opened.config.client.endpoint);
    if (S3_CA_FILE != nullptr) opened.config.client.ca_file = S3_CA_FILE;
    opened.client = kept_clients().get(opened.config.client, mapping_credentials(server, user));
    return opened;
}

// An object's modification time as the scan plan's entries hold it.
objects::ObjectEntry entry_of(const s3::ListedObject& object) {
    constexpr std::int64_t kMicros = 1000000;
    constexpr std::int64_t kUnixToServerEpoch = 946684800;  // seconds from 1970-01-01 to 2000-01-01
    std::int64_t seconds = object.last_modified / kMicros;
    std::int64_t micros = object.last_modified % kMicros;
    if (micros < 0) {
        micros += kMicros;
        --seconds;
    }
    return objects::ObjectEntry{object.key, static_cast<std::uint64_t>(std::max<std::int64_t>(object.size, 0)),
                                seconds + kUnixToServerEpoch, micros * 1000};
}

class S3Fdw final : public ForeignDataWrapper {
public:
    explicit S3Fdw(ForeignServerInfo server) : server_(std::move(server)) {}

    void set_scan_scope(const ScanScope& scope) override { scope_ = scope; }
    void set_checked_user(std::uint32_t user_id) override { user_ = user_id; }

    void begin_scan(const std::vector<Qual>& quals, const std::vector<Column>& tgts, const std::vector<Sort>& sorts,
                    const std::optional<Limit>& limit, const OptionMap& options) override {
        end_scan();
        skipped_ = 0;
        listed_ = 0;
        Opened opened = open_location(server_, options, user_);
        config_ = std::move(opened.config);
        client_ = std::move(opened.client);
        baseline_ = client_->stats();
        s3::request([&] {
            s3::resolve_leftovers(*client_, config_.client.endpoint.text(), config_.bucket, /*writing=*/false);
        });
        plan_ = objects::plan_scan(quals, objects::CompareRules{scope_.quals_deterministic, scope_.quals_byte_order});
        removed_.clear();
        if (scope_.rows_modified) take_pending_changes();
        want_body_ = scope_.whole_row;
        for (const Column& column : tgts) want_body_ = want_body_ || column.name == "body";
        // Counting rows here is right only when the rows returned are the
        // rows the limit counts, in the order it counts them.
        const bool key_order = scope_.sorts_byte_order &&
                               (sorts.empty() || (sorts.size() == 1 && sorts[0].field == "key" && !sorts[0].reversed));
        stop_after_.reset();
        if (limit && limit->count >= 0 && limit->offset >= 0 && scope_.limit_is_local && scope_.all_clauses_pushed &&
            plan_.exact && key_order)
            stop_after_ = static_cast<std::uint64_t>(limit->count) + static_cast<std::uint64_t>(limit->offset);
        restart();
    }

    std::vector<std::string> row_columns() const override { return objects::object_row_columns(); }

    bool write_row(RowWriter& row) override {
        if (!listing_) return false;
        if (stop_after_ && returned_ >= *stop_after_) return false;
        s3::ListedObject object;
        while (s3::request([&] { return listing_->next(object); })) {
            objects::check_for_interrupts();
            if (!admitted(object)) continue;
            std::optional<std::string> body;
            if (want_body_) {
                body = read_body(object);
                if (!body) continue;
            }
            const objects::ObjectEntry entry = entry_of(object);
            objects::write_object_row(row, object.key, static_cast<std::int64_t>(object.size),
                                      objects::to_server_micros(entry.mtime_sec, entry.mtime_nsec), body);
            ++returned_;
            return true;
        }
        return false;
    }

    void re_scan() override {
        if (!client_) return;
        if (listing_) listed_ += listing_->listed();
        restart();
    }

    // The client stays until the next scan begins: EXPLAIN ANALYZE reads
    // its counts after the scan has ended.
    void end_scan() override {
        if (listing_) listed_ += listing_->listed();
        listing_.reset();
    }

    std::vector<std::string> explain_lines() const override {
        s3::RequestStats stats = client_ ? client_->stats() : s3::RequestStats{};
        stats.requests -= baseline_.requests;
        stats.bytes_received -= baseline_.bytes_received;
        const std::uint64_t listed = listed_ + (listing_ ? listing_->listed() : 0);
        std::vector<std::string> lines{"objects listed = " + std::to_string(listed),
                                       "requests = " + std::to_string(stats.requests),
                                       "bytes received = " + std::to_string(stats.bytes_received)};
        if (skipped_ > 0) lines.push_back("objects skipped for their keys = " + std::to_string(skipped_));
        return lines;
    }

    void begin_modify(const OptionMap& options) override {
        Opened opened = open_location(server_, options, user_);
        s3::request([&] {
            s3::resolve_leftovers(*opened.client, opened.config.client.endpoint.text(), opened.config.bucket,
                                  /*writing=*/true);
        });
        write_config_ = std::move(opened.config);
        writer_ = std::move(opened.client);
    }

    // The bodies still queued are uploaded here, so that a failure is the
    // statement's.
    void end_modify() override {
        flush_writes();
        writer_.reset();
    }

    void plan_modify(const std::vector<Column>& columns) override {
        objects::check_column_types(columns, "an object-store table");
    }

    void abandon() noexcept override {
        listing_.reset();
        writer_.reset();
        queued_.clear();
        queued_bytes_ = 0;
    }

    void insert(const Row& row) override {
        const std::optional<Cell>* key = objects::find_cell(row, "key");
        const std::optional<Cell>* body = objects::find_cell(row, "body");
        const std::string name = objects::key_of(key ? *key : std::nullopt, "key");
        queue_write(name, objects::body_of(body ? *body : std::nullopt));
    }

    void update(const Cell& rowid, const Row& row) override {
        const std::string name = objects::key_of(rowid, "key");
        queue_write(name, objects::body_of(objects::updated_body(row, "object")));
    }

    void remove(const Cell& rowid) override {
        (void)writer();
        // Writes still queued go out first: changes stay in row order.
        flush_writes();
        s3::add_change(change_of(write_config_.prefix + objects::key_of(rowid, "key"), std::nullopt));
    }

    std::vector<std::string> import_foreign_schema(const ImportForeignSchemaStmt& /*stmt*/) override { return {}; }

private:
    void restart() {
        returned_ = 0;
        const std::uint32_t page =
            stop_after_ && *stop_after_ < 1000 ? static_cast<std::uint32_t>(*stop_after_) + 1 : 1000;
        listing_ = std::make_unique<s3::ObjectListing>(
            [this](const s3::ListRequest& list) { return client_->list(config_.bucket, list); }, config_.prefix, plan_,
            page);
    }

    // Whether a listed object becomes a row: a key the key rules accept and
    // the server encoding can show, which the conditions accept and this
    // transaction has not removed. Keys ending in '/' are the "folders"
    // some tools create, and are left out silently.
    bool admitted(const s3::ListedObject& object) {
        if (!object.key.empty() && object.key.back() == '/') return false;
        if (objects::check_key(object.key) != objects::KeyProblem::kNone ||
            !objects::valid_in_server_encoding(object.key)) {
            if (skipped_++ == 0)
                report_warning(
                    "objects whose keys cannot be keys of this table (empty components, \".\", \"..\", "
                    "or not valid in the server encoding) are skipped");
            return false;
        }
        if (!objects::passes(plan_, entry_of(object))) return false;
        return removed_.empty() || removed_.count(object.key) == 0;
    }

    // The body of a listed object, fetched only if it is still the object
    // listed; an object replaced since is listed again once, one removed
    // since is no row.
    std::optional<std::string> read_body(s3::ListedObject& object) {
        for (int attempt = 0;; ++attempt) {
            if (static_cast<std::uint64_t>(object.size) > objects::max_body_bytes())
                throw s3::S3Error(s3::state::kProgramLimitExceeded,
                                  "object \"" + object.key + "\" is too large to be read as a body",
                                  "It has " + std::to_string(object.size) + " bytes; a body holds at most " +
                                      std::to_string(objects::max_body_bytes()) + ".");
            std::optional<std::string> body = s3::request([&] {
                return client_->get(config_.bucket, config_.prefix + object.key, object.etag,
                                    objects::max_body_bytes());
            });
            if (body) return body;
            if (attempt > 0)
                throw s3::S3Error(s3::state::kSerializationFailure,
                                  "object \"" + object.key + "\" changed while it was read",
                                  std::string("It was replaced twice between its listing and its body."));
            std::optional<s3::ListedObject> now = s3::request([&] { return listing_->look_up(object.key); });
            if (!now) return std::nullopt;
            object = std::move(*now);
        }
    }

    // The rows of an UPDATE or DELETE are this transaction's view: keys it
    // removed are gone. Objects it wrote cannot be read back before the
    // commit, so a statement that may reach one is refused rather than
    // leave it unchanged.
    void take_pending_changes() {
        for (auto& [key, written] : s3::pending_under(config_.client.endpoint.text(), config_.bucket, config_.prefix)) {
            if (!written) {
                removed_.insert(key);
                continue;
            }
            if (!plan_.bounds.admits(key)) continue;
            if (plan_.keys && std::find(plan_.keys->begin(), plan_.keys->end(), key) == plan_.keys->end()) continue;
            throw s3::S3Error(s3::state::kFeatureNotSupported,
                              "cannot update or delete object \"" + key + "\" written earlier in this transaction",
                              std::string("Objects written by a transaction can be read, updated or deleted once "
                                          "it has committed."));
        }
    }

    const s3::Client& writer() const {
        ensure(writer_ != nullptr, "an object-store modification runs without its client");
        return *writer_;
    }

    s3::Change change_of(std::string key, std::optional<std::string> upload_id) const {
        const s3::ClientSettings& client = write_config_.client;
        return s3::Change{writer_,
                          client.endpoint.text(),
                          client.region,
                          client.style,
                          write_config_.bucket,
                          std::move(key),
                          std::move(upload_id),
                          {}};
    }

    // Queues a row's body for upload; the queue goes out when it holds
    // kQueuedObjects bodies or kQueuedBytes, so that its uploads run side by
    // side while its memory stays bounded.
    void queue_write(const std::string& name, std::string body) {
        (void)writer();
        queued_bytes_ += body.size();
        queued_.push_back(s3::StagedPart{write_config_.bucket, write_config_.prefix + name, std::move(body), {}, {}});
        if (queued_.size() >= kQueuedObjects || queued_bytes_ >= kQueuedBytes) flush_writes();
    }

    // Uploads the queued bodies, each as a multipart upload of one part, not
    // completed: the transaction completes it once committed. The uploads
    // become the transaction's changes in row order (a key's last write
    // wins); when the batch fails or is cancelled, every upload it began is
    // still handed over, so that the rollback aborts it.
    void flush_writes() {
        if (queued_.empty()) return;
        std::vector<s3::StagedPart> items = std::move(queued_);
        queued_.clear();
        queued_bytes_ = 0;
        std::size_t handed = 0;
        try {
            s3::request([&] { writer_->stage_parts(items); });
            while (handed < items.size()) {
                s3::StagedPart& item = items[handed++];
                s3::Change& change = s3::add_change(change_of(item.key, item.upload_id));
                change.part_etag = item.part_etag;
                objects::fault_point("uploaded");
            }
        } catch (...) {
            hand_over_begun(items, handed);
            throw;
        }
    }

    // The uploads from `from` on that exist, handed to the transaction
    // however far they got. Failing to hand one over does not hide the
    // error being raised.
    void hand_over_begun(std::vector<s3::StagedPart>& items, std::size_t from) noexcept {
        for (std::size_t i = from; i < items.size(); ++i) {
            if (!items[i].upload_id) continue;
            try {
                s3::add_change(change_of(items[i].key, items[i].upload_id)).part_etag = items[i].part_etag;
            } catch (...) {
                // An upload not handed over stays unfinished: invisible
                // to readers.
            }
        }
    }

    static constexpr std::size_t kQueuedObjects = 32;
    static constexpr std::size_t kQueuedBytes = std::size_t{32} << 20;

    ForeignServerInfo server_;
    ScanScope scope_;
    Oid user_ = InvalidOid;
    s3::LocationConfig config_;
    std::shared_ptr<s3::Client> client_;
    s3::RequestStats baseline_;  // the client's counts when this scan began
    std::unique_ptr<s3::ObjectListing> listing_;
    objects::ScanPlan plan_;
    bool want_body_ = false;
    std::optional<std::uint64_t> stop_after_;
    std::uint64_t returned_ = 0;
    std::uint64_t skipped_ = 0;
    std::uint64_t listed_ = 0;  // by the listings of this scan that have ended
    std::set<std::string> removed_;
    s3::LocationConfig write_config_;
    std::shared_ptr<s3::Client> writer_;
    std::vector<s3::StagedPart> queued_;  // bodies of this statement not uploaded yet, in row order
    std::size_t queued_bytes_ = 0;
};

}  // namespace

bool uses_s3_access(const ForeignServerInfo& server) {
    const auto access = server.options.find(option_name::kStorageAccess);
    return access != server.options.end() && access->second == "s3";
}

std::unique_ptr<ForeignDataWrapper> create_s3_wrapper(const ForeignServerInfo& server) {
    return std::make_unique<S3Fdw>(server);
}

}  // namespace ostrel
