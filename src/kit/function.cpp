// function.cpp: the native function type, argument binding and signatures.
#include "internal.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace kit {

namespace {

/// A module global asked for by name: its text and key, the interned name,
/// and the value it was last found to have while the globals are unchanged.
struct GlobalName {
    std::string text;
    detail::NameKey key;
    py::object name;
    PyObject *value = nullptr;  // borrowed from the globals
    std::uint64_t version = 0;  // of the globals when `value` was found
};

struct FunctionSpec {
    std::vector<Param> params;
    std::vector<py::object> names;  // interned parameter names
    // Each parameter name's length and first eight bytes, so that Args finds
    // a parameter by name without comparing texts that cannot match.
    // The first entries' bytes are the table of detail::name_slot: see Args::operator[].
    std::vector<detail::NameKey> name_keys = std::vector<detail::NameKey>(detail::kNameTable);
    Py_ssize_t n_positional = 0;  // leading parameters that take positional arguments
    int var_positional = -1;
    int var_keyword = -1;
    SyncBody sync;
    AsyncBody async;
    Task (*async_fn)(Args) = nullptr;  // the body, when it is a plain function
    FastBody fast = nullptr;           // see set_fast_body
    std::shared_ptr<void> fast_data;
    bool is_async = false;
    bool all_positional = false;           // no keyword-only, *args or **kwargs parameter
    bool any_exact = false;                // some parameter checks its argument's type
    std::vector<GlobalName> global_names;  // one per name
    py::object owner;                      // the defining class, once known
};

using detail::name_key;
static_assert(sizeof(detail::NameKey) * detail::kNameTable == detail::kNameSlots,
              "a name table fills the first entries");

// Names given as buffers rather than literals are looked up uncached past this.
constexpr size_t kCachedGlobalNames = 32;

/// The attributes live in the object, as a Python function's do, so that its
/// __dict__ starts empty (functools.wraps copies __dict__ into a wrapper).
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weakrefs;
    PyObject *name;  // __name__ and __qualname__: text only, as for Python functions
    PyObject *qualname;
    PyObject *module;       // __module__
    PyObject *doc;          // __doc__
    PyObject *globals;      // __globals__: the defining module's dict
    PyObject *builtins;     // __builtins__
    PyObject *closure;      // __closure__: always None
    PyObject *annotations;  // __annotations__
    PyObject *signature;    // __signature__
    PyObject *code;         // __code__
    PyObject *defaults;     // __defaults__
    PyObject *kwdefaults;   // __kwdefaults__
    PyObject *workers;      // the workers it hands work to, by name (offload.cpp); not an attribute
    FunctionSpec *spec;
};

static_assert(offsetof(FunctionObject, qualname) == offsetof(FunctionObject, name) + sizeof(PyObject *),
              "function_names() reads the two names as a pair");

PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

FunctionObject *as_function(py::handle h) { return reinterpret_cast<FunctionObject *>(h.ptr()); }

// ---- argument binding ----

/// raise TypeError(msg) (stolen; null: its error is raised).
[[noreturn]] void bind_error(PyObject *msg) {
    if (!msg) throw py::error_already_set();
    auto text = py::reinterpret_steal<py::object>(msg);
    raise(py::handle(PyExc_TypeError)(text));
}

/// 'a', 'a' and 'b', 'a', 'b', and 'c': the interpreter's list of names.
std::string quoted_list(const std::vector<std::string> &names) {
    std::string r;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) r += names.size() == 2 ? " " : ", ";
        if (i && i + 1 == names.size()) r += "and ";
        r += "'" + names[i] + "'";
    }
    return r;
}

/// "f() takes 2 positional arguments but 3 were given", counting the
/// keyword-only arguments given as the interpreter does.
[[noreturn]] void too_many_positional(FunctionObject *f, const FunctionSpec &s, Py_ssize_t given,
                                      const Args &a) {
    Py_ssize_t required = 0, kwonly_given = 0;
    for (Py_ssize_t i = 0; i < s.n_positional; ++i)
        if (!s.params[size_t(i)].default_) ++required;
    for (size_t i = 0; i < s.params.size(); ++i)
        if (s.params[i].kind == ParamKind::keyword_only && a[i]) ++kwonly_given;
    const bool with_defaults = required != s.n_positional;
    auto sig = py::reinterpret_steal<py::object>(
        with_defaults ? PyUnicode_FromFormat("from %zd to %zd", required, s.n_positional)
                      : PyUnicode_FromFormat("%zd", s.n_positional));
    auto kwonly = py::reinterpret_steal<py::object>(
        kwonly_given ? PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                            given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : "")
                     : PyUnicode_FromString(""));
    if (!sig || !kwonly) throw py::error_already_set();
    bind_error(PyUnicode_FromFormat("%U() takes %U positional argument%s but %zd%U %s given", f->qualname,
                                    sig.ptr(), with_defaults || s.n_positional != 1 ? "s" : "", given,
                                    kwonly.ptr(), given == 1 && !kwonly_given ? "was" : "were"));
}

/// Exact type checks run only once every argument is bound, before the body.
inline void check_exact_types(const FunctionSpec &s, const Args &a) {
    if (!s.any_exact) return;
    for (size_t i = 0; i < s.params.size(); ++i) {
        const Param &p = s.params[i];
        // The usual case, a value of exactly that type, decided here without a call.
        if (p.exact_type && reinterpret_cast<PyObject *>(Py_TYPE(a.slot(i))) != p.exact_type.ptr())
            check_arg(a[i], p.exact_type, p.name, p.allow_none);
    }
}

/// In the interpreter's order: positional arguments, then keywords (an
/// unexpected or repeated one is reported first), then too many positional
/// arguments, then what is missing. Messages name the function by its
/// __qualname__ as it is now.
/// Whether the keyword `key` (text) spells the parameter name `name`.
bool same_name(PyObject *name, PyObject *key) {
#if PY_VERSION_HEX < 0x030C0000
    if (!PyUnicode_IS_READY(name) || !PyUnicode_IS_READY(key)) return PyUnicode_Compare(name, key) == 0;
#endif
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    const int kind = PyUnicode_KIND(name);
    return n == PyUnicode_GET_LENGTH(key) && kind == int(PyUnicode_KIND(key)) &&
           std::memcmp(PyUnicode_DATA(name), PyUnicode_DATA(key), size_t(n) * size_t(kind)) == 0;
}

[[gnu::noinline]] void bind_any(FunctionObject *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                Args &a) {
    FunctionSpec &s = *f->spec;
    const size_t n = s.params.size();
    const Py_ssize_t np = nargs < s.n_positional ? nargs : s.n_positional;
    for (Py_ssize_t i = 0; i < np; ++i) a.set_slot(size_t(i), Py_NewRef(args[i]));
    if (s.var_positional >= 0) {
        if (nargs > s.n_positional) {
            PyObject *extra = PyTuple_New(nargs - s.n_positional);
            if (!extra) throw py::error_already_set();
            for (Py_ssize_t i = s.n_positional; i < nargs; ++i)
                PyTuple_SET_ITEM(extra, i - s.n_positional, Py_NewRef(args[i]));
            a.set_slot(size_t(s.var_positional), extra);
        } else {
            a.set_slot(size_t(s.var_positional), py::tuple().release().ptr());
        }
    }
    if (s.var_keyword >= 0) a.set_slot(size_t(s.var_keyword), py::dict().release().ptr());
    if (kwnames) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nk; ++j) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, j);
            PyObject *val = args[nargs + j];
            int idx = -1;
            for (size_t i = 0; i < n && idx < 0; ++i)
                if (s.names[i].ptr() == key) idx = int(i);
            for (size_t i = 0; i < n && idx < 0; ++i)
                if (same_name(s.names[i].ptr(), key)) idx = int(i);
            if (idx == s.var_positional || idx == s.var_keyword) idx = -1;
            if (idx < 0) {
                if (s.var_keyword < 0)
                    bind_error(PyUnicode_FromFormat("%U() got an unexpected keyword argument '%S'",
                                                    f->qualname, key));
                if (PyDict_SetItem(a.slot(size_t(s.var_keyword)), key, val) < 0)
                    throw py::error_already_set();
                continue;
            }
            if (a.slot(size_t(idx)))
                bind_error(PyUnicode_FromFormat("%U() got multiple values for argument '%S'", f->qualname,
                                                s.names[size_t(idx)].ptr()));
            a.set_slot(size_t(idx), Py_NewRef(val));
        }
    }
    if (nargs > s.n_positional && s.var_positional < 0) too_many_positional(f, s, nargs, a);
    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0; i < n; ++i) {
        const Param &p = s.params[i];
        if (a.slot(i)) continue;
        if (p.default_) {
            a.set_slot(i, Py_NewRef(p.default_.ptr()));
        } else {
            (p.kind == ParamKind::keyword_only ? missing_kw : missing_pos).push_back(p.name);
        }
    }
    for (auto *missing : {&missing_pos, &missing_kw}) {
        if (missing->empty()) continue;
        bind_error(PyUnicode_FromFormat("%U() missing %zd required %s argument%s: %s", f->qualname,
                                        Py_ssize_t(missing->size()),
                                        missing == &missing_pos ? "positional" : "keyword-only",
                                        missing->size() == 1 ? "" : "s", quoted_list(*missing).c_str()));
    }
    check_exact_types(s, a);
}

void bind(FunctionObject *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Args &a) {
    const FunctionSpec &s = *f->spec;
    const size_t n = s.params.size();
    if (kwnames || !s.all_positional || size_t(nargs) != n) {
        a.bind_to(reinterpret_cast<PyObject *>(f), n);
        return bind_any(f, args, nargs, kwnames, a);
    }
    // Every parameter given in order.
    a.bind_to(reinterpret_cast<PyObject *>(f), args, n);
    check_exact_types(s, a);
}

/// Whether a call's arguments are every parameter in order, each of the exact type it asks for.
inline bool plain_call(const FunctionSpec &s, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (kwnames || !s.all_positional || size_t(nargs) != s.params.size()) return false;
    if (!s.any_exact) return true;
    for (size_t i = 0; i < s.params.size(); ++i) {
        const py::object &type = s.params[i].exact_type;
        if (type && reinterpret_cast<PyObject *>(Py_TYPE(args[i])) != type.ptr()) return false;
    }
    return true;
}

/// run(), a native body, counted towards the recursion limit as Python calls are, so that
/// runaway recursion through C++ ends in RecursionError, not a crash; its C++ error set as the
/// Python error.
template <class F>
PyObject *counted_call(F &&run) {
    if (Py_EnterRecursiveCall(" while calling a native function")) return nullptr;
    PyObject *r;
    try {
        r = run();
    } catch (...) {
        if (caught_foreign()) throw;
        Py_LeaveRecursiveCall();
        set_python_error(std::current_exception());
        return nullptr;
    }
    Py_LeaveRecursiveCall();
    return r;
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    detail::ThreadGuard guard;
    auto *f = as_function(self);
    FunctionSpec *s = f->spec;
    if (!s) {
        PyErr_SetString(PyExc_SystemError, "native function used after it was cleared");
        return nullptr;
    }
    if (s->fast && plain_call(*s, args, PyVectorcall_NARGS(nargsf), kwnames)) {
        // Null with no error set: the fast body leaves this call to the ordinary one.
        if (PyObject *r = counted_call([&] { return s->fast(s->fast_data.get(), args); })) return r;
        if (PyErr_Occurred()) return nullptr;
    }
    Args a;
    try {
        bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, a);
        if (s->is_async) {
            Task task = s->async_fn ? s->async_fn(std::move(a)) : s->async(std::move(a));
            return std::move(task).into_python(self).release().ptr();
        }
        return counted_call([&] {
            py::object r = s->sync(a);
            return r ? r.release().ptr() : Py_NewRef(Py_None);
        });
    } catch (...) {
        if (caught_foreign()) {
            // The thread is being ended (a daemon thread at interpreter exit):
            // its state is gone, so nothing is released and no error is set.
            a.abandon();
            throw;
        }
        set_python_error(std::current_exception());
        return nullptr;
    }
}

/// The vectorcall of a coroutine function whose body is a plain function and whose
/// parameters all take positional arguments: a call that gives every one in order
/// is bound straight into the body's parameter; any other goes the ordinary way.
PyObject *plain_coroutine_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                     PyObject *kwnames) {
    detail::ThreadGuard guard;
    const FunctionSpec *s = as_function(self)->spec;
    if (!s || !plain_call(*s, args, PyVectorcall_NARGS(nargsf), kwnames))
        return function_vectorcall(self, args, nargsf, kwnames);
    try {
        Task task = s->async_fn(Args(self, args, size_t(PyVectorcall_NARGS(nargsf))));
        return std::move(task).into_python(self).release().ptr();
    } catch (...) {
        if (caught_foreign()) throw;
        set_python_error(std::current_exception());
        return nullptr;
    }
}

PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->annotations);
    Py_VISIT(f->signature);
    Py_VISIT(f->code);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->workers);
    if (FunctionSpec *s = f->spec) {
        Py_VISIT(s->owner.ptr());
        for (const Param &p : s->params) {
            Py_VISIT(p.annotation.ptr());
            Py_VISIT(p.default_.ptr());
            Py_VISIT(p.exact_type.ptr());
        }
    }
    return 0;
}

int function_clear(PyObject *self) {
    auto *f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->workers);
    delete std::exchange(f->spec, nullptr);
    return 0;
}

void function_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    auto *f = as_function(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->code);
    Py_TYPE(self)->tp_free(self);
}

PyObject *function_repr(PyObject *self) {
    PyObject *q = as_function(self)->qualname;
    return PyUnicode_FromFormat("<function %S at %p>", q ? q : Py_None, self);
}

// ---- attributes ----

PyObject *function_get_name(PyObject *self, void *qual) {
    auto *f = as_function(self);
    PyObject *v = qual ? f->qualname : f->name;
    return Py_NewRef(v ? v : Py_None);
}

int function_set_name(PyObject *self, PyObject *value, void *qual) {
    auto *f = as_function(self);
    return detail::set_name(qual ? &f->qualname : &f->name, value, qual);
}

/// A slot of the object that must hold `type` (or None when `none_ok`),
/// with the TypeError of Python's functions otherwise.
int set_typed_slot(PyObject **slot, PyObject *value, bool (*check)(PyObject *), bool none_ok,
                   const char *message) {
    if (value == Py_None && none_ok)
        value = nullptr;
    else if (!value ? !none_ok : !check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(*slot, Py_XNewRef(value));
    return 0;
}

bool is_code(PyObject *o) { return PyCode_Check(o); }
bool is_tuple(PyObject *o) { return PyTuple_Check(o); }
bool is_dict(PyObject *o) { return PyDict_Check(o); }

PyObject *function_get_code(PyObject *self, void *) {
    PyObject *code = as_function(self)->code;
    return Py_NewRef(code ? code : Py_None);
}
int function_set_code(PyObject *self, PyObject *value, void *) {
    return set_typed_slot(&as_function(self)->code, value, is_code, false,
                          "__code__ must be set to a code object");
}

PyObject *function_get_defaults(PyObject *self, void *kw) {
    PyObject *v = kw ? as_function(self)->kwdefaults : as_function(self)->defaults;
    return Py_NewRef(v ? v : Py_None);
}
int function_set_defaults(PyObject *self, PyObject *value, void *kw) {
    if (kw)
        return set_typed_slot(&as_function(self)->kwdefaults, value ? value : Py_None, is_dict, true,
                              "__kwdefaults__ must be set to a dict object");
    return set_typed_slot(&as_function(self)->defaults, value ? value : Py_None, is_tuple, true,
                          "__defaults__ must be set to a tuple object");
}

PyObject *function_get_annotations(PyObject *self, void *) {
    auto *f = as_function(self);
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}
int function_set_annotations(PyObject *self, PyObject *value, void *) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

PyObject *function_get_signature(PyObject *self, void *) {
    PyObject *sig = as_function(self)->signature;
    if (!sig) {
        PyErr_Format(PyExc_AttributeError, "'function' object has no attribute '__signature__'");
        return nullptr;
    }
    return Py_NewRef(sig);
}
int function_set_signature(PyObject *self, PyObject *value, void *) {
    Py_XSETREF(as_function(self)->signature, Py_XNewRef(value));
    return 0;
}

PyObject *function_get_builtins(PyObject *self, void *) {
    auto *f = as_function(self);
    if (!f->builtins) {
        // As the interpreter finds them for a function: the globals' own
        // __builtins__ (a module stands for its dict), else its own.
        PyObject *b = f->globals ? PyDict_GetItemWithError(f->globals, "__builtins__"_id.ptr()) : nullptr;
        if (!b && PyErr_Occurred()) return nullptr;
        if (b && PyModule_Check(b)) b = PyModule_GetDict(b);
        if (!b) b = PyEval_GetBuiltins();
        f->builtins = Py_XNewRef(b);
    }
    return Py_NewRef(f->builtins ? f->builtins : Py_None);
}

/// What asyncio looks for on a coroutine function before 3.12, and inspect's
/// mark from 3.12; served here rather than kept in __dict__, which
/// functools.wraps would copy into a wrapper.
PyObject *function_coroutine_mark(PyObject *self, void *inspect_mark) {
    auto *f = as_function(self);
    PyObject *mark = inspect_mark ? detail::inspect_coroutine_mark() : detail::asyncio_is_coroutine();
    if (!mark || !f->spec || !f->spec->is_async) {
        PyErr_Format(PyExc_AttributeError, "'function' object has no attribute '%s'",
                     inspect_mark ? "_is_coroutine_marker" : "_is_coroutine");
        return nullptr;
    }
    return Py_NewRef(mark);
}

/// types.FunctionType: what isinstance() and the tooling that asks it see.
PyObject *function_get_class(PyObject *, void *) {
    return Py_NewRef(reinterpret_cast<PyObject *>(&PyFunction_Type));
}
/// As for any object of a static type: refused, with object's own message.
int function_set_class(PyObject *self, PyObject *value, void *) {
    for (PyGetSetDef *d = PyBaseObject_Type.tp_getset; d && d->name; ++d)
        if (std::strcmp(d->name, "__class__") == 0 && d->set) return d->set(self, value, d->closure);
    PyErr_SetString(PyExc_TypeError, "__class__ assignment is not supported");
    return -1;
}

/// copy, deepcopy and pickle take a module-level function as itself, found
/// again by its qualified name, as they do Python functions.
PyObject *function_reduce(PyObject *self, PyObject *) {
    PyObject *q = as_function(self)->qualname;
    return Py_NewRef(q ? q : Py_None);
}

/// What type.__new__ does to a Python function under these names, done here
/// because it only looks for Python functions: called by type.__new__ for
/// every attribute of a new class, it changes nothing else. The attribute is
/// hidden from getattr (a Python function has none).
PyObject *function_dunder_set_name(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "__set_name__ expected 2 arguments, got %zd", nargs);
        return nullptr;
    }
    PyObject *owner = args[0], *name = args[1];
    if (!PyType_Check(owner) || !PyUnicode_Check(name)) Py_RETURN_NONE;
    PyObject *(*wrap)(PyObject *) = nullptr;
    if (PyUnicode_CompareWithASCIIString(name, "__init_subclass__") == 0 ||
        PyUnicode_CompareWithASCIIString(name, "__class_getitem__") == 0)
        wrap = PyClassMethod_New;
    else if (PyUnicode_CompareWithASCIIString(name, "__new__") == 0)
        wrap = PyStaticMethod_New;
    if (!wrap) Py_RETURN_NONE;
    PyObject *dict = reinterpret_cast<PyTypeObject *>(owner)->tp_dict;
    PyObject *held = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
    if (held != self) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    PyObject *wrapped = wrap(self);
    if (!wrapped) return nullptr;
    int r = PyObject_SetAttr(owner, name, wrapped);
    Py_DECREF(wrapped);
    if (r < 0) return nullptr;
    Py_RETURN_NONE;
}

/// The AttributeError of a name the function lacks, as PyObject_GenericGetAttr sets it
/// (unnormalised, its message the value), without its formatting machinery: hasattr()
/// and getattr() with a default clear it unseen, and on a Python function they cost no
/// error at all (the interpreter asks the generic lookup not to raise), so the miss
/// has to be cheap here too. The last messages are kept by name (str is immutable),
/// so a name asked after again and again (inspect.unwrap's __wrapped__) builds none.
PyObject *no_attribute(PyObject *name) {
    struct Miss {
        PyObject *name, *message;
    };
    static Miss recent[8];
    Miss &slot = recent[(reinterpret_cast<std::uintptr_t>(name) >> 4) & 7];
    if (!kFastPaths || slot.name != name) {
        static constexpr char head[] = "'function' object has no attribute '";
        constexpr Py_ssize_t n_head = sizeof head - 1;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
        PyObject *message;
        if (PyUnicode_KIND(name) == PyUnicode_1BYTE_KIND) {
            message = PyUnicode_New(n_head + n + 1, PyUnicode_MAX_CHAR_VALUE(name));
            if (!message) return nullptr;
            auto *data = PyUnicode_1BYTE_DATA(message);
            std::memcpy(data, head, n_head);
            std::memcpy(data + n_head, PyUnicode_1BYTE_DATA(name), size_t(n));
            data[n_head + n] = '\'';
        } else {
            message = PyUnicode_FromFormat("%s%U'", head, name);
            if (!message) return nullptr;
        }
        PyObject *old_name = slot.name, *old_message = slot.message;
        slot = {Py_NewRef(name), message};
        Py_XDECREF(old_name);
        Py_XDECREF(old_message);
    }
    PyErr_SetObject(PyExc_AttributeError, slot.message);
    return nullptr;
}

PyObject *function_getattro(PyObject *self, PyObject *name) {
    const bool exact = PyUnicode_CheckExact(name);
    if (PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) == 12 &&
        (name == "__set_name__"_id.ptr() || PyUnicode_Compare(name, "__set_name__"_id.ptr()) == 0)) {
        if (exact) return no_attribute(name);
        PyErr_Format(PyExc_AttributeError, "'function' object has no attribute '%U'", name);
        return nullptr;
    }
    if (!exact) return PyObject_GenericGetAttr(self, name);
    if (PyObject *descr = _PyType_Lookup(Py_TYPE(self), name)) {
        // A data descriptor (the names, __code__, __class__ ...) answers before the
        // instance dict, as in the generic lookup; anything else is left to it.
        descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
        if (!get || !Py_TYPE(descr)->tp_descr_set) return PyObject_GenericGetAttr(self, name);
        Py_INCREF(descr);
        PyObject *value = get(descr, self, reinterpret_cast<PyObject *>(Py_TYPE(self)));
        Py_DECREF(descr);
        return value;
    }
    // Nothing of the type's: only the instance dict can hold it, looked up as the
    // generic lookup does (the dict held, in case a key's __eq__ replaces it).
    if (PyObject *dict = as_function(self)->dict) {
        Py_INCREF(dict);
        PyObject *value = PyDict_GetItemWithError(dict, name);
        Py_XINCREF(value);
        Py_DECREF(dict);
        if (value || PyErr_Occurred()) return value;
    }
    return no_attribute(name);
}

PyMethodDef function_methods[] = {
    {"__set_name__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function_dunder_set_name)),
     METH_FASTCALL, nullptr},
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {"__closure__", T_OBJECT, offsetof(FunctionObject, closure), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_name, function_set_name, nullptr, reinterpret_cast<void *>(1)},
    {"__code__", function_get_code, function_set_code, nullptr, nullptr},
    {"__defaults__", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", function_get_defaults, function_set_defaults, nullptr, reinterpret_cast<void *>(1)},
    {"__annotations__", function_get_annotations, function_set_annotations, nullptr, nullptr},
    {"__builtins__", function_get_builtins, nullptr, nullptr, nullptr},
    {"__signature__", function_get_signature, function_set_signature, nullptr, nullptr},
    {"__class__", function_get_class, function_set_class, nullptr, nullptr},
    {"_is_coroutine", function_coroutine_mark, nullptr, nullptr, nullptr},
    {"_is_coroutine_marker", function_coroutine_mark, nullptr, nullptr, reinterpret_cast<void *>(1)},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- making one ----

/// The parameters are named by the interned names the binding compares first, as a Python
/// function's signature names them by its code's (interned) names: a caller that spreads
/// keywords built from the signature (FastAPI's call(**values)) then binds by identity.
py::object inspect_signature(const Signature &sig, const std::vector<py::object> &names) {
    py::module_ inspect = py::module_::import("inspect");
    py::object P = inspect.attr("Parameter");
    py::object empty = P.attr("empty");
    static const char *kinds[] = {"POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY", "VAR_KEYWORD"};
    py::list params;
    for (size_t i = 0; i < sig.params.size(); ++i) {
        const Param &p = sig.params[i];
        params.append(P(names[i], P.attr(kinds[int(p.kind)]), "default"_a = p.default_ ? p.default_ : empty,
                        "annotation"_a = p.annotation ? p.annotation : empty));
    }
    return inspect.attr("Signature")(params, "return_annotation"_a = sig.returns ? sig.returns : empty);
}

/// The module's attribute `key`, or for a function made without a module, its globals' entry
/// (None when missing).
py::object of_module(const FunctionInfo &info, const char *key) {
    if (info.module) return py::getattr(info.module, key, py::none());
    if (!info.globals) return py::none();
    py::str name(key);
    PyObject *v = PyDict_GetItemWithError(info.globals.ptr(), name.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
}

/// The function's __code__: its arguments as a Python function's code lists
/// them (positional, keyword-only, *args, **kwargs) with their flags, and
/// `kind` (CO_COROUTINE, CO_GENERATOR or 0). It has no instructions.
py::object make_code(const FunctionInfo &info, const std::string &qualname, const Signature &sig, int kind) {
    std::string file = info.name;
    py::object f = of_module(info, "__file__"), n = of_module(info, "__name__");
    if (PyUnicode_Check(f.ptr()))
        file = f.cast<std::string>();
    else if (PyUnicode_Check(n.ptr()))
        file = n.cast<std::string>();
    PyCodeObject *empty = detail::empty_code(file.c_str(), info.name.c_str());
    if (!empty) throw py::error_already_set();
    auto code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(empty));
    py::list names;
    size_t positional = 0, keyword_only = 0;
    int flags = CO_OPTIMIZED | CO_NEWLOCALS | kind;
    for (ParamKind k : {ParamKind::positional_or_keyword, ParamKind::keyword_only, ParamKind::var_positional,
                        ParamKind::var_keyword})
        for (const Param &p : sig.params) {
            if (p.kind != k) continue;
            names.append(py::str(p.name));
            if (k == ParamKind::positional_or_keyword) ++positional;
            if (k == ParamKind::keyword_only) ++keyword_only;
            if (k == ParamKind::var_positional) flags |= CO_VARARGS;
            if (k == ParamKind::var_keyword) flags |= CO_VARKEYWORDS;
        }
    py::dict changes("co_argcount"_a = positional, "co_kwonlyargcount"_a = keyword_only,
                     "co_nlocals"_a = py::len(names), "co_varnames"_a = py::tuple(names),
                     "co_flags"_a = flags);
#if PY_VERSION_HEX >= 0x030B0000
    changes["co_qualname"] = py::str(qualname);
#else
    (void)qualname;
#endif
    return code.attr("replace")(**changes);
}

py::object make_function(FunctionInfo info, Signature sig, SyncBody sync, AsyncBody async, int code_kind) {
    ensure_types();
    auto spec = std::make_unique<FunctionSpec>();
    const std::string qualname = info.qualname.empty() ? info.name : info.qualname;
    spec->is_async = bool(async);
    spec->sync = std::move(sync);
    spec->async = std::move(async);
    if (auto *plain = spec->async.target<Task (*)(Args)>()) spec->async_fn = *plain;
    spec->all_positional = true;
    bool keyword_only = false;
    for (size_t i = 0; i < sig.params.size(); ++i) {
        const Param &p = sig.params[i];
        spec->names.push_back(py::reinterpret_steal<py::object>(PyUnicode_InternFromString(p.name.c_str())));
        spec->name_keys.push_back({p.name.size(), name_key(p.name)});
        if (p.name.size() <= 8 && i < 255) {
            auto *table = reinterpret_cast<std::uint8_t *>(spec->name_keys.data());
            std::uint8_t &slot = table[detail::name_slot(spec->name_keys.back().key, p.name.size())];
            if (!slot) slot = std::uint8_t(i + 1);
        }
        if (p.kind != ParamKind::positional_or_keyword) spec->all_positional = false;
        if (p.exact_type) spec->any_exact = true;
        switch (p.kind) {
        case ParamKind::var_positional:
            spec->var_positional = int(i);
            keyword_only = true;
            break;
        case ParamKind::var_keyword: spec->var_keyword = int(i); break;
        case ParamKind::keyword_only: keyword_only = true; break;
        case ParamKind::positional_or_keyword:
            if (keyword_only) throw py::value_error("positional parameter after keyword-only");
            spec->n_positional = Py_ssize_t(i) + 1;
            break;
        }
    }
    spec->params = sig.params;

    py::dict annotations;
    py::list defaults;
    py::dict kwdefaults;
    for (size_t i = 0; i < sig.params.size(); ++i) {
        const Param &p = sig.params[i];
        if (p.annotation) annotations[spec->names[i]] = p.annotation;
        if (!p.default_) continue;
        if (p.kind == ParamKind::positional_or_keyword) defaults.append(p.default_);
        if (p.kind == ParamKind::keyword_only) kwdefaults[spec->names[i]] = p.default_;
    }
    if (sig.returns) annotations["return"_id] = sig.returns;
    py::object signature = inspect_signature(sig, spec->names);
    py::object code = make_code(info, qualname, sig, code_kind);
    py::object globals = info.module ? py::object(info.module.attr("__dict__")) : info.globals;
    if (!globals) globals = py::dict();
    py::object module = info.module ? py::object(info.module.attr("__name__")) : of_module(info, "__name__");
    py::object doc = info.doc.empty() ? py::object(py::none()) : py::object(py::str(info.doc));
    py::str name(info.name), qual(qualname);

    auto *f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) throw py::error_already_set();
    f->vectorcall = spec->async_fn && spec->all_positional ? plain_coroutine_vectorcall : function_vectorcall;
    f->dict = f->weakrefs = nullptr;
    f->name = name.release().ptr();
    f->qualname = qual.release().ptr();
    f->module = module.release().ptr();
    f->doc = doc.release().ptr();
    f->globals = globals.release().ptr();
    f->builtins = f->closure = nullptr;
    f->annotations = annotations.release().ptr();
    f->signature = signature.release().ptr();
    f->code = code.release().ptr();
    f->defaults = defaults.empty() ? nullptr : PyList_AsTuple(defaults.ptr());
    f->kwdefaults = kwdefaults.empty() ? nullptr : kwdefaults.release().ptr();
    f->workers = nullptr;
    f->spec = spec.release();
    PyObject_GC_Track(f);
    auto fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
    if (!defaults.empty() && !f->defaults) throw py::error_already_set();
    return fn;
}

void ready_function_type() {
    // Named as CPython's functions are, so that messages about it and the
    // tooling that reads type names see "function".
    FunctionType.tp_name = "function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    FunctionType.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_descr_get = function_descr_get;
    FunctionType.tp_getattro = function_getattro;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_methods = function_methods;
    FunctionType.tp_members = function_members;
    FunctionType.tp_getset = function_getset;
    FunctionType.tp_doc = "A function written in C++.";
    if (PyType_Ready(&FunctionType) < 0) throw py::error_already_set();
}

}  // namespace

namespace detail {
namespace {
PyObject *g_asyncio_is_coroutine = nullptr;
PyObject *g_inspect_mark = nullptr;
}  // namespace
PyObject *asyncio_is_coroutine() { return g_asyncio_is_coroutine; }
PyObject *inspect_coroutine_mark() { return g_inspect_mark; }

py::object native_function(FunctionInfo info, Signature sig, SyncBody sync, AsyncBody async, int code_kind) {
    return make_function(std::move(info), std::move(sig), std::move(sync), std::move(async), code_kind);
}

PyObject *function_workers(PyObject *fn) {
    auto *f = as_function(fn);
    if (!f->workers) f->workers = PyDict_New();
    return Py_XNewRef(f->workers);
}

PyObject *function_code(PyObject *fn) { return is_native_function(fn) ? as_function(fn)->code : nullptr; }

PyObject **function_names(PyObject *fn) {
    if (!fn || Py_TYPE(fn) != &FunctionType) return nullptr;
    return &as_function(fn)->name;
}

PyObject *function_name(PyObject *fn, bool qual) {
    if (!is_native_function(fn)) return nullptr;
    return qual ? as_function(fn)->qualname : as_function(fn)->name;
}

PyObject *fetch_exception() {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    if (!t) return nullptr;
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) {
        PyException_SetTraceback(v, tb);
        Py_DECREF(tb);
    }
    Py_DECREF(t);
    return v;
}

void restore_exception(PyObject *v) {
    PyObject *tb = PyException_GetTraceback(v);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(v))), v, tb);
}

int set_name(PyObject **slot, PyObject *value, void *qual) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object",
                     qual ? "__qualname__" : "__name__");
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}
}  // namespace detail

void ensure_types() {
    static bool ready = false;
    if (ready) return;
    // The markers first: should importing them fail, nothing is marked ready
    // and the next call tries again.
    static bool have_markers = false;
    if (!have_markers) {
        py::object marker =
            py::getattr(py::module_::import("asyncio.coroutines"), "_is_coroutine", py::none());
        py::module_ inspect = py::module_::import("inspect");
        py::object mark = py::getattr(inspect, "_is_coroutine_mark", py::none());
        // Interpreter-wide constants, never released (they outlive every module).
        if (!marker.is_none()) detail::g_asyncio_is_coroutine = marker.release().ptr();
        if (!mark.is_none()) detail::g_inspect_mark = mark.release().ptr();
        have_markers = true;
    }
    if (!(FunctionType.tp_flags & Py_TPFLAGS_READY)) ready_function_type();
    detail::ready_coroutine_type();
    ready = true;
}

Param &&Param::exact(py::handle type, bool or_none) && {
    exact_type = py::reinterpret_borrow<py::object>(type);
    allow_none = or_none || (default_ && default_.is_none());
    return std::move(*this);
}

Param star_args(std::string name) {
    Param p(std::move(name));
    p.kind = ParamKind::var_positional;
    return p;
}

Param star_kwargs(std::string name) {
    Param p(std::move(name));
    p.kind = ParamKind::var_keyword;
    return p;
}

Args &Args::operator=(Args &&o) noexcept {
    if (this != &o) {
        reset();
        take(o);
    }
    return *this;
}

void Args::bind_to(py::handle fn, size_t n) {
    if (fn_ || n_) reset();
    fn_ = Py_NewRef(fn.ptr());
    const FunctionSpec *s = as_function(fn)->spec;
    keys_ = s && s->name_keys.size() == n + detail::kNameTable ? s->name_keys.data() + detail::kNameTable
                                                               : nullptr;
    if (n > kInline)
        heap_ = new PyObject *[n]();
    else
        for (size_t i = 0; i < n; ++i) inline_[i] = nullptr;
    n_ = n;
}

void Args::bind_to(py::handle fn, PyObject *const *values, size_t n) {
    if (fn_ || n_) reset();
    fn_ = Py_NewRef(fn.ptr());
    const FunctionSpec *s = as_function(fn)->spec;
    keys_ = s && s->name_keys.size() == n + detail::kNameTable ? s->name_keys.data() + detail::kNameTable
                                                               : nullptr;
    PyObject **slots = inline_;
    if (n > kInline) slots = heap_ = new PyObject *[n];
    for (size_t i = 0; i < n; ++i) slots[i] = Py_NewRef(values[i]);
    n_ = n;
}

void Args::reset() noexcept {
    // Emptied before the references go: releasing one can run code and a
    // garbage collection, which must not see slots being released.
    const size_t n = std::exchange(n_, 0);
    PyObject **heap = std::exchange(heap_, nullptr);
    PyObject **slots = heap ? heap : inline_;
    PyObject *fn = std::exchange(fn_, nullptr);
    for (size_t i = 0; i < n; ++i) Py_XDECREF(slots[i]);
    delete[] heap;
    Py_XDECREF(fn);
}

void Args::abandon() noexcept {
    fn_ = nullptr;
    n_ = 0;
    // The heap block of slots is plain memory: freeing it touches nothing Python.
    delete[] std::exchange(heap_, nullptr);
}

int Args::traverse(visitproc visit, void *arg) const {
    Py_VISIT(fn_);
    PyObject **s = slots();
    for (size_t i = 0; i < n_; ++i) Py_VISIT(s[i]);
    return 0;
}

namespace {
[[noreturn, gnu::noinline, gnu::cold]] void no_parameter(std::string_view name) {
    throw py::key_error(std::string(name));
}
}  // namespace

py::handle Args::find(std::string_view name) const {
    const FunctionSpec *s = as_function(fn_)->spec;
    const size_t size = name.size();
    const std::uint64_t key = name_key(name);
    const auto *keys = s->name_keys.data() + detail::kNameTable;
    for (size_t i = 0, n = s->name_keys.size() - detail::kNameTable; i < n; ++i)
        if (keys[i].size == size && keys[i].key == key && (size <= 8 || s->params[i].name == name))
            return slots()[i];
    no_parameter(name);
}

namespace {
/// The builtin `name` (borrowed), else NameError: the rest of a global lookup
/// that the globals did not answer.
PyObject *builtin_or_name_error(PyObject *name) {
    PyObject *builtins = PyEval_GetBuiltins();
    PyObject *v = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr;
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw py::error_already_set();
    }
    return v;
}

/// The value of the cached global name `spec.global_names[i]`, looked up afresh
/// (the globals changed, or it was not found last time), else a builtin or
/// NameError. The lookup can run code (a key's __eq__) that makes this function
/// look up other names: the entries may move meanwhile, so none is held across
/// it, and the one refreshed is found again by its index (they are only added).
[[gnu::noinline]] PyObject *refresh_global(PyObject *globals, FunctionSpec &spec, size_t i) {
    py::object name = spec.global_names[i].name;
    PyObject *v = globals ? PyDict_GetItemWithError(globals, name.ptr()) : nullptr;
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return builtin_or_name_error(name.ptr());
    }
#if PY_VERSION_HEX < 0x030C0000 && BRINDLEX_FAST_PATHS
    GlobalName &entry = spec.global_names[i];
    entry.value = v;
    entry.version = reinterpret_cast<PyDictObject *>(globals)->ma_version_tag;
#endif
    return v;
}
}  // namespace

// The cache keys on the globals' version tag (ma_version_tag), which 3.12 deprecated: from 3.12
// on the name is looked up in the globals at every call, the public way.
Global Args::global(const char *name, detail::NameKey key) const {
#if PY_VERSION_HEX < 0x030C0000 && BRINDLEX_FAST_PATHS
    // The common case in a few instructions: a short name found before, in
    // globals unchanged since (as the interpreter's LOAD_GLOBAL: every change
    // gives them a new version).
    const FunctionObject *f = as_function(fn_);
    if (key.size <= 8 && f->globals) {
        const std::uint64_t version = reinterpret_cast<PyDictObject *>(f->globals)->ma_version_tag;
        for (const GlobalName &g : f->spec->global_names)
            if (g.key.key == key.key && g.key.size == key.size) {
                if (g.value && g.version == version) return py::reinterpret_borrow<py::object>(g.value);
                break;
            }
    }
#endif
    return look_up_global(name, key);
}

Global Args::look_up_global(const char *name, detail::NameKey key) const {
    const FunctionObject *f = as_function(fn_);
    FunctionSpec &spec = *f->spec;
    // Found by its text (a caller's buffer may hold another name by the
    // next call), so each name has one entry; a key tells a name of up to
    // eight bytes exactly.
    for (size_t i = 0; i < spec.global_names.size(); ++i) {
        const GlobalName &g = spec.global_names[i];
        if (g.key.key != key.key || g.key.size != key.size ||
            (key.size > 8 && std::memcmp(g.text.data(), name, key.size) != 0))
            continue;
#if PY_VERSION_HEX < 0x030C0000 && BRINDLEX_FAST_PATHS
        if (g.value && f->globals &&
            reinterpret_cast<PyDictObject *>(f->globals)->ma_version_tag == g.version)
            return py::reinterpret_borrow<py::object>(g.value);
#endif
        return py::reinterpret_borrow<py::object>(refresh_global(f->globals, spec, i));
    }
    return new_global(name, key);
}

Global Args::new_global(const char *name, detail::NameKey key) const {
    FunctionSpec *s = as_function(fn_)->spec;
    PyObject *text = PyUnicode_FromStringAndSize(name, Py_ssize_t(key.size));
    if (!text) throw py::error_already_set();
    if (s->global_names.size() >= kCachedGlobalNames)  // names made at run time: not kept
        return global(py::reinterpret_steal<py::object>(text));
    PyUnicode_InternInPlace(&text);
    s->global_names.push_back(
        GlobalName{std::string(name, key.size), key, py::reinterpret_steal<py::object>(text)});
    return py::reinterpret_borrow<py::object>(
        refresh_global(as_function(fn_)->globals, *s, s->global_names.size() - 1));
}

Global Args::global(py::handle name) const {
    PyObject *globals = as_function(fn_)->globals;
    PyObject *v = globals ? PyDict_GetItemWithError(globals, name.ptr()) : nullptr;
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v ? v : builtin_or_name_error(name.ptr()));
}

py::object Args::owner() const {
    const FunctionSpec *s = as_function(fn_)->spec;
    if (!s->owner) raise(PyExc_RuntimeError, "super(): __class__ cell not found");
    return s->owner;
}

py::object Args::super(py::handle obj) const {
    return py::handle(reinterpret_cast<PyObject *>(&PySuper_Type))(owner(), obj);
}

py::object function(FunctionInfo info, Signature sig, SyncBody body) {
    return make_function(std::move(info), std::move(sig), std::move(body), {}, 0);
}

py::object coroutine_function(FunctionInfo info, Signature sig, AsyncBody body) {
    return make_function(std::move(info), std::move(sig), {}, std::move(body), CO_COROUTINE);
}

void set_fast_body(py::handle fn, FastBody body, std::shared_ptr<void> data) {
    if (!is_native_function(fn)) raise(PyExc_TypeError, "a fast body belongs to a native function");
    FunctionSpec *s = as_function(fn)->spec;
    if (!s || s->is_async) raise(PyExc_TypeError, "a fast body belongs to a plain native function");
    if (!kFastPaths) return;  // the ordinary body answers every call
    s->fast = body;
    s->fast_data = std::move(data);
}

bool is_native_function(py::handle obj) {
    return obj && (FunctionType.tp_flags & Py_TPFLAGS_READY) && Py_TYPE(obj.ptr()) == &FunctionType;
}

void set_owner(py::handle fn, py::handle owner) {
    if (!is_native_function(fn)) return;
    auto *f = as_function(fn);
    if (!f->spec || f->spec->owner) return;  // bound once, by the class that defined it
    f->spec->owner = py::reinterpret_borrow<py::object>(owner);
}

py::object def(py::module_ m, std::string name, Signature sig, SyncBody body, std::string doc) {
    py::object f = function({name, name, std::move(doc), m}, std::move(sig), std::move(body));
    m.attr(name.c_str()) = f;
    return f;
}

py::object def_async(py::module_ m, std::string name, Signature sig, AsyncBody body, std::string doc) {
    py::object f = coroutine_function({name, name, std::move(doc), m}, std::move(sig), std::move(body));
    m.attr(name.c_str()) = f;
    return f;
}

}  // namespace kit
