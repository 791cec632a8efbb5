// generator.cpp: the native generator object that drives a kit::Generator for Python.
//
// It follows CPython's own generators under misuse: re-entry while the body
// runs fails with "generator already executing", the recursion check comes
// before anything moves (a generator that cannot be entered ends, as a frame
// CPython cannot enter), a StopIteration escaping the body becomes a
// RuntimeError (PEP 479), and a body that yields again when closed is refused.
#include "internal.hpp"

#include <cstddef>
#include <memory>

namespace kit {

namespace {

using detail::Hold;

constexpr const char *kKind = "generator";

enum class State { created, suspended, running, finished };

struct GeneratorObject {
    PyObject_HEAD
    std::coroutine_handle<GenPromise> handle;  // null once finished
    GenFrame *frame;                           // arguments and kept objects; outlives the C++ frame
    PyObject *fn;                              // the function that made it
    PyObject *name;                            // __name__ and __qualname__: the function's when it was
    PyObject *qualname;                        // made (as CPython's), unless assigned since
    PyObject *pyframe;                         // gi_frame, made when first asked for
    PyObject *weakrefs;
    State state;
};

PyTypeObject GeneratorType = {PyVarObject_HEAD_INIT(nullptr, 0)};

GeneratorObject *as_generator(PyObject *o) { return reinterpret_cast<GeneratorObject *>(o); }

/// End the generator for good: the C++ frame goes first (its destructors run,
/// an error being raised survives them), then what it could reach.
void finish(GeneratorObject *g) {
    g->state = State::finished;
    Py_CLEAR(g->pyframe);
    detail::destroy_frame(std::exchange(g->handle, {}));
    if (GenFrame *f = std::exchange(g->frame, nullptr)) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        delete f;
        PyErr_Restore(t, v, tb);
    }
}

PyObject *already_executing() {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
}

PyObject *generator_name(PyObject *self, void *qual);

PyObject *traceback_frame(GeneratorObject *g) {
    return detail::traceback_frame(reinterpret_cast<PyObject *>(g), g->pyframe, g->fn, generator_name);
}

void raise_from_body(PyObject *exc, PyObject *frame) { detail::raise_from_body(exc, frame, kKind); }

/// One step: send `value` (borrowed) or throw `exc` (stolen) into the generator.
PySendResult step(GeneratorObject *g, PyObject *value, PyObject *exc, PyObject **out) {
    detail::ThreadGuard guard;
    *out = nullptr;
    switch (g->state) {
    case State::running:
        Py_XDECREF(exc);
        already_executing();
        return PYGEN_ERROR;
    case State::finished:
        if (exc) {
            detail::restore_exception(exc);
            return PYGEN_ERROR;
        }
        *out = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    case State::created:
        if (!exc && value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
            return PYGEN_ERROR;
        }
        break;
    case State::suspended: break;
    }
    // Checked before anything moves; a generator that cannot be entered ends
    // there, as CPython clears a frame it could not enter.
    if (detail::enter_body()) {
        Py_XDECREF(exc);
        finish(g);
        return PYGEN_ERROR;
    }
    Hold hold(g);
    if (g->state == State::created && exc) {  // raised where the body would begin: it never runs
        detail::leave_body();
        PyObject *frame = traceback_frame(g);
        finish(g);
        detail::raise_before_start(exc, frame, kKind);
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
    detail::leave_body();
    if (!g->handle.done()) {
        g->state = State::suspended;
        *out = std::exchange(p.yielded, nullptr);
        return PYGEN_NEXT;
    }
    std::exception_ptr error = std::exchange(p.error, nullptr);
    PyObject *frame = error ? traceback_frame(g) : nullptr;
    finish(g);
    if (error) {
        set_python_error(error);
        raise_from_body(detail::fetch_exception(), frame);
        return PYGEN_ERROR;
    }
    *out = Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

PySendResult generator_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return step(as_generator(self), arg, nullptr, out);
}

PyObject *generator_iternext(PyObject *self) {
    PyObject *r;
    PySendResult s = step(as_generator(self), Py_None, nullptr, &r);
    if (s == PYGEN_NEXT) return r;
    if (s == PYGEN_RETURN) Py_DECREF(r);  // exhausted: no StopIteration needed
    return nullptr;
}

PyObject *generator_send(PyObject *self, PyObject *arg) {
    PyObject *r;
    PySendResult s = step(as_generator(self), arg, nullptr, &r);
    return detail::as_method_result(s, r);
}

PyObject *generator_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *exc = detail::thrown_exception(args, nargs);
    if (!exc) return nullptr;
    PyObject *r;
    PySendResult s = step(as_generator(self), nullptr, exc, &r);
    return detail::as_method_result(s, r);
}

PyObject *generator_close(PyObject *self, PyObject *) {
    auto *g = as_generator(self);
    switch (g->state) {
    case State::running: return already_executing();
    case State::finished: Py_RETURN_NONE;
    case State::created: finish(g); Py_RETURN_NONE;
    case State::suspended: break;
    }
    PyObject *exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject *r;
    PySendResult s = step(g, nullptr, exit, &r);
    return detail::close_result(s, r, kKind);
}

void generator_finalize(PyObject *self) {
    if (as_generator(self)->state == State::suspended) detail::close_at_finalization(self, generator_close);
}

int generator_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *g = as_generator(self);
    Py_VISIT(g->fn);
    Py_VISIT(g->name);
    Py_VISIT(g->qualname);
    Py_VISIT(g->pyframe);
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

/// Drop what names and shows the generator (once its frame is gone).
void clear_names(GeneratorObject *g) {
    Py_CLEAR(g->fn);
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    Py_CLEAR(g->pyframe);
}

/// Only ever called on unreachable generators: end the frame, so that a cycle
/// through what it holds is broken.
int generator_clear(PyObject *self) {
    auto *g = as_generator(self);
    if (g->state != State::running) finish(g);  // else its frame is on the C stack right now
    clear_names(g);
    return 0;
}

/// As CPython's generators: weak references are cleared (their callbacks run) before the
/// finalizer closes the generator. A long chain of generators holding one another is freed
/// level by level (free_flat).
void free_generator(PyObject *self) {
    auto *g = as_generator(self);
    if (detail::finalize_in_dealloc(self, g->weakrefs, g->state == State::suspended)) {
        finish(g);
        clear_names(g);
        Py_TYPE(self)->tp_free(self);
    }
}

void generator_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    detail::free_flat(self, free_generator);
}

/// The name the generator shows: assigned, else its function's, as text.
PyObject *generator_name(PyObject *self, void *qual) {
    auto *g = as_generator(self);
    return detail::shown_name(qual ? g->qualname : g->name, g->fn, qual, kKind);
}

int generator_set_name(PyObject *self, PyObject *value, void *qual) {
    auto *g = as_generator(self);
    return detail::set_name(qual ? &g->qualname : &g->name, value, qual);
}

PyObject *generator_repr(PyObject *self) { return detail::shown_repr(self, generator_name, kKind); }

PyObject *generator_running(PyObject *self, void *) {
    return PyBool_FromLong(as_generator(self)->state == State::running);
}
PyObject *generator_suspended(PyObject *self, void *) {
    return PyBool_FromLong(as_generator(self)->state == State::suspended);
}
PyObject *generator_none(PyObject *, void *) { Py_RETURN_NONE; }

/// The code object of the generator function (its __code__), as gi_code is in CPython.
PyObject *generator_code(PyObject *self, void *) {
    PyObject *code = detail::function_code(as_generator(self)->fn);
    return Py_NewRef(code ? code : Py_None);
}

/// A frame while the generator can still run, None once it is finished: what
/// inspect.getgeneratorstate() reads. It stands for the C++ frame, whose
/// locals Python cannot see, so its f_locals is empty.
PyObject *generator_frame(PyObject *self, void *) {
    auto *g = as_generator(self);
    if (g->state == State::finished) Py_RETURN_NONE;
    if (!g->pyframe) {
        PyObject *name = generator_name(self, nullptr);
        if (!name) return nullptr;
        g->pyframe = detail::body_frame(g->fn, name);
        Py_DECREF(name);
        if (!g->pyframe) return nullptr;
    }
    detail::mark_frame_started(g->pyframe, g->state != State::created);
    return Py_NewRef(g->pyframe);
}

PyMethodDef generator_methods[] = {
    {"send", generator_send, METH_O,
     "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(generator_throw)), METH_FASTCALL,
     "throw(value) -> raise exception in generator,\nreturn next yielded value or raise StopIteration."},
    {"close", generator_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef generator_getset[] = {
    {"__name__", generator_name, generator_set_name, nullptr, nullptr},
    {"__qualname__", generator_name, generator_set_name, nullptr, reinterpret_cast<void *>(1)},
    {"gi_running", generator_running, nullptr, nullptr, nullptr},
    {"gi_suspended", generator_suspended, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", generator_none, nullptr, nullptr, nullptr},
    {"gi_frame", generator_frame, nullptr, nullptr, nullptr},
    {"gi_code", generator_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyAsyncMethods generator_async = {nullptr, nullptr, nullptr, generator_am_send};

void ready_generator_type() {
    if (GeneratorType.tp_flags & Py_TPFLAGS_READY) return;
    // Named as CPython's generators are, so messages about it read alike
    // ("cannot pickle 'generator' object").
    GeneratorType.tp_name = "generator";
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
    py::module_::import("collections.abc")
        .attr("Generator")
        .attr("register")(py::handle(reinterpret_cast<PyObject *>(&GeneratorType)));
}

py::object make_generator(Args &a, const GenBody &body) {
    auto *g = PyObject_GC_New(GeneratorObject, &GeneratorType);
    if (!g) throw py::error_already_set();
    g->handle = {};
    g->frame = nullptr;
    g->fn = Py_NewRef(a.function().ptr());
    g->name = Py_XNewRef(detail::function_name(g->fn, false));
    g->qualname = Py_XNewRef(detail::function_name(g->fn, true));
    g->pyframe = nullptr;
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
    if (PyObject *exc = std::exchange(promise->thrown, nullptr)) detail::throw_into_cpp(exc);
    PyObject *sent = std::exchange(promise->sent, nullptr);
    return sent ? py::reinterpret_steal<py::object>(sent) : py::none();
}

py::object generator_function(FunctionInfo info, Signature sig, GenBody body) {
    ready_generator_type();
    auto shared = std::make_shared<const GenBody>(std::move(body));
    // Its __code__ is flagged as a generator's: inspect.isgeneratorfunction()
    // answers as for a Python one, and gi_code is the function's code.
    return detail::native_function(
        std::move(info), std::move(sig),
        [shared](Args &a) -> py::object { return make_generator(a, *shared); }, {}, CO_GENERATOR);
}

py::object def_generator(py::module_ m, std::string name, Signature sig, GenBody body, std::string doc) {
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
