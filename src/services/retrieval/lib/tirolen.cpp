// tirolen.cpp: the retrieval path filter: include/exclude globs, file types and table names.
#include "kit/kit.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "tirolen_glob.hpp"

namespace {

using tirolen::Glob;

/// The globs of one pattern list (or tuple), compiled from what it held at the time.
struct Compiled {
    py::object seq;                                  // held, so that no other list takes its address
    std::vector<py::object> items;                   // the items then, held for the same reason
    std::vector<std::unique_ptr<const Glob>> globs;  // null where an item is not a text
    bool all_text = true;                            // no item leaves the answer to fnmatch

    explicit Compiled(PyObject *s);
    bool current(PyObject *s) const {
        if (s != seq.ptr() || PySequence_Fast_GET_SIZE(s) != Py_ssize_t(items.size())) return false;
        PyObject **now = PySequence_Fast_ITEMS(s);
        for (size_t i = 0; i < items.size(); ++i)
            if (now[i] != items[i].ptr()) return false;
        return true;
    }
};

using CompiledPtr = std::shared_ptr<const Compiled>;

/// What one filter has compiled: its include and exclude globs.
struct Matchers {
    CompiledPtr include, exclude;
    py::object probe;  // a plain weak reference to the filter, kept so that lookups reuse it
};

constexpr const char *kMatchersCapsule = "tirolen.Matchers";

/// What the methods of one module share.
struct State {
    // The class's own step functions, so that `allowed` can tell when nobody replaced them.
    py::object check_file_type, default_extension_allowed;
    // Called with the weak reference of a filter that is going away: drops its matchers.
    py::object forget;
    // The filter served last and the capsule of its matchers, so that a run of calls on one
    // filter skips the registry; `forget` clears it when that filter goes.
    const PyObject *last_filter = nullptr;
    py::object last_capsule;
    Matchers *last_matchers = nullptr;
};

/// A path or pattern's code points, with what the filter asks of them.
struct Text : kit::Text {
    using kit::Text::Text;
    std::u32string code_points() const {
        return visit([](auto s, size_t n) { return std::u32string(s, s + n); });
    }
    bool matches(const Glob &g) const {
        return visit([&](auto s, size_t n) { return g.match(s, n); });
    }
    /// Whether self[b:e] equals the exact str `other`.
    bool slice_equals(Py_ssize_t b, Py_ssize_t e, const Text &other) const {
        if (other.len != e - b) return false;
        for (Py_ssize_t i = 0; i < other.len; ++i)
            if ((*this)[b + i] != other[i]) return false;
        return true;
    }
    py::object slice(Py_ssize_t b, Py_ssize_t e) const {
        PyObject *r = PyUnicode_Substring(obj, b, e);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
};

Compiled::Compiled(PyObject *s) : seq(py::reinterpret_borrow<py::object>(s)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(s);
    PyObject **now = PySequence_Fast_ITEMS(s);
    items.reserve(size_t(n));
    globs.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        items.push_back(py::reinterpret_borrow<py::object>(now[i]));
        const bool text = PyUnicode_Check(now[i]);
        globs.push_back(text ? std::make_unique<const Glob>(Text(now[i]).code_points()) : nullptr);
        all_text = all_text && text;
    }
}

/// The globs of `seq` as kept in `slot`, compiled again when it is another list or its items changed.
const CompiledPtr &compiled(CompiledPtr &slot, PyObject *seq) {
    if (!slot || !slot->current(seq)) slot = std::make_shared<const Compiled>(seq);
    return slot;
}

bool is_pattern_sequence(py::handle patterns) {
    return PyList_CheckExact(patterns.ptr()) || PyTuple_CheckExact(patterns.ptr());
}

/// Filters whose instances are told apart by identity alone can key the registry.
bool registrable(PyTypeObject *tp) {
    return tp->tp_hash == PyBaseObject_Type.tp_hash && tp->tp_richcompare == PyBaseObject_Type.tp_richcompare &&
           tp->tp_weaklistoffset != 0;
}

void drop_matchers(PyObject *capsule) {
    delete static_cast<Matchers *>(PyCapsule_GetPointer(capsule, kMatchersCapsule));
}

/// A filter's matchers, held for one call: by their capsule, or owned when they serve this call only.
struct MatchersRef {
    py::object capsule;
    std::unique_ptr<Matchers> own;
    Matchers *m = nullptr;
    Matchers *operator->() const { return m; }
};

MatchersRef held(py::handle capsule, Matchers *m) {
    MatchersRef r;
    r.capsule = py::reinterpret_borrow<py::object>(capsule);
    r.m = m;
    return r;
}

MatchersRef one_call() {
    MatchersRef r;
    r.own = std::make_unique<Matchers>();
    r.m = r.own.get();
    return r;
}

/// The matchers of a filter, kept in the module's registry (a dict from a weak reference to the
/// filter to a capsule) for as long as the filter lives. A filter that cannot be a key gets a
/// fresh set, compiled for this call only.
MatchersRef matchers_of(kit::Args &a, State &st, py::handle self) {
    if (st.last_filter == self.ptr() && st.last_capsule) return held(st.last_capsule, st.last_matchers);
    if (!registrable(Py_TYPE(self.ptr()))) return one_call();
    py::object registry = a.global("_matchers"_id);
    if (!PyDict_CheckExact(registry.ptr())) return one_call();
    auto probe = py::reinterpret_steal<py::object>(PyWeakref_NewRef(self.ptr(), nullptr));
    if (!probe) throw py::error_already_set();
    PyObject *found = PyDict_GetItemWithError(registry.ptr(), probe.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    py::object cap;
    Matchers *m;
    if (found && PyCapsule_IsValid(found, kMatchersCapsule)) {
        cap = py::reinterpret_borrow<py::object>(found);
        m = static_cast<Matchers *>(PyCapsule_GetPointer(found, kMatchersCapsule));
    } else {
        auto fresh = std::make_unique<Matchers>();
        fresh->probe = probe;
        cap = py::reinterpret_steal<py::object>(PyCapsule_New(fresh.get(), kMatchersCapsule, drop_matchers));
        if (!cap) throw py::error_already_set();
        m = fresh.release();
        // The entry goes when the filter does: the key's callback takes it out of the registry.
        auto key = py::reinterpret_steal<py::object>(PyWeakref_NewRef(self.ptr(), st.forget.ptr()));
        if (!key) throw py::error_already_set();
        if (PyDict_SetItem(registry.ptr(), key.ptr(), cap.ptr()) < 0) throw py::error_already_set();
    }
    st.last_filter = self.ptr();
    st.last_capsule = cap;
    st.last_matchers = m;
    return held(cap, m);
}

/// The callback of the registry's keys: the filter behind `ref` is gone, and so go its matchers.
py::object forget(kit::Args &a, State &st) {
    py::object registry = a.global("_matchers"_id);
    if (!PyDict_CheckExact(registry.ptr())) return py::none();
    PyObject *cap = PyDict_GetItemWithError(registry.ptr(), a[0].ptr());
    if (!cap) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    if (cap == st.last_capsule.ptr()) {
        st.last_filter = nullptr;
        st.last_capsule = py::object();
        st.last_matchers = nullptr;
    }
    if (PyDict_DelItem(registry.ptr(), a[0].ptr()) < 0) throw py::error_already_set();
    return py::none();
}

/// fnmatch.fnmatch(path, pattern) for a pattern that is not a text (only after someone
/// replaced the lists): the interpreter decides.
bool interpreter_fnmatch(kit::Args &a, py::handle pattern, const Text &path) {
    return kit::truthy(a.global("fnmatch"_id).attr("fnmatch")(py::handle(path.obj), pattern));
}

/// The first of `patterns` that the path matches, or a null object; `slot` keeps the compiled
/// globs of a list or tuple between calls.
py::object first_match(kit::Args &a, CompiledPtr &slot, py::handle patterns, const Text &path) {
    if (is_pattern_sequence(patterns)) {
        const CompiledPtr &kept = compiled(slot, patterns.ptr());
        if (kept->all_text) {  // only native matching: nothing can replace the slot meanwhile
            for (size_t i = 0; i < kept->items.size(); ++i)
                if (path.matches(*kept->globs[i])) return kept->items[i];
            return {};
        }
        const CompiledPtr list = kept;  // held: fnmatch runs Python code, which may recompile the slot
        for (size_t i = 0; i < list->items.size(); ++i) {
            const Glob *glob = list->globs[i].get();
            const py::object &item = list->items[i];
            if (glob ? path.matches(*glob) : interpreter_fnmatch(a, item, path)) return item;
        }
        return {};
    }
    for (py::handle item : patterns) {
        const bool hit = PyUnicode_Check(item.ptr()) ? path.matches(Glob(Text(item).code_points()))
                                                     : interpreter_fnmatch(a, item, path);
        if (hit) return py::reinterpret_borrow<py::object>(item);
    }
    return {};
}

/// os.path.splitext(path)[1] as a [begin, end) slice of the path; begin == end when empty.
std::pair<Py_ssize_t, Py_ssize_t> extension(const Text &p) {
    const size_t b = p.visit([](auto s, size_t n) -> size_t {
        size_t i = n, dot = n;
        while (i > 0 && s[i - 1] != '/') {
            --i;
            if (dot == n && s[i] == '.') dot = i;
        }
        if (dot != n)
            for (; i < dot; ++i)  // leading dots of the name are no extension
                if (s[i] != '.') return dot;
        return n;
    });
    return {Py_ssize_t(b), p.len};
}

/// The extension stripped of its dots is one of the accepted file types.
bool file_type_accepted(py::handle self, const Text &path) {
    auto [b, e] = extension(path);
    while (b < e && path[b] == '.') ++b;
    while (e > b && path[e - 1] == '.') --e;
    py::object types = self.attr("file_types"_id);
    if (PyList_CheckExact(types.ptr())) {
        bool plain = true;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(types.ptr()); ++i) {
            PyObject *item = PyList_GET_ITEM(types.ptr(), i);
            if (!PyUnicode_CheckExact(item)) {
                plain = false;
                break;
            }
            if (path.slice_equals(b, e, Text(item))) return true;
        }
        if (plain) return false;
    }
    // Entries that are not plain str compare as the interpreter's `in` compares them.
    int r = PySequence_Contains(types.ptr(), path.slice(b, e).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool default_extension_allowed(py::handle self, const Text &path) {
    if (extension(path).first != path.len) return false;
    return self.attr("default_extension"_id).is_none();
}

/// Whether `self.<name>` would be the class's own step: found as `own` on the type and not
/// shadowed by the instance.
bool own_step(py::handle self, py::handle name, py::handle own, PyObject *dict) {
    if (_PyType_Lookup(Py_TYPE(self.ptr()), name.ptr()) != own.ptr()) return false;
    if (!dict) return true;
    int r = PyDict_Contains(dict, name.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 0;
}

/// Whether both steps of `allowed` are the class's own, so that they may run here directly.
bool own_steps(const State &st, py::handle self) {
    if (Py_TYPE(self.ptr())->tp_getattro != PyObject_GenericGetAttr) return false;
    py::object dict;
    if (Py_TYPE(self.ptr())->tp_dictoffset != 0) {
        dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(self.ptr(), nullptr));
        if (!dict) throw py::error_already_set();
    }
    return own_step(self, "_check_file_type"_id, st.check_file_type, dict.ptr()) &&
           own_step(self, "_is_default_extension_allowed"_id, st.default_extension_allowed, dict.ptr());
}

/// self.<name>(path), as a method call.
py::object call_step(py::handle self, py::handle name, py::handle path) {
    PyObject *args[] = {nullptr, self.ptr(), path.ptr()};  // the first slot is the callee's to borrow
    PyObject *r = PyObject_VectorcallMethod(name.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object format(py::handle obj) {
    PyObject *r = PyObject_Format(obj.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

[[noreturn]] void value_error(const char *head, py::handle detail, const char *tail = "") {
    py::str msg = py::str(head) + py::str(detail) + py::str(tail);
    kit::raise(py::handle(PyExc_ValueError)(msg));
}

py::object init(kit::Args &a, State &st) {
    py::handle self = a[0];
    py::object include = self.attr("_normalize_and_validate_patterns"_id)(a[1]);
    self.attr("include"_id) = include;
    py::object exclude = kit::truthy(a[2]) ? py::reinterpret_borrow<py::object>(a[2]) : py::list();
    exclude = self.attr("_normalize_and_validate_patterns"_id)(exclude);
    self.attr("exclude"_id) = exclude;
    py::object types = kit::truthy(a[3]) ? py::reinterpret_borrow<py::object>(a[3])
                                         : a.global("SUPPORTED_FILE_TYPES"_id);
    self.attr("file_types"_id) = self.attr("_validate_file_types"_id)(types);
    self.attr("default_extension"_id) = a[4];
    // Compile the globs now, once.
    const MatchersRef m = matchers_of(a, st, self);
    if (is_pattern_sequence(include)) compiled(m->include, include.ptr());
    if (is_pattern_sequence(exclude)) compiled(m->exclude, exclude.ptr());
    return py::none();
}

py::object normalize_patterns(kit::Args &a) {
    py::handle patterns = a[1];
    py::object items;
    if (PyUnicode_Check(patterns.ptr())) {
        py::list one;
        one.append(patterns);
        items = one;
    } else if (PyDict_Check(patterns.ptr())) {
        items = py::list(patterns.attr("values")());
    } else if (PyList_Check(patterns.ptr())) {
        items = py::reinterpret_borrow<py::object>(patterns);
    } else {
        value_error("Invalid pattern type: ", format(py::type::handle_of(patterns)),
                    ". Expected str, List[str], or Dict[str, str].");
    }
    py::list out;
    for (py::handle pattern : items) {
        if (!PyUnicode_Check(pattern.ptr()))
            value_error("Invalid pattern: ", format(pattern), ". Must be a string.");
        try {
            a.global("re"_id).attr("compile")(a.global("fnmatch"_id).attr("translate")(pattern));
        } catch (py::error_already_set &e) {
            if (!e.matches(a.global("re"_id).attr("error"))) throw;
            py::str msg = py::str("Invalid fnmatch pattern: ") + py::str(format(pattern));
            kit::raise_during(py::handle(PyExc_ValueError)(msg), e);
        }
        out.append(pattern);
    }
    return out;
}

py::object validate_file_types(kit::Args &a) {
    auto set_of = [](py::handle items) {
        PyObject *r = PySet_New(items.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    };
    py::object given = set_of(a[1]), supported = set_of(a.global("SUPPORTED_FILE_TYPES"_id));
    PyObject *diff = PyNumber_Subtract(given.ptr(), supported.ptr());
    if (!diff) throw py::error_already_set();
    auto unsupported = py::reinterpret_steal<py::object>(diff);
    if (kit::truthy(unsupported)) value_error("Unsupported file types: ", format(unsupported));
    return py::reinterpret_borrow<py::object>(a[1]);
}

py::object allowed(kit::Args &a, State &st) {
    py::handle self = a[0], path = a[1];
    const Text text(path);
    const MatchersRef m = matchers_of(a, st, self);
    if (!first_match(a, m->include, py::object(self.attr("include"_id)), text)) return py::bool_(false);
    if (first_match(a, m->exclude, py::object(self.attr("exclude"_id)), text)) return py::bool_(false);
    if (own_steps(st, self))
        return py::bool_(file_type_accepted(self, text) || default_extension_allowed(self, text));
    // Someone gave the filter other steps (a subclass, a patch, an instance attribute): call them.
    if (kit::truthy(call_step(self, "_check_file_type"_id, path))) return py::bool_(true);
    return call_step(self, "_is_default_extension_allowed"_id, path);
}

py::object table_name_and_path(kit::Args &a, State &st) {
    py::handle self = a[0], path = a[1];
    const Text text(path);
    const MatchersRef m = matchers_of(a, st, self);
    py::object pattern = first_match(a, m->include, py::object(self.attr("include"_id)), text);
    py::object table;
    if (!pattern) {
        Py_ssize_t i = text.len;
        while (i > 0 && text[i - 1] != '/') --i;
        table = text.slice(i, text.len);
    } else if (PyUnicode_Check(pattern.ptr())) {
        const Text p(pattern);
        Py_ssize_t e = PyUnicode_Find(pattern.ptr(), "{table}"_id.ptr(), 0, p.len, 1);
        if (e == -2) throw py::error_already_set();
        if (e < 0) e = p.len;
        Py_ssize_t b = 0;
        while (b < e && p[b] == '/') ++b;
        while (e > b && p[e - 1] == '/') --e;
        table = p.slice(b, e);
    } else {
        table = pattern.attr("split")("{table}"_id)[py::int_(0)].attr("strip")("/");
    }
    return py::make_tuple(table, path);
}

}  // namespace

KIT_MODULE(tirolen, m) {
    m.attr("fnmatch") = kit::import_module("fnmatch");
    m.attr("os") = kit::import_module("os");
    m.attr("re") = kit::import_module("re");
    for (const char *name : {"Dict", "List", "Optional", "Tuple", "Union"}) m.attr(name) = kit::typing(name);

    py::list file_types;
    for (const char *t : {"csv", "tsv", "json", "parquet", "avro"}) file_types.append(t);
    m.attr("SUPPORTED_FILE_TYPES") = file_types;
    py::list compressions;
    for (const char *t : {"gz", "bz2", "gzip"}) compressions.append(t);
    m.attr("SUPPORTED_COMPRESSIONS") = compressions;
    // Compiled globs of each live filter, by a weak reference to it.
    m.attr("_matchers") = py::dict();

    auto st = std::make_shared<State>();
    st->forget = kit::function({"_forget", "", "", m}, kit::Signature({kit::Param("ref")}),
                               [st](kit::Args &a) { return forget(a, *st); });

    const py::object str = kit::str_type();
    const py::object boolean = kit::bool_type();
    const py::object str_list = kit::List(str);
    const py::object patterns_type = kit::typing("Union")[py::make_tuple(str, str_list, kit::Dict(str, str))];
    const py::object optional_list = kit::Optional(str_list);
    const py::object pair = kit::typing("Tuple")[py::make_tuple(str, str)];
    auto path_param = [&] { return kit::Param("path", str).exact(kit::str_type()); };

    py::object cls =
        kit::ClassBuilder(m, "PathSpec")
            .method("__init__",
                    {kit::Param("self"), kit::Param("include", patterns_type, py::str("*")),
                     kit::Param("exclude", optional_list, py::none()).exact(kit::list_type()),
                     kit::Param("file_types", optional_list, py::none()).exact(kit::list_type()),
                     kit::Param("default_extension", kit::Optional(str), py::none()).exact(kit::str_type())},
                    [st](kit::Args &a) { return init(a, *st); })
            .method("_normalize_and_validate_patterns",
                    kit::Signature({kit::Param("self"), kit::Param("patterns", patterns_type)}, str_list),
                    [](kit::Args &a) { return normalize_patterns(a); })
            .method("_validate_file_types",
                    kit::Signature(
                        {kit::Param("self"), kit::Param("file_types", str_list).exact(kit::list_type())},
                        str_list),
                    [](kit::Args &a) { return validate_file_types(a); })
            .method("allowed", kit::Signature({kit::Param("self"), path_param()}, boolean),
                    [st](kit::Args &a) { return allowed(a, *st); })
            .method("_check_file_type", kit::Signature({kit::Param("self"), path_param()}, boolean),
                    [](kit::Args &a) -> py::object { return py::bool_(file_type_accepted(a[0], Text(a[1]))); })
            .method("_is_default_extension_allowed", kit::Signature({kit::Param("self"), path_param()}, boolean),
                    [](kit::Args &a) -> py::object {
                        return py::bool_(default_extension_allowed(a[0], Text(a[1])));
                    })
            .method("extract_table_name_and_path", kit::Signature({kit::Param("self"), path_param()}, pair),
                    [st](kit::Args &a) { return table_name_and_path(a, *st); })
            .build();
    py::dict members = cls.attr("__dict__");
    st->check_file_type = members["_check_file_type"];
    st->default_extension_allowed = members["_is_default_extension_allowed"];
}
