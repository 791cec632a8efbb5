// tirolen.cpp: the retrieval path filter: include/exclude globs, file types and table names.
#include "kit/kit.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tirolen_glob.hpp"

namespace {

using tirolen::Glob;

/// Past this many compiled globs the cache starts over (fnmatch keeps as many).
constexpr Py_ssize_t kGlobCacheSize = 32768;
/// Pattern lists remembered with their compiled globs (direct-mapped by address).
constexpr size_t kListSlots = 256;

using GlobPtr = std::shared_ptr<const Glob>;

/// The globs of one pattern list, compiled when the list was last seen as it is now.
struct CompiledList {
    py::object list;                 // held, so that no other list can take its address
    std::vector<py::object> items;   // the items then, held for the same reason
    std::vector<GlobPtr> globs;      // null where an item is not a text

    bool current(PyObject *l) const {
        if (l != list.ptr() || PyList_GET_SIZE(l) != Py_ssize_t(items.size())) return false;
        for (size_t i = 0; i < items.size(); ++i)
            if (PyList_GET_ITEM(l, Py_ssize_t(i)) != items[i].ptr()) return false;
        return true;
    }
};

/// What the methods of one module share: compiled globs by text and by pattern list.
struct State {
    py::dict globs;  // exact str pattern -> capsule holding its GlobPtr
    std::vector<std::shared_ptr<const CompiledList>> lists{kListSlots};
};

/// Read-only view of a str's code points, whatever its storage width.
struct Text {
    PyObject *obj;
    int kind;
    const void *data;
    Py_ssize_t len;

    explicit Text(py::handle s) : obj(s.ptr()) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(obj) < 0) throw py::error_already_set();
#endif
        kind = PyUnicode_KIND(obj);
        data = PyUnicode_DATA(obj);
        len = PyUnicode_GET_LENGTH(obj);
    }
    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
    /// f(chars, length) over the storage as it is.
    template <class F>
    decltype(auto) visit(F &&f) const {
        switch (kind) {
        case PyUnicode_1BYTE_KIND: return f(static_cast<const Py_UCS1 *>(data), size_t(len));
        case PyUnicode_2BYTE_KIND: return f(static_cast<const Py_UCS2 *>(data), size_t(len));
        default: return f(static_cast<const Py_UCS4 *>(data), size_t(len));
        }
    }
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

void drop_glob(void *p) { delete static_cast<GlobPtr *>(p); }

/// The compiled glob of a str pattern; exact ones are compiled once and kept by their text.
GlobPtr glob_of(State &st, PyObject *pattern) {
    if (!PyUnicode_CheckExact(pattern)) return std::make_shared<const Glob>(Text(pattern).code_points());
    if (PyObject *cap = PyDict_GetItemWithError(st.globs.ptr(), pattern))
        return *static_cast<GlobPtr *>(PyCapsule_GetPointer(cap, nullptr));
    if (PyErr_Occurred()) throw py::error_already_set();
    auto glob = std::make_shared<const Glob>(Text(pattern).code_points());
    py::capsule cap(new GlobPtr(glob), drop_glob);
    if (PyDict_GET_SIZE(st.globs.ptr()) >= kGlobCacheSize) PyDict_Clear(st.globs.ptr());
    if (PyDict_SetItem(st.globs.ptr(), pattern, cap.ptr()) < 0) throw py::error_already_set();
    return glob;
}

/// The compiled globs of an exact list of patterns, compiling what the list holds now
/// unless it is unchanged since it was last seen.
std::shared_ptr<const CompiledList> compiled(State &st, PyObject *list) {
    auto &slot = st.lists[(reinterpret_cast<uintptr_t>(list) >> 4) % kListSlots];
    if (slot && slot->current(list)) return slot;
    auto fresh = std::make_shared<CompiledList>();
    fresh->list = py::reinterpret_borrow<py::object>(list);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject *item = PyList_GET_ITEM(list, i);
        fresh->items.push_back(py::reinterpret_borrow<py::object>(item));
        fresh->globs.push_back(PyUnicode_Check(item) ? glob_of(st, item) : nullptr);
    }
    slot = fresh;
    return fresh;
}

/// fnmatch.fnmatch(path, pattern) for a pattern that is not a text (only after someone
/// replaced the lists): the interpreter decides.
bool interpreter_fnmatch(kit::Args &a, py::handle pattern, const Text &path) {
    return py::bool_(a.global("fnmatch"_id).attr("fnmatch")(py::handle(path.obj), pattern)).cast<bool>();
}

/// The first of `patterns` that the path matches, or a null object.
py::object first_match(kit::Args &a, State &st, py::handle patterns, const Text &path) {
    if (PyList_CheckExact(patterns.ptr())) {
        const auto list = compiled(st, patterns.ptr());  // held: a fallback may run Python code
        for (size_t i = 0; i < list->items.size(); ++i) {
            const GlobPtr &glob = list->globs[i];
            const py::object &item = list->items[i];
            if (glob ? path.matches(*glob) : interpreter_fnmatch(a, item, path)) return item;
        }
        return {};
    }
    for (py::handle item : patterns) {
        const bool hit = PyUnicode_Check(item.ptr()) ? path.matches(*glob_of(st, item.ptr()))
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

py::object format(py::handle obj) {
    PyObject *r = PyObject_Format(obj.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

[[noreturn]] void value_error(const char *head, py::handle detail, const char *tail = "") {
    py::str msg = py::str(head) + py::str(detail) + py::str(tail);
    kit::raise(py::handle(PyExc_ValueError)(msg));
}

py::object init(kit::Args &a) {
    py::handle self = a[0];
    self.attr("include"_id) = self.attr("_normalize_and_validate_patterns"_id)(a[1]);
    py::object exclude = PyObject_IsTrue(a[2].ptr()) ? py::reinterpret_borrow<py::object>(a[2]) : py::list();
    self.attr("exclude"_id) = self.attr("_normalize_and_validate_patterns"_id)(exclude);
    py::object types = PyObject_IsTrue(a[3].ptr()) ? py::reinterpret_borrow<py::object>(a[3])
                                                   : a.global("SUPPORTED_FILE_TYPES"_id);
    self.attr("file_types"_id) = self.attr("_validate_file_types"_id)(types);
    self.attr("default_extension"_id) = a[4];
    return py::none();
}

py::object normalize_patterns(kit::Args &a, State &st) {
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
    compiled(st, out.ptr());  // compile the globs now, once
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
    if (PyObject_IsTrue(unsupported.ptr())) value_error("Unsupported file types: ", format(unsupported));
    return py::reinterpret_borrow<py::object>(a[1]);
}

py::object allowed(kit::Args &a, State &st) {
    py::handle self = a[0], path = a[1];
    const Text text(path);
    if (!first_match(a, st, py::object(self.attr("include"_id)), text)) return py::bool_(false);
    if (first_match(a, st, py::object(self.attr("exclude"_id)), text)) return py::bool_(false);
    if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject *>(a.owner().ptr())) {
        return py::bool_(file_type_accepted(self, text) || default_extension_allowed(self, text));
    }
    // A subclass may have its own steps.
    if (PyObject_IsTrue(self.attr("_check_file_type"_id)(path).ptr())) return py::bool_(true);
    return self.attr("_is_default_extension_allowed"_id)(path);
}

py::object table_name_and_path(kit::Args &a, State &st) {
    py::handle self = a[0], path = a[1];
    const Text text(path);
    py::object pattern = first_match(a, st, py::object(self.attr("include"_id)), text);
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

    auto st = std::make_shared<State>();

    const py::object str = kit::str_type();
    const py::object boolean = kit::bool_type();
    const py::object str_list = kit::List(str);
    const py::object patterns_type = kit::typing("Union")[py::make_tuple(str, str_list, kit::Dict(str, str))];
    const py::object optional_list = kit::Optional(str_list);
    const py::object pair = kit::typing("Tuple")[py::make_tuple(str, str)];
    auto path_param = [&] { return kit::Param("path", str).exact(kit::str_type()); };

    kit::ClassBuilder(m, "PathSpec")
        .method("__init__",
                {kit::Param("self"), kit::Param("include", patterns_type, py::str("*")),
                 kit::Param("exclude", optional_list, py::none()).exact(kit::list_type()),
                 kit::Param("file_types", optional_list, py::none()).exact(kit::list_type()),
                 kit::Param("default_extension", kit::Optional(str), py::none()).exact(kit::str_type())},
                [](kit::Args &a) { return init(a); })
        .method("_normalize_and_validate_patterns",
                kit::Signature({kit::Param("self"), kit::Param("patterns", patterns_type)}, str_list),
                [st](kit::Args &a) { return normalize_patterns(a, *st); })
        .method("_validate_file_types",
                kit::Signature(
                    {kit::Param("self"), kit::Param("file_types", str_list).exact(kit::list_type())}, str_list),
                [](kit::Args &a) { return validate_file_types(a); })
        .method("allowed", kit::Signature({kit::Param("self"), path_param()}, boolean),
                [st](kit::Args &a) { return allowed(a, *st); })
        .method("_check_file_type", kit::Signature({kit::Param("self"), path_param()}, boolean),
                [](kit::Args &a) -> py::object {
                    return py::bool_(file_type_accepted(a[0], Text(a[1])));
                })
        .method("_is_default_extension_allowed",
                kit::Signature({kit::Param("self"), path_param()}, boolean),
                [](kit::Args &a) -> py::object {
                    return py::bool_(default_extension_allowed(a[0], Text(a[1])));
                })
        .method("extract_table_name_and_path",
                kit::Signature({kit::Param("self"), path_param()}, pair),
                [st](kit::Args &a) { return table_name_and_path(a, *st); })
        .build();
}
