// text.hpp: texts for native code: a read-only view of a str's code points in the interpreter's
// own storage, and the concatenation of texts (the f-string form is kit::format, in py.hpp).
#pragma once

#include <pybind11/pybind11.h>

namespace kit {
namespace py = pybind11;

/// A str as the interpreter stores it (1, 2 or 4 bytes a code point), for loops that read a text
/// without converting it. The view borrows the text: keep the text alive while it is used.
struct Text {
    PyObject *obj;
    int kind;
    const void *data;
    Py_ssize_t len;

    explicit Text(py::handle s) : obj(s.ptr()) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(obj) < 0) throw py::error_already_set();
#endif
        kind = PyUnicode_KIND(obj);
        data = PyUnicode_DATA(obj);
        len = PyUnicode_GET_LENGTH(obj);
    }
    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
    /// f(chars, length) over the storage as it is.
    template <class F>
    decltype(auto) visit(F &&f) const {
        switch (kind) {
        case PyUnicode_1BYTE_KIND: return f(static_cast<const Py_UCS1 *>(data), size_t(len));
        case PyUnicode_2BYTE_KIND: return f(static_cast<const Py_UCS2 *>(data), size_t(len));
        default: return f(static_cast<const Py_UCS4 *>(data), size_t(len));
        }
    }
};

/// a + b for two texts.
inline py::object concat(py::handle a, py::handle b) {
    PyObject *r = PyUnicode_Concat(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace kit

namespace kit {

/// `text` as one printable line: every control character (C0, DEL, C1), line or paragraph
/// separator and lone surrogate written as its Python escape (\n, \x1b, \u2028, \udc80), and
/// cut after `max_chars` characters, where "…" then ends it (-1: no cut). Outside text in a log
/// line can then neither start a line of its own nor break the log's encoding. Gives `text`
/// itself (a str) when nothing changes.
py::str escape_controls(py::handle text, Py_ssize_t max_chars = -1);

}  // namespace kit
