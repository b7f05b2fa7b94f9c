// IMPORT FOREIGN SCHEMA: the statement copied into the adapter's record and
// handed to a wrapper instance, whose SQL commands the server then runs.
#pragma once

#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/declarations.hpp"

namespace ostrel {

extern "C" {
List* import_foreign_schema(::ImportForeignSchemaStmt* stmt, Oid server_oid);
}

}  // namespace ostrel
