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
#pragma once

#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

#include "kit/errors.hpp"

namespace kit {
namespace py = pybind11;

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

class Promise {
public:
    Task get_return_object() noexcept {
        return Task(std::coroutine_handle<Promise>::from_promise(*this));
    }
    // Lazy like a Python coroutine: nothing runs before the first send.
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
    // Frames come from small free lists: a handler's frame is made and
    // dropped on every request.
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
        return Awaiter{this, py::reinterpret_borrow<py::object>(aw)};
    }
    Awaiter await_transform(Task &&t) { return Awaiter{this, std::move(t).into_python()}; }
    TryAwaiter await_transform(TryAwait &&t) { return TryAwaiter{{this, std::move(t.awaitable)}}; }

    ~Promise();

    // State shared with the driver; raw owned references.
    PyObject *delegate = nullptr;  // iterator of the awaitable being awaited
    PyObject *yielded = nullptr;   // its first yielded value, to pass to the loop
    PyObject *result = nullptr;    // what the awaitable returned
    PyObject *exc = nullptr;       // what it raised
    py::object value;              // co_return value
    py::object raised;             // co_return kit::Raise{...}
    std::exception_ptr error;      // escaped C++ exception
};

}  // namespace kit
