// tirolen.cpp: the retrieval path filter: include/exclude globs, file types and table names.
//
// `allowed` and its two steps are stated once each (allowed_rule, check_file_type_rule,
// default_extension_rule), over a reader of the filter: `Attributes` asks the filter for its
// attributes and steps as Python code would, `Known` answers from what an earlier call recorded
// of a plain filter while that record provably holds. The rest is caching in front of them: the
// globs of each pattern list compiled once, and per filter the record.
#include "kit/kit.hpp"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tirolen_glob.hpp"

namespace {

using tirolen::Glob;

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

// ---- pattern lists, compiled ----

bool is_pattern_sequence(py::handle patterns) {
    return PyList_CheckExact(patterns.ptr()) || PyTuple_CheckExact(patterns.ptr());
}

/// A pattern list (or tuple) compiled as it stood: the list and its items, held so that no
/// other object takes their addresses while this lives (an unchanged list is then known by
/// identity alone), and each text item's glob. The items and, when every item is a text, the
/// globs packed for paths of one byte a code point lie in one block, so that checking a list
/// and matching it read a line or two:
///     count | packed size | items | packed globs
class Patterns {
public:
    static constexpr size_t none = Glob::no_match;

    explicit Patterns(PyObject *seq) : seq_(py::reinterpret_borrow<py::object>(seq)) {
        const size_t n = size_t(PySequence_Fast_GET_SIZE(seq));
        PyObject *const *items = PySequence_Fast_ITEMS(seq);
        globs_.reserve(n);  // the packed globs refer to them: they stay where they are
        for (size_t i = 0; i < n; ++i) {
            const bool text = PyUnicode_Check(items[i]);
            if (text)
                globs_.emplace_back(Glob(Text(items[i]).code_points()));
            else
                globs_.emplace_back();
            all_text_ = all_text_ && text;
        }
        std::string packed;
        if (all_text_)
            for (const std::optional<Glob> &glob : globs_) glob->pack(packed);
        block_.resize(1 + n + (packed.size() + 7) / 8);
        block_[0] = uint64_t(n) | uint64_t(packed.size()) << 32;
        for (size_t i = 0; i < n; ++i) block_[1 + i] = reinterpret_cast<uintptr_t>(Py_NewRef(items[i]));
        std::memcpy(block_.data() + 1 + n, packed.data(), packed.size());
    }
    ~Patterns() {
        for (size_t i = 0; i < size(); ++i) Py_DECREF(item(i).ptr());
    }
    Patterns(const Patterns &) = delete;
    Patterns &operator=(const Patterns &) = delete;

    const uint64_t *block() const { return block_.data(); }
    size_t block_size() const { return block_.size(); }
    /// Whether `seq` holds the items of `block`, in that order.
    static bool holds(const uint64_t *block, PyObject *seq) {
        const size_t n = size_t(uint32_t(block[0]));
        if (Py_SIZE(seq) != Py_ssize_t(n)) return false;
        PyObject *const *now = PySequence_Fast_ITEMS(seq);
        for (size_t i = 0; i < n; ++i)
            if (reinterpret_cast<uintptr_t>(now[i]) != block[1 + i]) return false;
        return true;
    }
    /// The index of the first glob packed in `block` that the path of one byte a code point
    /// matches, or `none`.
    static size_t first_packed(const uint64_t *block, const Text &path) {
        const auto *packed = reinterpret_cast<const uint8_t *>(block + 1 + uint32_t(block[0]));
        return Glob::match_packed(packed, packed + (block[0] >> 32), static_cast<const uint8_t *>(path.data),
                                  size_t(path.len));
    }

    /// Whether `seq` is the list compiled and still holds the same items.
    bool current(PyObject *seq) const { return seq == seq_.ptr() && holds(block(), seq); }
    /// Whether every item is a text, so that the globs alone decide.
    bool all_text() const { return all_text_; }
    size_t size() const { return size_t(uint32_t(block_[0])); }
    py::handle item(size_t i) const { return reinterpret_cast<PyObject *>(block_[1 + i]); }
    /// Item i's glob; null where the item is not a text.
    const Glob *glob(size_t i) const { return globs_[i] ? &*globs_[i] : nullptr; }

    /// The index of the first glob the path matches, or `none`; only when all_text().
    size_t first(const Text &path) const {
        if (path.kind == PyUnicode_1BYTE_KIND) return first_packed(block(), path);
        for (size_t i = 0; i < globs_.size(); ++i)
            if (path.matches(*globs_[i])) return i;
        return none;
    }

private:
    py::object seq_;
    std::vector<std::optional<Glob>> globs_;
    std::vector<uint64_t> block_;
    bool all_text_ = true;
};

using PatternsPtr = std::shared_ptr<const Patterns>;

/// The globs of `seq` as `slot` keeps them, compiled anew when it is another list or its items
/// changed; what the slot held before goes to `retired`, for the caller to let go when it is done
/// (releasing a list's items may run Python code).
const Patterns &compiled(PatternsPtr &slot, PyObject *seq, PatternsPtr &retired) {
    if (!slot || !slot->current(seq)) [[unlikely]]
        retired = std::exchange(slot, std::make_shared<const Patterns>(seq));
    return *slot;
}

// ---- what the rules read of a path ----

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

/// `path[b:e] in types` (1 or 0) when no Python code takes part: `types` is a list of exact str.
/// -1 when it is not.
int listed_plainly(PyObject *types, const Text &path, Py_ssize_t b, Py_ssize_t e) {
    if (!PyList_CheckExact(types)) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(types); ++i) {
        PyObject *item = PyList_GET_ITEM(types, i);
        if (!PyUnicode_CheckExact(item)) return -1;
        if (PyUnicode_GET_LENGTH(item) == e - b && path.slice_equals(b, e, Text(item))) return 1;
    }
    return 0;
}

// ---- the rules ----
// A reader answers 1 or 0 for yes and no, or -1 where it cannot tell without running Python code;
// the rule then gives up (a null object), having changed nothing.

/// `_check_file_type`: the extension that os.path.splitext gives, without its leading and
/// trailing dots, is one of the filter's file types.
template <class Filter>
int check_file_type_rule(Filter &f, const Text &path) {
    auto [b, e] = extension(path);
    while (b < e && path[b] == '.') ++b;
    while (e > b && path[e - 1] == '.') --e;
    return f.file_type_listed(path, b, e);
}

/// `_is_default_extension_allowed`: the path has no extension and no default extension is set.
template <class Filter>
int default_extension_rule(Filter &f, const Text &path) {
    if (extension(path).first != path.len) return 0;
    return f.default_extension_is_none();
}

/// `allowed`: no include pattern matching refuses the path, any exclude pattern matching refuses
/// it, and the two steps decide the rest: a true file-type step lets it on, and otherwise the
/// default-extension step answers.
template <class Filter>
py::object allowed_rule(Filter &f, const Text &path) {
    const int included = f.include_matches(path);
    if (included <= 0) return included < 0 ? py::object() : py::bool_(false);
    const int excluded = f.exclude_matches(path);
    if (excluded != 0) return excluded < 0 ? py::object() : py::bool_(false);
    const int typed = f.check_file_type(path);
    if (typed != 0) return typed < 0 ? py::object() : py::bool_(true);
    return f.default_extension_allowed(path);
}

// ---- per filter: the compiled lists and the record ----

/// What a filter's instance dict holds under the names `allowed` reads (borrowed from it); null
/// where a name is missing.
struct Held {
    PyObject *include = nullptr, *exclude = nullptr, *types = nullptr, *default_extension = nullptr;
    bool steps_shadowed = false;  // the instance has a step of its own
    bool operator==(const Held &) const = default;
};

/// What `allowed` read of a plain filter (see `record`): the version tag of its type, its
/// instance dict and what that held, with what shows that it still does (see `Seen`). The two
/// lists' compiled blocks are copied side by side into one, made when the record is, so that a
/// call reads a few neighbouring lines even when a service asks thousands of filters in turn;
/// their globs are held.
struct Record {
    unsigned int tag = 0;     // 0: nothing recorded
    uint32_t exclude_at = 0;  // where the exclude list's block starts
    const PyObject *dict = nullptr;
#if PY_VERSION_HEX < 0x030C0000
    uint64_t version = 0;
#endif
    std::unique_ptr<uint64_t[]> blocks;
    Held held;
    PatternsPtr include_patterns, exclude_patterns;
};

/// What the module keeps of one filter for every way of asking it.
struct Entry {
    PatternsPtr include, exclude;
    const PyObject *owner = nullptr;  // the filter's address, under which the table finds this
};

constexpr const char *kEntryCapsule = "tirolen.Entry";

/// The known filters by address, each with its entry and its record: open addressing with linear
/// probing, so that a service asking thousands of filters in turn reads one slot a call, and
/// from there in parallel what the record names (a node-based map reads three or four lines
/// one after the other).
class FilterTable {
public:
    struct alignas(64) Slot {
        const PyObject *key = nullptr;
        Record record;  // what a plain call reads, in the slot's first line or two
        Entry *entry = nullptr;
        py::object capsule;  // owns the entry, with the registry
    };

    Slot *find(const PyObject *key) {
        if (slots_.empty()) return nullptr;
        for (size_t i = home(key);; i = (i + 1) & mask()) {
            Slot &s = slots_[i];
            if (s.key == key) return &s;
            if (!s.key) return nullptr;
        }
    }

    void put(const PyObject *key, py::object capsule, Entry *entry) {
        Slot old;  // released once the table is consistent: releasing may run Python code
        if (Slot *s = find(key)) {
            old = std::move(*s);
            *s = Slot{key, {}, entry, std::move(capsule)};
            return;
        }
        if ((used_ + 1) * 2 > slots_.size()) grow();
        place(Slot{key, {}, entry, std::move(capsule)});
        ++used_;
    }

    /// Take out the filter's slot, if its entry is the one that `capsule` owns.
    void erase(const PyObject *key, PyObject *capsule) {
        Slot *s = find(key);
        if (!s || s->capsule.ptr() != capsule) return;
        Slot old = std::move(*s);  // released at the end, as in `put`
        size_t hole = size_t(s - slots_.data());
        *s = Slot{};
        --used_;
        // Move back the entries that probed past the hole, so that no probe stops short.
        for (size_t j = (hole + 1) & mask(); slots_[j].key; j = (j + 1) & mask()) {
            const size_t k = home(slots_[j].key);
            const bool stays = hole < j ? (hole < k && k <= j) : (hole < k || k <= j);
            if (stays) continue;
            slots_[hole] = std::move(slots_[j]);
            slots_[j] = Slot{};
            hole = j;
        }
    }

private:
    size_t mask() const { return slots_.size() - 1; }
    size_t home(const PyObject *key) const {
        return size_t((uint64_t(reinterpret_cast<uintptr_t>(key)) >> 4) * 0x9E3779B97F4A7C15ull >> 20) &
               mask();
    }
    void place(Slot &&s) {
        size_t i = home(s.key);
        while (slots_[i].key) i = (i + 1) & mask();
        slots_[i] = std::move(s);
    }
    void grow() {
        std::vector<Slot> old =
            std::exchange(slots_, std::vector<Slot>(std::max<size_t>(16, slots_.size() * 2)));
        for (Slot &s : old)
            if (s.key) place(std::move(s));
    }

    std::vector<Slot> slots_;
    size_t used_ = 0;
};

/// What the methods of one module share.
struct State {
    // The class's own steps, so that `allowed` can tell when nobody replaced them.
    py::object check_file_type, default_extension_allowed;
    // Called with the weak reference of a filter that is going away: drops its entry.
    py::object forget;
    // The registry's entries by the filter's address, so that a call finds its filter's entry
    // without making a weak reference and hashing it; `forget` takes an entry out of both.
    FilterTable by_filter;
};

// ---- reading a filter as Python code does ----

/// What looking `name` up on the type finds (in the first dict of its MRO that holds it),
/// borrowed from that dict; null when no dict does. Nothing is called.
PyObject *type_lookup(PyTypeObject *tp, py::handle name) {
    PyObject *mro = tp->tp_mro;
    if (!mro) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        PyObject *dict = PyType_GetDict(base);  // the builtin types keep theirs elsewhere
        Py_XDECREF(dict);                       // the type holds it
#else
        PyObject *dict = base->tp_dict;
#endif
        if (!dict) continue;
        if (PyObject *found = PyDict_GetItemWithError(dict, name.ptr())) return found;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return nullptr;
}

/// Filters whose instances are told apart by identity alone can key the registry.
bool registrable(PyTypeObject *tp) {
    return tp->tp_hash == PyBaseObject_Type.tp_hash &&
           tp->tp_richcompare == PyBaseObject_Type.tp_richcompare && tp->tp_weaklistoffset != 0;
}

/// The filter's instance dict, borrowed (the filter holds it); null when its type gives it none.
PyObject *instance_dict(PyObject *self) {
    if (Py_TYPE(self)->tp_dictoffset == 0) return nullptr;
    PyObject *dict = PyObject_GenericGetDict(self, nullptr);
    if (!dict) throw py::error_already_set();
    Py_DECREF(dict);
    return dict;
}

/// Whether `self.<name>` would be the class's own step: found as `own` on the type and not
/// shadowed by the instance.
bool own_step(py::handle self, py::handle name, py::handle own, PyObject *dict) {
    if (type_lookup(Py_TYPE(self.ptr()), name) != own.ptr()) return false;
    if (!dict) return true;
    int r = PyDict_Contains(dict, name.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 0;
}

/// Whether both steps of `allowed` are the class's own, so that they may run here directly.
bool own_steps(const State &st, py::handle self) {
    if (Py_TYPE(self.ptr())->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject *dict = instance_dict(self.ptr());
    return own_step(self, "_check_file_type"_id, st.check_file_type, dict) &&
           own_step(self, "_is_default_extension_allowed"_id, st.default_extension_allowed, dict);
}

/// fnmatch.fnmatch(path, pattern) for a pattern that is not a text (only after someone
/// replaced the lists): the interpreter decides.
bool interpreter_fnmatch(kit::Args &a, py::handle pattern, const Text &path) {
    return kit::truthy(a.global("fnmatch"_id).attr("fnmatch")(py::handle(path.obj), pattern));
}

/// The first of `patterns` that the path matches, or a null object; `slot` keeps the globs of a
/// list or tuple compiled between calls.
py::object first_match(kit::Args &a, PatternsPtr &slot, py::handle patterns, const Text &path) {
    if (is_pattern_sequence(patterns)) {
        PatternsPtr retired;
        compiled(slot, patterns.ptr(), retired);
        const PatternsPtr list = slot;  // held: fnmatch may run Python code that compiles the slot anew
        if (list->all_text()) {
            const size_t i = list->first(path);
            return i == Patterns::none ? py::object() : py::reinterpret_borrow<py::object>(list->item(i));
        }
        for (size_t i = 0; i < list->size(); ++i) {
            const Glob *glob = list->glob(i);
            if (glob ? path.matches(*glob) : interpreter_fnmatch(a, list->item(i), path))
                return py::reinterpret_borrow<py::object>(list->item(i));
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

/// The filter read as Python code reads it: each attribute when the rule needs it, the steps
/// called as methods where someone replaced them. It always answers.
struct Attributes {
    kit::Args &a;
    const State &st;
    py::handle self;
    Entry *entry = nullptr;  // where the pattern lists' globs are kept; only `allowed` matches
    bool own = true;

    int include_matches(const Text &path) {
        return bool(first_match(a, entry->include, py::object(self.attr("include"_id)), path));
    }
    int exclude_matches(const Text &path) {
        return bool(first_match(a, entry->exclude, py::object(self.attr("exclude"_id)), path));
    }
    int check_file_type(const Text &path) {
        own = own_steps(st, self);  // asked once the patterns have let the path on
        if (own) return check_file_type_rule(*this, path);
        return kit::truthy(kit::call_method(self, "_check_file_type"_id, path.obj));
    }
    py::object default_extension_allowed(const Text &path) {
        if (own) return py::bool_(default_extension_rule(*this, path) == 1);
        return kit::call_method(self, "_is_default_extension_allowed"_id, path.obj);
    }
    int file_type_listed(const Text &path, Py_ssize_t b, Py_ssize_t e) {
        py::object types = self.attr("file_types"_id);
        const int listed = listed_plainly(types.ptr(), path, b, e);
        if (listed >= 0) return listed;
        // Entries that are not plain str compare as the interpreter's `in` compares them.
        return kit::contains(types, path.slice(b, e));
    }
    int default_extension_is_none() { return self.attr("default_extension"_id).is_none(); }
};

// ---- the record of a plain filter ----

/// What `dict` holds under the names `allowed` reads. Keys that are not str may run Python code
/// while it is searched.
Held held_by(PyObject *dict) {
    auto get = [&](py::handle name) { return PyDict_GetItemWithError(dict, name.ptr()); };
    Held h;
    h.include = get("include"_id);
    h.exclude = get("exclude"_id);
    h.types = get("file_types"_id);
    h.default_extension = get("default_extension"_id);
    h.steps_shadowed = get("_check_file_type"_id) || get("_is_default_extension_allowed"_id);
    if (PyErr_Occurred()) throw py::error_already_set();
    return h;
}

#if PY_VERSION_HEX < 0x030C0000
// Every dict carries a version, unique over the process and renewed by any change to it: a dict
// at the address seen with the version seen holds what it held then.
using Seen = uint64_t;
Seen seen(PyObject *dict) { return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag; }
bool still(const Record &r, const Seen &now) { return now == r.version; }
void keep(Record &r, const Seen &now) { r.version = now; }
#else
// From 3.12 on dict versions are deprecated, and 3.13 stores an instance's attributes without
// renewing its dict's version or telling the dict's watchers (while the dict shares the
// instance's inline values): what the dict holds under those names is read again at every call.
using Seen = Held;
Seen seen(PyObject *dict) { return held_by(dict); }
bool still(const Record &r, const Seen &now) { return now == r.held; }
void keep(Record &, const Seen &) {}
#endif

/// The type's version tag, which any change to the type or its bases renews, and which names one
/// type: tags are never given twice. 0 while it has none (3.13 leaves the flag alone).
unsigned int version_tag(const PyTypeObject *tp) {
#if PY_VERSION_HEX < 0x030D0000
    if (!(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return tp->tp_version_tag;
}

/// Whether the instances of `tp` keep the filter's attributes in their dict with nothing in
/// between (no __getattribute__ or __getattr__, no data descriptor of those names on the class),
/// have the class's own steps and are told apart by identity.
bool plain_type(const State &st, PyTypeObject *tp) {
    if (tp->tp_getattro != PyObject_GenericGetAttr || !registrable(tp)) return false;
    for (py::handle name : {"include"_id, "exclude"_id, "file_types"_id, "default_extension"_id}) {
        PyObject *found = type_lookup(tp, name);
        if (found && Py_TYPE(found)->tp_descr_set) return false;
    }
    return type_lookup(tp, "_check_file_type"_id) == st.check_file_type.ptr() &&
           type_lookup(tp, "_is_default_extension_allowed"_id) == st.default_extension_allowed.ptr();
}

/// Whether the record holds for a filter of type `tp` whose instance dict is `dict` and shows
/// `now`: they are the ones recorded, and neither changed since.
bool record_holds(const Record &r, const PyTypeObject *tp, PyObject *dict, const Seen &now) {
    return r.tag && version_tag(tp) == r.tag && dict == r.dict && still(r, now);
}

/// Record into `r` what `allowed` reads of a plain filter whose instance dict holds its
/// attributes, compiling its pattern lists where they changed (what was compiled before goes to
/// `retired`). False where the attributes must be asked for. Python code may run meanwhile (a
/// dict key's __eq__).
bool record(const State &st, Record &r, Entry &e, PyObject *self, PatternsPtr (&retired)[2]) {
    PyTypeObject *tp = Py_TYPE(self);
    const unsigned int tag = version_tag(tp);
    if (!tag || !plain_type(st, tp)) return false;
    PyObject *dict = instance_dict(self);
    if (!dict || !PyDict_CheckExact(dict)) return false;
    const Seen before = seen(dict);
    const Held held = held_by(dict);
    // Python code run by the lookups may have changed the filter: then it is read another time.
    if (!(seen(dict) == before) || version_tag(tp) != tag || instance_dict(self) != dict) return false;
    if (!held.include || !held.exclude || !held.types || !held.default_extension || held.steps_shadowed ||
        !is_pattern_sequence(held.include) || !is_pattern_sequence(held.exclude))
        return false;
    if (!compiled(e.include, held.include, retired[0]).all_text() ||
        !compiled(e.exclude, held.exclude, retired[1]).all_text())
        return false;
    const size_t ni = e.include->block_size(), ne = e.exclude->block_size();
    r.blocks = std::make_unique_for_overwrite<uint64_t[]>(ni + ne);
    std::copy_n(e.include->block(), ni, r.blocks.get());
    std::copy_n(e.exclude->block(), ne, r.blocks.get() + ni);
    r.tag = tag;
    r.exclude_at = uint32_t(ni);
    r.dict = dict;
    keep(r, before);
    r.held = held;
    r.include_patterns = e.include;
    r.exclude_patterns = e.exclude;
    return true;
}

/// The filter as its record has it, for as long as that holds: no Python code runs.
struct Known {
    const Record &r;

    static int matches(const Patterns &patterns, const uint64_t *block, PyObject *seq, const Text &path) {
        if (!Patterns::holds(block, seq)) return -1;  // items replaced: compiled again the ordinary way
        const size_t first =
            path.kind == PyUnicode_1BYTE_KIND ? Patterns::first_packed(block, path) : patterns.first(path);
        return first != Patterns::none;
    }
    int include_matches(const Text &path) const {
        return matches(*r.include_patterns, r.blocks.get(), r.held.include, path);
    }
    int exclude_matches(const Text &path) const {
        return matches(*r.exclude_patterns, r.blocks.get() + r.exclude_at, r.held.exclude, path);
    }
    int check_file_type(const Text &path) { return check_file_type_rule(*this, path); }
    py::object default_extension_allowed(const Text &path) {
        return py::bool_(default_extension_rule(*this, path) == 1);
    }
    int file_type_listed(const Text &path, Py_ssize_t b, Py_ssize_t e) const {
        return listed_plainly(r.held.types, path, b, e);
    }
    int default_extension_is_none() const { return r.held.default_extension == Py_None; }
};

// ---- the registry ----

void drop_entry(PyObject *capsule) {
    delete static_cast<Entry *>(PyCapsule_GetPointer(capsule, kEntryCapsule));
}

/// A filter's entry, held for one call: by its capsule, or owned when it serves this call only.
struct EntryRef {
    py::object capsule;
    std::unique_ptr<Entry> own;
    Entry *entry = nullptr;
};

/// The entry of a filter, kept in the module's registry (a dict from a weak reference to the
/// filter to a capsule) for as long as the filter lives. A filter that cannot be a key gets a
/// fresh one, for this call only.
EntryRef entry_of(kit::Args &a, State &st, py::handle self) {
    EntryRef r;
    if (!registrable(Py_TYPE(self.ptr()))) {
        r.own = std::make_unique<Entry>();
        r.entry = r.own.get();
        return r;
    }
    if (const FilterTable::Slot *known = st.by_filter.find(self.ptr())) {
        r.capsule = known->capsule;
        r.entry = known->entry;
        return r;
    }
    py::object registry = a.global("_matchers"_id);
    if (!PyDict_CheckExact(registry.ptr())) {
        r.own = std::make_unique<Entry>();
        r.entry = r.own.get();
        return r;
    }
    auto probe = py::reinterpret_steal<py::object>(PyWeakref_NewRef(self.ptr(), nullptr));
    if (!probe) throw py::error_already_set();
    PyObject *found = PyDict_GetItemWithError(registry.ptr(), probe.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    if (found && PyCapsule_IsValid(found, kEntryCapsule)) {
        r.capsule = py::reinterpret_borrow<py::object>(found);
        r.entry = static_cast<Entry *>(PyCapsule_GetPointer(found, kEntryCapsule));
    } else {
        auto fresh = std::make_unique<Entry>();
        r.capsule = py::reinterpret_steal<py::object>(PyCapsule_New(fresh.get(), kEntryCapsule, drop_entry));
        if (!r.capsule) throw py::error_already_set();
        r.entry = fresh.release();
        // The entry goes when the filter does: the key's callback takes it out of the registry.
        auto key = py::reinterpret_steal<py::object>(PyWeakref_NewRef(self.ptr(), st.forget.ptr()));
        if (!key) throw py::error_already_set();
        if (PyDict_SetItem(registry.ptr(), key.ptr(), r.capsule.ptr()) < 0) throw py::error_already_set();
    }
    r.entry->owner = self.ptr();
    st.by_filter.put(self.ptr(), r.capsule, r.entry);
    return r;
}

/// The callback of the registry's keys: the filter behind `ref` is gone, and so goes its entry.
py::object forget(kit::Args &a, State &st) {
    py::object registry = a.global("_matchers"_id);
    if (!PyDict_CheckExact(registry.ptr())) return py::none();
    PyObject *cap = PyDict_GetItemWithError(registry.ptr(), a[0].ptr());
    if (!cap) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    if (PyCapsule_IsValid(cap, kEntryCapsule))
        st.by_filter.erase(static_cast<const Entry *>(PyCapsule_GetPointer(cap, kEntryCapsule))->owner, cap);
    if (PyDict_DelItem(registry.ptr(), a[0].ptr()) < 0) throw py::error_already_set();
    return py::none();
}

// ---- the methods ----

py::object init(kit::Args &a, State &st) {
    py::handle self = a[0];
    py::object include = self.attr("_normalize_and_validate_patterns"_id)(a[1]);
    self.attr("include"_id) = include;
    py::object exclude = kit::truthy(a[2]) ? py::reinterpret_borrow<py::object>(a[2]) : py::list();
    exclude = self.attr("_normalize_and_validate_patterns"_id)(exclude);
    self.attr("exclude"_id) = exclude;
    py::object types =
        kit::truthy(a[3]) ? py::reinterpret_borrow<py::object>(a[3]) : a.global("SUPPORTED_FILE_TYPES"_id);
    self.attr("file_types"_id) = self.attr("_validate_file_types"_id)(types);
    self.attr("default_extension"_id) = a[4];
    // Compile the globs now, once.
    const EntryRef e = entry_of(a, st, self);
    PatternsPtr retired[2];
    if (is_pattern_sequence(include)) compiled(e.entry->include, include.ptr(), retired[0]);
    if (is_pattern_sequence(exclude)) compiled(e.entry->exclude, exclude.ptr(), retired[1]);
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
        kit::raise(
            py::handle(PyExc_ValueError)(kit::format("Invalid pattern type: ", py::type::handle_of(patterns),
                                                     ". Expected str, List[str], or Dict[str, str].")));
    }
    py::list out;
    for (py::handle pattern : items) {
        if (!PyUnicode_Check(pattern.ptr()))
            kit::raise(py::handle(PyExc_ValueError)(
                kit::format("Invalid pattern: ", pattern, ". Must be a string.")));
        try {
            a.global("re"_id).attr("compile")(a.global("fnmatch"_id).attr("translate")(pattern));
        } catch (py::error_already_set &e) {
            if (!e.matches(a.global("re"_id).attr("error"))) throw;
            kit::raise_during(py::handle(PyExc_ValueError)(kit::format("Invalid fnmatch pattern: ", pattern)),
                              e);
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
    if (kit::truthy(unsupported))
        kit::raise(py::handle(PyExc_ValueError)(kit::format("Unsupported file types: ", unsupported)));
    return py::reinterpret_borrow<py::object>(a[1]);
}

py::object allowed(kit::Args &a, State &st) {
    const EntryRef e = entry_of(a, st, a[0]);
    Attributes f{a, st, a[0], e.entry};
    return allowed_rule(f, Text(a[1]));
}

/// `allowed_fast` for a filter whose record no longer holds: recorded anew, then answered.
[[gnu::noinline]] PyObject *allowed_recorded_anew(State &st, FilterTable::Slot *known,
                                                  PyObject *const *args) {
    PyObject *self = args[0];
    // Let go last, once the answer is made: releasing a list's items may run Python code.
    PatternsPtr retired[2];
    Record fresh;
    const py::object capsule = known->capsule;  // holds the entry while Python code may run
    Entry *e = known->entry;
    const bool made = record(st, fresh, *e, self, retired);
    known = st.by_filter.find(self);
    if (!known || known->entry != e) return nullptr;
    std::swap(known->record, fresh);  // the one it replaces goes last, with `fresh`
    if (!made) return nullptr;
    Known f{known->record};
    return allowed_rule(f, Text(args[1])).release().ptr();
}

/// `allowed` called plainly on a filter the module knows, answered from its record; null (and
/// nothing changed that the filter shows) where the ordinary body must answer.
PyObject *allowed_fast(void *data, PyObject *const *args) {
    State &st = *static_cast<State *>(data);
    PyObject *self = args[0];
    // First, since making the dict and searching it may run Python code that changes the table
    // (the collector and what it calls, a key's __eq__): the slot found below is read before
    // any more can run.
    PyObject *dict = instance_dict(self);
    const Seen now = dict ? seen(dict) : Seen{};
    FilterTable::Slot *known = st.by_filter.find(self);
    if (!known) return nullptr;
    const Record &r = known->record;
    // What the record names, fetched from memory together rather than in turn.
    const auto *blocks = reinterpret_cast<const char *>(r.blocks.get());
    __builtin_prefetch(r.held.include);
    __builtin_prefetch(r.held.exclude);
    __builtin_prefetch(blocks);
    __builtin_prefetch(blocks + 64);
    __builtin_prefetch(blocks + 128);
    if (!record_holds(r, Py_TYPE(self), dict, now)) return allowed_recorded_anew(st, known, args);
    Known f{r};
    return allowed_rule(f, Text(args[1])).release().ptr();
}

py::object check_file_type(kit::Args &a, const State &st) {
    Attributes f{a, st, a[0]};
    return py::bool_(check_file_type_rule(f, Text(a[1])) == 1);
}

py::object default_extension_allowed(kit::Args &a, const State &st) {
    Attributes f{a, st, a[0]};
    return py::bool_(default_extension_rule(f, Text(a[1])) == 1);
}

py::object table_name_and_path(kit::Args &a, State &st) {
    py::handle self = a[0], path = a[1];
    const Text text(path);
    const EntryRef e = entry_of(a, st, self);
    py::object pattern = first_match(a, e.entry->include, py::object(self.attr("include"_id)), text);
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
    // Each live filter's entry, by a weak reference to it.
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
                    [st](kit::Args &a) { return check_file_type(a, *st); })
            .method("_is_default_extension_allowed",
                    kit::Signature({kit::Param("self"), path_param()}, boolean),
                    [st](kit::Args &a) { return default_extension_allowed(a, *st); })
            .method("extract_table_name_and_path", kit::Signature({kit::Param("self"), path_param()}, pair),
                    [st](kit::Args &a) { return table_name_and_path(a, *st); })
            .build();
    py::dict members = cls.attr("__dict__");
    kit::set_fast_body(members["allowed"], allowed_fast, st);
    st->check_file_type = members["_check_file_type"];
    st->default_extension_allowed = members["_is_default_extension_allowed"];
}
