// The server's types that the adapter's headers name only by pointer or
// reference, declared without the server headers that define them, so that
// a header stays light and each .cpp file includes the server headers it
// uses itself. `struct X;` here and the server's later `typedef struct X X;`
// name the same type.
#pragma once

struct EState;
struct ExplainState;
struct FdwRoutine;
struct ForeignPath;
struct ForeignScan;
struct ForeignScanState;
struct ImportForeignSchemaStmt;
struct List;
struct ModifyTable;
struct ModifyTableState;
struct PathKey;
struct Plan;
struct PlannerInfo;
struct Query;
struct RangeTblEntry;
struct RelOptInfo;
struct ResultRelInfo;
struct TupleTableSlot;

// Pointer types, the same as the server's own typedefs (utils/relcache.h,
// access/tupdesc.h).
struct RelationData;
using Relation = RelationData*;
struct TupleDescData;
using TupleDesc = TupleDescData*;
