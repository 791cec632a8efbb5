// task.cpp: the native coroutine object that drives a kit::Task for Python.
//
// It follows CPython's own coroutines: the object is marked running while the
// awaited object is sent to, thrown into or closed (so re-entry fails with
// "coroutine already executing"), the recursion check comes before anything
// moves, a StopIteration escaping the body becomes a RuntimeError (PEP 479),
// the coroutine itself is not iterable, and `await` drives it directly.
#include "internal.hpp"

#include <frameobject.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// PyTraceMalloc_Untrack: the interpreter's header declares it without C linkage,
// so a C++ caller has to name the symbol itself.
extern "C" int tracemalloc_untrack(unsigned int domain, std::uintptr_t ptr) __asm__("PyTraceMalloc_Untrack");

#if PY_VERSION_HEX < 0x030D0000
// Public under this name from 3.13 on, which removed the private one.
static inline int Py_IsFinalizing() { return _Py_IsFinalizing(); }
#endif

namespace kit {

namespace detail {

PyTypeObject CoroutineType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject CoroutineWrapperType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

enum class State { created, suspended, running, finished };

/// The C++ frame lives in the object's own memory, after its fields: one
/// allocation per call. The object is made with the frame (before the body's
/// ramp returns) and becomes a Python object when the Task is wrapped.
struct CoroutineObject {
    PyObject_VAR_HEAD                       // its size: the room for the frame and padding
    std::coroutine_handle<Promise> handle;  // null once finished
    PyObject *fn;                           // the function that made it; may be null
    PyObject *name;                         // __name__ and __qualname__: the function's when it was
    PyObject *qualname;                     // made (as CPython's), unless assigned since
    PyObject *frame;                        // cr_frame, made when first asked for
    PyObject *origin;                       // cr_origin, when origin tracking is on
    PyObject *weakrefs;
    PyObject *result;  // what the frame returned as it ended
    State state;
    bool awaited;             // handed to an `await` by the am_await slot
    bool adopted;             // a Python object (into_python), not only a frame's memory
    bool finalized;           // its finalizer has run: the memory is not reused
    std::uint8_t room_class;  // the frame room's size class, or kNoClass
};

constexpr std::size_t kFrameAt = (sizeof(CoroutineObject) + alignof(std::max_align_t) - 1) /
                                 alignof(std::max_align_t) * alignof(std::max_align_t);
constexpr std::size_t kPadding = kFrameAt - sizeof(CoroutineObject);

CoroutineObject *holding(void *frame) {
    return reinterpret_cast<CoroutineObject *>(static_cast<char *>(frame) - kFrameAt);
}

/// What __await__ returns: an iterator over the coroutine, as CPython's
/// coroutine_wrapper is.
struct WrapperObject {
    PyObject_HEAD
    PyObject *coroutine;
};

CoroutineObject *as_coroutine(PyObject *o) { return reinterpret_cast<CoroutineObject *>(o); }

// Coroutine objects with the room for their frames, kept for reuse by size
// class; only touched with the GIL held. A sanitised build allocates each
// afresh, so that a use after free is caught; so does a build without the fast paths.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreeLists = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kFreeLists = false;
#else
constexpr bool kFreeLists = kFastPaths;
#endif
#else
constexpr bool kFreeLists = kFastPaths;
#endif
constexpr std::size_t kFrameGrain = 64, kFrameClasses = 32, kKeptPerClass = 32;
constexpr std::uint8_t kNoClass = 0xff;
CoroutineObject *g_free[kFrameClasses];  // linked through their handle's address
unsigned g_free_count[kFrameClasses];

/// Whether kept memory may be made an object again now: not while tracemalloc
/// traces, which answers where an object was made only for memory allocated for
/// it (kept memory may even predate the tracing). Its documented answer when it
/// is off (-2) tells, for a block of a domain nothing uses.
bool reuse_allowed() {
    constexpr unsigned kUnusedDomain = 0x6b6974;
    return tracemalloc_untrack(kUnusedDomain, 0) == -2;
}

/// Kept memory made an object anew, as the interpreter registers one it has
/// just allocated (a debug build counts it, tracemalloc sees it).
void reuse_as_new(PyObject *o, PyTypeObject *type) { PyObject_Init(o, type); }

/// The memory of a coroutine object with room for a frame of `size` bytes:
/// not yet tracked by the collector nor a Python object (see into_python).
CoroutineObject *new_coroutine(std::size_t size) {
    const std::size_t k = (size + kFrameGrain - 1) / kFrameGrain;
    CoroutineObject *c;
    if (kFreeLists && k < kFrameClasses && g_free[k] && reuse_allowed()) {
        c = g_free[k];
        g_free[k] = static_cast<CoroutineObject *>(c->handle.address());
        --g_free_count[k];
        reuse_as_new(reinterpret_cast<PyObject *>(c), &CoroutineType);
    } else {
        ensure_types();
        const bool kept = kFreeLists && k < kFrameClasses;
        c = PyObject_GC_NewVar(CoroutineObject, &CoroutineType,
                               Py_ssize_t(kPadding + (kept ? k * kFrameGrain : size)));
        if (!c) throw py::error_already_set();
        c->room_class = kept ? std::uint8_t(k) : kNoClass;
    }
    c->handle = {};
    c->adopted = c->finalized = false;
    return c;
}

/// Keep a dead coroutine's memory for the next one, unless its finalizer has
/// run: the interpreter would not run it again for the object reused.
void free_coroutine(CoroutineObject *c) {
    const unsigned k = c->room_class;
    if (k != kNoClass && g_free_count[k] < kKeptPerClass && !c->finalized) {
        c->handle = std::coroutine_handle<Promise>::from_address(g_free[k]);
        g_free[k] = c;
        ++g_free_count[k];
        return;
    }
    PyObject_GC_Del(c);
}

PyObject *wrapped(PyObject *w) { return reinterpret_cast<WrapperObject *>(w)->coroutine; }

/// Destroy the C++ frame (destructors run, catch blocks do not) and mark the
/// coroutine finished. An error being raised survives the destructors.
void finish(CoroutineObject *c) {
    c->state = State::finished;
    Py_CLEAR(c->frame);
    destroy_frame(std::exchange(c->handle, {}));
}

/// End the coroutine without resuming it (the recursion limit is reached):
/// as CPython clears a frame it could not enter. The error set stays set.
void abandon(CoroutineObject *c) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (c->handle) Py_CLEAR(c->handle.promise().delegate);
    finish(c);
    PyErr_Restore(t, v, tb);
}

/// getattr(o, name) that tells "missing" (0, *out null) from an error (-1).
int lookup_attr(PyObject *o, py::handle name, PyObject **out) {
    *out = PyObject_GetAttr(o, name.ptr());
    if (*out) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

PyObject *close(CoroutineObject *c);
PySendResult throw_in(CoroutineObject *c, PyObject *exc, PyObject **out);

/// The coroutine behind a delegate that is one of ours (itself, or its
/// __await__ iterator), else null.
CoroutineObject *own_coroutine(PyObject *d) {
    if (Py_TYPE(d) == &CoroutineType) return as_coroutine(d);
    if (Py_TYPE(d) == &CoroutineWrapperType) return as_coroutine(wrapped(d));
    return nullptr;
}

/// The C function behind a method of CPython's generators or coroutines.
PyMethodDef *builtin_method(PyObject *d, const char *name) {
    if (!PyGen_CheckExact(d) && !PyCoro_CheckExact(d)) return nullptr;
    for (PyMethodDef *m = Py_TYPE(d)->tp_methods; m && m->ml_name; ++m)
        if (std::strcmp(m->ml_name, name) == 0) return m;
    return nullptr;
}

/// Call method `m` (of builtin_method) on `d` with `arg` (null: none), as a
/// direct C call: `yield from` reaches CPython's generators and coroutines
/// so, without a call that counts towards the recursion limit at every level
/// of a chain. Null when the method's convention is not one known here.
PyObject *call_builtin(PyMethodDef *m, PyObject *d, PyObject *arg, bool *called) {
    *called = true;
    const int flags = m->ml_flags & (METH_VARARGS | METH_FASTCALL | METH_NOARGS | METH_O | METH_KEYWORDS);
    if (!arg && flags == METH_NOARGS) return m->ml_meth(d, nullptr);
    if (arg && flags == METH_O) return m->ml_meth(d, arg);
    if (arg && flags == METH_FASTCALL)
        return reinterpret_cast<PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t)>(
            reinterpret_cast<void (*)()>(m->ml_meth))(d, &arg, 1);
    if (arg && flags == METH_VARARGS) {
        PyObject *args = PyTuple_Pack(1, arg);
        if (!args) return nullptr;
        PyObject *r = m->ml_meth(d, args);
        Py_DECREF(args);
        return r;
    }
    *called = false;
    return nullptr;
}

/// close() the awaited iterator, as `yield from` does: 0, or -1 with its
/// error set. A failing lookup of `close` is reported, not raised.
int close_iter(PyObject *d) {
    if (!d) return 0;
    if (CoroutineObject *own = own_coroutine(d)) {
        PyObject *r = close(own);
        if (!r) return -1;
        Py_DECREF(r);
        return 0;
    }
    if (PyMethodDef *m = builtin_method(d, "close")) {
        bool called;
        PyObject *r = call_builtin(m, d, nullptr, &called);
        if (called) {
            if (!r) return -1;
            Py_DECREF(r);
            return 0;
        }
    }
    PyObject *meth;
    int found = lookup_attr(d, "close"_id, &meth);
    if (found < 0) PyErr_WriteUnraisable(d);
    if (found <= 0) return 0;
    PyObject *r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

constexpr const char *kKind = "coroutine";

PyObject *coroutine_name(PyObject *self, void *qual);

/// A frame standing for the coroutine's C++ frame (a new reference; null
/// with an error set).
PyObject *body_frame(CoroutineObject *c) {
    PyObject *name = coroutine_name(reinterpret_cast<PyObject *>(c), nullptr);
    if (!name) return nullptr;
    PyObject *frame = detail::body_frame(c->fn, name);
    Py_DECREF(name);
    return frame;
}

PyObject *traceback_frame(CoroutineObject *c) {
    return detail::traceback_frame(reinterpret_cast<PyObject *>(c), c->frame, c->fn, coroutine_name);
}

void raise_from_body(PyObject *exc, PyObject *frame) { detail::raise_from_body(exc, frame, kKind); }

/// The value of the StopIteration being raised (a new reference; null with
/// an error set when it cannot be read).
PyObject *stop_iteration_value() {
    PyObject *stop = fetch_exception();
    PyObject *v = PyObject_GetAttrString(stop, "value");
    Py_DECREF(stop);
    return v;
}

/// Run the C++ frame to its next suspension or its end. The caller has marked
/// the coroutine running, holds the recursion check, and has left the outcome
/// of the await in progress (if any) in the promise.
[[gnu::always_inline]] inline PySendResult run_frame(CoroutineObject *c, PyObject **out) {
    c->handle.resume();
    if (c->state == State::finished) {  // returned, and its frame is gone (FinalAwaiter)
        PyObject *value = std::exchange(c->result, nullptr);
        *out = value ? value : Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    Promise &p = c->handle.promise();
    if (!c->handle.done()) {
        c->state = State::suspended;
        *out = std::exchange(p.yielded, nullptr);
        return PYGEN_NEXT;
    }
    if (!p.raised && !p.error) {
        PyObject *value = p.value.release().ptr();
        finish(c);  // destructors run before anything is raised
        *out = value ? value : Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    py::object raised = std::move(p.raised);
    std::exception_ptr error = std::exchange(p.error, nullptr);
    PyObject *frame = traceback_frame(c);
    finish(c);
    if (raised) {
        if (PyExceptionInstance_Check(raised.ptr())) {
            raise_from_body(raised.release().ptr(), frame);
        } else {
            if (PyExceptionClass_Check(raised.ptr()))  // a class: raise its instance
                PyErr_SetNone(raised.ptr());
            else
                PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
            raise_from_body(fetch_exception(), frame);
        }
        return PYGEN_ERROR;
    }
    set_python_error(error);
    raise_from_body(fetch_exception(), frame);
    return PYGEN_ERROR;
}

PyObject *already_executing() {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return nullptr;
}

PyObject *already_awaited() {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return nullptr;
}

/// send(value): value is borrowed.
PySendResult send(CoroutineObject *c, PyObject *value, PyObject **out) {
    ThreadGuard guard;
    *out = nullptr;
    switch (c->state) {
    case State::created:
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        break;
    case State::running: already_executing(); return PYGEN_ERROR;
    case State::finished: already_awaited(); return PYGEN_ERROR;
    case State::suspended: break;
    }
    if (enter_body()) {
        abandon(c);
        return PYGEN_ERROR;
    }
    Hold hold(c);
    c->state = State::running;
    Promise &p = c->handle.promise();
    if (p.delegate) {
        PyObject *r = nullptr;
        PySendResult s = PyIter_Send(p.delegate, value, &r);
        if (s == PYGEN_NEXT) {
            c->state = State::suspended;
            leave_body();
            *out = r;
            return PYGEN_NEXT;
        }
        if (s == PYGEN_RETURN)
            p.result = r;
        else
            p.exc = fetch_exception();
        Py_CLEAR(p.delegate);
    }
    PySendResult s = run_frame(c, out);
    leave_body();
    return s;
}

/// throw(exc): exc (an exception instance) is stolen.
PySendResult throw_in(CoroutineObject *c, PyObject *exc, PyObject **out) {
    ThreadGuard guard;
    *out = nullptr;
    switch (c->state) {
    case State::running:
        Py_DECREF(exc);
        already_executing();
        return PYGEN_ERROR;
    case State::finished:
        Py_DECREF(exc);
        already_awaited();
        return PYGEN_ERROR;
    case State::created: {  // raised where the body would begin: it never runs
        if (enter_body()) {
            Py_DECREF(exc);
            abandon(c);
            return PYGEN_ERROR;
        }
        leave_body();
        PyObject *frame = traceback_frame(c);
        finish(c);
        raise_before_start(exc, frame, kKind);
        return PYGEN_ERROR;
    }
    case State::suspended: break;
    }
    Hold hold(c);
    Promise &p = c->handle.promise();
    c->state = State::running;
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        // The awaited object is closed, not thrown into; an error in its
        // cleanup is what the coroutine then sees.
        if (close_iter(p.delegate) < 0) {
            Py_DECREF(exc);
            exc = fetch_exception();
        }
        Py_CLEAR(p.delegate);
        p.exc = exc;
    } else {
        PyObject *d = p.delegate;
        PyObject *r = nullptr;
        bool called = false;
        if (!d) {
            p.exc = exc;  // nothing awaited: the exception lands in our own frame
        } else if (CoroutineObject *own = own_coroutine(d)) {
            // One of ours: driven directly, as CPython throws into its own.
            PySendResult s = throw_in(own, exc, &r);
            if (s == PYGEN_NEXT) {
                c->state = State::suspended;
                *out = r;
                return PYGEN_NEXT;
            }
            if (s == PYGEN_RETURN)
                p.result = r;
            else
                p.exc = fetch_exception();
        } else {
            if (PyMethodDef *m = builtin_method(d, "throw")) r = call_builtin(m, d, exc, &called);
            if (!called) {
                PyObject *meth = nullptr;
                int found = lookup_attr(d, "throw"_id, &meth);
                if (found < 0) {
                    c->state = State::suspended;
                    Py_DECREF(exc);
                    return PYGEN_ERROR;
                }
                if (found) {
                    r = PyObject_CallOneArg(meth, exc);
                    Py_DECREF(meth);
                    called = true;
                }
            }
            if (!called) {  // a plain iterator: the exception lands in our own frame
                p.exc = exc;
            } else {
                Py_DECREF(exc);
                if (r) {
                    c->state = State::suspended;
                    *out = r;
                    return PYGEN_NEXT;
                }
                if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    p.result = stop_iteration_value();
                    if (!p.result) p.exc = fetch_exception();
                } else {
                    p.exc = fetch_exception();
                }
            }
        }
        Py_CLEAR(p.delegate);
    }
    if (enter_body()) {
        abandon(c);
        return PYGEN_ERROR;
    }
    PySendResult s = run_frame(c, out);
    leave_body();
    return s;
}

PyObject *close(CoroutineObject *c) {
    ThreadGuard guard;
    switch (c->state) {
    case State::running: return already_executing();
    case State::finished: Py_RETURN_NONE;
    case State::created: finish(c); Py_RETURN_NONE;
    case State::suspended: break;
    }
    Hold hold(c);
    Promise &p = c->handle.promise();
    c->state = State::running;
    int err = close_iter(p.delegate);
    Py_CLEAR(p.delegate);
    if (err == 0) {  // GeneratorExit: destructors run, catch blocks do not
        finish(c);
        Py_RETURN_NONE;
    }
    // The awaited object's cleanup failed: its error is raised where the
    // coroutine waits, and the body may handle it.
    p.exc = fetch_exception();
    if (enter_body()) {
        abandon(c);
        return nullptr;
    }
    PyObject *r = nullptr;
    PySendResult s = run_frame(c, &r);
    leave_body();
    return close_result(s, r, kKind);
}

// ---- the coroutine's Python face ----

PySendResult coroutine_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return send(as_coroutine(self), arg, out);
}

PyObject *coroutine_send(PyObject *self, PyObject *arg) {
    PyObject *r;
    PySendResult s = send(as_coroutine(self), arg, &r);
    return as_method_result(s, r);
}

PyObject *coroutine_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *exc = thrown_exception(args, nargs);
    if (!exc) return nullptr;
    PyObject *r;
    PySendResult s = throw_in(as_coroutine(self), exc, &r);
    return as_method_result(s, r);
}

PyObject *coroutine_close(PyObject *self, PyObject *) { return close(as_coroutine(self)); }

// Every __await__() call makes one wrapper: a few are kept for reuse
// (only touched with the GIL held; not in a sanitised build, so that a use
// after free is caught; nor without the fast paths).
#if defined(__SANITIZE_ADDRESS__)
constexpr int kWrappersKept = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kWrappersKept = 0;
#else
constexpr int kWrappersKept = kFastPaths ? 16 : 0;
#endif
#else
constexpr int kWrappersKept = kFastPaths ? 16 : 0;
#endif
WrapperObject *g_free_wrappers[kWrappersKept > 0 ? kWrappersKept : 1];
int g_free_wrapper_count;

PyObject *new_wrapper(PyObject *coroutine) {
    WrapperObject *w;
    if (g_free_wrapper_count > 0 && reuse_allowed()) {
        w = g_free_wrappers[--g_free_wrapper_count];
        reuse_as_new(reinterpret_cast<PyObject *>(w), &CoroutineWrapperType);
    } else {
        w = PyObject_GC_New(WrapperObject, &CoroutineWrapperType);
        if (!w) return nullptr;
    }
    w->coroutine = Py_NewRef(coroutine);
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject *>(w);
}

/// `await c`: refused while another awaiter is waiting on it, as CPython does.
/// The interpreter then drives the coroutine itself (its am_send), as it
/// drives one of its own; what it asks of an await's iterator (a next slot)
/// the coroutine has only for the awaits it was handed to.
PyObject *coroutine_am_await(PyObject *self) {
    auto *c = as_coroutine(self);
    if (c->state == State::suspended) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    c->awaited = true;
    return Py_NewRef(self);
}

/// next(c): refused, as for CPython's coroutines ("not an iterator"), unless an
/// `await` took the coroutine (a driver that steps what it awaits with next()).
/// It stands for the send(None) that steps CPython's: the end is a StopIteration
/// even for None, which a tracer sees (an `await` under sys.settrace steps so).
PyObject *coroutine_iternext(PyObject *self) {
    if (!as_coroutine(self)->awaited) {
        PyErr_SetString(PyExc_TypeError, "'coroutine' object is not an iterator");
        return nullptr;
    }
    PyObject *r;
    PySendResult s = send(as_coroutine(self), Py_None, &r);
    return as_method_result(s, r);
}

PyObject *coroutine_dunder_await(PyObject *self, PyObject *) { return new_wrapper(self); }

/// The name the coroutine shows: assigned, else its function's, as text.
PyObject *coroutine_name(PyObject *self, void *qual) {
    auto *c = as_coroutine(self);
    return shown_name(qual ? c->qualname : c->name, c->fn, qual, kKind);
}

int coroutine_set_name(PyObject *self, PyObject *value, void *qual) {
    auto *c = as_coroutine(self);
    return set_name(qual ? &c->qualname : &c->name, value, qual);
}

/// "coroutine ... was never awaited", as the interpreter warns it: through
/// warnings._warn_unawaited_coroutine, which adds where the coroutine was
/// made (cr_origin) and passes the coroutine as the warning's source; the
/// plain warning when that cannot be reached.
void warn_never_awaited(PyObject *self) {
    bool warned = false;
    PyObject *warnings = PyImport_GetModule("warnings"_id.ptr());
    if (!warnings && !PyErr_Occurred() && !Py_IsFinalizing()) {
        warnings = PyImport_Import("warnings"_id.ptr());
        if (!warnings && PyErr_ExceptionMatches(PyExc_ImportError)) PyErr_Clear();
    }
    PyObject *warn = nullptr;
    if (warnings && lookup_attr(warnings, "_warn_unawaited_coroutine"_id, &warn) > 0) {
        PyObject *r = PyObject_CallOneArg(warn, self);
        warned = r || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
        Py_XDECREF(r);
        Py_DECREF(warn);
    }
    Py_XDECREF(warnings);
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (warned) return;
    PyObject *q = coroutine_name(self, reinterpret_cast<void *>(1));
    if (!q || PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", q) < 0)
        PyErr_WriteUnraisable(self);
    Py_XDECREF(q);
}

void coroutine_finalize(PyObject *self) {
    auto *c = as_coroutine(self);
    c->finalized = true;
    if (c->state == State::finished || c->state == State::running) return;
    if (c->state == State::created) {
        PyObject *et, *ev, *etb;
        PyErr_Fetch(&et, &ev, &etb);
        warn_never_awaited(self);
        finish(c);
        PyErr_Restore(et, ev, etb);
        return;
    }
    close_at_finalization(self, coroutine_close);
}

int coroutine_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *c = as_coroutine(self);
    Py_VISIT(c->fn);
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    Py_VISIT(c->frame);
    Py_VISIT(c->origin);
    Py_VISIT(c->result);
    if (c->handle) return c->handle.promise().traverse(visit, arg);
    return 0;
}

/// Drop what names and shows the coroutine (once its frame is gone).
void clear_names(CoroutineObject *c) {
    Py_CLEAR(c->fn);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    Py_CLEAR(c->frame);
    Py_CLEAR(c->origin);
    Py_CLEAR(c->result);
}

/// Only ever called on unreachable coroutines: end the frame, as closing it
/// would, so that a cycle through its arguments is broken. A coroutine ends
/// here for good: nothing can resume a frame that is gone.
int coroutine_clear(PyObject *self) {
    auto *c = as_coroutine(self);
    if (c->state != State::running) {
        if (c->handle) Py_CLEAR(c->handle.promise().delegate);
        finish(c);
    }
    clear_names(c);
    return 0;
}

/// As CPython's coroutines: weak references are cleared (their callbacks run) before the
/// finalizer closes the coroutine. A long chain of coroutines holding one another is freed
/// level by level (free_flat).
void free_coroutine_object(PyObject *self) {
    auto *c = as_coroutine(self);
    if (finalize_in_dealloc(self, c->weakrefs, c->state != State::finished)) {
        finish(c);
        clear_names(c);
        free_coroutine(c);
    }
}

void coroutine_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    auto *c = as_coroutine(self);
    if (c->state == State::finished && !c->weakrefs) {
        // Its frame is gone already: what is left to release holds no chain
        // of coroutines, and there is nothing to finalize.
        clear_names(c);
        free_coroutine(c);
        return;
    }
    free_flat(self, free_coroutine_object);
}

PyObject *coroutine_repr(PyObject *self) { return shown_repr(self, coroutine_name, kKind); }

PyObject *coroutine_running(PyObject *self, void *) {
    return PyBool_FromLong(as_coroutine(self)->state == State::running);
}
PyObject *coroutine_suspended(PyObject *self, void *) {
    return PyBool_FromLong(as_coroutine(self)->state == State::suspended);
}
PyObject *coroutine_awaiting(PyObject *self, void *) {
    auto *c = as_coroutine(self);
    if (c->state == State::suspended && c->handle.promise().delegate)
        return Py_NewRef(c->handle.promise().delegate);
    Py_RETURN_NONE;
}
PyObject *coroutine_origin(PyObject *self, void *) {
    PyObject *origin = as_coroutine(self)->origin;
    return Py_NewRef(origin ? origin : Py_None);
}

/// cr_code: the code of the function that made it, as CPython's.
PyObject *coroutine_code(PyObject *self, void *) {
    PyObject *code = function_code(as_coroutine(self)->fn);
    return Py_NewRef(code ? code : Py_None);
}

/// iter(coroutine) is refused, as for CPython's coroutines, except where
/// CPython lets `yield from` take one: in a generator-based coroutine
/// (types.coroutine), whose code carries CO_ITERABLE_COROUTINE. Set after
/// the type is ready, as the next slot is, so that the type shows no
/// __iter__ or __next__ (collections.abc and hasattr keep calling a
/// coroutine not iterable).
PyObject *coroutine_iter(PyObject *self) {
    if (PyFrameObject *f = PyEval_GetFrame()) {
        PyCodeObject *code = PyFrame_GetCode(f);
        const bool legacy = code->co_flags & CO_ITERABLE_COROUTINE;
        Py_DECREF(code);
        if (legacy) return new_wrapper(self);
    }
    PyErr_SetString(PyExc_TypeError, "'coroutine' object is not iterable");
    return nullptr;
}

/// cr_frame: a frame object standing for the C++ frame while it exists (None
/// once finished), so that inspect.getcoroutinestate and task stacks read the
/// coroutine's state as they do for CPython's.
PyObject *coroutine_frame(PyObject *self, void *) {
    auto *c = as_coroutine(self);
    if (c->state == State::finished) Py_RETURN_NONE;
    if (!c->frame && !(c->frame = body_frame(c))) return nullptr;
    mark_frame_started(c->frame, c->state != State::created);
    return Py_NewRef(c->frame);
}

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, "send(value) -> the next yielded value, or StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)), METH_FASTCALL,
     "throw(exc) -> raise the exception inside the coroutine."},
    {"close", coroutine_close, METH_NOARGS, "close() -> finish the coroutine where it stands."},
    // Unlike the am_await slot, a direct call does not refuse a coroutine
    // that is being awaited, as for CPython's coroutines.
    {"__await__", coroutine_dunder_await, METH_NOARGS | METH_COEXIST,
     "Return an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coroutine_getset[] = {
    {"__name__", coroutine_name, coroutine_set_name, nullptr, nullptr},
    {"__qualname__", coroutine_name, coroutine_set_name, nullptr, reinterpret_cast<void *>(1)},
    {"cr_running", coroutine_running, nullptr, nullptr, nullptr},
    {"cr_suspended", coroutine_suspended, nullptr, nullptr, nullptr},
    {"cr_await", coroutine_awaiting, nullptr, nullptr, nullptr},
    {"cr_frame", coroutine_frame, nullptr, nullptr, nullptr},
    {"cr_code", coroutine_code, nullptr, nullptr, nullptr},
    {"cr_origin", coroutine_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyAsyncMethods coroutine_async = {coroutine_am_await, nullptr, nullptr, coroutine_am_send};

// ---- the __await__ iterator ----

PySendResult wrapper_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return send(as_coroutine(wrapped(self)), arg, out);
}

PyObject *wrapper_iternext(PyObject *self) {
    PyObject *r;
    PySendResult s = send(as_coroutine(wrapped(self)), Py_None, &r);
    if (s == PYGEN_RETURN && r == Py_None) {  // exhausted: no StopIteration needed
        Py_DECREF(r);
        return nullptr;
    }
    return as_method_result(s, r);
}

PyObject *wrapper_send(PyObject *self, PyObject *arg) { return coroutine_send(wrapped(self), arg); }
PyObject *wrapper_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return coroutine_throw(wrapped(self), args, nargs);
}
PyObject *wrapper_close(PyObject *self, PyObject *) { return coroutine_close(wrapped(self), nullptr); }

int wrapper_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(wrapped(self));
    return 0;
}

void wrapper_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    auto *w = reinterpret_cast<WrapperObject *>(self);
    Py_CLEAR(w->coroutine);
    if constexpr (kWrappersKept > 0) {
        if (g_free_wrapper_count < kWrappersKept) {
            g_free_wrappers[g_free_wrapper_count++] = w;
            return;
        }
    }
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, "send(value) -> the next yielded value, or StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL,
     "throw(exc) -> raise the exception inside the coroutine."},
    {"close", wrapper_close, METH_NOARGS, "close() -> finish the coroutine where it stands."},
    {nullptr, nullptr, 0, nullptr}};

PyAsyncMethods wrapper_async = {nullptr, nullptr, nullptr, wrapper_am_send};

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

/// cr_await of one of CPython's coroutines, through its getter (no attribute
/// lookup: this runs at every await of a Python coroutine).
PyObject *python_coroutine_awaiting(PyObject *coro) {
    static getter get = nullptr;
    static void *closure = nullptr;
    if (!get)
        for (PyGetSetDef *d = PyCoro_Type.tp_getset; d && d->name; ++d)
            if (std::strcmp(d->name, "cr_await") == 0) {
                get = d->get;
                closure = d->closure;
            }
    return get ? get(coro, closure) : PyObject_GetAttr(coro, "cr_await"_id.ptr());
}

}  // namespace

/// Whether `await o` iterates `o` itself with nothing to check: a coroutine
/// (ours, or CPython's) that has not started yet.
bool awaits_itself(PyObject *o) {
    if (Py_TYPE(o) == &CoroutineType) return as_coroutine(o)->state == State::created;
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    // -2: the interpreter's FRAME_CREATED.
    if (PyCoro_CheckExact(o)) return reinterpret_cast<PyCoroObject *>(o)->cr_frame_state == -2;
#endif
    return false;
}

/// What `await o` iterates: the interpreter's own rules and messages.
PyObject *awaitable_iterator(PyObject *o) {
    if (Py_TYPE(o) == &CoroutineType) {  // one of ours: driven directly, no wrapper
        if (as_coroutine(o)->state == State::suspended) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
        return Py_NewRef(o);
    }
    if (PyCoro_CheckExact(o)) {
        if (awaits_itself(o)) return Py_NewRef(o);
        PyObject *awaiting = python_coroutine_awaiting(o);
        if (!awaiting) return nullptr;
        bool busy = awaiting != Py_None;
        Py_DECREF(awaiting);
        if (busy) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
        return Py_NewRef(o);
    }
    if (is_iterable_coroutine(o)) return Py_NewRef(o);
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

void ready_coroutine_type() {
    if (!(CoroutineType.tp_flags & Py_TPFLAGS_READY)) {
        // Named as CPython's coroutines are, so messages about it read alike
        // ("'coroutine' object is not iterable").
        CoroutineType.tp_name = "coroutine";
        CoroutineType.tp_basicsize = sizeof(CoroutineObject);
        CoroutineType.tp_itemsize = 1;
        CoroutineType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        CoroutineType.tp_as_async = &coroutine_async;
        CoroutineType.tp_repr = coroutine_repr;
        CoroutineType.tp_weaklistoffset = offsetof(CoroutineObject, weakrefs);
        CoroutineType.tp_traverse = coroutine_traverse;
        CoroutineType.tp_clear = coroutine_clear;
        CoroutineType.tp_dealloc = coroutine_dealloc;
        CoroutineType.tp_finalize = coroutine_finalize;
        CoroutineType.tp_methods = coroutine_methods;
        CoroutineType.tp_getset = coroutine_getset;
        CoroutineType.tp_doc = "A coroutine written in C++.";
        if (PyType_Ready(&CoroutineType) < 0) throw py::error_already_set();
        CoroutineType.tp_iter = coroutine_iter;
        CoroutineType.tp_iternext = coroutine_iternext;
    }
    if (!(CoroutineWrapperType.tp_flags & Py_TPFLAGS_READY)) {
        CoroutineWrapperType.tp_name = "coroutine_wrapper";
        CoroutineWrapperType.tp_basicsize = sizeof(WrapperObject);
        CoroutineWrapperType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        CoroutineWrapperType.tp_as_async = &wrapper_async;
        CoroutineWrapperType.tp_iter = PyObject_SelfIter;
        CoroutineWrapperType.tp_iternext = wrapper_iternext;
        CoroutineWrapperType.tp_traverse = wrapper_traverse;
        CoroutineWrapperType.tp_dealloc = wrapper_dealloc;
        CoroutineWrapperType.tp_methods = wrapper_methods;
        CoroutineWrapperType.tp_doc = "A wrapper object implementing __await__ for coroutines.";
        if (PyType_Ready(&CoroutineWrapperType) < 0) throw py::error_already_set();
    }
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
    detail::CoroutineObject *c = detail::holding(h_.address());
    c->handle = std::exchange(h_, {});
    c->fn = fn ? Py_NewRef(fn.ptr()) : nullptr;
    c->name = c->qualname = nullptr;
    if (PyObject **names = detail::function_names(fn.ptr())) {
        c->name = Py_XNewRef(names[0]);
        c->qualname = Py_XNewRef(names[1]);
    }
    c->frame = c->origin = c->weakrefs = c->result = nullptr;
    c->state = detail::State::created;
    c->awaited = false;
    c->adopted = true;
    PyObject_GC_Track(c);
    auto made = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(c));
    if (int depth = _PyThreadState_UncheckedGet()->coroutine_origin_tracking_depth; depth > 0) {
        c->origin = detail::creation_origin(depth);
        if (!c->origin) throw py::error_already_set();
    }
    return made;
}

std::uintptr_t Promise::frame_begin_, Promise::frame_end_;

void *Promise::operator new(std::size_t size) {
    detail::CoroutineObject *c = detail::new_coroutine(size);
    void *frame = reinterpret_cast<char *>(c) + detail::kFrameAt;
    frame_begin_ = reinterpret_cast<std::uintptr_t>(frame);
    frame_end_ = frame_begin_ + size;
    return frame;
}

/// The frame's memory is its coroutine object's: freed with the object once
/// that is a Python object, else now.
void Promise::operator delete(void *frame, std::size_t) noexcept {
    detail::CoroutineObject *c = detail::holding(frame);
    if (!c->adopted) detail::free_coroutine(c);
}

bool FinalAwaiter::await_ready() const noexcept {
    Promise &p = *promise;
    if (p.raised || p.error) return false;  // the driver raises it, with a traceback entry
    detail::CoroutineObject *c = detail::holding(std::coroutine_handle<Promise>::from_promise(p).address());
    if (!c->adopted) return false;
    // Finished before the frame's destructors run, as finish() has it.
    c->state = detail::State::finished;
    c->handle = {};
    c->result = p.value.release().ptr();
    Py_CLEAR(c->frame);
    return true;
}

int Promise::traverse(visitproc visit, void *arg) const {
    Py_VISIT(delegate);
    Py_VISIT(yielded);
    Py_VISIT(result);
    Py_VISIT(exc);
    Py_VISIT(value.ptr());
    Py_VISIT(raised.ptr());
    if (args_)
        if (int r = args_->traverse(visit, arg)) return r;
    for (unsigned i = 0; i < n_objects_; ++i) Py_VISIT(objects_[i]->ptr());
    return 0;
}

bool Awaiter::await_ready() {
    // As the interpreter's await: the iterator replaces the awaitable.
    PyObject *aw = awaitable.release().ptr();
    PyObject *it = aw;
    if (!detail::awaits_itself(aw)) {
        it = detail::awaitable_iterator(aw);
        Py_DECREF(aw);
    }
    if (!it) {
        promise->exc = detail::fetch_exception();
        return true;
    }
    PyObject *r = nullptr;
    PyAsyncMethods *am = Py_TYPE(it)->tp_as_async;
    PySendResult s = am && am->am_send ? am->am_send(it, Py_None, &r) : PyIter_Send(it, Py_None, &r);
    if (s == PYGEN_NEXT) {  // it really suspends: its yielded value goes up to the loop
        promise->delegate = it;
        promise->yielded = r;
        return false;
    }
    if (s == PYGEN_RETURN)
        promise->result = r;
    else
        promise->exc = detail::fetch_exception();
    Py_DECREF(it);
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
