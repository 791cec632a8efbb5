// errors.hpp: one error vocabulary for native code, plus exact type checks.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace kit {
namespace py = pybind11;

/// Inside `catch (...)`: whether what was caught is foreign to C++: the
/// forced unwind with which glibc ends a thread (pthread_exit: the
/// interpreter ends a daemon thread so when it wants the GIL back during
/// finalization), or another runtime's exception. It cannot be kept or
/// translated and must go on: `if (kit::caught_foreign()) throw;` comes first
/// in every catch-all that does not rethrow. Nothing Python may be touched
/// on its way: the thread no longer owns its state. The kit's own frames let
/// go of their references unreleased; a destructor of a body's local that
/// frees a Python object or calls Python code is run by the unwind too, and
/// crashes there (as it would in any pybind11 function): a local that lives
/// across a call in which the thread can be ended is a LocalRef.
inline bool caught_foreign() noexcept { return !std::current_exception(); }

/// Whether this thread holds the interpreter (is attached to its thread state), as the thread's
/// own state tells: a thread being ended by a forced unwind does not. Not PyGILState_Check(),
/// which the interpreter turns off for the whole process once a subinterpreter has been made
/// (it then answers yes). Before 3.12 the current thread state is the interpreter's, whichever
/// thread holds it: it is this thread's when made for this thread.
inline bool holds_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState *t = PyThreadState_GetUnchecked();
#else
    PyThreadState *t = _PyThreadState_UncheckedGet();
#endif
    return t && t->thread_id == PyThread_get_thread_ident();
}

/// A body's local reference that lives across a call into Python in which the thread can be
/// ended (one that blocks, or runs long enough to give up the GIL): the forced unwind runs its
/// destructor on a thread that no longer owns its state, and it then lets go of the reference
/// unreleased, as the kit's own frames do. Freeing the object there would crash from 3.12 on,
/// where the allocator is reached through the thread state (and race the finalizing thread before).
class LocalRef : public py::object {
public:
    LocalRef() = default;
    LocalRef(py::object o) noexcept : py::object(std::move(o)) {}  // as a py::object is taken
    LocalRef(const LocalRef &) = default;
    LocalRef(LocalRef &&) noexcept = default;
    LocalRef &operator=(const LocalRef &) = default;
    LocalRef &operator=(LocalRef &&) noexcept = default;
    ~LocalRef() {
        if (ptr() && !holds_interpreter()) release();
    }
};

/// A BaseException that is not an Exception (CancelledError, KeyboardInterrupt,
/// SystemExit, GeneratorExit) on its way through C++. It does not derive from
/// std::exception, so `catch (py::error_already_set &)` mirrors `except Exception`
/// at an await, and cancellation keeps flowing.
struct BaseExc {
    py::object exc;
};

namespace detail {
/// The exception being handled, as the interpreter keeps it (owned references;
/// the type and traceback only before 3.11).
struct HandledState {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    void drop() noexcept;
};

/// Makes a Python exception "the one being handled" (what sys.exc_info()
/// shows, and the __context__ of anything raised) for as long as the C++
/// exception object that carries it lives: from the throw, through the catch
/// block that takes it, to the end of that block (or of the last one, when
/// it is rethrown). That is the span of an `except` clause. Marks may end in
/// any order (an error raised in a catch block outlives the one caught): each
/// hands what it would restore to the mark made after it.
class HandledMark {
public:
    explicit HandledMark(PyObject *exc);
    /// A copy (std::make_exception_ptr, catch by value) marks nothing.
    HandledMark(const HandledMark &) noexcept {}
    HandledMark &operator=(const HandledMark &) = delete;
    ~HandledMark();

private:
    bool active_ = false;
    HandledState saved_;
    HandledMark *older_ = nullptr, *newer_ = nullptr;
};

/// An Exception delivered into C++ by the kit (at an await, or thrown into a
/// generator), handled while it lives; `catch (py::error_already_set &)` takes it.
class HandledError : public py::error_already_set {
public:
    HandledError();  // from the error indicator, which it clears
private:
    HandledMark mark_;
};

/// The same for a BaseException that is not an Exception.
struct HandledBaseExc : BaseExc {
    explicit HandledBaseExc(py::object e) : BaseExc{std::move(e)}, mark_(exc.ptr()) {}

private:
    HandledMark mark_;
};
}  // namespace detail

/// `raise exc` (an instance or a class); never returns. Inside a catch block
/// (or a function called from one) the Python error caught there becomes the
/// new error's __context__, as raising in an `except` clause does.
[[noreturn]] void raise(py::handle exc);
/// `raise exc from cause`.
[[noreturn]] void raise_from(py::handle exc, py::handle cause);
/// `raise TypeError(msg)` and friends without building the object by hand.
[[noreturn]] void raise(PyObject *type, const std::string &msg);
/// str(e) of the Python exception held by `e` as UTF-8, for C++ use (what()
/// adds the type and a traceback). It never fails on the text: what UTF-8
/// cannot hold (a lone surrogate, as a surrogate-escaped file name carries)
/// comes out as Python's "backslashreplace" writes it. A std::string cannot
/// carry such text back to Python unchanged, since pybind11 decodes it
/// strictly: text meant for Python (a log call, an HTTPException detail) is
/// exc_text.
std::string exc_str(const py::error_already_set &e);
/// str(e) as Python text: no round trip through UTF-8, so any text survives.
py::str exc_text(const py::error_already_set &e);
/// `raise exc` inside an except clause: the caught error becomes exc.__context__.
[[noreturn]] void raise_during(py::handle exc, const py::error_already_set &caught);
/// The interpreter's truth test (`if value:`).
bool truthy(py::handle value);
/// hasattr(obj, name): only an AttributeError means no; other errors are raised.
bool has_attr(py::handle obj, const char *name);
bool has_attr(py::handle obj, py::handle name);
/// Inside a catch block: rethrow unless the error is an Exception, so that a
/// catch-all never swallows KeyboardInterrupt or SystemExit raised by a plain call.
void rethrow_unless_exception(const py::error_already_set &e);
namespace detail {
/// Inside a catch block that took a C++ exception: raise it as the Python error
/// it becomes on its way out to Python (pybind11's translation: a cast_error is a
/// RuntimeError, a py::key_error a KeyError, ...), as a py::error_already_set.
[[noreturn]] void rethrow_as_python_error();

/// work(), where an error raised on the C++ side (any std::exception) comes out as
/// the Python error it stands for, so that a catch of py::error_already_set takes
/// it as `except Exception` takes it in Python. What is not a std::exception (the
/// kit's BaseExc, a forced unwind) goes on as it is.
template <class Work>
decltype(auto) with_python_errors(Work &&work) {
    try {
        return work();
    } catch (py::error_already_set &) {
        throw;
    } catch (std::exception &) {
        rethrow_as_python_error();
    }
}
}  // namespace detail

/// try: return work()
/// except Exception as e: return on_error(e)
/// An error raised on the C++ side is the Python error it becomes (a RuntimeError
/// for pybind11's cast_error, ...), and is caught as such. Any other BaseException,
/// and a C++ exception foreign to it, goes on. on_error runs inside the catch block:
/// the error is the one being handled (the __context__ of what it raises). A block
/// that awaits cannot be a lambda: its catch starts with kit::rethrow_passing
/// (routes.hpp).
template <class Work, class OnError>
decltype(auto) try_except(Work &&work, OnError &&on_error) {
    try {
        return detail::with_python_errors(work);
    } catch (py::error_already_set &e) {
        rethrow_unless_exception(e);
        return on_error(e);
    }
}
/// Put the C++ exception `ep` into the Python error indicator.
void set_python_error(std::exception_ptr ep) noexcept;

/// The type's __name__ (what a TypeError message shows).
std::string type_name(py::handle type);

/// Argument check: `value` must be exactly `type` (no subclass; no bool for int),
/// or None when `allow_none`. Otherwise
/// TypeError("Argument 'path' has incorrect type (expected str, got int)").
void check_arg(py::handle value, py::handle type, std::string_view name, bool allow_none = false);
/// Result check: exactly `type`, or None. Otherwise TypeError("Expected list, got tuple").
py::object check_result(py::object value, py::handle type);

/// Builtin type objects, for checks and annotations.
py::object str_type();
py::object int_type();
py::object float_type();
py::object bool_type();
py::object list_type();
py::object dict_type();

}  // namespace kit
