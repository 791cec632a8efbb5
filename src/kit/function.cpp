// function.cpp: the native function type, argument binding and signatures.
#include "internal.hpp"

#include <cstddef>
#include <memory>

namespace kit {

namespace {

struct FunctionSpec {
    std::string qualname;  // for the binder's messages, as the interpreter words them
    std::vector<Param> params;
    std::vector<py::object> names;  // interned parameter names
    Py_ssize_t n_positional = 0;    // leading parameters that take positional arguments
    int var_positional = -1;
    int var_keyword = -1;
    SyncBody sync;
    AsyncBody async;
    bool is_async = false;
    py::object globals;  // the defining module's dict
    // Interned global names, one per name, with the address of the literal
    // that last asked for each.
    std::vector<std::pair<const char *, py::object>> global_names;
    py::object owner;    // the defining class, once known
};

// Names given as buffers rather than literals are looked up uncached past this.
constexpr size_t kCachedGlobalNames = 32;

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weakrefs;
    PyObject *name;      // __name__ and __qualname__: text only, as for Python functions
    PyObject *qualname;
    FunctionSpec *spec;
};

PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

FunctionObject *as_function(py::handle h) { return reinterpret_cast<FunctionObject *>(h.ptr()); }

[[noreturn]] void bind_error(const std::string &msg) { raise(PyExc_TypeError, msg); }

std::string quoted_list(const std::vector<std::string> &names) {
    std::string r;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) r += names.size() == 2 ? " " : ", ";
        if (i && i + 1 == names.size()) r += "and ";
        r += "'" + names[i] + "'";
    }
    return r;
}

void bind(FunctionSpec &s, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Args &a) {
    const size_t n = s.params.size();
    if (nargs > s.n_positional) {
        if (s.var_positional < 0) {
            Py_ssize_t required = 0;
            for (Py_ssize_t i = 0; i < s.n_positional; ++i)
                if (!s.params[size_t(i)].default_) ++required;
            std::string takes = required == s.n_positional
                                    ? std::to_string(s.n_positional)
                                    : "from " + std::to_string(required) + " to " +
                                          std::to_string(s.n_positional);
            bind_error(s.qualname + "() takes " + takes + " positional argument" +
                       (s.n_positional == 1 && required == s.n_positional ? "" : "s") + " but " +
                       std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
        }
        PyObject *extra = PyTuple_New(nargs - s.n_positional);
        if (!extra) throw py::error_already_set();
        for (Py_ssize_t i = s.n_positional; i < nargs; ++i)
            PyTuple_SET_ITEM(extra, i - s.n_positional, Py_NewRef(args[i]));
        a.slot(size_t(s.var_positional)) = py::reinterpret_steal<py::object>(extra);
    }
    const Py_ssize_t np = nargs < s.n_positional ? nargs : s.n_positional;
    for (Py_ssize_t i = 0; i < np; ++i) a.slot(size_t(i)) = py::reinterpret_borrow<py::object>(args[i]);
    if (s.var_positional >= 0 && !a.slot(size_t(s.var_positional)))
        a.slot(size_t(s.var_positional)) = py::tuple();
    if (s.var_keyword >= 0) a.slot(size_t(s.var_keyword)) = py::dict();
    if (kwnames) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nk; ++j) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, j);
            PyObject *val = args[nargs + j];
            int idx = -1;
            for (size_t i = 0; i < n && idx < 0; ++i)
                if (s.names[i].ptr() == key) idx = int(i);
            for (size_t i = 0; i < n && idx < 0; ++i)
                if (PyUnicode_Compare(s.names[i].ptr(), key) == 0) idx = int(i);
            if (idx == s.var_positional || idx == s.var_keyword) idx = -1;
            if (idx < 0) {
                if (s.var_keyword < 0)
                    bind_error(s.qualname + "() got an unexpected keyword argument '" +
                               std::string(py::str(key)) + "'");
                if (PyDict_SetItem(a.slot(size_t(s.var_keyword)).ptr(), key, val) < 0)
                    throw py::error_already_set();
                continue;
            }
            if (a.slot(size_t(idx)))
                bind_error(s.qualname + "() got multiple values for argument '" +
                           s.params[size_t(idx)].name + "'");
            a.slot(size_t(idx)) = py::reinterpret_borrow<py::object>(val);
        }
    }
    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0; i < n; ++i) {
        const Param &p = s.params[i];
        if (a.slot(i)) continue;
        if (p.default_) {
            a.slot(i) = p.default_;
        } else {
            (p.kind == ParamKind::keyword_only ? missing_kw : missing_pos).push_back(p.name);
        }
    }
    for (auto *missing : {&missing_pos, &missing_kw}) {
        if (missing->empty()) continue;
        const char *what = missing == &missing_pos ? "positional" : "keyword-only";
        bind_error(s.qualname + "() missing " + std::to_string(missing->size()) + " required " +
                   what + " argument" + (missing->size() == 1 ? "" : "s") + ": " +
                   quoted_list(*missing));
    }
    // Exact type checks run only once every argument is bound, before the body.
    for (size_t i = 0; i < n; ++i) {
        const Param &p = s.params[i];
        if (p.exact_type) check_arg(a.slot(i), p.exact_type, p.name, p.allow_none);
    }
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    FunctionSpec *s = as_function(self)->spec;
    if (!s) {
        PyErr_SetString(PyExc_SystemError, "native function used after it was cleared");
        return nullptr;
    }
    try {
        Args a;
        a.bind_to(self, s->params.size());
        bind(*s, args, PyVectorcall_NARGS(nargsf), kwnames, a);
        if (s->is_async) return s->async(std::move(a)).into_python(self).release().ptr();
        // Native calls count towards the recursion limit as Python calls do, so
        // that runaway recursion through C++ ends in RecursionError, not a crash.
        if (Py_EnterRecursiveCall(" while calling a native function")) return nullptr;
        struct Leave {
            ~Leave() { Py_LeaveRecursiveCall(); }
        } leave;
        py::object r = s->sync(a);
        return r ? r.release().ptr() : Py_NewRef(Py_None);
    } catch (...) {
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
    if (FunctionSpec *s = f->spec) {
        Py_VISIT(s->owner.ptr());
        Py_VISIT(s->globals.ptr());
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
    Py_TYPE(self)->tp_free(self);
}

PyObject *function_repr(PyObject *self) {
    PyObject *q = as_function(self)->qualname;
    return PyUnicode_FromFormat("<function %S at %p>", q ? q : Py_None, self);
}

PyObject *function_get_name(PyObject *self, void *qual) {
    auto *f = as_function(self);
    PyObject *v = qual ? f->qualname : f->name;
    return Py_NewRef(v ? v : Py_None);
}

int function_set_name(PyObject *self, PyObject *value, void *qual) {
    auto *f = as_function(self);
    return detail::set_name(qual ? &f->qualname : &f->name, value, qual);
}

/// copy, deepcopy and pickle take a module-level function as itself, found
/// again by its qualified name, as they do Python functions.
PyObject *function_reduce(PyObject *self, PyObject *) {
    PyObject *q = as_function(self)->qualname;
    return Py_NewRef(q ? q : Py_None);
}

PyObject *function_dunder_set_name(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyUnicode_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "__set_name__() takes an owner and a name");
        return nullptr;
    }
    try {
        set_owner(self, args[0], std::string(py::str(args[1])));
    } catch (...) {
        set_python_error(std::current_exception());
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef function_methods[] = {
    {"__set_name__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function_dunder_set_name)),
     METH_FASTCALL, nullptr},
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_name, function_set_name, nullptr, reinterpret_cast<void *>(1)},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

py::object inspect_signature(const Signature &sig) {
    py::module_ inspect = py::module_::import("inspect");
    py::object P = inspect.attr("Parameter");
    py::object empty = P.attr("empty");
    static const char *kinds[] = {"POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                                  "VAR_KEYWORD"};
    py::list params;
    for (const Param &p : sig.params)
        params.append(P(p.name, P.attr(kinds[int(p.kind)]),
                        "default"_a = p.default_ ? p.default_ : empty,
                        "annotation"_a = p.annotation ? p.annotation : empty));
    return inspect.attr("Signature")(params,
                                     "return_annotation"_a = sig.returns ? sig.returns : empty);
}

py::object make_function(FunctionInfo info, Signature sig, SyncBody sync, AsyncBody async) {
    ensure_types();
    auto spec = std::make_unique<FunctionSpec>();
    spec->qualname = info.qualname.empty() ? info.name : info.qualname;
    spec->is_async = bool(async);
    spec->sync = std::move(sync);
    spec->async = std::move(async);
    bool keyword_only = false;
    for (size_t i = 0; i < sig.params.size(); ++i) {
        const Param &p = sig.params[i];
        spec->names.push_back(
            py::reinterpret_steal<py::object>(PyUnicode_InternFromString(p.name.c_str())));
        switch (p.kind) {
            case ParamKind::var_positional: spec->var_positional = int(i); keyword_only = true; break;
            case ParamKind::var_keyword: spec->var_keyword = int(i); break;
            case ParamKind::keyword_only: keyword_only = true; break;
            case ParamKind::positional_or_keyword:
                if (keyword_only) throw py::value_error("positional parameter after keyword-only");
                spec->n_positional = Py_ssize_t(i) + 1;
                break;
        }
    }
    spec->params = sig.params;
    spec->globals = info.module ? py::object(info.module.attr("__dict__")) : py::object(py::dict());

    py::dict annotations;
    for (const Param &p : sig.params)
        if (p.annotation) annotations[py::str(p.name)] = p.annotation;
    if (sig.returns) annotations["return"] = sig.returns;
    py::object signature = inspect_signature(sig);

    auto *f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->dict = PyDict_New();
    f->weakrefs = nullptr;
    f->name = PyUnicode_FromString(info.name.c_str());
    f->qualname = PyUnicode_FromString(spec->qualname.c_str());
    f->spec = spec.release();
    PyObject_GC_Track(f);
    auto fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
    if (!f->dict || !f->name || !f->qualname) throw py::error_already_set();
    auto d = py::reinterpret_borrow<py::dict>(f->dict);
    d["__module__"] = info.module ? py::object(info.module.attr("__name__")) : py::object(py::none());
    d["__doc__"] = info.doc.empty() ? py::object(py::none()) : py::object(py::str(info.doc));
    d["__globals__"] = f->spec->globals;
    d["__annotations__"] = annotations;
    d["__signature__"] = signature;
    if (f->spec->is_async) {
        if (PyObject *marker = detail::asyncio_is_coroutine()) d["_is_coroutine"] = py::handle(marker);
        if (PyObject *mark = detail::inspect_coroutine_mark())
            d["_is_coroutine_marker"] = py::handle(mark);
    }
    return fn;
}

void ready_function_type() {
    FunctionType.tp_name = "kit.native_function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_descr_get = function_descr_get;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_methods = function_methods;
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
        py::object marker = py::getattr(py::module_::import("asyncio.coroutines"), "_is_coroutine",
                                        py::none());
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
        take(std::move(o));
    }
    return *this;
}

void Args::bind_to(py::handle fn, size_t n) {
    reset();
    fn_ = py::reinterpret_borrow<py::object>(fn);
    if (n > kInline) {
        heap_ = new py::object[n];
        slots_ = heap_;
    }
    n_ = n;
}

void Args::reset() noexcept {
    // Emptied before the references go: releasing one can run code and a
    // garbage collection, which must not see slots being released.
    const size_t n = std::exchange(n_, 0);
    py::object *heap = std::exchange(heap_, nullptr);
    slots_ = inline_;
    if (heap)
        delete[] heap;
    else
        for (size_t i = 0; i < n; ++i) inline_[i] = py::object();
}

int Args::traverse(visitproc visit, void *arg) const {
    Py_VISIT(fn_.ptr());
    for (size_t i = 0; i < n_; ++i) Py_VISIT(slots_[i].ptr());
    return 0;
}

void Args::take(Args &&o) noexcept {
    fn_ = std::move(o.fn_);
    n_ = o.n_;
    if (o.heap_) {
        heap_ = std::exchange(o.heap_, nullptr);
        slots_ = heap_;
    } else {
        for (size_t i = 0; i < n_; ++i) inline_[i] = std::move(o.inline_[i]);
        slots_ = inline_;
    }
    o.slots_ = o.inline_;
    o.n_ = 0;
}

py::handle Args::operator[](std::string_view name) const {
    const FunctionSpec *s = as_function(fn_)->spec;
    for (size_t i = 0; i < s->params.size(); ++i)
        if (s->params[i].name == name) return slots_[i];
    throw py::key_error(std::string(name));
}

py::object Args::global(const char *name) const {
    FunctionSpec *s = as_function(fn_)->spec;
    // A literal is found by its address (its text is compared too, since a
    // caller's buffer may hold another name by the next call); a name met at
    // a new address is found by its text, so each name has one entry.
    for (auto &[literal, interned] : s->global_names)
        if (literal == name && PyUnicode_CompareWithASCIIString(interned.ptr(), name) == 0)
            return global(interned);
    for (auto &[literal, interned] : s->global_names)
        if (PyUnicode_CompareWithASCIIString(interned.ptr(), name) == 0) {
            literal = name;
            return global(interned);
        }
    if (s->global_names.size() >= kCachedGlobalNames) {
        // Names made at run time: looked up without keeping them.
        PyObject *key = PyUnicode_FromString(name);
        if (!key) throw py::error_already_set();
        return global(py::reinterpret_steal<py::object>(key));
    }
    PyObject *key = PyUnicode_InternFromString(name);
    if (!key) throw py::error_already_set();
    auto owned = py::reinterpret_steal<py::object>(key);
    s->global_names.emplace_back(name, owned);
    return global(owned);
}

py::object Args::global(py::handle name) const {
    const FunctionSpec *s = as_function(fn_)->spec;
    PyObject *v = PyDict_GetItemWithError(s->globals.ptr(), name.ptr());
    if (!v && !PyErr_Occurred()) {
        PyObject *builtins = PyEval_GetBuiltins();
        v = builtins ? PyDict_GetItemWithError(builtins, name.ptr()) : nullptr;
    }
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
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
    return make_function(std::move(info), std::move(sig), std::move(body), {});
}

py::object coroutine_function(FunctionInfo info, Signature sig, AsyncBody body) {
    return make_function(std::move(info), std::move(sig), {}, std::move(body));
}

bool is_native_function(py::handle obj) {
    return obj && (FunctionType.tp_flags & Py_TPFLAGS_READY) && Py_TYPE(obj.ptr()) == &FunctionType;
}

void set_owner(py::handle fn, py::handle owner, std::string_view attr) {
    if (!is_native_function(fn)) return;
    auto *f = as_function(fn);
    if (!f->spec || f->spec->owner) return;  // bound once, by the class that defined it
    std::string qualname = std::string(py::str(owner.attr("__qualname__"))) + "." + std::string(attr);
    py::str text(qualname);
    f->spec->owner = py::reinterpret_borrow<py::object>(owner);
    f->spec->qualname = qualname;
    Py_XSETREF(f->qualname, text.release().ptr());
}

py::object def(py::module_ m, std::string name, Signature sig, SyncBody body, std::string doc) {
    py::object f = function({name, name, std::move(doc), m}, std::move(sig), std::move(body));
    m.attr(name.c_str()) = f;
    return f;
}

py::object def_async(py::module_ m, std::string name, Signature sig, AsyncBody body,
                     std::string doc) {
    py::object f = coroutine_function({name, name, std::move(doc), m}, std::move(sig), std::move(body));
    m.attr(name.c_str()) = f;
    return f;
}

}  // namespace kit
