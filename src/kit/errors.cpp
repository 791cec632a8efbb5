// errors.cpp: raising, describing and type-checking for native code.
#include "internal.hpp"

#include <pybind11/detail/exception_translation.h>

namespace kit {

// ---- the exception being handled ----

namespace detail {

HandledState swap_handled(PyObject *exc) {
    _PyErr_StackItem *item = PyThreadState_Get()->exc_info;
    HandledState old;
#if PY_VERSION_HEX >= 0x030B0000
    old.value = std::exchange(item->exc_value, Py_XNewRef(exc));
#else
    old.type =
        std::exchange(item->exc_type, exc ? Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))) : nullptr);
    old.value = std::exchange(item->exc_value, Py_XNewRef(exc));
    old.tb = std::exchange(item->exc_traceback, exc ? PyException_GetTraceback(exc) : nullptr);
#endif
    return old;
}

void restore_handled(HandledState &state) {
    _PyErr_StackItem *item = PyThreadState_Get()->exc_info;
#if PY_VERSION_HEX >= 0x030B0000
    Py_XSETREF(item->exc_value, std::exchange(state.value, nullptr));
#else
    Py_XSETREF(item->exc_type, std::exchange(state.type, nullptr));
    Py_XSETREF(item->exc_value, std::exchange(state.value, nullptr));
    Py_XSETREF(item->exc_traceback, std::exchange(state.tb, nullptr));
#endif
}

void HandledState::drop() noexcept {
    Py_CLEAR(type);
    Py_CLEAR(value);
    Py_CLEAR(tb);
}

PyObject *handled_exception() {
    PyObject *v = PyThreadState_Get()->exc_info->exc_value;
    return v == Py_None ? nullptr : v;
}

namespace {
// The newest live mark of this thread; marks of one thread form a list.
thread_local HandledMark *g_newest_mark = nullptr;
}  // namespace

HandledMark::HandledMark(PyObject *exc) {
    saved_ = swap_handled(exc);
    older_ = g_newest_mark;
    if (older_) older_->newer_ = this;
    g_newest_mark = this;
    active_ = true;
}

HandledMark::~HandledMark() {
    if (!active_) return;
    // A thread ended by a forced unwind no longer owns its state (nor the
    // GIL): what the mark holds is left as it is.
    const bool owned = holds_interpreter();
    if (newer_) {
        // A later mark still lives (an error raised in the catch block that
        // took this one): it is what is handled now, and it restores what this
        // one would have.
        newer_->older_ = older_;
        if (older_) older_->newer_ = newer_;
        std::swap(newer_->saved_, saved_);
        if (owned) saved_.drop();
        return;
    }
    g_newest_mark = older_;
    if (older_) older_->newer_ = nullptr;
    if (owned) restore_handled(saved_);
}

HandledError::HandledError() : py::error_already_set(), mark_(value().ptr()) {}

}  // namespace detail

namespace {

/// While it lives, the Python error of the C++ exception being handled (the
/// catch block running, or the one a called function runs in) is the one
/// being handled for Python too, so that what is raised chains to it.
class ChainToCaught {
public:
    ChainToCaught() {
        std::exception_ptr caught = std::current_exception();
        if (!caught) return;
        PyObject *exc = nullptr;
        try {
            std::rethrow_exception(caught);
        } catch (py::error_already_set &e) {
            exc = e.value().ptr();
        } catch (BaseExc &e) {
            exc = e.exc.ptr();
        } catch (...) {}
        if (!exc || exc == detail::handled_exception()) return;
        saved_ = detail::swap_handled(exc);
        active_ = true;
    }
    ~ChainToCaught() {
        if (active_) detail::restore_handled(saved_);
    }
    ChainToCaught(const ChainToCaught &) = delete;
    ChainToCaught &operator=(const ChainToCaught &) = delete;

private:
    detail::HandledState saved_;
    bool active_ = false;
};

/// Set the error indicator from an exception instance (steals `v`).
void restore_instance(PyObject *v) {
    PyObject *tb = PyException_GetTraceback(v);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(v))), v, tb);
}

}  // namespace

[[noreturn]] void raise(py::handle exc) {
    ChainToCaught chain;
    if (PyExceptionInstance_Check(exc.ptr()))
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    else if (PyExceptionClass_Check(exc.ptr()))
        PyErr_SetNone(exc.ptr());
    else
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    throw py::error_already_set();
}

namespace {
/// What `raise x` raises: an instance, or the instance a class makes.
py::object exception_instance(py::handle x, const char *refusal) {
    if (PyExceptionInstance_Check(x.ptr())) return py::reinterpret_borrow<py::object>(x);
    if (!PyExceptionClass_Check(x.ptr())) raise(PyExc_TypeError, refusal);
    py::object made = x();
    if (!PyExceptionInstance_Check(made.ptr())) {
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s",
                     x.ptr(), Py_TYPE(made.ptr())->tp_name);
        throw py::error_already_set();
    }
    return made;
}
}  // namespace

[[noreturn]] void raise_from(py::handle exc, py::handle cause) {
    py::object e = exception_instance(exc, "exceptions must derive from BaseException");
    // `from None` only hides the context.
    py::object c = cause.is_none()
                       ? py::object()
                       : exception_instance(cause, "exception causes must derive from BaseException");
    PyException_SetCause(e.ptr(), c.release().ptr());
    raise(e);
}

[[noreturn]] void raise(PyObject *type, const std::string &msg) {
    ChainToCaught chain;
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}

std::string exc_str(const py::error_already_set &e) {
    py::str text = exc_text(e);
    Py_ssize_t size = 0;
    if (const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(utf8, size_t(size));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    auto escaped =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    if (!escaped) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(escaped.ptr()), size_t(PyBytes_GET_SIZE(escaped.ptr())));
}

py::str exc_text(const py::error_already_set &e) { return py::str(e.value()); }

namespace {
/// Set the error indicator to the instance `exc` as `raise exc` does inside an except clause
/// that took `caught`: the interpreter takes __context__ from the exception being handled, so
/// `caught` is made that one for the moment of raising (an outer handler's exception would win
/// otherwise), and the interpreter's own chaining cuts a cycle back to `exc` out of its chain.
void set_raised_during(py::handle exc, py::handle caught) {
    detail::HandledState saved = detail::swap_handled(caught.ptr());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    detail::restore_handled(saved);
}
}  // namespace

[[noreturn]] void raise_during(py::handle exc, const py::error_already_set &caught) {
    if (!PyExceptionInstance_Check(exc.ptr())) raise(exc);
    set_raised_during(exc, caught.value());
    throw py::error_already_set();
}

Raise raise_during(py::handle exc, py::handle caught) {
    py::object e = exception_instance(exc, "exceptions must derive from BaseException");
    if (!caught || !PyExceptionInstance_Check(caught.ptr())) return Raise{e};
    set_raised_during(e, caught);
    return Raise{py::reinterpret_steal<py::object>(detail::fetch_exception())};
}

bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool has_attr(py::handle obj, py::handle name) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (v) {
        Py_DECREF(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

bool has_attr(py::handle obj, const char *name) {
    auto text = py::reinterpret_steal<py::object>(PyUnicode_FromString(name));
    if (!text) throw py::error_already_set();
    return has_attr(obj, text);
}

void rethrow_unless_exception(const py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) throw;
}

void detail::rethrow_as_python_error() {
    set_python_error(std::current_exception());
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a C++ error left no Python error");
    throw py::error_already_set();
}

void set_python_error(std::exception_ptr ep) noexcept {
    try {
        std::rethrow_exception(ep);
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (BaseExc &e) {
        restore_instance(e.exc.release().ptr());
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
}

std::string type_name(py::handle type) {
    PyObject *n = PyObject_GetAttrString(type.ptr(), "__name__");
    if (!n) {
        PyErr_Clear();
        return py::str(type);
    }
    std::string r = py::str(n);
    Py_DECREF(n);
    return r;
}

void check_arg(py::handle value, py::handle type, std::string_view name, bool allow_none) {
    if (reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())) == type.ptr()) return;
    if (allow_none && value.is_none()) return;
    raise(PyExc_TypeError, "Argument '" + std::string(name) + "' has incorrect type (expected " +
                               type_name(type) + ", got " + type_name(py::type::handle_of(value)) + ")");
}

py::object check_result(py::object value, py::handle type) {
    if (value.is_none() || reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())) == type.ptr()) return value;
    std::string expected = type_name(type), got = type_name(py::type::handle_of(value));
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected.c_str(), got.c_str());
    throw py::error_already_set();
}

py::object str_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
}
py::object int_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
}
py::object float_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyFloat_Type));
}
py::object bool_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBool_Type));
}
py::object list_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyList_Type));
}
py::object dict_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type));
}

}  // namespace kit
