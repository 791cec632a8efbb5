// resumable.cpp: what the native generator and coroutine objects share: the
// throw() protocol, PEP 479, the outcome of close(), and the frame object that
// stands for a C++ frame. Each caller names its own kind ("generator",
// "coroutine") for the messages, as CPython words them.
#include "internal.hpp"

#include <frameobject.h>

#include <utility>
#include <vector>

namespace kit::detail {

PyObject *thrown_exception(PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected %s%d argument%s, got %zd",
                     nargs < 1 ? "at least " : "at most ", nargs < 1 ? 1 : 3, nargs < 1 ? "" : "s", nargs);
        return nullptr;
    }
#if PY_VERSION_HEX >= 0x030C0000
    // 3.12 deprecated the (type, exc, tb) form; its own generators and coroutines say so first.
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0)
        return nullptr;
#endif
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : Py_None;
    PyObject *tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject *exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        PyObject *t = Py_NewRef(typ), *v = Py_NewRef(val), *ignored = nullptr;
        PyErr_NormalizeException(&t, &v, &ignored);
        Py_XDECREF(ignored);
        Py_DECREF(t);
        if (!v) return nullptr;
        if (!PyExceptionInstance_Check(v)) {  // normalisation failed and left an error
            Py_DECREF(v);
            return nullptr;
        }
        exc = v;
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb != Py_None) PyException_SetTraceback(exc, tb);
    return exc;
}

[[noreturn]] void throw_into_cpp(PyObject *exc) {
    // Handled from here to the end of the catch block that takes it, as in
    // an except clause: Python code called there sees it in sys.exc_info(),
    // and what is raised there chains to it.
    if (PyErr_GivenExceptionMatches(exc, PyExc_Exception)) {
        restore_exception(exc);
        throw HandledError();
    }
    throw HandledBaseExc(py::reinterpret_steal<py::object>(exc));
}

void raise_out(PyObject *exc, const char *kind) {
    if (!PyErr_GivenExceptionMatches(exc, PyExc_StopIteration)) {
        restore_exception(exc);
        return;
    }
    PyErr_Format(PyExc_RuntimeError, "%s raised StopIteration", kind);
    PyObject *err = fetch_exception();
    PyException_SetCause(err, Py_NewRef(exc));
    PyException_SetContext(err, exc);
    restore_exception(err);
}

PyObject *as_method_result(PySendResult s, PyObject *r) {
    if (s == PYGEN_NEXT) return r;
    if (s == PYGEN_RETURN) {
        if (r == Py_None) {
            PyErr_SetNone(PyExc_StopIteration);
        } else {
            // StopIteration(value) built explicitly: a tuple or exception value stays one object.
            PyObject *e = PyObject_CallOneArg(PyExc_StopIteration, r);
            if (e) {
                PyErr_SetObject(PyExc_StopIteration, e);
                Py_DECREF(e);
            }
        }
        Py_DECREF(r);
    }
    return nullptr;
}

PyObject *close_result(PySendResult s, PyObject *r, const char *kind) {
    if (s == PYGEN_NEXT) {
        Py_DECREF(r);
        PyErr_Format(PyExc_RuntimeError, "%s ignored GeneratorExit", kind);
        return nullptr;
    }
    if (s == PYGEN_RETURN) {
#if PY_VERSION_HEX >= 0x030D0000
        return r;  // 3.13 on: what the body returned when it was closed
#else
        Py_DECREF(r);
        Py_RETURN_NONE;
#endif
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

void close_at_finalization(PyObject *self, PyObject *(*close)(PyObject *, PyObject *)) {
    PyObject *et, *ev, *etb;
    PyErr_Fetch(&et, &ev, &etb);
    PyObject *r = close(self, nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(self);
    PyErr_Restore(et, ev, etb);
}

PyObject *shown_name(PyObject *assigned, PyObject *fn, void *qual, const char *kind) {
    if (assigned) return Py_NewRef(assigned);
    if (fn) {
        PyObject *n = PyObject_GetAttr(fn, qual ? "__qualname__"_id.ptr() : "__name__"_id.ptr());
        if (n && PyUnicode_Check(n)) return n;
        Py_XDECREF(n);
        PyErr_Clear();
    }
    return PyUnicode_FromFormat("native %s", kind);
}

PyObject *shown_repr(PyObject *self, getter name, const char *kind) {
    PyObject *q = name(self, reinterpret_cast<void *>(1));
    if (!q) return nullptr;
    PyObject *r = PyUnicode_FromFormat("<%s object %U at %p>", kind, q, self);
    Py_DECREF(q);
    return r;
}

bool finalize_in_dealloc(PyObject *self, PyObject *weakrefs, bool pending) {
    if (weakrefs) PyObject_ClearWeakRefs(self);
    if (!pending) return true;
    PyObject_GC_Track(self);  // the finalizer may keep it
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return false;
    PyObject_GC_UnTrack(self);
    return true;
}

namespace {
// Levels of free_flat in this thread, and what was put off meanwhile (made as something is put
// off, freed once all of it is: plain words, so that a thread keeps nothing once it ends, and
// the common case reads them without the checks of an object with a destructor).
constexpr int kFreedNesting = 16;
using PutOff = std::vector<std::pair<PyObject *, void (*)(PyObject *)>>;
thread_local int g_freeing = 0;
thread_local PutOff *g_put_off = nullptr;
}  // namespace

void free_flat(PyObject *self, void (*free)(PyObject *)) {
    if (g_freeing >= kFreedNesting) {
        if (!g_put_off) g_put_off = new PutOff();
        g_put_off->emplace_back(self, free);
        return;
    }
    ++g_freeing;
    free(self);
    if (g_freeing == 1 && g_put_off) {
        while (!g_put_off->empty()) {
            auto [o, f] = g_put_off->back();
            g_put_off->pop_back();
            f(o);
        }
        delete std::exchange(g_put_off, nullptr);
    }
    --g_freeing;
}

void destroy_frame(std::coroutine_handle<> h) {
    if (!h) return;
    ThreadGuard guard;  // the frame's destructors run native code, from a dealloc as well
    if (!PyErr_Occurred()) {
        h.destroy();
        return;
    }
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    h.destroy();
    PyErr_Restore(t, v, tb);
}

PyCodeObject *empty_code(const char *file, const char *name) {
    PyCodeObject *code = PyCode_NewEmpty(file, name, 0);
#if PY_VERSION_HEX < 0x030B0000
    // A line for its only instruction, so that f_lineno reads 0, not None.
    if (code) {
        PyObject *table = PyBytes_FromStringAndSize("\x02\x00", 2);
        PyObject *kw = table ? Py_BuildValue("(s)", "co_linetable") : nullptr;
        PyObject *argv[] = {reinterpret_cast<PyObject *>(code), table};
        PyObject *lined = kw ? PyObject_VectorcallMethod("replace"_id.ptr(), argv, 1, kw) : nullptr;
        Py_XDECREF(kw);
        Py_XDECREF(table);
        Py_SETREF(code, reinterpret_cast<PyCodeObject *>(lined));
    }
#endif
    return code;
}

PyObject *function_globals(PyObject *fn) {
    PyObject *globals = fn ? PyObject_GetAttrString(fn, "__globals__") : nullptr;
    if (globals && PyDict_Check(globals)) return globals;
    Py_XDECREF(globals);
    PyErr_Clear();
    return PyDict_New();
}

PyObject *stand_in_frame(PyCodeObject *code, PyObject *globals) {
    PyFrameObject *f = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
#if PY_VERSION_HEX < 0x030B0000
    if (f) Py_CLEAR(f->f_back);  // made as if called from here; it stands alone
#endif
    return reinterpret_cast<PyObject *>(f);
}

PyObject *body_frame(PyObject *fn, PyObject *name) {
    PyCodeObject *code = reinterpret_cast<PyCodeObject *>(Py_XNewRef(function_code(fn)));
    if (!code) {
        const char *shown = name && PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : "native";
        if (!shown) return nullptr;
        code = empty_code("<native>", shown);
        if (!code) return nullptr;
    }
    PyObject *globals = function_globals(fn);
    PyObject *frame = globals ? stand_in_frame(code, globals) : nullptr;
    Py_DECREF(code);
    Py_XDECREF(globals);
    return frame;
}

PyObject *traceback_frame(PyObject *self, PyObject *shown, PyObject *fn, getter name) {
    if (shown) return Py_NewRef(shown);
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject *shown_name = name(self, nullptr);
    PyObject *frame = shown_name ? body_frame(fn, shown_name) : nullptr;
    Py_XDECREF(shown_name);
    if (!frame) PyErr_Clear();
    PyErr_Restore(t, v, tb);
    return frame;
}

void raise_from_body(PyObject *exc, PyObject *frame, const char *kind) {
    restore_exception(exc);
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame));
        Py_DECREF(frame);
    }
    raise_out(fetch_exception(), kind);
}

void raise_before_start(PyObject *exc, PyObject *frame, const char *kind) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)kind;
    restore_exception(exc);
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame));
        Py_DECREF(frame);
    }
#else
    raise_from_body(exc, frame, kind);
#endif
}

PyObject *creation_origin(int depth) {
    py::list origin;
    PyFrameObject *frame = PyEval_GetFrame();
    Py_XINCREF(frame);
    for (int i = 0; frame && i < depth; ++i) {
        PyCodeObject *code = PyFrame_GetCode(frame);
        PyObject *entry =
            Py_BuildValue("OiO", code->co_filename, PyFrame_GetLineNumber(frame), code->co_name);
        Py_DECREF(code);
        PyFrameObject *back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
        if (!entry || PyList_Append(origin.ptr(), entry) < 0) {
            Py_XDECREF(entry);
            Py_XDECREF(frame);
            return nullptr;
        }
        Py_DECREF(entry);
    }
    Py_XDECREF(frame);
    return PyList_AsTuple(origin.ptr());
}

void mark_frame_started([[maybe_unused]] PyObject *frame, [[maybe_unused]] bool started) {
#if PY_VERSION_HEX < 0x030B0000
    // 3.10's inspect tells a frame that has not started by f_lasti == -1.
    reinterpret_cast<PyFrameObject *>(frame)->f_lasti = started ? 0 : -1;
#endif
}

}  // namespace kit::detail
