// generator.cpp: the native generator object that drives a kit::Generator for Python.
#include "internal.hpp"

#include <frameobject.h>  // PyFrame_New (and, before 3.11, the frame's fields)

#include <cstddef>
#include <memory>

namespace kit {

namespace {

enum class State { created, suspended, running, finished };

struct GeneratorObject {
    PyObject_HEAD
    std::coroutine_handle<GenPromise> handle;
    GenFrame *frame;  // arguments and kept objects; outlives the C++ frame
    PyObject *fn;     // the function that made it (names it)
    PyObject *weakrefs;
    State state;
};

PyTypeObject GeneratorType = {PyVarObject_HEAD_INIT(nullptr, 0)};

GeneratorObject *as_generator(PyObject *o) { return reinterpret_cast<GeneratorObject *>(o); }

void destroy_frame(GeneratorObject *g) {
    if (auto h = std::exchange(g->handle, {})) h.destroy();  // C++ destructors run here
}

/// Drop the C++ frame, then what it could reach: the frame refers to the GenFrame.
void drop_everything(GeneratorObject *g) {
    destroy_frame(g);
    delete std::exchange(g->frame, nullptr);
}

/// A StopIteration escaping the body becomes RuntimeError, as PEP 479 has it
/// for generators: otherwise it would silently end the caller's loop.
void stop_iteration_to_runtime_error() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    PyObject *cause = detail::fetch_exception();
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    PyObject *err = detail::fetch_exception();
    PyException_SetCause(err, Py_NewRef(cause));
    PyException_SetContext(err, cause);
    detail::restore_exception(err);
}

/// One step: send `value` (borrowed) or throw `exc` (stolen) into the generator.
PySendResult step(GeneratorObject *g, PyObject *value, PyObject *exc, PyObject **out) {
    *out = nullptr;
    if (g->state == State::running) {
        Py_XDECREF(exc);
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return PYGEN_ERROR;
    }
    if (g->state == State::finished) {
        if (exc) {
            detail::restore_exception(exc);
            return PYGEN_ERROR;
        }
        *out = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    if (g->state == State::created) {
        if (exc) {  // thrown in before it started: it never runs
            g->state = State::finished;
            drop_everything(g);
            detail::restore_exception(exc);
            stop_iteration_to_runtime_error();
            return PYGEN_ERROR;
        }
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
            return PYGEN_ERROR;
        }
    }
    // Checked before anything changes: a refused step leaves the generator as it was.
    if (Py_EnterRecursiveCall(" while running a native generator")) {
        Py_XDECREF(exc);
        return PYGEN_ERROR;
    }
    GenPromise &p = g->handle.promise();
    if (g->state == State::suspended) {
        if (exc)
            p.thrown = exc;
        else
            p.sent = Py_NewRef(value ? value : Py_None);
    }
    g->state = State::running;
    g->handle.resume();
    Py_LeaveRecursiveCall();
    if (!g->handle.done()) {
        g->state = State::suspended;
        *out = std::exchange(p.yielded, nullptr);
        return PYGEN_NEXT;
    }
    g->state = State::finished;
    std::exception_ptr error = std::exchange(p.error, nullptr);
    drop_everything(g);
    if (error) {
        set_python_error(error);
        stop_iteration_to_runtime_error();
        return PYGEN_ERROR;
    }
    *out = Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

PyObject *as_method_result(PySendResult s, PyObject *r) {
    if (s == PYGEN_NEXT) return r;
    if (s == PYGEN_RETURN) {
        Py_DECREF(r);  // always None: bodies return nothing
        PyErr_SetNone(PyExc_StopIteration);
    }
    return nullptr;
}

PySendResult generator_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return step(as_generator(self), arg, nullptr, out);
}

PyObject *generator_iternext(PyObject *self) {
    PyObject *r;
    PySendResult s = step(as_generator(self), Py_None, nullptr, &r);
    if (s == PYGEN_NEXT) return r;
    if (s == PYGEN_RETURN) Py_DECREF(r);
    return nullptr;
}

PyObject *generator_send(PyObject *self, PyObject *arg) {
    PyObject *r;
    PySendResult s = step(as_generator(self), arg, nullptr, &r);
    return as_method_result(s, r);
}

/// throw(exc) or the older throw(type[, value[, traceback]]).
PyObject *generator_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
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
    PySendResult s = step(as_generator(self), nullptr, exc, &r);
    return as_method_result(s, r);
}

PyObject *generator_close(PyObject *self, PyObject *) {
    auto *g = as_generator(self);
    if (g->state == State::running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    if (g->state != State::suspended) {
        g->state = State::finished;
        drop_everything(g);
        Py_RETURN_NONE;
    }
    PyObject *exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject *r;
    PySendResult s = step(g, nullptr, exit, &r);
    if (s == PYGEN_NEXT) {
        Py_DECREF(r);
        PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
        return nullptr;
    }
    if (s == PYGEN_RETURN) {
        Py_DECREF(r);
        Py_RETURN_NONE;
    }
    if (g->state == State::finished &&
        (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration))) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

void generator_finalize(PyObject *self) {
    auto *g = as_generator(self);
    if (g->state != State::suspended) return;
    PyObject *et, *ev, *etb;
    PyErr_Fetch(&et, &ev, &etb);
    PyObject *r = generator_close(self, nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(self);
    PyErr_Restore(et, ev, etb);
}

int generator_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *g = as_generator(self);
    Py_VISIT(g->fn);
    if (GenFrame *f = g->frame) {
        Py_VISIT(f->args.function().ptr());
        for (size_t i = 0; i < f->args.size(); ++i) Py_VISIT(f->args[i].ptr());
        for (const py::object &o : f->kept) Py_VISIT(o.ptr());
    }
    if (g->handle) {
        GenPromise &p = g->handle.promise();
        Py_VISIT(p.yielded);
        Py_VISIT(p.sent);
        Py_VISIT(p.thrown);
    }
    return 0;
}

int generator_clear(PyObject *self) {
    auto *g = as_generator(self);
    if (g->state == State::running) return 0;  // its frame is on the C stack right now
    g->state = State::finished;
    drop_everything(g);
    Py_CLEAR(g->fn);
    return 0;
}

void generator_dealloc(PyObject *self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    auto *g = as_generator(self);
    PyObject_GC_UnTrack(self);
    if (g->weakrefs) PyObject_ClearWeakRefs(self);
    drop_everything(g);
    Py_CLEAR(g->fn);
    Py_TYPE(self)->tp_free(self);
}

PyObject *generator_repr(PyObject *self) {
    auto *g = as_generator(self);
    PyObject *q = g->fn ? PyObject_GetAttrString(g->fn, "__qualname__") : nullptr;
    if (!q) {
        PyErr_Clear();
        q = PyUnicode_FromString("native generator");
    }
    PyObject *r = PyUnicode_FromFormat("<generator object %S at %p>", q, self);
    Py_XDECREF(q);
    return r;
}

PyObject *generator_name(PyObject *self, void *qual) {
    auto *g = as_generator(self);
    if (g->fn) return PyObject_GetAttrString(g->fn, qual ? "__qualname__" : "__name__");
    return PyUnicode_FromString("native generator");
}
PyObject *generator_running(PyObject *self, void *) {
    return PyBool_FromLong(as_generator(self)->state == State::running);
}
PyObject *generator_suspended(PyObject *self, void *) {
    return PyBool_FromLong(as_generator(self)->state == State::suspended);
}
PyObject *generator_none(PyObject *, void *) { Py_RETURN_NONE; }

/// The code object of the generator function (its __code__), as gi_code is in CPython.
PyObject *generator_code(PyObject *self, void *) {
    auto *g = as_generator(self);
    PyObject *code = g->fn ? PyObject_GetAttrString(g->fn, "__code__") : nullptr;
    if (code && PyCode_Check(code)) return code;
    Py_XDECREF(code);
    PyErr_Clear();
    Py_RETURN_NONE;
}

/// A frame while the generator can still run, None once it is finished: what
/// inspect.getgeneratorstate() reads. The frame stands for the C++ frame, whose
/// locals Python cannot see, so its f_locals is empty.
PyObject *generator_frame(PyObject *self, void *) {
    auto *g = as_generator(self);
    if (g->state == State::finished) Py_RETURN_NONE;
    PyObject *code = generator_code(self, nullptr);
    if (code == Py_None) return code;
    PyObject *globals = PyObject_GetAttrString(g->fn, "__globals__");
    if (!globals || !PyDict_Check(globals)) {
        Py_XDECREF(globals);
        PyErr_Clear();
        globals = PyDict_New();
    }
    PyObject *locals = globals ? PyDict_New() : nullptr;
    PyFrameObject *frame =
        locals ? PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code), globals, locals)
               : nullptr;
    Py_DECREF(code);
    Py_XDECREF(globals);
    Py_XDECREF(locals);
#if PY_VERSION_HEX < 0x030B0000
    if (frame) {
        // 3.10's getgeneratorstate tells created from suspended by f_lasti; the
        // caller's frame is no business of this one.
        frame->f_lasti = g->state == State::created ? -1 : 0;
        Py_CLEAR(frame->f_back);
    }
#endif
    return reinterpret_cast<PyObject *>(frame);
}

PyMethodDef generator_methods[] = {
    {"send", generator_send, METH_O, "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(generator_throw)),
     METH_FASTCALL, "throw(value) -> raise exception in generator,\nreturn next yielded value or raise StopIteration."},
    {"close", generator_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef generator_getset[] = {
    {"__name__", generator_name, nullptr, nullptr, nullptr},
    {"__qualname__", generator_name, nullptr, nullptr, reinterpret_cast<void *>(1)},
    {"gi_running", generator_running, nullptr, nullptr, nullptr},
    {"gi_suspended", generator_suspended, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", generator_none, nullptr, nullptr, nullptr},
    {"gi_frame", generator_frame, nullptr, nullptr, nullptr},
    {"gi_code", generator_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyAsyncMethods generator_async = {nullptr, nullptr, nullptr, generator_am_send};

void ready_generator_type() {
    if (GeneratorType.tp_flags & Py_TPFLAGS_READY) return;
    GeneratorType.tp_name = "kit.native_generator";
    GeneratorType.tp_basicsize = sizeof(GeneratorObject);
    GeneratorType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    GeneratorType.tp_as_async = &generator_async;
    GeneratorType.tp_iter = PyObject_SelfIter;
    GeneratorType.tp_iternext = generator_iternext;
    GeneratorType.tp_weaklistoffset = offsetof(GeneratorObject, weakrefs);
    GeneratorType.tp_traverse = generator_traverse;
    GeneratorType.tp_clear = generator_clear;
    GeneratorType.tp_dealloc = generator_dealloc;
    GeneratorType.tp_finalize = generator_finalize;
    GeneratorType.tp_repr = generator_repr;
    GeneratorType.tp_methods = generator_methods;
    GeneratorType.tp_getset = generator_getset;
    GeneratorType.tp_doc = "A generator written in C++.";
    if (PyType_Ready(&GeneratorType) < 0) throw py::error_already_set();
    // Registered as a generator for isinstance(x, collections.abc.Generator).
    py::module_::import("collections.abc").attr("Generator").attr("register")(
        py::handle(reinterpret_cast<PyObject *>(&GeneratorType)));
}

py::object make_generator(Args &a, const GenBody &body) {
    auto *g = PyObject_GC_New(GeneratorObject, &GeneratorType);
    if (!g) throw py::error_already_set();
    g->handle = {};
    g->frame = nullptr;
    g->fn = Py_NewRef(a.function().ptr());
    g->weakrefs = nullptr;
    g->state = State::created;
    PyObject_GC_Track(g);
    auto obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(g));
    g->frame = new GenFrame{std::move(a), {}};
    g->handle = body(*g->frame).release();
    return obj;
}

}  // namespace

Generator::~Generator() {
    if (h_) h_.destroy();
}

GenPromise::~GenPromise() {
    Py_XDECREF(yielded);
    Py_XDECREF(sent);
    Py_XDECREF(thrown);
}

py::object YieldAwaiter::await_resume() {
    if (PyObject *exc = std::exchange(promise->thrown, nullptr)) {
        if (PyErr_GivenExceptionMatches(exc, PyExc_Exception)) {
            detail::restore_exception(exc);
            throw py::error_already_set();
        }
        throw BaseExc{py::reinterpret_steal<py::object>(exc)};
    }
    PyObject *sent = std::exchange(promise->sent, nullptr);
    return sent ? py::reinterpret_steal<py::object>(sent) : py::none();
}

namespace {

/// __code__, __defaults__ and __kwdefaults__ of a generator function: with them
/// inspect.isgeneratorfunction() answers as for a Python one, and gi_code is the
/// function's code. The body's C++ frame has no Python variables to show.
void describe_as_generator_function(py::handle fn, const FunctionInfo &info, const Signature &sig) {
    std::string file = info.name;
    if (info.module && py::hasattr(info.module, "__file__")) {
        py::object f = info.module.attr("__file__");
        if (PyUnicode_Check(f.ptr())) file = f.cast<std::string>();
    } else if (info.module && py::hasattr(info.module, "__name__")) {
        file = info.module.attr("__name__").cast<std::string>();
    }
    PyCodeObject *empty = PyCode_NewEmpty(file.c_str(), info.name.c_str(), 0);
    if (!empty) throw py::error_already_set();
    auto code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(empty));
    code = code.attr("replace")("co_flags"_a = CO_OPTIMIZED | CO_NEWLOCALS | CO_GENERATOR);
    py::list positional;
    py::dict keyword;
    for (const Param &p : sig.params) {
        if (!p.default_) continue;
        if (p.kind == ParamKind::positional_or_keyword) positional.append(p.default_);
        if (p.kind == ParamKind::keyword_only) keyword[py::str(p.name)] = p.default_;
    }
    fn.attr("__code__") = code;
    fn.attr("__defaults__") = positional.empty() ? py::object(py::none()) : py::object(py::tuple(positional));
    fn.attr("__kwdefaults__") = keyword.empty() ? py::object(py::none()) : py::object(keyword);
}

}  // namespace

py::object generator_function(FunctionInfo info, Signature sig, GenBody body) {
    ready_generator_type();
    auto shared = std::make_shared<const GenBody>(std::move(body));
    FunctionInfo described = info;
    Signature declared = sig;
    py::object fn = function(std::move(info), std::move(sig),
                             [shared](Args &a) -> py::object { return make_generator(a, *shared); });
    describe_as_generator_function(fn, described, declared);
    return fn;
}

py::object def_generator(py::module_ m, std::string name, Signature sig, GenBody body,
                         std::string doc) {
    py::object f = generator_function({name, name, std::move(doc), m}, std::move(sig), std::move(body));
    m.attr(name.c_str()) = f;
    return f;
}

py::object next_item(py::handle iterator) {
    PyObject *x = PyIter_Next(iterator.ptr());
    if (!x && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(x);
}

bool is_native_generator(py::handle obj) {
    return obj && (GeneratorType.tp_flags & Py_TPFLAGS_READY) && Py_TYPE(obj.ptr()) == &GeneratorType;
}

}  // namespace kit
