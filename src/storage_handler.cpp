// The SQL-callable functions of the module: the foreign-data wrapper's
// handler (the callback table), its option validator, and the metadata row.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/known_options.hpp"
#include "core/s3/config.hpp"
#include "core/storage_fdw.hpp"
#include "fdw_adapter/callbacks.hpp"
#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/memctx.hpp"
#include "fdw_adapter/module.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/memory.hpp"
#include "src/locations/fs_wrapper.hpp"
#include "src/locations/s3_wrapper.hpp"

extern "C" {
#include "access/htup.h"
#include "catalog/pg_attribute.h"
#include "catalog/pg_foreign_data_wrapper.h"
#include "catalog/pg_foreign_server.h"
#include "catalog/pg_foreign_table.h"
#include "catalog/pg_type.h"
#include "catalog/pg_user_mapping.h"
#include "fmgr.h"
#include "foreign/fdwapi.h"
#include "funcapi.h"
#include "nodes/execnodes.h"
#include "utils/array.h"
#include "utils/builtins.h"
}

namespace ostrel {

namespace {

// StorageFdw's type, except that a server opting in with storage_access
// 'filesystem' or 's3' gets the wrapper of that backend.
std::unique_ptr<ForeignDataWrapper> create_for_server(const ForeignServerInfo& server) {
    if (uses_filesystem_access(server)) return create_filesystem_wrapper(server);
    if (uses_s3_access(server)) return create_s3_wrapper(server);
    return StorageFdw::wrapper_type().create(server);
}

// StorageFdw's checks; credentials refused where every role can read them
// (in the options of a server or a foreign table); and the options of an
// object-store server checked as a scan would read them, so that a bad url,
// endpoint or timeout is refused when the server is created or altered.
void validate_options(const std::vector<std::optional<std::string>>& options, OptionCatalog catalog) {
    StorageFdw::wrapper_type().validate_options(options, catalog);
    if (catalog != OptionCatalog::Server && catalog != OptionCatalog::ForeignTable) return;
    OptionMap named;
    for (const auto& option : options) {
        if (!option) continue;
        const std::size_t equals = option->find('=');
        const std::string name = option->substr(0, equals);
        if (option_name::is_credential(name))
            throw s3::S3Error(s3::state::kFdwInvalidOptionValue,
                              "option \"" + name + "\" is not allowed in the options of a server or table",
                              std::string("Credentials belong in a user mapping."));
        named[name] = equals == std::string::npos ? std::string() : option->substr(equals + 1);
    }
    if (catalog == OptionCatalog::Server && uses_s3_access(ForeignServerInfo{{}, {}, {}, named}))
        s3::location_config(named, {});
}

}  // namespace

const AdapterModule& adapter_module() {
    static const WrapperType type{&create_for_server, &validate_options, StorageFdw::wrapper_type().metadata};
    static const AdapterModule module{type, "OstrelStateRef"};
    return module;
}

namespace {

using OptionalText = std::optional<std::string>;

// The rows of one evaluation of storage_fdw_meta(), and the next to return.
struct MetaRows {
    std::vector<std::vector<OptionalText>> rows;
    size_t next = 0;
};

Datum handler(FunctionCallInfo fcinfo) {
    auto* routine = static_cast<FdwRoutine*>(pg::guarded(palloc0, sizeof(FdwRoutine)));
    routine->type = T_FdwRoutine;
    fill_fdw_routine(*routine);
    return PointerGetDatum(routine);
}

// The catalog the server names when it calls the validator.
OptionCatalog option_catalog(Oid catalog) {
    switch (catalog) {
        case ForeignDataWrapperRelationId: return OptionCatalog::Wrapper;
        case ForeignServerRelationId: return OptionCatalog::Server;
        case UserMappingRelationId: return OptionCatalog::UserMapping;
        case ForeignTableRelationId: return OptionCatalog::ForeignTable;
        case AttributeRelationId: return OptionCatalog::Column;
        default: return OptionCatalog::Other;
    }
}

Datum validator(FunctionCallInfo fcinfo) {
    ensure(!PG_ARGISNULL(0), "storage_fdw_validator: options must not be NULL");
    const Datum options_datum = PG_GETARG_DATUM(0);
    ArrayType* array = pg::guarded([options_datum] { return DatumGetArrayTypeP(options_datum); });
    Datum* element_values = nullptr;
    bool* element_nulls = nullptr;
    int count = 0;
    pg::guarded(deconstruct_array_builtin, array, static_cast<Oid>(TEXTOID), &element_values, &element_nulls, &count);
    const pg::Chunk<Datum[]> elements(element_values);
    const pg::Chunk<bool[]> nulls(element_nulls);
    std::vector<OptionalText> options;
    options.reserve(count);
    for (int i = 0; i < count; ++i) {
        if (nulls[i]) {
            options.emplace_back(std::nullopt);
            continue;
        }
        const auto* value = reinterpret_cast<const struct varlena*>(DatumGetPointer(elements[i]));
        const pg::Chunk<char> chars(pg::guarded(text_to_cstring, value));
        options.emplace_back(std::string(chars.get()));
    }
    const OptionCatalog catalog = PG_ARGISNULL(1) ? OptionCatalog::Other : option_catalog(PG_GETARG_OID(1));
    adapter_module().wrapper_type.validate_options(options, catalog);
    PG_RETURN_VOID();
}

Datum meta(FunctionCallInfo fcinfo) {
    if (fcinfo->flinfo->fn_extra == nullptr) {
        FuncCallContext* first = pg::guarded(init_MultiFuncCall, fcinfo);
        auto rows = std::make_unique<MetaRows>();
        const WrapperMetadata metadata = StorageFdw::metadata();
        rows->rows.push_back({metadata.name, metadata.version(), metadata.author(), metadata.website()});
        // The row list goes with the evaluation's memory, even if abandoned.
        first->user_fctx = bind_to_context(first->multi_call_memory_ctx, std::move(rows));
        // The descriptor is kept for every later call of this evaluation, so
        // it is built in the evaluation's memory, not in the per-call memory
        // the server resets between calls.
        const pg::ContextSwitch in_evaluation_memory(first->multi_call_memory_ctx);
        TupleDesc desc = nullptr;
        const TypeFuncClass kind = pg::guarded(get_call_result_type, fcinfo, static_cast<Oid*>(nullptr), &desc);
        if (kind == TYPEFUNC_COMPOSITE) first->tuple_desc = pg::guarded(BlessTupleDesc, desc);
    }
    FuncCallContext* call = pg::guarded(per_MultiFuncCall, fcinfo);
    auto* rows = static_cast<MetaRows*>(call->user_fctx);
    auto* result_info = reinterpret_cast<ReturnSetInfo*>(fcinfo->resultinfo);
    if (rows->next < rows->rows.size()) {
        const auto& row = rows->rows[rows->next++];
        call->call_cntr++;
        ensure(call->tuple_desc != nullptr && call->tuple_desc->natts == static_cast<int>(row.size()),
               "storage_fdw_meta: unexpected result row type");
        std::vector<Datum> values(row.size());
        auto nulls = std::make_unique<bool[]>(row.size());
        for (size_t i = 0; i < row.size(); ++i) {
            nulls[i] = !row[i].has_value();
            values[i] = nulls[i] ? Datum(0) : PointerGetDatum(pg::guarded(cstring_to_text, row[i]->c_str()));
        }
        HeapTuple tuple = pg::guarded(heap_form_tuple, call->tuple_desc, values.data(), nulls.get());
        if (result_info) result_info->isDone = ExprMultipleResult;
        return HeapTupleGetDatum(tuple);
    }
    pg::guarded(end_MultiFuncCall, fcinfo, call);
    if (result_info) result_info->isDone = ExprEndResult;
    fcinfo->isnull = true;
    return Datum(0);
}

}  // namespace
}  // namespace ostrel

extern "C" {

// Each SQL-callable function: the server's version-1 declaration, then its
// body run in the callback frame.
PG_FUNCTION_INFO_V1(storage_fdw_handler_wrapper);
Datum storage_fdw_handler_wrapper(PG_FUNCTION_ARGS) {
    return ostrel::pg::callback_frame([fcinfo] { return ostrel::handler(fcinfo); });
}

PG_FUNCTION_INFO_V1(storage_fdw_validator_wrapper);
Datum storage_fdw_validator_wrapper(PG_FUNCTION_ARGS) {
    return ostrel::pg::callback_frame([fcinfo] { return ostrel::validator(fcinfo); });
}

PG_FUNCTION_INFO_V1(storage_fdw_meta_wrapper);
Datum storage_fdw_meta_wrapper(PG_FUNCTION_ARGS) {
    return ostrel::pg::callback_frame([fcinfo] { return ostrel::meta(fcinfo); });
}

}  // extern "C"
