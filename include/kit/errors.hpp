// errors.hpp: one error vocabulary for native code, plus exact type checks.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <string_view>

namespace kit {
namespace py = pybind11;

/// A BaseException that is not an Exception (CancelledError, KeyboardInterrupt,
/// SystemExit, GeneratorExit) on its way through C++. It does not derive from
/// std::exception, so `catch (py::error_already_set &)` mirrors `except Exception`
/// at an await, and cancellation keeps flowing.
struct BaseExc {
    py::object exc;
};

/// `raise exc` (an instance or a class); never returns.
[[noreturn]] void raise(py::handle exc);
/// `raise exc from cause`.
[[noreturn]] void raise_from(py::handle exc, py::handle cause);
/// `raise TypeError(msg)` and friends without building the object by hand.
[[noreturn]] void raise(PyObject *type, const std::string &msg);
/// str(e) of the Python exception held by `e` (what() adds the type and a traceback).
std::string exc_str(const py::error_already_set &e);
/// The same as Python text: no round trip through UTF-8, so any text survives.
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
