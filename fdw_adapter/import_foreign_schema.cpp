// IMPORT FOREIGN SCHEMA: builds the wrapper's record from the server's
// statement node and returns the wrapper's commands as the server's list of
// C strings.
#include "fdw_adapter/import_foreign_schema.hpp"

#include <string>
#include <variant>
#include <vector>

#include "core/interface.hpp"
#include "core/text_form.hpp"
#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/instance.hpp"
#include "fdw_adapter/options.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/list.hpp"
#include "fdw_adapter/pg/memory.hpp"
#include "fdw_adapter/pg/text.hpp"
#include "fdw_adapter/report.hpp"

extern "C" {
#include "nodes/parsenodes.h"
}

namespace ostrel {

namespace {

std::string statement_text(const char* text, const char* what) {
    if (text == nullptr) throw InternalFailure(std::string("import_foreign_schema: the statement has no ") + what);
    return pg::utf8_text(text, std::string("import_foreign_schema: ") + what);
}

ImportListType list_type_of(ImportForeignSchemaType type) {
    switch (type) {
        case FDW_IMPORT_SCHEMA_LIMIT_TO: return ImportListType::LimitTo;
        case FDW_IMPORT_SCHEMA_EXCEPT: return ImportListType::Except;
        default: return ImportListType::All;
    }
}

ImportForeignSchemaStmt statement_record(const ::ImportForeignSchemaStmt& stmt) {
    ImportForeignSchemaStmt record;
    record.server_name = statement_text(stmt.server_name, "server name");
    record.remote_schema = statement_text(stmt.remote_schema, "remote schema name");
    record.local_schema = statement_text(stmt.local_schema, "local schema name");
    record.list_type = list_type_of(stmt.list_type);
    for (const RangeVar* table : pg::list_of<const RangeVar>(stmt.table_list)) {
        // Only the table name: a schema or catalog written in LIMIT TO or
        // EXCEPT means nothing on the remote side.
        ensure(table != nullptr, "import_foreign_schema: an element of the table list is missing");
        record.table_list.push_back(statement_text(table->relname, "table name"));
    }
    // Unlike table and server options, a statement option that is not UTF-8
    // is an internal failure, whose message carries the error's text form.
    auto options = options_to_hashmap(stmt.options);
    if (const auto* error = std::get_if<OptionsError>(&options))
        throw InternalFailure("import_foreign_schema: invalid statement option: " + to_text(*error));
    record.options = std::get<OptionMap>(std::move(options));
    return record;
}

}  // namespace

// ImportForeignSchema: for IMPORT FOREIGN SCHEMA, after the server has checked
// the statement. Returns the wrapper's commands as C strings in the caller's
// memory context; the server runs them before that context ends.
List* import_foreign_schema(::ImportForeignSchemaStmt* stmt, Oid server_oid) {
    return pg::callback_frame([&] {
        trace("import_foreign_schema");
        const ImportForeignSchemaStmt record = statement_record(*stmt);
        const std::unique_ptr<ForeignDataWrapper> wrapper = create_fdw_instance_from_server_id(server_oid);
        const std::vector<std::string> commands = wrapper->import_foreign_schema(record);
        List* result = NIL;
        for (const std::string& command : commands) result = pg::append(result, pg::copy_string(command.c_str()));
        return result;
    });
}

}  // namespace ostrel
