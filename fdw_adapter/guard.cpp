// The non-inline half of the server/C++ error bridge: copying a pending
// server error into an exception, and reporting a captured failure.
#include "guard.hpp"

#include <cstring>

namespace ostrel::pg::detail {

static_assert(level::kDebug2 == DEBUG2 && level::kDebug1 == DEBUG1 &&
              level::kWarning == WARNING && level::kError == ERROR,
              "log levels match the server's");

void throw_pending_server_error(const GuardState& saved) {
    // The server jumped here with its error pending on the error stack.
    PG_exception_stack = saved.exception_stack;
    error_context_stack = saved.error_context_stack;
    MemoryContextSwitchTo(saved.memory_context);
    ErrorData* edata = CopyErrorData();
    ServerError error(edata->elevel, edata->sqlerrcode, edata->message ? edata->message : "");
    FreeErrorData(edata);
    throw error;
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
    if (errstart(ERROR, nullptr)) {
        errcode(failure.sqlstate);
        errmsg_internal("%s", failure.message ? failure.message : "internal failure");
        if (failure.detail) errdetail_internal("%s", failure.detail);
        errfinish(failure.location.file, failure.location.line, failure.location.function);
    }
    pg_unreachable();
}

}  // namespace ostrel::pg::detail
