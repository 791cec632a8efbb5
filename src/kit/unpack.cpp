// unpack.cpp: the assignment to several names (see unpack.hpp).
#include "kit/kit.hpp"
#include "kit/unpack.hpp"

#include <string>

namespace kit::detail {

void unpack_into(py::handle value, py::object *out, std::size_t n) {
    // Only a value that offers no iteration at all is "non-iterable"; an __iter__ that raises
    // TypeError raises its own. The type as the interpreter names it there: its tp_name, which
    // carries the module of an extension's type ("datetime.date").
    if (!Py_TYPE(value.ptr())->tp_iter && !PySequence_Check(value.ptr()))
        raise(PyExc_TypeError, "cannot unpack non-iterable " +
                                   std::string(Py_TYPE(value.ptr())->tp_name).substr(0, 200) + " object");
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) throw py::error_already_set();
    auto iter = py::reinterpret_steal<py::object>(it);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = next_item(iter);
        if (!out[i])
            raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                        std::to_string(i) + ")");
    }
    if (next_item(iter))
        raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
}

}  // namespace kit::detail
