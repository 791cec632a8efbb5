// generator.hpp: C++20 coroutines that pass for Python generator objects.
//
//   kit::Generator names(kit::GenFrame &f) {
//       for (py::handle urn : f.keep(py::iter(f.args[0])))
//           co_yield name_of(urn);
//   }
//   kit::generator_function({"names", ...}, sig, names);
//
// Calling the function binds and checks the arguments, then returns a
// generator object at once; the body runs only as the caller draws items
// (next, send, throw, close), exactly like a Python generator. `co_yield x`
// hands x out and evaluates to what the caller sends (None for next()); an
// exception thrown in arrives at the co_yield as py::error_already_set (an
// Exception) or kit::BaseExc (GeneratorExit and other BaseExceptions), so
// close() runs destructors and the catch blocks that see it. What is thrown
// in is the exception being handled until the catch block that takes it ends
// (sys.exc_info() in Python code called there, the __context__ of what is
// raised there), and an error leaving the body has the body's entry in its
// traceback. C++ forbids co_yield inside a catch block: handle the error
// there, and yield after it.
// The function has a __code__ flagged as a generator's (inspect.isgeneratorfunction),
// and the object gi_code and, until it finishes, a gi_frame with no locals
// (inspect.getgeneratorstate).
//
// The frame is a C++ coroutine whose locals the garbage collector cannot see:
// keep every Python object that must live across a co_yield in the GenFrame
// (its bound arguments, or f.keep(obj)), which the generator object visits,
// and walk iterators with kit::next_item rather than a range-for, whose
// pybind11 iterator would hold the iterator and the current item unseen.
#pragma once

#include <pybind11/pybind11.h>

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include "kit/errors.hpp"
#include "kit/function.hpp"

namespace kit {
namespace py = pybind11;

class GenPromise;

/// What a generator body can reach for its whole life: owned by the generator
/// object (visited by the collector), destroyed only after the C++ frame.
struct GenFrame {
    Args args;
    /// Hold `value` where the collector sees it; the reference stays valid
    /// for the generator's life.
    py::object &keep(py::object value) { return kept.emplace_back(std::move(value)); }
    std::deque<py::object> kept;
};

class [[nodiscard]] Generator {
public:
    using promise_type = GenPromise;
    explicit Generator(std::coroutine_handle<GenPromise> h) noexcept : h_(h) {}
    Generator(Generator &&o) noexcept : h_(std::exchange(o.h_, {})) {}
    Generator(const Generator &) = delete;
    Generator &operator=(Generator &&) = delete;
    ~Generator();
    std::coroutine_handle<GenPromise> release() noexcept { return std::exchange(h_, {}); }

private:
    std::coroutine_handle<GenPromise> h_;
};

struct YieldAwaiter {
    GenPromise *promise;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    /// What the caller sent, or the exception it threw in.
    py::object await_resume();
};

class GenPromise {
public:
    Generator get_return_object() noexcept {
        return Generator(std::coroutine_handle<GenPromise>::from_promise(*this));
    }
    // Lazy: nothing of the body runs before the first draw.
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    /// Keeps what escaped the body for the driver; a forced unwind (a thread
    /// being ended) cannot be kept, and goes on (see caught_foreign()).
    void unhandled_exception() {
        std::exception_ptr escaped = std::current_exception();
        if (!escaped) throw;
        error = std::move(escaped);
    }
    void return_void() noexcept {}

    /// co_yield of a temporary or std::move(x) hands the reference over, so
    /// that no hidden copy stays in the frame while it is suspended.
    YieldAwaiter yield_value(py::object &&v) {
        yielded = v.release().ptr();
        return YieldAwaiter{this};
    }
    YieldAwaiter yield_value(const py::handle &v) {
        yielded = py::reinterpret_borrow<py::object>(v).release().ptr();
        return YieldAwaiter{this};
    }
    // A generator body yields; it does not await.
    template <class T>
    void await_transform(T &&) = delete;

    ~GenPromise();

    // State shared with the generator object; raw owned references.
    PyObject *yielded = nullptr;  // the value handed out by the last co_yield
    PyObject *sent = nullptr;     // what send() passed in
    PyObject *thrown = nullptr;   // what throw()/close() passed in
    std::exception_ptr error;     // what escaped the body
};

using GenBody = std::function<Generator(GenFrame &)>;

/// A native function whose call binds and checks its arguments and returns a
/// generator object running `body` lazily.
py::object generator_function(FunctionInfo info, Signature sig, GenBody body);
/// Define a module-level generator function and bind it on the module.
py::object def_generator(py::module_ m, std::string name, Signature sig, GenBody body, std::string doc = {});
/// next(iterator), or a null object once it is exhausted.
py::object next_item(py::handle iterator);
/// Whether `obj` is a native generator object.
bool is_native_generator(py::handle obj);

}  // namespace kit
