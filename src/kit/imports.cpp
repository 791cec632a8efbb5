// imports.cpp: import statements with the interpreter's own failures.
#include "internal.hpp"

namespace kit {

bool detail::importable_here(const char *name) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
    PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters", name);
    return false;
}

namespace {
/// pybind11's creation of the module object, in the interpreter that imports it: refused there
/// unless it is the main one.
PyObject *create_module(PyObject *spec, PyModuleDef *def) {
    detail::ThreadGuard guard;
    if (!detail::importable_here(def->m_name)) return nullptr;
    return py::detail::cached_create_module(spec, def);
}
}  // namespace

py::detail::slots_array detail::module_slots(int (*exec)(PyObject *)) {
    py::detail::slots_array slots = py::detail::init_slots(exec);
    for (PyModuleDef_Slot &slot : slots)
        if (slot.slot == Py_mod_create) slot.value = reinterpret_cast<void *>(&create_module);
    return slots;
}

namespace {
/// Whether the module is still running its body (its spec says so).
bool initializing(py::handle m) {
    PyObject *spec = PyObject_GetAttr(m.ptr(), "__spec__"_id.ptr());
    PyObject *flag = spec ? PyObject_GetAttr(spec, "_initializing"_id.ptr()) : nullptr;
    int r = flag ? PyObject_IsTrue(flag) : 0;
    Py_XDECREF(flag);
    Py_XDECREF(spec);
    PyErr_Clear();
    return r > 0;
}
}  // namespace

py::object import_module(const std::string &name) {
    // The import statement's own shortcut: a module in sys.modules that has finished its body is the
    // answer, without a call into the import machinery (which costs as much as a short handler).
    py::str key(name);
    PyObject *loaded = PyImport_GetModule(key.ptr());
    if (loaded && loaded != Py_None && !initializing(loaded))
        return py::reinterpret_steal<py::object>(loaded);
    Py_XDECREF(loaded);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject *m = PyImport_ImportModule(name.c_str());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

py::object import_from(const std::string &module, const std::string &name) {
    py::object m = import_module(module);
    // As the import statement: a package's submodule is imported when the
    // package has no such attribute; only its own absence is forgiven.
    if (has_attr(m, "__path__") && !has_attr(m, name.c_str())) {
        std::string full = std::string(py::str(m.attr("__name__"))) + "." + name;
        PyObject *sub = PyImport_ImportModule(full.c_str());
        if (sub) {
            Py_DECREF(sub);
        } else {
            if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw py::error_already_set();
            py::error_already_set e;
            py::object missing = py::getattr(e.value(), "name", py::none());
            PyObject *modules = PyImport_GetModuleDict();
            PyObject *entry = PyDict_GetItemString(modules, full.c_str());
            if (!(missing.equal(py::str(full)) && entry != Py_None)) throw std::move(e);
        }
    }
    PyObject *v = PyObject_GetAttrString(m.ptr(), name.c_str());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // A circular import may have left the submodule in sys.modules only.
    py::object pkgname = py::getattr(m, "__name__", py::none());
    if (PyUnicode_Check(pkgname.ptr())) {
        std::string full = std::string(py::str(pkgname)) + "." + name;
        if (PyObject *sub = PyDict_GetItemString(PyImport_GetModuleDict(), full.c_str()))
            return py::reinterpret_borrow<py::object>(sub);
    }
    py::object shown = PyUnicode_Check(pkgname.ptr()) ? pkgname : py::str("<unknown module name>");
    PyObject *file = PyModule_Check(m.ptr()) ? PyModule_GetFilenameObject(m.ptr()) : nullptr;
    py::object path = file ? py::reinterpret_steal<py::object>(file) : py::object(py::none());
    PyErr_Clear();
    py::str text(name);
    PyObject *msg;
    if (!PyUnicode_Check(path.ptr())) {
        path = py::none();
        msg =
            PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", text.ptr(), shown.ptr());
    } else if (initializing(m)) {
        msg = PyUnicode_FromFormat("cannot import name %R from partially initialized module %R "
                                   "(most likely due to a circular import) (%S)",
                                   text.ptr(), shown.ptr(), path.ptr());
    } else {
        msg = PyUnicode_FromFormat("cannot import name %R from %R (%S)", text.ptr(), shown.ptr(), path.ptr());
    }
    if (!msg) throw py::error_already_set();
    py::object err = py::handle(PyExc_ImportError)(
        py::reinterpret_steal<py::object>(msg),
        "name"_a = PyUnicode_Check(pkgname.ptr()) ? pkgname : py::object(py::none()), "path"_a = path);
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
