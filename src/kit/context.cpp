// context.cpp: the `with` statement for native code.
#include "internal.hpp"

namespace kit {

py::object special_method(py::handle obj, const char *name) {
    py::str key(name);
    PyObject *found = _PyType_Lookup(Py_TYPE(obj.ptr()), key.ptr());  // borrowed
    if (!found) return {};
    // Held while __get__ runs, which may change the type's namespace.
    py::object attr = py::reinterpret_borrow<py::object>(found);
    descrgetfunc get = Py_TYPE(attr.ptr())->tp_descr_get;
    if (!get) return attr;
    PyObject *bound = get(attr.ptr(), obj.ptr(), reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())));
    if (!bound) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(bound);
}

namespace {

[[noreturn]] void not_a_context_manager(py::handle cm, bool exit_missing) {
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
                 Py_TYPE(cm.ptr())->tp_name, exit_missing ? " (missed __exit__ method)" : "");
#else
    (void)cm;
    PyErr_SetString(PyExc_AttributeError, exit_missing ? "__exit__" : "__enter__");
#endif
    throw py::error_already_set();
}

/// Make `error` the exception being handled for the lifetime of the object.
class Handling {
public:
    explicit Handling(const py::error_already_set &error)
        : saved_(detail::swap_handled(error.value().ptr())) {}
    ~Handling() { detail::restore_handled(saved_); }
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

private:
    detail::HandledState saved_;
};

/// __exit__(type, value, traceback) of the error the body raised; whether it swallows it.
bool exit_with(py::handle exit, const py::error_already_set &error) {
    // Before 3.12 the fetched traceback is not yet the value's own: its __traceback__
    // may be empty or left from an earlier raise of the same object. Attach it, as
    // the interpreter does when an error reaches a handler.
    py::object trace = error.trace() ? error.trace() : py::object(py::none());
    if (PyException_SetTraceback(error.value().ptr(), trace.ptr()) < 0) throw py::error_already_set();
    Handling handling(error);
    return truthy(exit(py::type::handle_of(error.value()), error.value(), trace));
}

}  // namespace

void with_context(py::handle cm, const std::function<void(py::handle)> &body) {
    py::object enter = special_method(cm, "__enter__");
    if (!enter) not_a_context_manager(cm, false);
    py::object exit = special_method(cm, "__exit__");
    if (!exit) not_a_context_manager(cm, true);
    py::object value = enter();
    try {
        body(value);
    } catch (py::error_already_set &e) {
        if (exit_with(exit, e)) return;
        throw;
    } catch (...) {
        if (caught_foreign()) {
            // The thread is being ended: no __exit__, as for a Python frame, and
            // nothing released (the bound methods would be freed without the GIL).
            enter.release();
            exit.release();
            value.release();
            throw;
        }
        // A C++ error: __exit__ sees it as the Python error it would become.
        std::exception_ptr raised = std::current_exception();
        set_python_error(raised);
        py::error_already_set as_python;
        if (exit_with(exit, as_python)) return;
        std::rethrow_exception(raised);
    }
    exit(py::none(), py::none(), py::none());
}

}  // namespace kit
