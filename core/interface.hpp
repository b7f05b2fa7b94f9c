// The wrapper interface: what a wrapper learns about its foreign server and a
// schema import, what it may throw, and the steps the adapter calls on one
// wrapper instance (ForeignDataWrapper) and on its type (WrapperType). A
// wrapper sees only the plain records of records.hpp and option maps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/option_map.hpp"
#include "core/records.hpp"

namespace ostrel {

// What a wrapper learns about its foreign server.
struct ForeignServerInfo {
    std::string server_name;
    std::optional<std::string> server_type;
    std::optional<std::string> server_version;
    OptionMap options;
    std::uint32_t server_id = 0;  // the server's OID
};

// Which tables an IMPORT FOREIGN SCHEMA restricts the import to.
enum class ImportListType : std::uint8_t {
    All,      // no restriction
    LimitTo,  // only the tables in table_list
    Except,   // every table except those in table_list
};

// IMPORT FOREIGN SCHEMA as the wrapper sees it.
struct ImportForeignSchemaStmt {
    std::string server_name;
    std::string remote_schema;
    std::string local_schema;
    ImportListType list_type = ImportListType::All;
    std::vector<std::string> table_list;  // in the order written
    OptionMap options;
};

// ---------------------------------------------------------------------------
// The wrapper interface.

// Base of every wrapper's own error type. A wrapper step that fails throws its
// error (a class derived from this); being an AdapterError, it unwinds the
// callback body and the callback frame reports it at ERROR with its SQLSTATE,
// message and detail. A step that returns has succeeded.
class WrapperError : public AdapterError {
public:
    using AdapterError::AdapterError;
};

// A wrapper's declared metadata: its type name and a small set of named
// attributes; an attribute that is not declared reads as absent.
struct WrapperMetadata {
    std::string name;
    std::map<std::string, std::string, std::less<>> attributes;

    std::optional<std::string> attribute(std::string_view key) const {
        auto found = attributes.find(key);
        if (found == attributes.end()) return std::nullopt;
        return found->second;
    }
    std::optional<std::string> version() const { return attribute("version"); }
    std::optional<std::string> author() const { return attribute("author"); }
    std::optional<std::string> website() const { return attribute("website"); }
};

// What the adapter knows about a scan beyond the analysis records, so that a
// wrapper can tell when skipping rows or stopping early cannot change the
// query's result. Every field keeps its cautious value (false; true for
// whole_row) unless the adapter has checked it.
struct ScanScope {
    // The LIMIT/OFFSET counts this relation's rows: it is the query's only
    // relation and nothing between the scan and the limit (grouping,
    // DISTINCT, window functions, set-returning functions) changes the rows.
    bool limit_is_local = false;
    // Every restriction clause of the relation became exactly one qual.
    bool all_clauses_pushed = false;
    // Every text comparison of the restriction clauses is deterministic
    // ('=' holds only for equal bytes) ...
    bool quals_deterministic = false;
    // ... and orders text by its bytes (collation "C" or "POSIX", or a
    // default collation that is one of them).
    bool quals_byte_order = false;
    // The sort keys are the query's whole ORDER BY, and every text key among
    // them orders by bytes.
    bool sorts_byte_order = false;
    // The rows are used whole, not only through the target columns: the
    // output or a condition refers to the whole row (`t`, `to_jsonb(t)`,
    // `t IS NOT NULL`), or the server carries a copy of it (for UPDATE, row
    // triggers and re-checks of locked rows). Every column must then be
    // returned, whether the target columns name it or not.
    bool whole_row = true;
    // The scan reads the rows that an UPDATE or DELETE of this relation
    // changes.
    bool rows_modified = false;
};

// Where a wrapper that names its row columns once per scan (row_columns)
// writes the cells of each row: by the position of the column's name. A
// position not written in a row reads as NULL, and a position written twice
// in a row keeps its last value. Strings are copied into the server's values
// at once, so the caller's buffers are free again when a call returns. Each
// call is the same as a cell of its kind under that name in a Row; the typed
// calls only spare the cell. A value the column's type cannot hold is the
// row's error, raised once the row is complete for the first such column.
class RowWriter {
public:
    virtual ~RowWriter() = default;
    virtual void put_string(std::size_t position, std::string_view value) = 0;
    virtual void put_i64(std::size_t position, std::int64_t value) = 0;
    virtual void put_timestamptz(std::size_t position, cell::Timestamptz value) = 0;
    virtual void put(std::size_t position, const Cell& value) = 0;
    // A string value written in place, e.g. read straight from a file into
    // the server's value: string_room gives `size` writable bytes for
    // `position` (asked again in the same row, it keeps what the earlier
    // room held, up to the smaller size), and put_string_room makes its
    // first `size` bytes the value, as put_string would.
    virtual char* string_room(std::size_t position, std::size_t size) = 0;
    virtual void put_string_room(std::size_t position, std::size_t size) = 0;
};

// One wrapper instance, owned by the adapter state that created it (scan
// state, modification state, or the schema-import call) and destroyed with it.
// Every step either returns (success) or throws the wrapper's WrapperError.
// The steps with a body here are optional: their defaults are those of a
// wrapper that reaches no storage.
class ForeignDataWrapper {
public:
    virtual ~ForeignDataWrapper() = default;
    ForeignDataWrapper(const ForeignDataWrapper&) = delete;
    ForeignDataWrapper& operator=(const ForeignDataWrapper&) = delete;

    // Before each begin_scan: what the adapter knows about the scan.
    virtual void set_scan_scope(const ScanScope& /*scope*/) {}
    // Before each begin_scan and begin_modify: the role whose rights the
    // executor checks for this relation (the view owner's through a view,
    // otherwise the current user). A wrapper that reads user mappings reads
    // this role's.
    virtual void set_checked_user(std::uint32_t /*user_id*/) {}
    // The scan's next row into `row` (empty on entry): cells under column
    // names; a column the row does not name reads as NULL. False once the
    // scan has no more rows.
    virtual bool next_row(Row& /*row*/) { return false; }
    // A wrapper whose rows always have the same columns names them here, in
    // the positions it writes through write_row; the adapter asks once per
    // execution of a scan, at its first fetch, and then fetches with
    // write_row instead of next_row. None (the default): rows come through
    // next_row.
    virtual std::vector<std::string> row_columns() const { return {}; }
    // The scan's next row through `writer`, by the positions of
    // row_columns. False once the scan has no more rows.
    virtual bool write_row(RowWriter& /*writer*/) { return false; }
    // The scan starts again from its first row.
    virtual void re_scan() {}
    // The scan ends (also early, under a LIMIT); resources may go.
    virtual void end_scan() {}
    // Lines EXPLAIN ANALYZE adds after the analysis: what the last scan did.
    virtual std::vector<std::string> explain_lines() const { return {}; }

    // A modification starts (once per execution) and ends; `options` are the
    // foreign table's.
    virtual void begin_modify(const OptionMap& /*options*/) {}
    virtual void end_modify() {}

    // A modification of a foreign table is planned: the table's columns (those
    // not dropped, in order, with their types). A wrapper that cannot write
    // the table, or read back what it writes, throws its error; by default
    // every table is accepted.
    virtual void plan_modify(const std::vector<Column>& /*columns*/) {}

    // A scan or modification that began (or failed part-way through its
    // begin step) will not reach its end step: an error ended the query.
    // Called from the server's clean-up of the failed query, which can come
    // long before the instance is destroyed (a kept plan keeps its
    // instance), so whatever the scan or modification holds open goes here.
    // Must not fail and must not call the server.
    virtual void abandon() noexcept {}

    // A scan starts. The views are valid only during the call.
    virtual void begin_scan(const std::vector<Qual>& quals, const std::vector<Column>& tgts,
                            const std::vector<Sort>& sorts, const std::optional<Limit>& limit,
                            const OptionMap& options) = 0;

    // One inserted row.
    virtual void insert(const Row& row) = 0;
    // One updated row: its identifier and the changed columns.
    virtual void update(const Cell& rowid, const Row& row) = 0;
    // One deleted row, by identifier (the server's "delete" step).
    virtual void remove(const Cell& rowid) = 0;

    // The SQL commands that create the imported foreign tables, in the order
    // the server is to run them.
    virtual std::vector<std::string> import_foreign_schema(const ImportForeignSchemaStmt& stmt) = 0;

protected:
    ForeignDataWrapper() = default;
};

// The catalog whose options the server hands to the wrapper's validator:
// those of the wrapper itself, of a foreign server, of a user mapping, of a
// foreign table or of one of its columns. Other names none of these (a NULL
// catalog, or one the validator does not know).
enum class OptionCatalog : std::uint8_t {
    Wrapper,
    Server,
    UserMapping,
    ForeignTable,
    Column,
    Other,
};

// What the adapter and the SQL-callable functions need of a wrapper type
// besides its instances. Each function may throw the wrapper's WrapperError.
struct WrapperType {
    // A new instance for the foreign server.
    std::unique_ptr<ForeignDataWrapper> (*create)(const ForeignServerInfo& server);
    // The check behind the SQL validator: option strings as the catalog
    // stores them, name=value (absent for a NULL element), and the catalog
    // they are meant for. Throws to refuse them.
    void (*validate_options)(const std::vector<std::optional<std::string>>& options, OptionCatalog catalog);
    WrapperMetadata (*metadata)();
};

}  // namespace ostrel
