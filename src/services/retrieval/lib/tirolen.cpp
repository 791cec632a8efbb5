// tirolen.cpp: the retrieval path filter: include/exclude globs, file types and table names.
#include "kit/kit.hpp"

#include <memory>
#include <string>
#include <utility>

#include "tirolen_glob.hpp"

namespace {

using tirolen::Glob;

/// Past this many compiled globs the cache starts over (fnmatch keeps as many).
constexpr Py_ssize_t kGlobCacheSize = 32768;

/// What the methods share: compiled globs by their text, and interned names.
struct State {
    py::dict globs;  // exact str pattern -> capsule holding its Glob
    py::object include, exclude, file_types, default_extension;
    py::object normalize, validate, check_file_type, default_extension_allowed;
    py::object table_marker;
};

py::object interned(const char *s) { return py::reinterpret_steal<py::object>(PyUnicode_InternFromString(s)); }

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
    std::u32string code_points() const {
        std::u32string out(size_t(len), U'\0');
        for (Py_ssize_t i = 0; i < len; ++i) out[size_t(i)] = (*this)[i];
        return out;
    }
    bool matches(const Glob &g) const {
        switch (kind) {
        case PyUnicode_1BYTE_KIND: return g.match(static_cast<const Py_UCS1 *>(data), size_t(len));
        case PyUnicode_2BYTE_KIND: return g.match(static_cast<const Py_UCS2 *>(data), size_t(len));
        default: return g.match(static_cast<const Py_UCS4 *>(data), size_t(len));
        }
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

void drop_glob(void *p) { delete static_cast<Glob *>(p); }

/// The compiled glob of an exact str pattern, compiling it on first sight.
const Glob &cached_glob(State &st, PyObject *pattern) {
    PyObject *cap = PyDict_GetItemWithError(st.globs.ptr(), pattern);
    if (!cap) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::capsule fresh(new Glob(Text(pattern).code_points()), drop_glob);
        if (PyDict_GET_SIZE(st.globs.ptr()) >= kGlobCacheSize) PyDict_Clear(st.globs.ptr());
        if (PyDict_SetItem(st.globs.ptr(), pattern, fresh.ptr()) < 0) throw py::error_already_set();
        cap = fresh.ptr();  // the dict holds it now
    }
    return *static_cast<const Glob *>(PyCapsule_GetPointer(cap, nullptr));
}

/// fnmatch.fnmatch(path, pattern), natively for any str pattern.
bool fnmatches(kit::Args &a, State &st, py::handle pattern, const Text &path) {
    if (PyUnicode_CheckExact(pattern.ptr())) return path.matches(cached_glob(st, pattern.ptr()));
    if (PyUnicode_Check(pattern.ptr())) return path.matches(Glob(Text(pattern).code_points()));
    // Not a text at all (only after someone replaced the lists): the interpreter decides.
    return py::bool_(a.global("fnmatch").attr("fnmatch")(py::handle(path.obj), pattern)).cast<bool>();
}

/// The first of `patterns` that the path matches, or a null object.
py::object first_match(kit::Args &a, State &st, py::handle patterns, const Text &path) {
    if (PyList_CheckExact(patterns.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(patterns.ptr()); ++i) {
            auto item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(patterns.ptr(), i));
            if (fnmatches(a, st, item, path)) return item;
        }
        return {};
    }
    for (py::handle item : patterns)
        if (fnmatches(a, st, item, path)) return py::reinterpret_borrow<py::object>(item);
    return {};
}

/// os.path.splitext(path)[1] as a [begin, end) slice of the path; begin == end when empty.
std::pair<Py_ssize_t, Py_ssize_t> extension(const Text &p) {
    Py_ssize_t sep = -1, dot = -1;
    for (Py_ssize_t i = p.len - 1; i >= 0; --i) {
        const Py_UCS4 c = p[i];
        if (c == '/') {
            sep = i;
            break;
        }
        if (dot < 0 && c == '.') dot = i;
    }
    if (dot > sep)
        for (Py_ssize_t i = sep + 1; i < dot; ++i)  // leading dots of the name are no extension
            if (p[i] != '.') return {dot, p.len};
    return {p.len, p.len};
}

/// The extension stripped of its dots is one of the accepted file types.
bool file_type_accepted(State &st, py::handle self, const Text &path) {
    auto [b, e] = extension(path);
    while (b < e && path[b] == '.') ++b;
    while (e > b && path[e - 1] == '.') --e;
    py::object types = self.attr(st.file_types);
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

bool default_extension_allowed(State &st, py::handle self, const Text &path) {
    if (extension(path).first != path.len) return false;
    return self.attr(st.default_extension).is_none();
}

/// `raise exc` inside `except: ...` that caught `handled`: it becomes the __context__.
[[noreturn]] void raise_while_handling(py::handle exc, py::handle handled) {
    PyObject *type, *value, *tb;
    PyErr_GetExcInfo(&type, &value, &tb);
    PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(handled.ptr()))),
                     Py_NewRef(handled.ptr()), PyException_GetTraceback(handled.ptr()));
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    PyErr_SetExcInfo(type, value, tb);
    throw py::error_already_set();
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
    py::object include = self.attr(st.normalize)(a[1]);
    self.attr(st.include) = include;
    py::object exclude = self.attr(st.normalize)(PyObject_IsTrue(a[2].ptr()) ? py::object(py::reinterpret_borrow<py::object>(a[2])) : py::list());
    self.attr(st.exclude) = exclude;
    py::object types = PyObject_IsTrue(a[3].ptr()) ? py::reinterpret_borrow<py::object>(a[3])
                                                   : a.global("SUPPORTED_FILE_TYPES");
    self.attr(st.file_types) = self.attr(st.validate)(types);
    self.attr(st.default_extension) = a[4];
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
        if (!PyUnicode_Check(pattern.ptr())) value_error("Invalid pattern: ", format(pattern), ". Must be a string.");
        try {
            a.global("re").attr("compile")(a.global("fnmatch").attr("translate")(pattern));
        } catch (py::error_already_set &e) {
            if (!e.matches(a.global("re").attr("error"))) throw;
            py::str msg = py::str("Invalid fnmatch pattern: ") + py::str(format(pattern));
            raise_while_handling(py::handle(PyExc_ValueError)(msg), e.value());
        }
        if (PyUnicode_CheckExact(pattern.ptr())) cached_glob(st, pattern.ptr());  // compile it now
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
    py::object given = set_of(a[1]), supported = set_of(a.global("SUPPORTED_FILE_TYPES"));
    PyObject *diff = PyNumber_Subtract(given.ptr(), supported.ptr());
    if (!diff) throw py::error_already_set();
    auto unsupported = py::reinterpret_steal<py::object>(diff);
    if (PyObject_IsTrue(unsupported.ptr())) value_error("Unsupported file types: ", format(unsupported));
    return py::reinterpret_borrow<py::object>(a[1]);
}

py::object allowed(kit::Args &a, State &st) {
    py::handle self = a[0], path = a[1];
    const Text text(path);
    if (!first_match(a, st, py::object(self.attr(st.include)), text)) return py::bool_(false);
    if (first_match(a, st, py::object(self.attr(st.exclude)), text)) return py::bool_(false);
    if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject *>(a.owner().ptr())) {
        return py::bool_(file_type_accepted(st, self, text) || default_extension_allowed(st, self, text));
    }
    // A subclass may have its own steps.
    if (PyObject_IsTrue(self.attr(st.check_file_type)(path).ptr())) return py::bool_(true);
    return self.attr(st.default_extension_allowed)(path);
}

py::object table_name_and_path(kit::Args &a, State &st) {
    py::handle self = a[0], path = a[1];
    const Text text(path);
    py::object pattern = first_match(a, st, py::object(self.attr(st.include)), text);
    py::object table;
    if (!pattern) {
        Py_ssize_t i = text.len;
        while (i > 0 && text[i - 1] != '/') --i;
        table = text.slice(i, text.len);
    } else if (PyUnicode_Check(pattern.ptr())) {
        const Text p(pattern);
        Py_ssize_t e = PyUnicode_Find(pattern.ptr(), st.table_marker.ptr(), 0, p.len, 1);
        if (e == -2) throw py::error_already_set();
        if (e < 0) e = p.len;
        Py_ssize_t b = 0;
        while (b < e && p[b] == '/') ++b;
        while (e > b && p[e - 1] == '/') --e;
        table = p.slice(b, e);
    } else {
        table = pattern.attr("split")(st.table_marker)[py::int_(0)].attr("strip")("/");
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
    st->include = interned("include");
    st->exclude = interned("exclude");
    st->file_types = interned("file_types");
    st->default_extension = interned("default_extension");
    st->normalize = interned("_normalize_and_validate_patterns");
    st->validate = interned("_validate_file_types");
    st->check_file_type = interned("_check_file_type");
    st->default_extension_allowed = interned("_is_default_extension_allowed");
    st->table_marker = interned("{table}");

    const py::object str = py::reinterpret_borrow<py::object>(kit::str_type());
    const py::object boolean = py::reinterpret_borrow<py::object>(kit::bool_type());
    const py::object str_list = kit::List(str);
    const py::object patterns_type = kit::typing("Union")[py::make_tuple(str, str_list, kit::Dict(str, str))];
    const py::object optional_list = kit::Optional(str_list);
    auto path_param = [&] { return kit::Param("path", str).exact(kit::str_type()); };

    kit::ClassBuilder(m, "PathSpec")
        .method("__init__",
                {kit::Param("self"), kit::Param("include", patterns_type, py::str("*")),
                 kit::Param("exclude", optional_list, py::none()).exact(kit::list_type()),
                 kit::Param("file_types", optional_list, py::none()).exact(kit::list_type()),
                 kit::Param("default_extension", kit::Optional(str), py::none()).exact(kit::str_type())},
                [st](kit::Args &a) { return init(a, *st); })
        .method("_normalize_and_validate_patterns",
                kit::Signature({kit::Param("self"), kit::Param("patterns", patterns_type)}, str_list),
                [st](kit::Args &a) { return normalize_patterns(a, *st); })
        .method("_validate_file_types",
                kit::Signature({kit::Param("self"), kit::Param("file_types", str_list).exact(kit::list_type())},
                               str_list),
                [](kit::Args &a) { return validate_file_types(a); })
        .method("allowed", kit::Signature({kit::Param("self"), path_param()}, boolean),
                [st](kit::Args &a) { return allowed(a, *st); })
        .method("_check_file_type", kit::Signature({kit::Param("self"), path_param()}, boolean),
                [st](kit::Args &a) -> py::object {
                    return py::bool_(file_type_accepted(*st, a[0], Text(a[1])));
                })
        .method("_is_default_extension_allowed", kit::Signature({kit::Param("self"), path_param()}, boolean),
                [st](kit::Args &a) -> py::object {
                    return py::bool_(default_extension_allowed(*st, a[0], Text(a[1])));
                })
        .method("extract_table_name_and_path",
                kit::Signature({kit::Param("self"), path_param()}, kit::typing("Tuple")[py::make_tuple(str, str)]),
                [st](kit::Args &a) { return table_name_and_path(a, *st); })
        .build();
}
