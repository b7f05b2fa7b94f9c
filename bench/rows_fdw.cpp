// rows_fdw: the adapter linked with a wrapper that returns synthetic rows,
// for the benchmark of the adapter's fetch path (scripts/bench-rows.sh). A
// scan of a table on a server with the option rows 'N' returns N rows:
// key = 'key', size = 0 .. N-1, last_modified = the epoch of 2000 plus
// size microseconds, body = the 16 bytes "0123456789abcdef". Built and installed only for benchmarks,
// like noop_fdw, which returns the same rows without the adapter.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fdw_adapter/callbacks.hpp"
#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/module.hpp"
#include "fdw_adapter/pg/base.hpp"

extern "C" {
#include "fmgr.h"
#include "foreign/fdwapi.h"
}

namespace ostrel {
namespace {

class SyntheticRows final : public ForeignDataWrapper {
public:
    explicit SyntheticRows(std::int64_t count) : count_(count) {}

    void begin_scan(const std::vector<Qual>& /*quals*/, const std::vector<Column>& /*tgts*/,
                    const std::vector<Sort>& /*sorts*/, const std::optional<Limit>& /*limit*/,
                    const OptionMap& /*options*/) override {
        next_ = 0;
    }
    std::vector<std::string> row_columns() const override { return {"key", "size", "last_modified", "body"}; }
    bool write_row(RowWriter& row) override {
        if (next_ >= count_) return false;
        row.put_string(0, "key");
        row.put_i64(1, next_);
        row.put_timestamptz(2, cell::Timestamptz{next_});
        row.put_string(3, "0123456789abcdef");
        ++next_;
        return true;
    }
    void re_scan() override { next_ = 0; }
    void insert(const Row& /*row*/) override {}
    void update(const Cell& /*rowid*/, const Row& /*row*/) override {}
    void remove(const Cell& /*rowid*/) override {}
    std::vector<std::string> import_foreign_schema(const ImportForeignSchemaStmt& /*stmt*/) override { return {}; }

private:
    std::int64_t count_;
    std::int64_t next_ = 0;
};

std::unique_ptr<ForeignDataWrapper> create(const ForeignServerInfo& server) {
    std::int64_t count = 0;
    if (auto rows = server.options.find("rows"); rows != server.options.end()) count = std::stoll(rows->second);
    return std::make_unique<SyntheticRows>(count);
}

void validate_options(const std::vector<std::optional<std::string>>& /*options*/, OptionCatalog /*catalog*/) {}

WrapperMetadata metadata() { return WrapperMetadata{"rows_fdw", {}}; }

Datum handler() {
    auto* routine = static_cast<FdwRoutine*>(pg::guarded(palloc0, sizeof(FdwRoutine)));
    routine->type = T_FdwRoutine;
    fill_fdw_routine(*routine);
    return PointerGetDatum(routine);
}

}  // namespace

const AdapterModule& adapter_module() {
    static const WrapperType type{&create, &validate_options, &metadata};
    static const AdapterModule module{type, "OstrelBenchRowsStateRef"};
    return module;
}

}  // namespace ostrel

extern "C" {

PGDLLEXPORT const Pg_magic_struct* Pg_magic_func(void) {
    static const Pg_magic_struct magic = {sizeof(Pg_magic_struct), PG_MODULE_ABI_DATA, nullptr, nullptr};
    return &magic;
}

PGDLLEXPORT const Pg_finfo_record* pg_finfo_rows_fdw_handler(void);
PGDLLEXPORT Datum rows_fdw_handler(PG_FUNCTION_ARGS);

const Pg_finfo_record* pg_finfo_rows_fdw_handler(void) {
    static const Pg_finfo_record version1 = {1};
    return &version1;
}

Datum rows_fdw_handler(PG_FUNCTION_ARGS) {
    return ostrel::pg::callback_frame([] { return ostrel::handler(); });
}

}  // extern "C"
