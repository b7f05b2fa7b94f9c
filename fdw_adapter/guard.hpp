// The bridge between the server's error handling (longjmp) and C++ exceptions.
//
// `guarded` runs one call into the server under a local sigsetjmp: a server
// ERROR comes back as a `ServerError` exception, with the server's error
// left pending so it can be re-thrown unchanged. `callback_frame` wraps every
// entry point the server calls: it turns any exception back into a server
// error once every C++ object of the body has been destroyed. Nothing else in
// the module touches PG_exception_stack.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "pg.hpp"

namespace ostrel::pg {

// A server ERROR caught by `guarded`. The server's own error data stays on
// its error stack; the fields here are a copy for C++ code that wants to look.
class ServerError : public std::exception {
public:
    ServerError(int elevel, int sqlerrcode, std::string message)
        : elevel_(elevel), sqlerrcode_(sqlerrcode), message_(std::move(message)) {}
    int elevel() const noexcept { return elevel_; }
    int sqlerrcode() const noexcept { return sqlerrcode_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    int elevel_;
    int sqlerrcode_;
    std::string message_;
};

namespace detail {
struct GuardState {
    MemoryContext memory_context;
    sigjmp_buf* exception_stack;
    ErrorContextCallback* error_context_stack;
};
// Copies the pending server error into a ServerError and throws it.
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
    int32_t sqlstate = 0;
    const char* message = nullptr;  // copied into ErrorContext
    const char* detail = nullptr;   // copied into ErrorContext, or null
    SourceLocation location;
};
void capture(PendingFailure& failure, std::exception_ptr error) noexcept;
[[noreturn]] void raise(const PendingFailure& failure);
}  // namespace detail

// Runs the body of a server-called entry point. Returns the body's result, or
// raises a server ERROR: a server error unchanged, an AdapterError with its
// own fields, any other failure as XX000 with its message.
template <typename Body>
auto callback_frame(Body&& body) -> decltype(body()) {
    detail::PendingFailure failure;
    try {
        return body();
    } catch (...) {
        detail::capture(failure, std::current_exception());
    }
    // The exception object and every object of the body are gone here, so
    // the longjmp that reports the error skips no destructor.
    detail::raise(failure);
}

}  // namespace ostrel::pg
