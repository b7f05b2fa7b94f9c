// The bridge between the server's error handling (longjmp) and C++ exceptions.
//
// `guarded` runs one call into the server under a local sigsetjmp: a server
// ERROR comes back as a `ServerError` exception that owns a copy of the
// error, taken off the server's error stack as the server's own SPI does, so
// that code which catches it and carries on leaves nothing behind.
// `callback_frame` wraps every entry point the server calls: it turns any
// exception back into a server error once every C++ object of the body has
// been destroyed, a server error re-thrown unchanged. Nothing else in the
// module touches PG_exception_stack.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "fdw_adapter/pg/base.hpp"

namespace ostrel::pg {

// A server ERROR caught by `guarded`: the server's error data, copied into
// the memory context that was current when the server entered the innermost
// callback frame (a context of the server's, which no unwinding of the body
// resets), with the server's error state flushed. Only when the copy itself failed (out of memory) is
// `data()` null: the error then stays pending on the server's stack, and the
// frame re-throws that.
class ServerError : public std::exception {
public:
    explicit ServerError(ErrorData* data) : data_(data) {}
    ErrorData* data() const noexcept { return data_; }
    int elevel() const noexcept { return data_ ? data_->elevel : ERROR; }
    int sqlerrcode() const noexcept { return data_ ? data_->sqlerrcode : ERRCODE_OUT_OF_MEMORY; }
    const char* what() const noexcept override {
        return data_ && data_->message ? data_->message : "the server error could not be copied";
    }

private:
    ErrorData* data_;
};

namespace detail {
// The memory context current when the server entered the innermost
// callback_frame; null outside every frame.
inline MemoryContext frame_memory_context = nullptr;

// Makes the context current at construction the frame's, and restores the
// outer frame's at destruction.
class FrameMemory {
public:
    FrameMemory() noexcept : outer_(frame_memory_context) { frame_memory_context = CurrentMemoryContext; }
    ~FrameMemory() { frame_memory_context = outer_; }
    FrameMemory(const FrameMemory&) = delete;
    FrameMemory& operator=(const FrameMemory&) = delete;

private:
    MemoryContext outer_;
};

struct GuardState {
    MemoryContext memory_context;
    sigjmp_buf* exception_stack;
    ErrorContextCallback* error_context_stack;
};
// Takes the pending server error off the server's stack into a ServerError
// and throws it.
[[noreturn]] void throw_pending_server_error(const GuardState& saved);
}  // namespace detail

// Calls fn(args...) — a server function, or a lambda that only calls server
// functions — so that a server ERROR unwinds C++ code instead of jumping over
// it. The callable must not create C++ objects with non-trivial destructors:
// a jump out of it skips them. Results and arguments must be plain values.
template <typename Fn, typename... Args>
auto guarded(Fn&& fn, Args... args) -> decltype(fn(args...)) {
    using Result = decltype(fn(args...));
    static_assert(std::is_void_v<Result> || std::is_trivially_copyable_v<Result>,
                  "a guarded call returns a plain value");
    const detail::GuardState saved{CurrentMemoryContext, PG_exception_stack, error_context_stack};
    sigjmp_buf local;
    if (sigsetjmp(local, 0) == 0) {
        PG_exception_stack = &local;
        if constexpr (std::is_void_v<Result>) {
            fn(args...);
            PG_exception_stack = saved.exception_stack;
            error_context_stack = saved.error_context_stack;
            return;
        } else {
            Result result = fn(args...);
            PG_exception_stack = saved.exception_stack;
            error_context_stack = saved.error_context_stack;
            return result;
        }
    }
    detail::throw_pending_server_error(saved);
}

// Builds one server report (errstart ... errfinish): the only place that
// does. Below ERROR it returns once the report is sent. At ERROR it jumps to
// the innermost jump target, so it is called at ERROR only where no C++
// frame is left to skip (the frame's `raise`), and otherwise under `guarded`.
void emit_report(int elevel, int32_t sqlstate, const char* message, const char* detail, SourceLocation location);

namespace detail {
// What the frame reports after the body has been unwound. Plain data only:
// it must survive the end of the catch block that filled it.
struct PendingFailure {
    enum class Kind { kNone, kServerError, kAdapterError, kInternal } kind = Kind::kNone;
    ErrorData* server_error = nullptr;  // kServerError: the copy to re-throw, or null if still pending
    int32_t sqlstate = 0;
    const char* message = nullptr;  // copied into ErrorContext
    const char* detail = nullptr;   // copied into ErrorContext, or null
    SourceLocation location;
};
void capture(PendingFailure& failure, const std::exception_ptr& error) noexcept;
[[noreturn]] void raise(const PendingFailure& failure);
}  // namespace detail

// Runs the body of a server-called entry point. Returns the body's result, or
// raises a server ERROR: a server error unchanged, an AdapterError with its
// own fields, any other failure as XX000 with its message.
template <typename Body>
auto callback_frame(Body&& body) -> decltype(body()) {
    detail::PendingFailure failure;
    {
        const detail::FrameMemory frame_memory;
        try {
            return body();
        } catch (...) {
            detail::capture(failure, std::current_exception());
        }
    }
    // The exception object and every object of the body are gone here, so
    // the longjmp that reports the error skips no destructor.
    detail::raise(failure);
}

}  // namespace ostrel::pg
