// FilesystemFdw: the server-facing half of filesystem locations. It checks the
// executing user's privileges and reads the setting when a scan or
// modification begins, turns the query analysis into a pruned walk, and hands
// writes to the transaction (fs_xact) so that they happen at commit.
#include "src/locations/fs_wrapper.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/fs/confine.hpp"
#include "core/fs/staging.hpp"
#include "core/fs/walk.hpp"
#include "core/known_options.hpp"
#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/text.hpp"
#include "fdw_adapter/pg/varlena.hpp"
#include "fdw_adapter/report.hpp"
#include "src/guc.hpp"
#include "src/locations/fs_xact.hpp"
#include "src/locations/object_rows.hpp"

extern "C" {
#include "catalog/pg_authid.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "utils/acl.h"
}

namespace ostrel {

namespace {

void require_role(Oid role, const char* role_name, const char* action) {
    const Oid user = GetUserId();  // reads a variable; cannot raise
    if (pg::guarded(has_privs_of_role, user, role)) return;
    throw fs::FsError(fs::state::kInsufficientPrivilege,
                      std::string("permission denied to ") + action + " a filesystem location",
                      std::string("Only roles with privileges of the \"") + role_name + "\" role may " + action +
                          " the foreign tables of a filesystem location.");
}

// The absolute path of a table's directory: the location's url and the
// table's path option. The last answer is kept, since a backend usually scans
// the same tables again; a failure is not kept.
const std::string& table_directory_path(const ForeignServerInfo& server, const OptionMap& table_options) {
    struct Made {
        std::string url;
        std::optional<std::string> path;
        std::string directory;
    };
    static std::optional<Made> last;
    const auto url = server.options.find(option_name::kUrl);
    if (url == server.options.end())
        throw fs::FsError(fs::state::kFdwInvalidOptionValue, "a filesystem location needs the server option url");
    const auto path = table_options.find(option_name::kPath);
    const std::string* path_option = path != table_options.end() ? &path->second : nullptr;
    if (last && last->url == url->second && last->path.has_value() == (path_option != nullptr) &&
        (path_option == nullptr || *last->path == *path_option))
        return last->directory;
    std::string directory = fs::location_directory(url->second);
    if (path_option != nullptr)
        for (const std::string& part : fs::relative_components(*path_option, "the table option \"path\""))
            directory += (directory == "/" ? "" : "/") + part;
    last = Made{url->second, path_option != nullptr ? std::optional<std::string>(*path_option) : std::nullopt,
                std::move(directory)};
    return last->directory;
}

// The tables of this backend's recent scans stay open between scans (see
// fs::OpenTables). Their descriptors are declared to the server's file
// manager as held outside it, so that its own cache of open files leaves
// room for them.
constexpr std::size_t kKeptTables = 8;

// The table's directory, below the roots of the setting as it is now.
std::shared_ptr<const fs::TableDir> open_table_directory(const ForeignServerInfo& server,
                                                         const OptionMap& table_options, bool create) {
    static fs::OpenTables kept(kKeptTables);
    static std::size_t declared = 0;
    const auto release_dropped = [] {
        for (; declared > kept.descriptors(); --declared) ReleaseExternalFD();  // a counter; cannot raise
    };
    const std::string& directory = table_directory_path(server, table_options);
    std::shared_ptr<const fs::TableDir> table;
    try {
        table = kept.open(allowed_local_fs_roots(), directory, create);
    } catch (...) {
        release_dropped();  // a table no longer current was dropped before opening it again failed
        throw;
    }
    release_dropped();
    for (; declared < kept.descriptors(); ++declared) pg::guarded(ReserveExternalFD);
    return table;
}

class FilesystemFdw final : public ForeignDataWrapper {
public:
    explicit FilesystemFdw(ForeignServerInfo server) : server_(std::move(server)) {}

    void set_scan_scope(const ScanScope& scope) override { scope_ = scope; }

    void begin_scan(const std::vector<Qual>& quals, const std::vector<Column>& tgts, const std::vector<Sort>& sorts,
                    const std::optional<Limit>& limit, const OptionMap& options) override {
        end_scan();
        totals_ = {};
        skipped_names_ = 0;
        skipped_long_keys_ = 0;
        fs::set_interrupt_check(&objects::check_for_interrupts);
        require_role(ROLE_PG_READ_SERVER_FILES, "pg_read_server_files", "read");
        std::shared_ptr<const fs::TableDir> table = open_table_directory(server_, options, /*create=*/false);
        fs::resolve_leftovers(*table, /*writing=*/false);
        plan_ = fs::plan_scan(quals, fs::CompareRules{scope_.quals_deterministic, scope_.quals_byte_order});
        removed_.clear();
        if (scope_.rows_modified) take_pending_changes(*table);
        table_ = std::move(table);
        want_body_ = scope_.whole_row;
        for (const Column& column : tgts) want_body_ = want_body_ || column.name == "body";
        // Counting rows here is right only when the rows returned are the
        // rows the limit counts, in the order it counts them.
        const bool walk_order = scope_.sorts_byte_order &&
                                (sorts.empty() || (sorts.size() == 1 && sorts[0].field == "key" && !sorts[0].reversed));
        stop_after_.reset();
        if (limit && limit->count >= 0 && limit->offset >= 0 && scope_.limit_is_local && scope_.all_clauses_pushed &&
            plan_.exact && walk_order)
            stop_after_ = static_cast<std::uint64_t>(limit->count) + static_cast<std::uint64_t>(limit->offset);
        restart();
    }

    std::vector<std::string> row_columns() const override { return objects::object_row_columns(); }

    bool write_row(RowWriter& row) override {
        if (!source_) return false;
        if (stop_after_ && returned_ >= *stop_after_) return false;
        fs::FileEntry entry;
        // The walk checks for interrupts between entries (the check installed
        // at begin_scan), also for files that fail the conditions and never
        // return to the executor.
        while (source_->next(entry)) {
            if (!fs::passes(plan_, entry)) continue;
            // Removed earlier in this transaction: no longer there for it.
            if (!removed_.empty() && removed_.count(entry.key) > 0) continue;
            if (!objects::valid_in_server_encoding(entry.key)) {
                // Such a file cannot be shown as text; it is left out.
                if (skipped_names_++ == 0)
                    report_warning("files whose names are not valid in the server encoding are skipped");
                continue;
            }
            if (fs::check_key(entry.key) != fs::KeyProblem::kNone) {
                // A row that could not be deleted or updated by its key would
                // fail a whole DELETE or UPDATE: such a file is left out too.
                if (skipped_long_keys_++ == 0) report_warning("files whose paths are too long to be keys are skipped");
                continue;
            }
            // The body is read straight into the row's value.
            std::optional<std::size_t> body;
            if (want_body_) {
                body = source_->read_body_into(entry, objects::max_body_bytes(), [&row](std::size_t size) {
                    return row.string_room(objects::kBody, size);
                });
                if (!body) continue;
            }
            objects::write_object_row(row, entry.key, static_cast<std::int64_t>(entry.size),
                                      fs::to_server_micros(entry.mtime_sec, entry.mtime_nsec), std::nullopt);
            if (body) row.put_string_room(objects::kBody, *body);
            ++returned_;
            return true;
        }
        return false;
    }

    void re_scan() override {
        if (table_) restart();
    }

    void end_scan() override {
        collect_stats();
        table_.reset();
    }

    std::vector<std::string> explain_lines() const override {
        fs::VisitStats stats = totals_;
        if (source_) {
            stats.files += source_->stats().files;
            stats.directories += source_->stats().directories;
        }
        std::vector<std::string> lines{"files visited = " + std::to_string(stats.files),
                                       "directories visited = " + std::to_string(stats.directories)};
        if (skipped_names_ + skipped_long_keys_ > 0)
            lines.push_back("files skipped for their names = " + std::to_string(skipped_names_ + skipped_long_keys_));
        return lines;
    }

    void begin_modify(const OptionMap& options) override {
        fs::set_interrupt_check(&objects::check_for_interrupts);
        require_role(ROLE_PG_WRITE_SERVER_FILES, "pg_write_server_files", "write");
        std::shared_ptr<const fs::TableDir> table = open_table_directory(server_, options, /*create=*/true);
        fs::resolve_leftovers(*table, /*writing=*/true);
        write_dir_ = std::move(table);
    }

    void end_modify() override { write_dir_.reset(); }

    void plan_modify(const std::vector<Column>& columns) override {
        objects::check_column_types(columns, "a filesystem table");
    }

    // The descriptors go at once; the pending changes keep the directory
    // they need until the transaction's end drops them.
    void abandon() noexcept override {
        source_.reset();
        table_.reset();
        write_dir_.reset();
    }

    void insert(const Row& row) override {
        const std::optional<Cell>* key = objects::find_cell(row, "key");
        const std::optional<Cell>* body = objects::find_cell(row, "body");
        const std::string name = objects::key_of(key ? *key : std::nullopt, "key");
        const std::string bytes = objects::body_of(body ? *body : std::nullopt);
        fs::check_pending_clash(*writable_dir(), name);
        fs::add_pending_change(fs::stage_write(writable_dir(), name, bytes));
    }

    void update(const Cell& rowid, const Row& row) override {
        const std::string name = objects::key_of(rowid, "key");
        const std::optional<Cell>& body = objects::updated_body(row, "file");
        fs::check_pending_clash(*writable_dir(), name);
        fs::add_pending_change(fs::stage_write(writable_dir(), name, objects::body_of(body)));
    }

    void remove(const Cell& rowid) override {
        fs::add_pending_change(fs::stage_remove(writable_dir(), objects::key_of(rowid, "key")));
    }

    std::vector<std::string> import_foreign_schema(const ImportForeignSchemaStmt& /*stmt*/) override { return {}; }

private:
    void collect_stats() {
        if (!source_) return;
        totals_.files += source_->stats().files;
        totals_.directories += source_->stats().directories;
        source_.reset();
    }

    void restart() {
        collect_stats();
        returned_ = 0;
        if (plan_.keys)
            source_ = fs::look_up_keys(table_->dir.get(), *plan_.keys, plan_.bounds);
        else
            source_ = fs::walk_tree(table_->dir.get(), plan_.bounds, want_body_);
    }

    // The rows of an UPDATE or DELETE are this transaction's view: keys it
    // removed are gone. Objects it wrote cannot be read back before the
    // commit, so a statement that may reach one is refused rather than
    // leave it unchanged.
    void take_pending_changes(const fs::TableDir& table) {
        for (auto& [key, written] : fs::pending_in_table(table)) {
            if (!written) {
                removed_.insert(key);
                continue;
            }
            if (!plan_.bounds.admits(key)) continue;
            if (plan_.keys && std::find(plan_.keys->begin(), plan_.keys->end(), key) == plan_.keys->end()) continue;
            throw fs::FsError(fs::state::kFeatureNotSupported,
                              "cannot update or delete object \"" + key + "\" written earlier in this transaction",
                              std::string("Objects written by a transaction can be read, updated or deleted once it "
                                          "has committed."));
        }
    }

    const std::shared_ptr<const fs::TableDir>& writable_dir() const {
        ensure(write_dir_ != nullptr, "a filesystem modification runs without its directory");
        return write_dir_;
    }

    ForeignServerInfo server_;
    ScanScope scope_;
    fs::ScanPlan plan_;
    std::shared_ptr<const fs::TableDir> table_;  // of the scan
    std::unique_ptr<fs::FileSource> source_;
    fs::VisitStats totals_;
    bool want_body_ = false;
    std::optional<std::uint64_t> stop_after_;
    std::uint64_t returned_ = 0;
    std::uint64_t skipped_names_ = 0;
    std::uint64_t skipped_long_keys_ = 0;
    std::set<std::string> removed_;  // keys removed earlier in this transaction (UPDATE and DELETE)
    std::shared_ptr<const fs::TableDir> write_dir_;
};

}  // namespace

bool uses_filesystem_access(const ForeignServerInfo& server) {
    const auto access = server.options.find(option_name::kStorageAccess);
    return access != server.options.end() && access->second == "filesystem";
}

std::unique_ptr<ForeignDataWrapper> create_filesystem_wrapper(const ForeignServerInfo& server) {
    return std::make_unique<FilesystemFdw>(server);
}

}  // namespace ostrel
