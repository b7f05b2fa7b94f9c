// The non-inline half of the server/C++ error bridge: copying a pending
// server error into an exception, reporting a captured failure, and building
// a server report.
#include "fdw_adapter/guard.hpp"

#include <cstring>

#include "fdw_adapter/pg/base.hpp"

extern "C" {
#include "utils/memutils.h"
}

namespace ostrel::pg {
namespace detail {

static_assert(level::kDebug2 == DEBUG2 && level::kDebug1 == DEBUG1 && level::kWarning == WARNING &&
                  level::kError == ERROR,
              "log levels match the server's");

namespace {

// Copies the pending error into `memory_context` (CopyErrorData) and clears
// the server's error state (FlushErrorState), under a jump target of its
// own: the copy allocates and can raise a second error, which under the
// guard's target would jump back into the guard and be copied again, and
// under the caller's target would jump over C++ frames. Such a second error
// only ends the copy: both errors stay pending, null is returned, and the
// frame re-throws the second one. Nothing is copied into ErrorContext
// itself (a frame the server entered while handling an error), which the
// flush empties: the error stays pending there too.
ErrorData* take_pending_error(MemoryContext memory_context) {
    if (memory_context == ErrorContext) return nullptr;
    sigjmp_buf* const outer = PG_exception_stack;
    sigjmp_buf local;
    if (sigsetjmp(local, 0) != 0) {
        PG_exception_stack = outer;
        MemoryContextSwitchTo(memory_context);
        return nullptr;
    }
    PG_exception_stack = &local;
    ErrorData* copy = CopyErrorData();
    FlushErrorState();
    PG_exception_stack = outer;
    return copy;
}

}  // namespace

void throw_pending_server_error(const GuardState& saved) {
    // The server jumped here with its error pending on the error stack and
    // ErrorContext current. The copy goes to the frame's context: the
    // caller's may be one that the unwinding of the body resets (a per-row
    // context), which would free the copy before the frame re-throws it.
    MemoryContextSwitchTo(frame_memory_context != nullptr ? frame_memory_context : saved.memory_context);
    ErrorData* copy = take_pending_error(CurrentMemoryContext);
    MemoryContextSwitchTo(saved.memory_context);
    PG_exception_stack = saved.exception_stack;
    error_context_stack = saved.error_context_stack;
    throw ServerError(copy);
}

namespace {

// Copies a text into ErrorContext without raising: the frame may not raise a
// server error before the C++ failure that carries the text is gone.
const char* copy_for_report(const char* text) noexcept {
    const size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(MemoryContextAllocExtended(ErrorContext, size, MCXT_ALLOC_NO_OOM));
    if (copy == nullptr) return "out of memory while reporting an error";
    std::memcpy(copy, text, size);
    return copy;
}

}  // namespace

void capture(PendingFailure& failure, const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const ServerError& e) {
        failure.kind = PendingFailure::Kind::kServerError;
        failure.server_error = e.data();
    } catch (const AdapterError& e) {
        failure.kind = PendingFailure::Kind::kAdapterError;
        failure.sqlstate = e.sqlstate();
        failure.message = copy_for_report(e.message().c_str());
        failure.detail = e.detail() ? copy_for_report(e.detail()->c_str()) : nullptr;
        failure.location = e.location();
    } catch (const InternalFailure& e) {
        failure.kind = PendingFailure::Kind::kInternal;
        failure.sqlstate = sqlstate::kInternalError;
        failure.message = copy_for_report(e.what());
        failure.location = e.location();
    } catch (const std::bad_alloc&) {
        failure.kind = PendingFailure::Kind::kAdapterError;
        failure.sqlstate = ERRCODE_OUT_OF_MEMORY;
        failure.message = "out of memory";
        failure.location = SourceLocation::current();
    } catch (const std::exception& e) {
        failure.kind = PendingFailure::Kind::kInternal;
        failure.sqlstate = sqlstate::kInternalError;
        failure.message = copy_for_report(e.what());
        failure.location = SourceLocation::current();
    } catch (...) {
        failure.kind = PendingFailure::Kind::kInternal;
        failure.sqlstate = sqlstate::kInternalError;
        failure.message = "unknown internal failure";
        failure.location = SourceLocation::current();
    }
}

void raise(const PendingFailure& failure) {
    if (failure.kind == PendingFailure::Kind::kServerError) {
        // Re-throw the server's error exactly as it was raised: from its copy,
        // or, when the copy failed, as it is still pending.
        if (failure.server_error != nullptr) ReThrowError(failure.server_error);
        MemoryContextSwitchTo(ErrorContext);
        PG_RE_THROW();
    }
    emit_report(ERROR, failure.sqlstate, failure.message ? failure.message : "internal failure", failure.detail,
                failure.location);
    pg_unreachable();
}

}  // namespace detail

void emit_report(int elevel, int32_t sqlstate, const char* message, const char* detail, SourceLocation location) {
    if (errstart(elevel, nullptr)) {
        errcode(sqlstate);
        errmsg_internal("%s", message);
        if (detail) errdetail_internal("%s", detail);
        errfinish(location.file(), location.line, location.function);
    }
}

}  // namespace ostrel::pg
