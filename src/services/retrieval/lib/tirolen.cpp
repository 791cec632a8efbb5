// tirolen.cpp: the retrieval path filter: include/exclude globs, file types and table names.
#include "kit/kit.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tirolen_glob.hpp"

namespace {

using tirolen::Glob;

/// Whether the list or tuple `seq` holds exactly the n objects `kept`, in that order.
inline bool holds(PyObject *seq, PyObject *const *kept, size_t n) {
    if (Py_SIZE(seq) != Py_ssize_t(n)) return false;
    PyObject *const *now = PyList_CheckExact(seq) ? reinterpret_cast<PyListObject *>(seq)->ob_item
                                                  : reinterpret_cast<PyTupleObject *>(seq)->ob_item;
    for (size_t i = 0; i < n; ++i)
        if (now[i] != kept[i]) return false;
    return true;
}

/// The globs of one pattern list (or tuple), compiled from what it held at the time.
struct Compiled {
    py::object seq;  // held, so that no other list takes its address
    // The items then, held for the same reason, each beside its glob (empty where the item is not
    // a text): checking that the list is unchanged reads what matching reads next.
    struct Entry {
        py::object item;
        std::optional<Glob> glob;
    };
    std::vector<Entry> entries;
    bool all_text = true;  // no item leaves the answer to fnmatch
    // When every glob starts with a plain character: those below 256, so that a text of one
    // byte a code point starting otherwise is refused by one look-up.
    bool by_first = false;
    uint64_t first_bytes[4] = {0, 0, 0, 0};

    explicit Compiled(PyObject *s);
    bool current(PyObject *s) const {
        if (s != seq.ptr()) return false;
        const size_t n = entries.size();
        const bool list = PyList_CheckExact(s);
        if (Py_SIZE(s) != Py_ssize_t(n)) return false;
        PyObject *const *now = list ? reinterpret_cast<PyListObject *>(s)->ob_item : PySequence_Fast_ITEMS(s);
        const Entry *kept = entries.data();
        for (size_t i = 0; i < n; ++i)
            if (now[i] != kept[i].item.ptr()) return false;
        return true;
    }
};

using CompiledPtr = std::shared_ptr<const Compiled>;

/// What the quick way of `allowed` reads of a filter's two pattern lists, in one block of a few
/// cache lines: the items each list held when compiled, so that one compare per item shows it
/// still holds them, and the globs packed for texts of one byte a code point (see Glob::pack).
/// The block reads
///     Head | include items | exclude items | include globs | exclude globs
/// with the globs' bytes running up to the offsets the head gives.
class Plan {
public:
    struct Head {
        uint32_t include_count, exclude_count;  // the items of each list
        uint32_t include_end, exclude_end;      // where each list's packed globs end
    };

    Plan(CompiledPtr include, CompiledPtr exclude)
        : include_(std::move(include)), exclude_(std::move(exclude)) {
        std::string globs;
        for (const Compiled::Entry &entry : include_->entries) entry.glob->pack(globs);
        const size_t include_globs = globs.size();
        for (const Compiled::Entry &entry : exclude_->entries) entry.glob->pack(globs);
        const size_t ni = include_->entries.size(), ne = exclude_->entries.size();
        const size_t start = sizeof(Head) + (ni + ne) * sizeof(PyObject *);
        if (start + globs.size() > UINT32_MAX) return;  // no block: such lists take the full way
        std::vector<uint64_t> block((start + globs.size() + 7) / 8);
        auto *bytes = reinterpret_cast<uint8_t *>(block.data());
        const Head head{uint32_t(ni), uint32_t(ne), uint32_t(start + include_globs),
                        uint32_t(start + globs.size())};
        std::memcpy(bytes, &head, sizeof head);
        auto *items = reinterpret_cast<PyObject **>(bytes + sizeof head);
        for (const Compiled *list : {include_.get(), exclude_.get()})
            for (const Compiled::Entry &entry : list->entries) *items++ = entry.item.ptr();
        std::memcpy(bytes + start, globs.data(), globs.size());
        block_ = std::move(block);
    }

    bool built_from(const CompiledPtr &include, const CompiledPtr &exclude) const {
        return include == include_ && exclude == exclude_;
    }
    /// The block, or null when the lists are too long for one.
    const uint8_t *block() const {
        return block_.empty() ? nullptr : reinterpret_cast<const uint8_t *>(block_.data());
    }
    size_t size() const { return block_.size() * sizeof(uint64_t); }

    static const Head &head(const uint8_t *block) { return *reinterpret_cast<const Head *>(block); }
    static PyObject *const *items(const uint8_t *block) {
        return reinterpret_cast<PyObject *const *>(block + sizeof(Head));
    }
    static const uint8_t *include_globs(const uint8_t *block) {
        const Head &h = head(block);
        return block + sizeof(Head) + (size_t(h.include_count) + h.exclude_count) * sizeof(PyObject *);
    }

private:
    CompiledPtr include_, exclude_;  // held: the block records their items and refers to their globs
    std::vector<uint64_t> block_;
};

/// A filter's attributes as its instance dict last held them, for filters whose class reads
/// them from there with nothing in between (see `plain_fields`).
struct Fields {
    const PyObject *dict = nullptr;  // compared by address only: with its version it names one state
    uint64_t version = 0;
    PyObject *include = nullptr, *exclude = nullptr, *file_types = nullptr;  // borrowed from the dict
    bool default_none = false;                                               // default_extension is None
};

/// What one filter has compiled: its include and exclude globs.
struct Matchers {
    CompiledPtr include, exclude;
    py::object probe;                 // a plain weak reference to the filter, kept so that lookups reuse it
    const PyObject *owner = nullptr;  // the filter's address, under which the module finds these
    Fields fields;
    std::unique_ptr<const Plan> plan;  // of `include` and `exclude`, once both are compiled and all text
};

constexpr const char *kMatchersCapsule = "tirolen.Matchers";

/// The filters' matchers by the filter's address, as the capsules that own them: open addressing
/// with linear probing, so that a lookup reads one or two neighbouring slots even when a service
/// asks thousands of filters in turn.
class FilterTable {
public:
    /// A filter's entry, with what its last full check found, so that the next call can answer
    /// from here and the filter's plan after one look at each object the answer depends on. The
    /// first cache line holds what such a call reads first.
    struct alignas(64) Slot {
        const PyObject *key = nullptr;
        const uint8_t *plan = nullptr;  // the block of matchers->plan; null while nothing is recorded
        // The filter's instance dict (by address and version, as Fields) and what it held.
        const PyObject *dict = nullptr;
        uint64_t version = 0;
        PyObject *include = nullptr, *exclude = nullptr, *types = nullptr;
        // Where the lists kept their items: only fetched ahead, so a stale one costs nothing.
        PyObject *const *include_items = nullptr;
        PyObject *const *exclude_items = nullptr;
        size_t plan_size = 0;
        bool default_none = false;
        py::object capsule;
        Matchers *matchers = nullptr;
    };

    Slot *find(const PyObject *key) {
        if (slots_.empty()) return nullptr;
        for (size_t i = home(key);; i = (i + 1) & mask()) {
            Slot &s = slots_[i];
            if (s.key == key) return &s;
            if (!s.key) return nullptr;
        }
    }

    void put(const PyObject *key, py::object capsule, Matchers *m) {
        py::object old;  // released once the table is consistent: releasing may run Python code
        if (Slot *s = find(key)) {
            old = std::exchange(s->capsule, std::move(capsule));
            s->matchers = m;
            s->plan = nullptr;  // it was the old matchers'
            return;
        }
        if ((used_ + 1) * 2 > slots_.size()) grow();
        Slot fresh;
        fresh.key = key;
        fresh.capsule = std::move(capsule);
        fresh.matchers = m;
        place(std::move(fresh));
        ++used_;
    }

    void erase(Slot *s) {
        py::object old = std::move(s->capsule);  // released at the end, as in `put`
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
    void place(Slot &&slot) {
        size_t i = home(slot.key);
        while (slots_[i].key) i = (i + 1) & mask();
        slots_[i] = std::move(slot);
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
    // The class's own step functions, so that `allowed` can tell when nobody replaced them.
    py::object check_file_type, default_extension_allowed;
    // Called with the weak reference of a filter that is going away: drops its matchers.
    py::object forget;
    // The filter served last and the capsule of its matchers, so that a run of calls on one
    // filter skips the registry; `forget` clears it when that filter goes.
    const PyObject *last_filter = nullptr;
    py::object last_capsule;
    Matchers *last_matchers = nullptr;
    // The registry's entries by the filter's address, so that a service asking many filters in
    // turn finds each one's matchers without making a weak reference and hashing it; `forget`
    // takes an entry out together with the registry's.
    FilterTable by_filter;
    // A class whose instances keep include, exclude, file_types and default_extension in their
    // dict, unshadowed by any data descriptor, and whose steps are the class's own, as of its
    // version tag.
    const PyTypeObject *plain_type = nullptr;
    unsigned int plain_version = 0;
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
    entries.resize(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Entry &entry = entries[size_t(i)];
        entry.item = py::reinterpret_borrow<py::object>(now[i]);
        const bool text = PyUnicode_Check(now[i]);
        if (text) entry.glob.emplace(Text(now[i]).code_points());
        all_text = all_text && text;
    }
    by_first = all_text;
    for (const Entry &entry : entries) {
        char32_t c;
        if (!by_first || !entry.glob->first(c)) {
            by_first = false;
            break;
        }
        if (c < 256) first_bytes[c >> 6] |= uint64_t{1} << (c & 63);
    }
}

[[gnu::noinline]] void compile_into(CompiledPtr &slot, PyObject *seq) {
    slot = std::make_shared<const Compiled>(seq);
}

/// The globs of `seq` as kept in `slot`, compiled again when it is another list or its items changed.
inline const CompiledPtr &compiled(CompiledPtr &slot, PyObject *seq) {
    if (!slot || !slot->current(seq)) [[unlikely]]
        compile_into(slot, seq);
    return slot;
}

bool is_pattern_sequence(py::handle patterns) {
    return PyList_CheckExact(patterns.ptr()) || PyTuple_CheckExact(patterns.ptr());
}

/// Filters whose instances are told apart by identity alone can key the registry.
bool registrable(PyTypeObject *tp) {
    return tp->tp_hash == PyBaseObject_Type.tp_hash &&
           tp->tp_richcompare == PyBaseObject_Type.tp_richcompare && tp->tp_weaklistoffset != 0;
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

/// The matchers of a filter the module knows already (no matchers when it does not).
MatchersRef known_matchers(State &st, py::handle self) {
    if (st.last_filter == self.ptr() && st.last_capsule) return held(st.last_capsule, st.last_matchers);
    if (!registrable(Py_TYPE(self.ptr()))) return {};
    if (const FilterTable::Slot *known = st.by_filter.find(self.ptr()))
        return held(known->capsule, known->matchers);
    return {};
}

/// The matchers of a filter, kept in the module's registry (a dict from a weak reference to the
/// filter to a capsule) for as long as the filter lives. A filter that cannot be a key gets a
/// fresh set, compiled for this call only.
MatchersRef matchers_of(kit::Args &a, State &st, py::handle self) {
    if (MatchersRef known = known_matchers(st, self); known.m) return known;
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
    m->owner = self.ptr();
    st.by_filter.put(self.ptr(), cap, m);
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
    if (PyCapsule_IsValid(cap, kMatchersCapsule)) {
        const auto *m = static_cast<const Matchers *>(PyCapsule_GetPointer(cap, kMatchersCapsule));
        FilterTable::Slot *known = st.by_filter.find(m->owner);
        if (known && known->capsule.ptr() == cap) st.by_filter.erase(known);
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
            for (const Compiled::Entry &entry : kept->entries)
                if (path.matches(*entry.glob)) return entry.item;
            return {};
        }
        const CompiledPtr list = kept;  // held: fnmatch runs Python code, which may recompile the slot
        for (const Compiled::Entry &entry : list->entries) {
            const std::optional<Glob> &glob = entry.glob;
            const py::object &item = entry.item;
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

/// Whether path[b:e] is one of `types` (1 or 0), when that is known without running any Python
/// code: `types` is a list of exact str. -1 when it is not.
int listed_plainly(PyObject *types, const Text &path, Py_ssize_t b, Py_ssize_t e) {
    if (!PyList_CheckExact(types)) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(types); ++i) {
        PyObject *item = PyList_GET_ITEM(types, i);
        if (!PyUnicode_CheckExact(item)) return -1;
        if (PyUnicode_GET_LENGTH(item) == e - b && path.slice_equals(b, e, Text(item))) return 1;
    }
    return 0;
}

/// The extension stripped of its dots is one of the accepted file types `types`; `plain` tells
/// whether the answer came without running any Python code.
bool file_type_in(py::handle types, const Text &path, bool &plain) {
    auto [b, e] = extension(path);
    while (b < e && path[b] == '.') ++b;
    while (e > b && path[e - 1] == '.') --e;
    const int listed = listed_plainly(types.ptr(), path, b, e);
    plain = listed >= 0;
    if (plain) return listed == 1;
    // Entries that are not plain str compare as the interpreter's `in` compares them.
    int r = PySequence_Contains(types.ptr(), path.slice(b, e).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool file_type_accepted(py::handle self, const Text &path) {
    bool plain;
    return file_type_in(py::object(self.attr("file_types"_id)), path, plain);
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
    PyObject *r =
        PyObject_VectorcallMethod(name.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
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
    py::object types =
        kit::truthy(a[3]) ? py::reinterpret_borrow<py::object>(a[3]) : a.global("SUPPORTED_FILE_TYPES"_id);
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

/// Whether the instances of `tp` keep the filter's four attributes in their dict with nothing
/// in between (no __getattribute__ or __getattr__, no data descriptor of those names on the
/// class) and have the class's own steps. Known per version tag of the class, which changes
/// with any change to the class or its bases.
[[maybe_unused]] bool plain_type(State &st, PyTypeObject *tp) {
    if (tp == st.plain_type && (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) &&
        tp->tp_version_tag == st.plain_version)
        return true;
    if (tp->tp_getattro != PyObject_GenericGetAttr) return false;
    for (py::handle name : {"include"_id, "exclude"_id, "file_types"_id, "default_extension"_id}) {
        PyObject *found = _PyType_Lookup(tp, name.ptr());
        if (found && Py_TYPE(found)->tp_descr_set) return false;
    }
    if (_PyType_Lookup(tp, "_check_file_type"_id.ptr()) != st.check_file_type.ptr() ||
        _PyType_Lookup(tp, "_is_default_extension_allowed"_id.ptr()) != st.default_extension_allowed.ptr())
        return false;
    if (!(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return false;  // nothing to know it by
    st.plain_type = tp;
    st.plain_version = tp->tp_version_tag;
    return true;
}

/// The filter's attributes straight from its instance dict, or null when they must be asked for
/// as attributes. Dict versions are unique over the process, so a dict at the address seen with
/// the version seen holds what it held then.
const Fields *plain_fields(State &st, py::handle self, Matchers &m) {
#if PY_VERSION_HEX < 0x030C0000
    if (!plain_type(st, Py_TYPE(self.ptr()))) return nullptr;
    PyObject **slot = _PyObject_GetDictPtr(self.ptr());
    if (!slot || !*slot || !PyDict_CheckExact(*slot)) return nullptr;
    auto *dict = reinterpret_cast<PyDictObject *>(*slot);
    Fields &f = m.fields;
    if (f.dict == *slot && f.version == dict->ma_version_tag) return &f;
    // Keys that are not str could run Python code while the dict is searched: the version after
    // the lookups shows that the dict stayed as it was.
    const uint64_t version = dict->ma_version_tag;
    PyObject *d = *slot;
    auto get = [&](py::handle name) { return PyDict_GetItemWithError(d, name.ptr()); };
    PyObject *include = get("include"_id), *exclude = include ? get("exclude"_id) : nullptr;
    PyObject *types = exclude ? get("file_types"_id) : nullptr;
    PyObject *default_ext = types ? get("default_extension"_id) : nullptr;
    const bool steps_shadowed =
        default_ext && (get("_check_file_type"_id) || get("_is_default_extension_allowed"_id));
    if (PyErr_Occurred()) throw py::error_already_set();
    if (!default_ext || steps_shadowed || _PyObject_GetDictPtr(self.ptr()) != slot || *slot != d ||
        dict->ma_version_tag != version)
        return nullptr;
    f = Fields{d, version, include, exclude, types, default_ext == Py_None};
    return &f;
#else
    (void)st, (void)self, (void)m;
    return nullptr;
#endif
}

bool any_match(const Compiled &globs, const Text &path) {
    if (globs.by_first && path.kind == PyUnicode_1BYTE_KIND) {
        if (path.len == 0) return false;
        const Py_UCS1 c = static_cast<const Py_UCS1 *>(path.data)[0];
        if (!((globs.first_bytes[c >> 6] >> (c & 63)) & 1)) return false;
    }
    for (const Compiled::Entry &entry : globs.entries)
        if (path.matches(*entry.glob)) return true;
    return false;
}

/// Record in the filter's table slot what a full check found (`f` current, both pattern lists
/// compiled, all of them texts), for `allowed_quick`. A plan built for other lists goes to
/// `retired`, for the caller to let go once nothing it reads any more can go with it.
void remember(State &st, py::handle self, Matchers &m, const Fields &f,
              std::unique_ptr<const Plan> &retired) {
    if (!m.plan || !m.plan->built_from(m.include, m.exclude))
        retired = std::exchange(m.plan, std::make_unique<const Plan>(m.include, m.exclude));
    FilterTable::Slot *s = st.by_filter.find(self.ptr());
    if (!s || s->matchers != &m) return;  // matchers for this call only
    s->plan = m.plan->block();
    s->plan_size = m.plan->size();
    s->dict = f.dict;
    s->version = f.version;
    s->include = f.include;
    s->exclude = f.exclude;
    s->types = f.file_types;
    s->include_items = PySequence_Fast_ITEMS(f.include);
    s->exclude_items = PySequence_Fast_ITEMS(f.exclude);
    s->default_none = f.default_none;
}

/// `allowed` for a filter whose attributes sit plainly in its dict and whose pattern lists hold
/// only texts: no Python code runs until the file types, if then. Null when that does not apply.
PyObject *allowed_plain(State &st, py::handle self, Matchers &m, const Text &path) {
    std::unique_ptr<const Plan> retired;  // let go last: releasing its items may run Python code
    const Fields *f = plain_fields(st, self, m);
    if (!f || !is_pattern_sequence(f->include) || !is_pattern_sequence(f->exclude)) return nullptr;
    const bool default_none = f->default_none;
    auto types = py::reinterpret_borrow<py::object>(f->file_types);
    const CompiledPtr &include = compiled(m.include, f->include);
    if (!include->all_text) return nullptr;
    const CompiledPtr &exclude = compiled(m.exclude, f->exclude);
    if (exclude->all_text) remember(st, self, m, *f, retired);
    if (!any_match(*include, path)) return Py_False;
    if (!exclude->all_text) return nullptr;
    if (any_match(*exclude, path)) return Py_False;
    bool plain;
    if (file_type_in(types, path, plain)) return Py_True;
    if (extension(path).first != path.len) return Py_False;
    // Comparing file types may have run Python code that changed the filter: ask it again.
    const bool none = plain ? default_none : self.attr("default_extension"_id).is_none();
    return none ? Py_True : Py_False;
}

/// `allowed` as the filter's last full check recorded it in its table slot (see `remember`), for
/// a path of one byte a code point: each object the answer depends on is looked at once (the
/// type's and the dict's versions, the pattern lists' items, the file types), and the globs are
/// read from the plan's block. Null, with nothing changed, where the record may be stale or the
/// answer needs the interpreter.
PyObject *allowed_quick(State &st, PyObject *self, PyObject *path) {
#if PY_VERSION_HEX < 0x030C0000
    const PyTypeObject *tp = Py_TYPE(self);
    if (tp != st.plain_type || !(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ||
        tp->tp_version_tag != st.plain_version)
        return nullptr;
    const FilterTable::Slot *s = st.by_filter.find(self);
    if (!s || !s->plan) return nullptr;
    // All the rest that the answer may read, fetched from memory together rather than in turn.
    for (const void *p : {static_cast<const void *>(s->dict), static_cast<const void *>(s->include),
                          static_cast<const void *>(s->exclude), static_cast<const void *>(s->include_items),
                          static_cast<const void *>(s->exclude_items)})
        __builtin_prefetch(p);
    for (size_t at = 0; at < s->plan_size; at += 64) __builtin_prefetch(s->plan + at);
    if (!PyUnicode_IS_READY(path) || PyUnicode_KIND(path) != PyUnicode_1BYTE_KIND) return nullptr;
    PyObject **dict = _PyObject_GetDictPtr(self);
    if (!dict || *dict != s->dict || reinterpret_cast<PyDictObject *>(*dict)->ma_version_tag != s->version)
        return nullptr;
    const uint8_t *plan = s->plan;
    const Plan::Head &head = Plan::head(plan);
    PyObject *const *items = Plan::items(plan);
    const Text text(path);
    const auto *chars = static_cast<const uint8_t *>(text.data);
    const size_t n = size_t(text.len);
    if (!holds(s->include, items, head.include_count)) return nullptr;
    if (!Glob::match_packed(Plan::include_globs(plan), plan + head.include_end, chars, n)) return Py_False;
    if (!holds(s->exclude, items + head.include_count, head.exclude_count)) return nullptr;
    if (Glob::match_packed(plan + head.include_end, plan + head.exclude_end, chars, n)) return Py_False;
    auto [b, e] = extension(text);
    const bool no_extension = b == e;
    while (b < e && chars[b] == '.') ++b;
    while (e > b && chars[e - 1] == '.') --e;
    const int listed = listed_plainly(s->types, text, b, e);
    if (listed < 0) return nullptr;
    if (listed) return Py_True;
    return no_extension && s->default_none ? Py_True : Py_False;
#else
    (void)st, (void)self, (void)path;
    return nullptr;
#endif
}

py::object allowed(kit::Args &a, State &st) {
    py::handle self = a[0], path = a[1];
    const Text text(path);
    const MatchersRef m = matchers_of(a, st, self);
    if (PyObject *answer = allowed_plain(st, self, *m.m, text))
        return py::reinterpret_borrow<py::object>(answer);
    if (!first_match(a, m->include, py::object(self.attr("include"_id)), text)) return py::bool_(false);
    if (first_match(a, m->exclude, py::object(self.attr("exclude"_id)), text)) return py::bool_(false);
    if (own_steps(st, self))
        return py::bool_(file_type_accepted(self, text) || default_extension_allowed(self, text));
    // Someone gave the filter other steps (a subclass, a patch, an instance attribute): call them.
    if (kit::truthy(call_step(self, "_check_file_type"_id, path))) return py::bool_(true);
    return call_step(self, "_is_default_extension_allowed"_id, path);
}

/// `allowed` called plainly on a filter the module knows, as far as it goes without the
/// interpreter; null (and nothing changed) where the ordinary body must answer.
PyObject *allowed_fast(void *data, PyObject *const *args) {
    State &st = *static_cast<State *>(data);
    if (PyObject *answer = allowed_quick(st, args[0], args[1])) return Py_NewRef(answer);
    py::handle self = args[0];
    const MatchersRef m = known_matchers(st, self);
    if (!m.m) return nullptr;
    PyObject *answer = allowed_plain(st, self, *m.m, Text(args[1]));
    return answer ? Py_NewRef(answer) : nullptr;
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
            .method(
                "_check_file_type", kit::Signature({kit::Param("self"), path_param()}, boolean),
                [](kit::Args &a) -> py::object { return py::bool_(file_type_accepted(a[0], Text(a[1]))); })
            .method("_is_default_extension_allowed",
                    kit::Signature({kit::Param("self"), path_param()}, boolean),
                    [](kit::Args &a) -> py::object {
                        return py::bool_(default_extension_allowed(a[0], Text(a[1])));
                    })
            .method("extract_table_name_and_path", kit::Signature({kit::Param("self"), path_param()}, pair),
                    [st](kit::Args &a) { return table_name_and_path(a, *st); })
            .build();
    py::dict members = cls.attr("__dict__");
    kit::set_fast_body(members["allowed"], allowed_fast, st);
    st->check_file_type = members["_check_file_type"];
    st->default_extension_allowed = members["_is_default_extension_allowed"];
}
