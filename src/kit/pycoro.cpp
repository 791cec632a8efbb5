// pycoro.cpp: calling a Python coroutine function from native code as the
// interpreter calls one from Python code.
//
// A call from Python code to an `async def` runs no code of the function: the
// interpreter pushes its frame inline, and the frame's first instruction
// (RETURN_GENERATOR) moves it into a new coroutine object. A call from C goes
// through the interpreter's C entry instead: a frame pushed with the generic
// argument binder, the evaluation loop entered and left for that one
// instruction, the frame cleared and popped; for a handler that awaits one
// Python coroutine per request that is a quarter of its whole cost. On 3.11
// the coroutine is made here as that instruction makes it, for the calls it
// does the same for: every parameter given by position, no cells or free
// variables (the instruction comes first), no tracing, no origin tracking and
// no frame evaluator of the host's (PEP 523). Any other call, and any other
// Python version, goes through the interpreter.
//
// What it writes is the interpreter's private layout, which a patch release
// may change: it is used only on the release compiled against, or where both
// that release and the one running are among those whose headers declare the
// same layout for everything written and read here (compared header by
// header: 3.11.2 and 3.11.7). Any other 3.11 release takes the interpreter's
// own call.
#include <Python.h>

#include <cstddef>

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
// The interpreter's frame layout, from the headers of the build compiled against.
#define Py_BUILD_CORE 1
#include <internal/pycore_frame.h>
#undef Py_BUILD_CORE
#include <opcode.h>
#endif

namespace kit::detail {

// Declared in kit/function.hpp, which this file leaves out (it needs no pybind11).
PyObject *new_python_coroutine(PyObject *fn, PyObject *const *args, size_t n) noexcept;
bool python_coroutine_layout_matches(unsigned long running);
bool python_coroutines_made_natively();

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
namespace {
// Major, minor and micro of a release's version number (PY_VERSION_HEX, Py_Version).
constexpr unsigned long release(unsigned long version) { return version >> 8; }

/// Releases whose headers agree on every layout used here.
constexpr unsigned long kSameLayout[] = {release(0x030B02F0), release(0x030B07F0)};

constexpr bool among_same_layout(unsigned long version) {
    for (unsigned long r : kSameLayout)
        if (r == release(version)) return true;
    return false;
}

/// Whether the running interpreter's coroutines and frames are laid out as the
/// headers compiled against say (checked once, as the module is loaded).
const bool g_layout_known =
    kFastPaths && python_coroutine_layout_matches(Py_Version) &&
    PyCoro_Type.tp_basicsize ==
        Py_ssize_t(offsetof(PyCoroObject, cr_iframe) + offsetof(_PyInterpreterFrame, localsplus)) &&
    PyCoro_Type.tp_itemsize == Py_ssize_t(sizeof(PyObject *));
}  // namespace

bool python_coroutine_layout_matches(unsigned long running) {
    return release(running) == release(PY_VERSION_HEX) ||
           (among_same_layout(PY_VERSION_HEX) && among_same_layout(running));
}

bool python_coroutines_made_natively() { return g_layout_known; }

PyObject *new_python_coroutine(PyObject *fn, PyObject *const *args, size_t n) noexcept {
    if (!g_layout_known) return nullptr;
    auto *func = reinterpret_cast<PyFunctionObject *>(fn);
    auto *code = reinterpret_cast<PyCodeObject *>(func->func_code);
    if ((code->co_flags & (CO_COROUTINE | CO_VARARGS | CO_VARKEYWORDS)) != CO_COROUTINE ||
        size_t(code->co_argcount) != n || code->co_kwonlyargcount != 0 ||
        _Py_OPCODE(_PyCode_CODE(code)[0]) != RETURN_GENERATOR)
        return nullptr;
    PyThreadState *ts = PyThreadState_Get();
    // The interpreter's call counts one level of recursion (and fails at the
    // limit), reports to a tracer and records the origin: leave those to it.
    if (ts->cframe->use_tracing || ts->coroutine_origin_tracking_depth != 0 || ts->recursion_remaining <= 0 ||
        _PyInterpreterState_GetEvalFrameFunc(ts->interp) != _PyEval_EvalFrameDefault)
        return nullptr;

    const int nlocals = code->co_nlocalsplus;
    // The allocation may run a collection, and with it finalizers that could
    // give the function other code: keep the code this call was checked with.
    Py_INCREF(code);
    auto *coro = PyObject_GC_NewVar(PyCoroObject, &PyCoro_Type, nlocals + code->co_stacksize);
    if (!coro) {  // the interpreter's call reports it
        Py_DECREF(code);
        PyErr_Clear();
        return nullptr;
    }
    coro->cr_code = code;  // the reference taken above
    coro->cr_weakreflist = nullptr;
    coro->cr_name = Py_NewRef(func->func_name);
    coro->cr_qualname = Py_NewRef(func->func_qualname);
    coro->cr_exc_state.exc_value = nullptr;
    coro->cr_exc_state.previous_item = nullptr;
    coro->cr_origin_or_finalizer = nullptr;
    coro->cr_hooks_inited = coro->cr_closed = coro->cr_running_async = 0;
    coro->cr_frame_state = FRAME_CREATED;

    // The frame as RETURN_GENERATOR leaves it: its arguments bound, its stack
    // empty, stopped at that instruction.
    auto *frame = reinterpret_cast<_PyInterpreterFrame *>(coro->cr_iframe);
    frame->f_func = reinterpret_cast<PyFunctionObject *>(Py_NewRef(fn));
    frame->f_globals = func->func_globals;
    frame->f_builtins = func->func_builtins;
    frame->f_locals = nullptr;
    frame->f_code = reinterpret_cast<PyCodeObject *>(Py_NewRef(code));
    frame->frame_obj = nullptr;
    frame->previous = nullptr;
    frame->prev_instr = _PyCode_CODE(code);
    frame->stacktop = nlocals;
    frame->is_entry = false;
    frame->owner = FRAME_OWNED_BY_GENERATOR;
    for (size_t i = 0; i < n; ++i) frame->localsplus[i] = Py_NewRef(args[i]);
    for (int i = int(n); i < nlocals; ++i) frame->localsplus[i] = nullptr;
    PyObject_GC_Track(coro);
    return reinterpret_cast<PyObject *>(coro);
}
#else
bool python_coroutine_layout_matches(unsigned long) { return false; }
bool python_coroutines_made_natively() { return false; }
PyObject *new_python_coroutine(PyObject *, PyObject *const *, size_t) noexcept { return nullptr; }
#endif

}  // namespace kit::detail
