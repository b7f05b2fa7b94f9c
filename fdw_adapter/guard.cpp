// The non-inline half of the server/C++ error bridge: copying a pending
// server error into an exception, reporting a captured failure, and building
// a server report.
#include "guard.hpp"

#include <cstring>

namespace ostrel::pg {
namespace detail {

static_assert(level::kDebug2 == DEBUG2 && level::kDebug1 == DEBUG1 &&
              level::kWarning == WARNING && level::kError == ERROR,
              "log levels match the server's");

namespace {

// What a ServerError is made of, read from the server's copy of the error.
struct ErrorFields {
    int elevel = ERROR;
    int sqlerrcode = ERRCODE_INTERNAL_ERROR;
    const char* message = "the server error could not be copied";
};

// Takes the copy (CopyErrorData), reads it and releases it (FreeErrorData)
// under a jump target of its own. Both allocate or free, so both can raise a
// second error: under the guard's target that error would jump back into the
// guard and be copied again, under the caller's target it would jump over C++
// frames. Here it only ends the copy: the fields keep their defaults, and the
// second error, now on top of the first, is the one the frame re-throws. The
// message is kept out of the release; it stays in `memory_context`.
ErrorFields read_pending_error(MemoryContext memory_context) {
    sigjmp_buf* const outer = PG_exception_stack;
    sigjmp_buf local;
    if (sigsetjmp(local, 0) != 0) {
        PG_exception_stack = outer;
        MemoryContextSwitchTo(memory_context);
        return ErrorFields{};
    }
    PG_exception_stack = &local;
    ErrorData* edata = CopyErrorData();
    ErrorFields copied{edata->elevel, edata->sqlerrcode, edata->message ? edata->message : ""};
    edata->message = nullptr;
    FreeErrorData(edata);
    PG_exception_stack = outer;
    return copied;
}

}  // namespace

void throw_pending_server_error(const GuardState& saved) {
    // The server jumped here with its error pending on the error stack and
    // ErrorContext current; the copy goes to the caller's context.
    MemoryContextSwitchTo(saved.memory_context);
    const ErrorFields fields = read_pending_error(saved.memory_context);
    PG_exception_stack = saved.exception_stack;
    error_context_stack = saved.error_context_stack;
    throw ServerError(fields.elevel, fields.sqlerrcode, fields.message);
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

void capture(PendingFailure& failure, std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const ServerError&) {
        failure.kind = PendingFailure::Kind::kServerError;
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
        // Re-throw the server's pending error exactly as it was raised.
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
