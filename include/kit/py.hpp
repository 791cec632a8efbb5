// py.hpp: the Python expressions native code writes most, one name each, with the
// interpreter's own meaning. Modules use these rather than spelling the C API anew.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <string_view>

namespace kit {
namespace py = pybind11;

/// `item in container`
bool contains(py::handle container, py::handle item);
/// `a == b`: the operator and then the truth test, with no shortcut for one object
/// (`x == x` is False for a NaN; only `in` and `list.index` take that shortcut).
bool eq(py::handle a, py::handle b);
/// `a != b`
bool ne(py::handle a, py::handle b);
/// `a <op> b` for Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE, answered by the truth test.
bool compare(py::handle a, py::handle b, int op);
/// `isinstance(value, types)`; `types` may be a tuple.
bool isinstance(py::handle value, py::handle types);
/// `getattr(obj, name, default)`: only an AttributeError gives the default.
py::object getattr(py::handle obj, py::handle name, py::handle default_);
/// `mapping.get(key, default)`, through the mapping's own method.
py::object get(py::handle mapping, py::handle key, py::handle default_ = py::none());
/// `len(obj)`
Py_ssize_t len(py::handle obj);
/// `any(items)`: stops at the first item that is true by the truth test.
bool any(py::handle items);
/// `all(items)`: stops at the first item that is false by the truth test.
bool all(py::handle items);
/// `obj[key]`
py::object getitem(py::handle obj, py::handle key);
/// `obj[key] = value`
void setitem(py::handle obj, py::handle key, py::handle value);
/// `str(value)`
py::str str(py::handle value);
/// `dict(value)`: always a new dict (py::dict's constructor hands back a dict it is given).
py::dict dict(py::handle value);
/// `s.add(item)`; a set subclass's own add is called.
void add(py::handle set, py::handle item);
/// `first, second = item`, with the interpreter's errors for a value that is not iterable or
/// does not hold exactly two values.
std::pair<py::object, py::object> unpack_pair(py::handle item);
/// `sep.join(items)` for a text separator.
py::str join(py::handle sep, py::handle items);
/// `from module import a, b, ...` at the top of a module: each name becomes a global of `m`.
void import_names(py::module_ m, const char *module, std::initializer_list<const char *> names);
/// `logger.<level>(message)`, e.g. log(logger, "error"_id, text).
void log(py::handle logger, py::handle level, py::handle message);

class Args;
class Task;
/// The body of a function that is `pass` (it returns None): a placeholder method.
py::object pass(Args &);
/// The same for a coroutine function.
Task pass_async(Args);

namespace detail {
inline PyObject *format_piece(const char *s) { return PyUnicode_FromString(s); }
inline PyObject *format_piece(const std::string &s) {
    return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()));
}
inline PyObject *format_piece(std::string_view s) {
    return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()));
}
inline PyObject *format_piece(py::handle value) { return PyObject_Format(value.ptr(), nullptr); }
/// Joins the `n` pieces made (new references), or, when the last of them failed, releases them
/// and raises its error.
py::str join_pieces(PyObject **pieces, std::size_t n, bool complete);
}  // namespace detail

/// An f-string: format("Deployment ", id, " not found") is f"Deployment {id} not found".
/// C++ texts are taken as they are (UTF-8); every Python value is written as format(value, "").
/// Pieces are written left to right and the first failure stops it, as in an f-string.
template <class... Piece>
py::str format(const Piece &...pieces) {
    static_assert(sizeof...(Piece) > 0, "an f-string has at least one piece");
    PyObject *parts[sizeof...(Piece)] = {};
    std::size_t n = 0;
    bool complete = ((parts[n] = detail::format_piece(pieces), parts[n++] != nullptr) && ...);
    return detail::join_pieces(parts, n, complete);
}

}  // namespace kit
