// Probes of the error bridge for the regression suites: a body that fails in
// a chosen way while it holds a C++ object, and a count of such objects that
// were destroyed, which shows that the failure unwound the body before the
// server took over.
#include <exception>
#include <string>

#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/report.hpp"

extern "C" {
#include "fmgr.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
}

namespace ostrel::test {

namespace {

int destroyed_probes = 0;

// Counts its own destruction.
struct Probe {
    ~Probe() { ++destroyed_probes; }
};

void raise_server_error() {
    pg::guarded([] { ereport(ERROR, errcode(ERRCODE_DIVISION_BY_ZERO), errmsg("probe: server error")); });
}

Datum fail(FunctionCallInfo fcinfo) {
    const Probe probe;
    const std::string kind = pg::guarded([fcinfo] { return text_to_cstring(PG_GETARG_TEXT_PP(0)); });
    if (kind == "server error") raise_server_error();
    if (kind == "server error in a bump context") {
        // A context that cannot free single chunks is current when the
        // error is raised: the guard must neither copy the error into it nor
        // free anything there.
        MemoryContext bump = pg::guarded(
            BumpContextCreate, CurrentMemoryContext, "guard probe", static_cast<Size>(ALLOCSET_DEFAULT_MINSIZE),
            static_cast<Size>(ALLOCSET_DEFAULT_INITSIZE), static_cast<Size>(ALLOCSET_DEFAULT_MAXSIZE));
        MemoryContextSwitchTo(bump);
        raise_server_error();
    }
    if (kind == "swallowed server errors") {
        // A wrapper that catches server errors and carries on: the guard has
        // taken each off the server's error stack, which holds only a few.
        for (int i = 0; i < 1000; ++i) {
            try {
                raise_server_error();
            } catch (const std::exception&) {
            }
        }
    }
    if (kind == "adapter error") report_error(sqlstate::kFdwError, "probe: adapter error");
    if (kind == "internal failure") ensure(false, "probe: internal failure");
    PG_RETURN_VOID();
}

}  // namespace
}  // namespace ostrel::test

extern "C" {

PG_FUNCTION_INFO_V1(guard_probe_fail);
Datum guard_probe_fail(PG_FUNCTION_ARGS) {
    return ostrel::pg::callback_frame([fcinfo] { return ostrel::test::fail(fcinfo); });
}

// The number of probes destroyed since the previous call.
PG_FUNCTION_INFO_V1(guard_probe_destroyed);
Datum guard_probe_destroyed(PG_FUNCTION_ARGS) {
    const int count = ostrel::test::destroyed_probes;
    ostrel::test::destroyed_probes = 0;
    PG_RETURN_INT32(count);
}

}  // extern "C"
