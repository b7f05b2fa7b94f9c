// rows_fdw: the adapter linked with a wrapper that returns synthetic rows,
// for the benchmark of the adapter's fetch path (scripts/bench-rows.sh). A
// scan of a table on a server with the option rows 'N' returns N rows:
// key = 'key', size = 0 .. N-1. Built and installed only for benchmarks,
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
    bool next_row(Row& row) override {
        if (next_ >= count_) return false;
        // The names and cells are built in place, as a wrapper that makes
        // its rows in a loop would (push moves a finished cell in).
        row.cols.emplace_back("key");
        row.cells.emplace_back(std::in_place, std::string("key"));
        row.cols.emplace_back("size");
        row.cells.emplace_back(std::in_place, next_);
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
