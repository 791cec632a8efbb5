// internal.hpp: what the kit's own sources share with each other.
#pragma once

#include "kit/kit.hpp"

namespace kit::detail {

/// The native coroutine type (ready after ensure_types()).
extern PyTypeObject CoroutineType;
void ready_coroutine_type();

/// The current error as a normalised exception instance with its traceback
/// (a new reference; null when none is set). Clears the indicator.
PyObject *fetch_exception();
/// Set the error indicator from an exception instance (steals `exc`).
void restore_exception(PyObject *exc);

/// Make `exc` (borrowed; null: none) the exception being handled, in the
/// interpreter's current handler slot, and answer what was there.
HandledState swap_handled(PyObject *exc);
/// Put back what swap_handled answered (taking its references).
void restore_handled(HandledState &state);
/// The exception being handled in the current handler slot (borrowed), or null.
PyObject *handled_exception();

/// Assign __name__ (qual null) or __qualname__ into *slot: text only, with
/// the TypeError of Python's functions and coroutines. 0, or -1 with an error.
int set_name(PyObject **slot, PyObject *value, void *qual);

// ---- what the native generator and coroutine share (resumable.cpp) ----
// `kind` ("generator", "coroutine") words the messages as CPython's do.

/// The exception throw(typ[, val[, tb]]) raises (a new reference), or null
/// with the TypeError of CPython's throw() for bad arguments.
PyObject *thrown_exception(PyObject *const *args, Py_ssize_t nargs);
/// Deliver an exception sent into a body to its C++ code (steals `exc`): an
/// Exception as py::error_already_set, any other BaseException as kit::BaseExc.
[[noreturn]] void throw_into_cpp(PyObject *exc);
/// Raise `exc` (stolen) out of a body: PEP 479 turns a StopIteration into
/// RuntimeError("<kind> raised StopIteration") caused by it.
void raise_out(PyObject *exc, const char *kind);

/// Count a step of a body towards the recursion limit as the interpreter counts a Python frame
/// it enters from C: true, with RecursionError set, when it may not be entered. Before 3.12 one
/// counter holds C calls and Python frames alike. 3.12 and 3.13 count Python frames apart,
/// against sys.getrecursionlimit(), and a frame entered from C against both; no call of theirs
/// counts a Python frame, so the thread state's own counter is kept here as their inline check
/// keeps it. Other releases lay the thread state out otherwise: the C count alone there.
inline bool enter_body() {
    if (Py_EnterRecursiveCall("")) return true;
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
    PyThreadState *ts = PyThreadState_Get();
    if (ts->py_recursion_remaining <= 0) {
        Py_LeaveRecursiveCall();
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return true;
    }
    --ts->py_recursion_remaining;
#endif
    return false;
}
/// The end of a step that enter_body() let in.
inline void leave_body() {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
    ++PyThreadState_Get()->py_recursion_remaining;
#endif
    Py_LeaveRecursiveCall();
}
/// Raise `exc` (stolen), thrown into a body before it began, with its entry
/// (`frame`, stolen; may be null) in the traceback. From 3.12 on it is raised
/// where the body would begin, outside its PEP 479 guard: a StopIteration
/// stays one.
void raise_before_start(PyObject *exc, PyObject *frame, const char *kind);
/// What send() and throw() return for the outcome of a step: the value
/// yielded, or null with StopIteration(returned value) set.
PyObject *as_method_result(PySendResult s, PyObject *r);
/// What close() returns for the outcome of the step that raised
/// GeneratorExit in the body: None once it has ended (from 3.13 on, what it
/// returned), RuntimeError("<kind>
/// ignored GeneratorExit") if it yielded again, else its error.
PyObject *close_result(PySendResult s, PyObject *r, const char *kind);
/// close() from tp_finalize: an error is reported as unraisable and the one
/// being raised, if any, survives.
void close_at_finalization(PyObject *self, PyObject *(*close)(PyObject *, PyObject *));
/// What tp_dealloc does before freeing (the object untracked), as CPython's
/// generators do: weak references cleared, their callbacks run, then the
/// finalizer when it has something to do (`pending`). False when the
/// finalizer resurrected the object, which must then not be freed.
bool finalize_in_dealloc(PyObject *self, PyObject *weakrefs, bool pending);
/// tp_dealloc's work, `free(self)`, for an object (untracked) that may hold the next of a long
/// chain of its kind: past a few levels of them already being freed in this thread, it is put
/// off until the outermost one is done, so that freeing a chain takes the C stack of a few
/// levels, not of the whole chain (the interpreter's trashcan lets 3.12 and later go thousands
/// of levels deep, each of them a dozen C frames here).
void free_flat(PyObject *self, void (*free)(PyObject *));
/// Destroy a C++ coroutine frame (destructors run, catch blocks do not); an
/// error being raised survives the destructors.
void destroy_frame(std::coroutine_handle<> h);

/// The name a generator or coroutine shows: the one assigned (borrowed; may
/// be null), else its function's __name__ (qual null) or __qualname__, as text.
PyObject *shown_name(PyObject *assigned, PyObject *fn, void *qual, const char *kind);
/// "<kind object qualname at address>", the qualname from the `name` getter.
PyObject *shown_repr(PyObject *self, getter name, const char *kind);

/// Keeps an object alive while its body runs: dropping its last reference
/// from inside must not destroy the frame under the running call.
struct Hold {
    template <class T>
    explicit Hold(T *obj) : o(reinterpret_cast<PyObject *>(obj)) {
        Py_INCREF(o);
    }
    ~Hold() { Py_DECREF(o); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
    PyObject *o;
};

/// A code object with no instructions but one line (so that a frame's
/// f_lineno reads 0, not None, before 3.11 too); null with an error.
PyCodeObject *empty_code(const char *file, const char *name);
/// The table of the workers that the native function `fn` hands work to (a dict by name, kept
/// in the function, not in its __dict__): a new reference, or null with an error.
PyObject *function_workers(PyObject *fn);
/// `fn`'s __globals__, or a new empty dict when it has none (a new reference).
PyObject *function_globals(PyObject *fn);
/// A frame object standing for a C++ frame, as the interpreter would make
/// for `code` in `globals`, with no caller (a new reference, or null).
PyObject *stand_in_frame(PyCodeObject *code, PyObject *globals);
/// A frame standing for the C++ frame of a body run for `fn`: its __code__
/// (an empty code named `name` when it is not a native function) in its
/// globals (a new reference, or null with an error set).
PyObject *body_frame(PyObject *fn, PyObject *name);
/// The frame for a body's entry in a traceback, taken before the body ends:
/// `shown` (the frame already shown as cr_frame or gi_frame) if any, else one
/// for `fn` named by the `name` getter of `self`. A new reference, or null
/// when it cannot be made (the error being raised stays, without the entry).
PyObject *traceback_frame(PyObject *self, PyObject *shown, PyObject *fn, getter name);
/// Raise `exc` (stolen) out of a body, with its entry (`frame`, stolen; may
/// be null) in the traceback and PEP 479 applied.
void raise_from_body(PyObject *exc, PyObject *frame, const char *kind);
/// cr_origin: (file, line, function) of the `depth` innermost Python frames
/// calling, innermost first (a new reference, or null with an error set).
PyObject *creation_origin(int depth);
/// Tell inspect whether the body has started (3.10 reads it from f_lasti).
void mark_frame_started(PyObject *frame, bool started);

/// A native function whose __code__ carries `code_kind` (CO_COROUTINE,
/// CO_GENERATOR or 0).
py::object native_function(FunctionInfo info, Signature sig, SyncBody sync, AsyncBody async, int code_kind);
/// The __code__ of a native function (borrowed; null for anything else).
PyObject *function_code(PyObject *fn);
/// The __name__ or __qualname__ of a native function (borrowed; null for anything else).
PyObject *function_name(PyObject *fn, bool qual);
/// A native function's __name__ and __qualname__ (borrowed), else null.
PyObject **function_names(PyObject *fn);

/// The markers asyncio and inspect look for on a coroutine function.
PyObject *asyncio_is_coroutine();
PyObject *inspect_coroutine_mark();  // null before 3.12

}  // namespace kit::detail
