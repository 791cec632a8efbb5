// task.hpp: C++20 coroutines that await Python awaitables.
//
//   kit::Task deploy(kit::Args a) {
//       py::object created = co_await a.global("app_service").attr("create_deployment")(a[0]);
//       co_return created;
//   }
//
// `co_await x` on a Python awaitable delegates like `yield from x.__await__()`:
// what the awaitable yields goes up to the event loop, what the loop sends or
// throws goes down to it. An Exception it raises arrives in C++ as
// py::error_already_set; any other BaseException (CancelledError, ...) as
// kit::BaseExc, which a `catch (py::error_already_set &)` does not stop.
// Closing or cancelling a coroutine destroys its C++ frame: destructors run,
// catch blocks do not. C++ forbids co_await inside a catch block: handle the
// error there, and await after it.
//
// The garbage collector sees what a coroutine's parameters hold (kit::Args and
// py::object taken by value) and the object it awaits, not its C++ locals: a
// reference cycle that runs only through a local, across an await, is not
// collected.
//
// An error that an await delivers is handled as in an `except` clause until
// the catch block that takes it ends: Python code called there sees it in
// sys.exc_info(), and what is raised there has it as __context__. (An error
// that pybind11 throws from a plain call is chained by kit::raise as well,
// but Python code called in its catch block does not see it.) An error that
// leaves the coroutine has an entry for it in its traceback (line 0 of the
// function's code). Otherwise the object answers as CPython's coroutines do:
// cr_code, cr_frame, cr_origin and the "never awaited" warning with where it
// was made, `yield from` in a generator-based coroutine (types.coroutine),
// weak references cleared before it is closed, long chains freed without
// deep C recursion, a throw down a chain of awaits that costs no recursion.
//
// What stays apart: the interpreter asks what an `await` iterates for a next
// slot, so a coroutine that an `await` has taken answers next() (as a
// send(None)) where CPython's refuses; and iter() on a native coroutine
// inside a generator-based coroutine answers an iterator over it (a
// coroutine_wrapper, as __await__ does) where CPython refuses (it cannot be
// told from the `yield from` that CPython allows there).
#pragma once

#include <pybind11/pybind11.h>

#include <coroutine>
#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>

#include "kit/errors.hpp"

namespace kit {
namespace py = pybind11;

class Args;
class Promise;

/// Result of `co_await kit::try_await(aw)`: an Exception comes back as a value
/// instead of a C++ throw; other BaseExceptions are still thrown.
struct Outcome {
    py::object value;
    py::object error;  // the exception instance, or null
    bool ok() const { return !error; }
    bool matches(py::handle type) const {
        return error && PyErr_GivenExceptionMatches(error.ptr(), type.ptr());
    }
    std::string str() const { return py::str(error); }
};

struct TryAwait {
    py::object awaitable;
};
inline TryAwait try_await(py::object aw) { return TryAwait{std::move(aw)}; }

/// `co_return kit::Raise{exc};` finishes the coroutine by raising exc, without
/// a C++ throw.
struct Raise {
    py::object exc;
};

/// `raise exc` in an except clause that took `caught` (an exception instance), for a coroutine
/// that answers after its try block, since it awaits there: `co_return kit::raise_during(exc,
/// caught);` finishes it by raising exc with `caught` as its __context__, chained as the
/// interpreter chains an error raised while another is handled.
[[nodiscard]] Raise raise_during(py::handle exc, py::handle caught);

class [[nodiscard]] Task {
public:
    using promise_type = Promise;
    explicit Task(std::coroutine_handle<Promise> h) noexcept : h_(h) {}
    Task(Task &&o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task(const Task &) = delete;
    Task &operator=(Task &&o) noexcept;
    ~Task();
    /// Wrap into a Python awaitable; `fn` names it and is kept alive by it.
    py::object into_python(py::handle fn = {}) &&;

private:
    std::coroutine_handle<Promise> h_;
};

/// One `co_await`. The awaitable is handed over to the promise at once (its
/// iterator is what the collector and cr_await see), so the frame keeps no
/// reference the garbage collector cannot reach.
struct Awaiter {
    Promise *promise;
    py::object awaitable;
    bool await_ready();
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    py::object await_resume();
};

struct TryAwaiter : Awaiter {
    Outcome await_resume();
};

/// The end of the body: a value returned to a coroutine object is handed to it
/// and the frame ends at once (destructors run before the driver goes on);
/// anything else waits there for the driver.
struct FinalAwaiter {
    Promise *promise;
    bool await_ready() const noexcept;
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const noexcept {}
};

class Promise {
public:
    Promise() noexcept = default;
    /// Sees the coroutine's parameters (C++ passes the frame's copies): the
    /// ones the frame owns (kit::Args, py::object) are shown to the garbage
    /// collector, so that cycles through a coroutine's arguments are found.
    template <class... P>
    explicit Promise(P &...params) noexcept {
        if (owned_by_frame(this)) (track(params), ...);
    }

    Task get_return_object() noexcept { return Task(std::coroutine_handle<Promise>::from_promise(*this)); }
    // Lazy like a Python coroutine: nothing runs before the first send.
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {this}; }
    /// Keeps what escaped the body for the driver; a forced unwind (a thread
    /// being ended) cannot be kept, and goes on (see caught_foreign()).
    void unhandled_exception() {
        std::exception_ptr escaped = std::current_exception();
        if (!escaped) throw;
        error = std::move(escaped);
    }
    // A frame lives in the memory of the coroutine object that drives it
    // (kept for reuse: a handler's frame is made and dropped on every request).
    static void *operator new(std::size_t size);
    static void operator delete(void *frame, std::size_t size) noexcept;

    template <class T>
    void return_value(T &&v) {
        using D = std::decay_t<T>;
        if constexpr (std::is_same_v<D, Raise>)
            raised = std::move(v.exc);
        else if constexpr (std::is_base_of_v<py::handle, D>)
            value = py::reinterpret_borrow<py::object>(v);
        else
            value = py::cast(std::forward<T>(v));
    }

    template <class T>
        requires std::is_base_of_v<py::handle, std::decay_t<T>>
    Awaiter await_transform(T &&aw) {
        // A temporary (`co_await f(x)`) lives in the frame until the await
        // ends: take its reference, so that nothing hidden holds the awaitable.
        if constexpr (!std::is_reference_v<T> && !std::is_const_v<T> && std::is_base_of_v<py::object, T>)
            return Awaiter{this, py::object(std::move(aw))};
        else
            return Awaiter{this, py::reinterpret_borrow<py::object>(aw)};
    }
    Awaiter await_transform(Task &&t) { return Awaiter{this, std::move(t).into_python()}; }
    TryAwaiter await_transform(TryAwait &&t) { return TryAwaiter{{this, std::move(t.awaitable)}}; }

    ~Promise() {
        Py_XDECREF(delegate);
        Py_XDECREF(yielded);
        Py_XDECREF(result);
        Py_XDECREF(exc);
    }

    /// Visit every reference the frame is known to own (tp_traverse).
    int traverse(visitproc visit, void *arg) const;

    // State shared with the driver; raw owned references.
    PyObject *delegate = nullptr;  // iterator of the awaitable being awaited
    PyObject *yielded = nullptr;   // its first yielded value, to pass to the loop
    PyObject *result = nullptr;    // what the awaitable returned
    PyObject *exc = nullptr;       // what it raised
    py::object value;              // co_return value
    py::object raised;             // co_return kit::Raise{...}
    std::exception_ptr error;      // escaped C++ exception

private:
    template <class P>
    void track(P &param) noexcept {
        using D = std::remove_cv_t<P>;
        if constexpr (std::is_base_of_v<Args, D>) {  // Args, or a handler's kit::Named
            if (!args_ && owned_by_frame(&param)) args_ = &param;
        } else if constexpr (std::is_base_of_v<py::object, D>) {
            if (n_objects_ < kTracked && owned_by_frame(&param)) objects_[n_objects_++] = &param;
        }
    }
    /// Whether `p` lies in the frame being made: a parameter passed by value
    /// does, one passed by reference (owned by someone else) does not.
    static bool owned_by_frame(const void *p) noexcept {
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        return a >= frame_begin_ && a < frame_end_;
    }
    // The frame being made: its parameters are copied into it and then its
    // promise is constructed, before any other frame can be allocated.
    static std::uintptr_t frame_begin_, frame_end_;

    static constexpr unsigned kTracked = 4;
    const Args *args_ = nullptr;
    const py::object *objects_[kTracked];  // the first n_objects_ are set
    unsigned n_objects_ = 0;
};

}  // namespace kit
