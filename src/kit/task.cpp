// task.cpp: the native coroutine object that drives a kit::Task for Python.
#include "internal.hpp"

#include <cstddef>

namespace kit {

namespace detail {

PyTypeObject CoroutineType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

enum class State { created, suspended, running, finished };

struct CoroutineObject {
    PyObject_HEAD
    std::coroutine_handle<Promise> handle;
    PyObject *fn;  // the function that made it (names it); may be null
    PyObject *weakrefs;
    State state;
};

CoroutineObject *as_coroutine(PyObject *o) { return reinterpret_cast<CoroutineObject *>(o); }

void destroy_frame(CoroutineObject *c) {
    if (auto h = std::exchange(c->handle, {})) h.destroy();  // C++ destructors run here
}

/// Deliver an awaited exception into C++ (steals `exc`).
[[noreturn]] void throw_into_cpp(PyObject *exc) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_Exception)) {
        restore_exception(exc);
        throw py::error_already_set();
    }
    throw BaseExc{py::reinterpret_steal<py::object>(exc)};
}

bool is_iterable_coroutine(PyObject *o) {
    if (!PyGen_CheckExact(o)) return false;
    PyObject *code = PyObject_GetAttrString(o, "gi_code");
    if (!code) {
        PyErr_Clear();
        return false;
    }
    bool r = (reinterpret_cast<PyCodeObject *>(code)->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    return r;
}

/// What `await o` iterates: the interpreter's own rules and messages.
PyObject *awaitable_iterator(PyObject *o) {
    if (PyCoro_CheckExact(o) || is_iterable_coroutine(o)) return Py_NewRef(o);
    PyAsyncMethods *am = Py_TYPE(o)->tp_as_async;
    if (!am || !am->am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     Py_TYPE(o)->tp_name);
        return nullptr;
    }
    PyObject *it = am->am_await(o);
    if (!it) return nullptr;
    if (PyCoro_CheckExact(it) || is_iterable_coroutine(it)) {
        Py_DECREF(it);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

/// Pass `exc` (stolen) down to the delegate's throw(); as `yield from` does.
PySendResult throw_into_delegate(PyObject *d, PyObject *exc, PyObject **out, bool *into_cpp) {
    *into_cpp = false;
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        *into_cpp = true;
        return PYGEN_ERROR;
    }
    PyObject *meth = PyObject_GetAttrString(d, "throw");
    if (!meth) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            Py_DECREF(exc);
            return PYGEN_ERROR;
        }
        PyErr_Clear();
        *into_cpp = true;  // a plain iterator: the exception lands in our own frame
        return PYGEN_ERROR;
    }
    PyObject *r = PyObject_CallOneArg(meth, exc);
    Py_DECREF(meth);
    Py_DECREF(exc);
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *stop = fetch_exception();
        *out = PyObject_GetAttrString(stop, "value");
        Py_DECREF(stop);
        return *out ? PYGEN_RETURN : PYGEN_ERROR;
    }
    return PYGEN_ERROR;
}

/// One step: send `value` (borrowed) or throw `exc` (stolen) into the coroutine.
PySendResult step(CoroutineObject *c, PyObject *value, PyObject *exc, PyObject **out) {
    *out = nullptr;
    if (c->state == State::running) {
        Py_XDECREF(exc);
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (c->state == State::finished) {
        if (exc)
            restore_exception(exc);
        else
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    Promise &p = c->handle.promise();
    if (c->state == State::created) {
        if (exc) {  // thrown in before it started: it never runs
            c->state = State::finished;
            destroy_frame(c);
            restore_exception(exc);
            return PYGEN_ERROR;
        }
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
    } else {
        PyObject *d = p.delegate;
        PyObject *r = nullptr;
        PySendResult s;
        bool into_cpp = false;
        if (exc) {
            s = throw_into_delegate(d, exc, &r, &into_cpp);
            if (into_cpp && PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
                PyObject *close = PyObject_GetAttrString(d, "close");
                PyObject *cr = close ? PyObject_CallNoArgs(close) : nullptr;
                Py_XDECREF(close);
                Py_XDECREF(cr);
                if (!cr) PyErr_Clear();
            }
        } else {
            s = PyIter_Send(d, value ? value : Py_None, &r);
        }
        if (!into_cpp && s == PYGEN_NEXT) {
            *out = r;
            return PYGEN_NEXT;
        }
        p.delegate = nullptr;
        Py_DECREF(d);
        if (into_cpp)
            p.exc = exc;
        else if (s == PYGEN_RETURN)
            p.result = r;
        else
            p.exc = fetch_exception();
    }
    if (Py_EnterRecursiveCall(" while running a native coroutine")) return PYGEN_ERROR;
    c->state = State::running;
    c->handle.resume();
    Py_LeaveRecursiveCall();
    if (!c->handle.done()) {
        c->state = State::suspended;
        *out = std::exchange(p.yielded, nullptr);
        return PYGEN_NEXT;
    }
    c->state = State::finished;
    if (p.raised) {
        PyObject *e = p.raised.release().ptr();
        destroy_frame(c);
        if (PyExceptionInstance_Check(e)) {
            restore_exception(e);
        } else {
            PyErr_SetNone(e);
            Py_DECREF(e);
        }
        return PYGEN_ERROR;
    }
    if (p.error) {
        std::exception_ptr ep = std::exchange(p.error, nullptr);
        destroy_frame(c);
        set_python_error(ep);
        return PYGEN_ERROR;
    }
    py::object v = std::move(p.value);
    destroy_frame(c);
    *out = v ? v.release().ptr() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

void set_stop_iteration(PyObject *value) {
    // StopIteration(value) built explicitly: a tuple or exception value stays one object.
    PyObject *e = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (e) {
        PyErr_SetObject(PyExc_StopIteration, e);
        Py_DECREF(e);
    }
}

PyObject *as_method_result(PySendResult s, PyObject *r) {
    if (s == PYGEN_NEXT) return r;
    if (s == PYGEN_RETURN) {
        set_stop_iteration(r);
        Py_DECREF(r);
    }
    return nullptr;
}

PySendResult coroutine_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return step(as_coroutine(self), arg, nullptr, out);
}

PyObject *coroutine_iternext(PyObject *self) {
    PyObject *r;
    PySendResult s = step(as_coroutine(self), Py_None, nullptr, &r);
    if (s == PYGEN_NEXT) return r;
    if (s == PYGEN_RETURN) {
        if (r != Py_None) set_stop_iteration(r);
        Py_DECREF(r);
    }
    return nullptr;
}

PyObject *coroutine_send(PyObject *self, PyObject *arg) {
    PyObject *r;
    PySendResult s = step(as_coroutine(self), arg, nullptr, &r);
    return as_method_result(s, r);
}

/// throw(exc) or the older throw(type[, value[, traceback]]).
PyObject *coroutine_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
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
        exc = v;
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb != Py_None) PyException_SetTraceback(exc, tb);
    PyObject *r;
    PySendResult s = step(as_coroutine(self), nullptr, exc, &r);
    return as_method_result(s, r);
}

PyObject *coroutine_close(PyObject *self, PyObject *) {
    auto *c = as_coroutine(self);
    if (c->state == State::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    PyObject *err = nullptr;
    if (c->state == State::suspended) {
        if (PyObject *d = std::exchange(c->handle.promise().delegate, nullptr)) {
            PyObject *close = PyObject_GetAttrString(d, "close");
            if (close) {
                PyObject *r = PyObject_CallNoArgs(close);
                Py_DECREF(close);
                if (r)
                    Py_DECREF(r);
                else
                    err = fetch_exception();
            } else {
                PyErr_Clear();
            }
            Py_DECREF(d);
        }
    }
    c->state = State::finished;
    destroy_frame(c);
    if (err) {
        restore_exception(err);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *coroutine_await(PyObject *self) { return Py_NewRef(self); }

void coroutine_finalize(PyObject *self) {
    auto *c = as_coroutine(self);
    if (c->state == State::finished) return;
    PyObject *et, *ev, *etb;
    PyErr_Fetch(&et, &ev, &etb);
    if (c->state == State::created) {
        PyObject *q = c->fn ? PyObject_GetAttrString(c->fn, "__qualname__") : nullptr;
        if (!q) {
            PyErr_Clear();
            q = PyUnicode_FromString("native coroutine");
        }
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", q) < 0)
            PyErr_WriteUnraisable(self);
        Py_XDECREF(q);
        c->state = State::finished;
        destroy_frame(c);
    } else if (c->state == State::suspended) {
        PyObject *r = coroutine_close(self, nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(self);
    }
    PyErr_Restore(et, ev, etb);
}

int coroutine_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *c = as_coroutine(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->fn);
    if (c->handle) {
        Promise &p = c->handle.promise();
        Py_VISIT(p.delegate);
        Py_VISIT(p.yielded);
        Py_VISIT(p.result);
        Py_VISIT(p.exc);
        Py_VISIT(p.value.ptr());
        Py_VISIT(p.raised.ptr());
    }
    return 0;
}

int coroutine_clear(PyObject *self) {
    auto *c = as_coroutine(self);
    if (c->handle && c->state != State::running) {
        Promise &p = c->handle.promise();
        Py_CLEAR(p.delegate);
        Py_CLEAR(p.yielded);
    }
    Py_CLEAR(c->fn);
    return 0;
}

void coroutine_dealloc(PyObject *self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    auto *c = as_coroutine(self);
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    destroy_frame(c);
    Py_CLEAR(c->fn);
    Py_TYPE(self)->tp_free(self);
}

PyObject *coroutine_name(PyObject *self, void *qual) {
    auto *c = as_coroutine(self);
    if (c->fn) return PyObject_GetAttrString(c->fn, qual ? "__qualname__" : "__name__");
    return PyUnicode_FromString("native coroutine");
}
PyObject *coroutine_running(PyObject *self, void *) {
    return PyBool_FromLong(as_coroutine(self)->state == State::running);
}
PyObject *coroutine_suspended(PyObject *self, void *) {
    return PyBool_FromLong(as_coroutine(self)->state == State::suspended);
}
PyObject *coroutine_awaiting(PyObject *self, void *) {
    auto *c = as_coroutine(self);
    if (c->handle && c->state == State::suspended && c->handle.promise().delegate)
        return Py_NewRef(c->handle.promise().delegate);
    Py_RETURN_NONE;
}
PyObject *coroutine_none(PyObject *, void *) { Py_RETURN_NONE; }

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, "send(value) -> the next yielded value, or StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)),
     METH_FASTCALL, "throw(exc) -> raise the exception inside the coroutine."},
    {"close", coroutine_close, METH_NOARGS, "close() -> finish the coroutine where it stands."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coroutine_getset[] = {
    {"__name__", coroutine_name, nullptr, nullptr, nullptr},
    {"__qualname__", coroutine_name, nullptr, nullptr, reinterpret_cast<void *>(1)},
    {"cr_running", coroutine_running, nullptr, nullptr, nullptr},
    {"cr_suspended", coroutine_suspended, nullptr, nullptr, nullptr},
    {"cr_await", coroutine_awaiting, nullptr, nullptr, nullptr},
    {"cr_frame", coroutine_none, nullptr, nullptr, nullptr},
    {"cr_code", coroutine_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyAsyncMethods coroutine_async = {coroutine_await, nullptr, nullptr, coroutine_am_send};

}  // namespace

void ready_coroutine_type() {
    CoroutineType.tp_name = "kit.native_coroutine";
    CoroutineType.tp_basicsize = sizeof(CoroutineObject);
    CoroutineType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    CoroutineType.tp_as_async = &coroutine_async;
    CoroutineType.tp_iter = PyObject_SelfIter;
    CoroutineType.tp_iternext = coroutine_iternext;
    CoroutineType.tp_weaklistoffset = offsetof(CoroutineObject, weakrefs);
    CoroutineType.tp_traverse = coroutine_traverse;
    CoroutineType.tp_clear = coroutine_clear;
    CoroutineType.tp_dealloc = coroutine_dealloc;
    CoroutineType.tp_finalize = coroutine_finalize;
    CoroutineType.tp_methods = coroutine_methods;
    CoroutineType.tp_getset = coroutine_getset;
    CoroutineType.tp_doc = "A coroutine written in C++.";
    if (PyType_Ready(&CoroutineType) < 0) throw py::error_already_set();
}

}  // namespace detail

Task &Task::operator=(Task &&o) noexcept {
    if (this != &o) {
        if (h_) h_.destroy();
        h_ = std::exchange(o.h_, {});
    }
    return *this;
}

Task::~Task() {
    if (h_) h_.destroy();
}

py::object Task::into_python(py::handle fn) && {
    ensure_types();
    auto *c = PyObject_GC_New(detail::CoroutineObject, &detail::CoroutineType);
    if (!c) throw py::error_already_set();
    c->handle = std::exchange(h_, {});
    c->fn = fn ? Py_NewRef(fn.ptr()) : nullptr;
    c->weakrefs = nullptr;
    c->state = detail::State::created;
    PyObject_GC_Track(c);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(c));
}

namespace {
// Free lists of coroutine frames by size class; only touched with the GIL held.
constexpr std::size_t kFrameGrain = 64, kFrameClasses = 32, kFramesKept = 128;
struct FreeFrame {
    FreeFrame *next;
};
FreeFrame *g_free_frames[kFrameClasses];
unsigned g_free_count[kFrameClasses];
}  // namespace

void *Promise::operator new(std::size_t size) {
    std::size_t c = (size + kFrameGrain - 1) / kFrameGrain;
    if (c < kFrameClasses) {
        if (FreeFrame *f = g_free_frames[c]) {
            g_free_frames[c] = f->next;
            --g_free_count[c];
            return f;
        }
        return ::operator new(c * kFrameGrain);
    }
    return ::operator new(size);
}

void Promise::operator delete(void *frame, std::size_t size) noexcept {
    std::size_t c = (size + kFrameGrain - 1) / kFrameGrain;
    if (c < kFrameClasses && g_free_count[c] < kFramesKept) {
        auto *f = static_cast<FreeFrame *>(frame);
        f->next = g_free_frames[c];
        g_free_frames[c] = f;
        ++g_free_count[c];
        return;
    }
    ::operator delete(frame);
}

Promise::~Promise() {
    Py_XDECREF(delegate);
    Py_XDECREF(yielded);
    Py_XDECREF(result);
    Py_XDECREF(exc);
}

bool Awaiter::await_ready() {
    PyObject *it = detail::awaitable_iterator(awaitable.ptr());
    if (!it) {
        promise->exc = detail::fetch_exception();
        return true;
    }
    PyObject *r = nullptr;
    PySendResult s = PyIter_Send(it, Py_None, &r);
    if (s == PYGEN_NEXT) {  // it really suspends: its yielded value goes up to the loop
        promise->delegate = it;
        promise->yielded = r;
        return false;
    }
    Py_DECREF(it);
    if (s == PYGEN_RETURN)
        promise->result = r;
    else
        promise->exc = detail::fetch_exception();
    return true;
}

py::object Awaiter::await_resume() {
    if (promise->exc) detail::throw_into_cpp(std::exchange(promise->exc, nullptr));
    return py::reinterpret_steal<py::object>(std::exchange(promise->result, nullptr));
}

Outcome TryAwaiter::await_resume() {
    Outcome o;
    if (PyObject *e = std::exchange(promise->exc, nullptr)) {
        if (!PyErr_GivenExceptionMatches(e, PyExc_Exception)) detail::throw_into_cpp(e);
        o.error = py::reinterpret_steal<py::object>(e);
    } else {
        o.value = py::reinterpret_steal<py::object>(std::exchange(promise->result, nullptr));
    }
    return o;
}

}  // namespace kit
