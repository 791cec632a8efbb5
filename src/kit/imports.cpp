// imports.cpp: import statements with the interpreter's own failures.
#include "internal.hpp"

namespace kit {

py::object import_module(const std::string &name) {
    PyObject *m = PyImport_ImportModule(name.c_str());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

py::object import_from(const std::string &module, const std::string &name) {
    py::object m = import_module(module);
    PyObject *v = PyObject_GetAttrString(m.ptr(), name.c_str());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // A submodule that is not yet an attribute of its package.
    std::string full = module + "." + name;
    PyObject *sub = PyImport_ImportModule(full.c_str());
    if (sub) return py::reinterpret_steal<py::object>(sub);
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw py::error_already_set();
    PyErr_Clear();
    std::string where = "unknown location";
    PyObject *file = PyObject_GetAttrString(m.ptr(), "__file__");
    if (file && PyUnicode_Check(file)) where = py::str(file);
    if (!file) PyErr_Clear();
    Py_XDECREF(file);
    std::string msg = "cannot import name '" + name + "' from '" + module + "' (" + where + ")";
    py::object err = py::handle(PyExc_ImportError)(msg, "name"_a = module,
                                                   "path"_a = where == "unknown location"
                                                                  ? py::object(py::none())
                                                                  : py::object(py::str(where)));
    raise(err);
}

std::string resolve_relative(py::handle m, const std::string &relative) {
    size_t level = 0;
    while (level < relative.size() && relative[level] == '.') ++level;
    py::object package = py::getattr(m, "__package__", py::none());
    if (package.is_none() || level == 0) {
        if (level == 0) return relative;
        raise(PyExc_ImportError, "attempted relative import with no known parent package");
    }
    std::string base = py::str(package);
    for (size_t i = 1; i < level; ++i) {
        size_t dot = base.rfind('.');
        if (dot == std::string::npos)
            raise(PyExc_ImportError, "attempted relative import beyond top-level package");
        base.resize(dot);
    }
    std::string rest = relative.substr(level);
    return rest.empty() ? base : base + "." + rest;
}

py::object import_relative(py::handle m, const std::string &relative, const std::string &name) {
    return import_from(resolve_relative(m, relative), name);
}

}  // namespace kit
