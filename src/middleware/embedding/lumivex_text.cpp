// lumivex_text.cpp: the text work of the chunk walk (see lumivex_text.hpp): passes over the
// interpreter's text storage that copy, measure and narrow in one read.
#include "lumivex_text.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace lumivex {

namespace {

// Loops run over fixed-size blocks so that the compiler vectorises them at -O2.
constexpr size_t kBlock = 64;

inline uint32_t utf8_extra(uint32_t c) {
    return uint32_t(c >= 0x80) + uint32_t(c >= 0x800) + uint32_t(c >= 0x10000);
}
inline uint32_t is_surrogate(uint32_t c) { return uint32_t((c & ~uint32_t(0x7FF)) == 0xD800); }

/// d[0:n] = s[0:n] (when `write`), returning the bitwise or of the code points; when `measure`,
/// also adds the UTF-8 length of s[0:n] to `bytes` and ors a flag into `surrogates` for any
/// surrogate (which UTF-8 cannot hold).
template <bool measure, bool write, class D, class S>
[[gnu::always_inline]] inline uint32_t pass(D *__restrict d, const S *__restrict s, size_t n, size_t &bytes,
                                            uint32_t &surrogates) {
    uint32_t bits = 0, sur = 0;
    size_t total = n, i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        uint32_t block_bits = 0, extra = 0;
        for (size_t k = 0; k < kBlock; ++k) {
            const uint32_t c = s[i + k];
            if constexpr (write) d[i + k] = D(c);
            block_bits |= c;
            if constexpr (measure) {
                extra += utf8_extra(c);
                sur |= is_surrogate(c);
            }
        }
        bits |= block_bits;
        total += extra;
    }
    for (; i < n; ++i) {
        const uint32_t c = s[i];
        if constexpr (write) d[i] = D(c);
        bits |= c;
        if constexpr (measure) {
            total += utf8_extra(c);
            sur |= is_surrogate(c);
        }
    }
    if constexpr (measure) {
        bytes += total;
        surrogates |= sur;
    }
    return bits;
}

// The passes over texts of one storage width, which carry the walk's work, also come in a build
// for processors with wider vectors, chosen when the module loads.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define LUMIVEX_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define LUMIVEX_WIDE_VECTORS
#endif

#define LUMIVEX_SCAN(C)                                                                                      \
    LUMIVEX_WIDE_VECTORS uint32_t scan(const C *s, size_t n, size_t &bytes, uint32_t &sur) {                 \
        return pass<true, false>(static_cast<C *>(nullptr), s, n, bytes, sur);                               \
    }                                                                                                        \
    LUMIVEX_WIDE_VECTORS uint32_t scan(const C *s, size_t n) {                                               \
        size_t bytes = 0;                                                                                    \
        uint32_t sur = 0;                                                                                    \
        return pass<false, false>(static_cast<C *>(nullptr), s, n, bytes, sur);                              \
    }
LUMIVEX_SCAN(Py_UCS1)
LUMIVEX_SCAN(Py_UCS2)
LUMIVEX_SCAN(Py_UCS4)
#undef LUMIVEX_SCAN

#define LUMIVEX_SAME_WIDTH(C)                                                                                \
    LUMIVEX_WIDE_VECTORS uint32_t same_width(C *d, const C *s, size_t n, size_t &bytes, uint32_t &sur) {     \
        return pass<true, true>(d, s, n, bytes, sur);                                                        \
    }                                                                                                        \
    LUMIVEX_WIDE_VECTORS uint32_t same_width(C *d, const C *s, size_t n) {                                   \
        size_t bytes = 0;                                                                                    \
        uint32_t sur = 0;                                                                                    \
        return pass<false, true>(d, s, n, bytes, sur);                                                       \
    }
LUMIVEX_SAME_WIDTH(Py_UCS1)
LUMIVEX_SAME_WIDTH(Py_UCS2)
LUMIVEX_SAME_WIDTH(Py_UCS4)
#undef LUMIVEX_SAME_WIDTH

/// pass<measure, true>, by the wider build where source and copy share a width.
template <bool measure, class D, class S>
uint32_t copy_pass(D *d, const S *s, size_t n, size_t &bytes, uint32_t &sur) {
    if constexpr (std::is_same_v<D, S>) {
        if constexpr (measure)
            return same_width(d, s, n, bytes, sur);
        else
            return same_width(d, s, n);
    } else {
        return pass<measure, true>(d, s, n, bytes, sur);
    }
}

#define LUMIVEX_CONVERT(D, S)                                                                                \
    LUMIVEX_WIDE_VECTORS void convert(D *d, const S *s, size_t n) {                                          \
        size_t bytes = 0;                                                                                    \
        uint32_t sur = 0;                                                                                    \
        pass<false, true>(d, s, n, bytes, sur);                                                              \
    }
LUMIVEX_CONVERT(Py_UCS1, Py_UCS2)
LUMIVEX_CONVERT(Py_UCS1, Py_UCS4)
LUMIVEX_CONVERT(Py_UCS2, Py_UCS1)
LUMIVEX_CONVERT(Py_UCS2, Py_UCS4)
LUMIVEX_CONVERT(Py_UCS4, Py_UCS1)
LUMIVEX_CONVERT(Py_UCS4, Py_UCS2)
#undef LUMIVEX_CONVERT

/// The storage width a text needs for code points whose bitwise or is `bits`: the highest bit of
/// the or is that of the largest code point, and the widths change at powers of two.
inline Py_UCS4 max_char(uint32_t bits) {
    return bits < 0x80 ? 0x7F : bits < 0x100 ? 0xFF : bits < 0x10000 ? 0xFFFF : 0x10FFFF;
}

/// f(chars) with chars the writable storage of a fresh text.
template <class F>
void visit_fresh(PyObject *fresh, F &&f) {
    void *d = PyUnicode_DATA(fresh);
    switch (PyUnicode_KIND(fresh)) {
    case PyUnicode_1BYTE_KIND: f(static_cast<Py_UCS1 *>(d)); break;
    case PyUnicode_2BYTE_KIND: f(static_cast<Py_UCS2 *>(d)); break;
    default: f(static_cast<Py_UCS4 *>(d)); break;
    }
}

/// The code point or of self[b:e], measuring self[b:split) as `pass` does.
inline uint32_t scan_part(const Text &t, Py_ssize_t b, Py_ssize_t e, Py_ssize_t split, size_t &bytes,
                          uint32_t &sur) {
    return t.visit([&](auto s, size_t) {
        return scan(s + b, size_t(split - b), bytes, sur) | scan(s + split, size_t(e - split));
    });
}

/// self[b:e] copied into `d` (a fresh text's storage, wide enough) from position `at`.
template <class D>
void copy_part(const Text &t, D *d, Py_ssize_t at, Py_ssize_t b, Py_ssize_t e) {
    t.visit([&](auto s, size_t) {
        using S = std::remove_const_t<std::remove_pointer_t<decltype(s)>>;
        if constexpr (std::is_same_v<D, S>) {
            std::memcpy(d + at, s + b, size_t(e - b) * sizeof(D));
        } else {
            convert(d + at, s + b, size_t(e - b));
        }
    });
}

/// self[b:e] copied into `into` from position `at`, with its code point or; measures
/// self[b:split) as `pass` does.
template <class D>
uint32_t copy_measure(const Text &t, D *into, Py_ssize_t at, Py_ssize_t b, Py_ssize_t e, Py_ssize_t split,
                      size_t &bytes, uint32_t &sur) {
    return t.visit([&](auto s, size_t) {
        D *d = into + at;
        const uint32_t first = copy_pass<true>(d, s + b, size_t(split - b), bytes, sur);
        return first | copy_pass<false>(d + (split - b), s + split, size_t(e - split), bytes, sur);
    });
}

}  // namespace

Cut joined(const Text &head, uint32_t head_bits, const Text &text, Py_ssize_t b, Py_ssize_t e,
           Py_ssize_t split, bool &wide) {
    Cut cut;
    const Py_ssize_t n = head.len + (e - b);
    const Py_UCS4 widest = std::max(PyUnicode_MAX_CHAR_VALUE(head.obj), PyUnicode_MAX_CHAR_VALUE(text.obj));
    if (wide) {
        auto out = py::reinterpret_steal<py::object>(PyUnicode_New(n, widest));
        if (!out) throw py::error_already_set();
        uint32_t bits = head_bits;
        visit_fresh(out.ptr(), [&](auto d) {
            copy_part(head, d, 0, 0, head.len);
            bits |= copy_measure(text, d, head.len, b, e, split, cut.bytes, cut.surrogate);
        });
        wide = max_char(bits) == widest;
        if (!wide) {  // narrower after all: the copy just made is in the cache
            const Text made(out);
            auto narrow = py::reinterpret_steal<py::object>(PyUnicode_New(n, max_char(bits)));
            if (!narrow) throw py::error_already_set();
            visit_fresh(narrow.ptr(), [&](auto d) { copy_part(made, d, 0, 0, n); });
            out = std::move(narrow);
        }
        cut.text = std::move(out);
        return cut;
    }
    const uint32_t bits = head_bits | scan_part(text, b, e, split, cut.bytes, cut.surrogate);
    wide = max_char(bits) == widest;
    auto out = py::reinterpret_steal<py::object>(PyUnicode_New(n, max_char(bits)));
    if (!out) throw py::error_already_set();
    visit_fresh(out.ptr(), [&](auto d) {
        copy_part(head, d, 0, 0, head.len);
        copy_part(text, d, head.len, b, e);
    });
    cut.text = std::move(out);
    return cut;
}

uint32_t code_point_bits(const Text &t) {
    size_t unused = 0;
    uint32_t none = 0;
    return scan_part(t, 0, t.len, 0, unused, none);
}

Py_ssize_t Utf8Prefix::at(Py_ssize_t start) {
    if (ascii_) return start;
    if (start == pos_) return bytes_;
    size_t n = 0;
    uint32_t surrogate = 0;
    const Py_ssize_t from = std::min(start, pos_), to = std::max(start, pos_);
    scan_part(t_, from, to, to, n, surrogate);
    if (start > pos_) {
        if (surrogate) raise_encode_error(start);
        bytes_ += Py_ssize_t(n);
    } else {  // text[:pos_] was clean, and so is the stretch given back
        bytes_ -= Py_ssize_t(n);
    }
    pos_ = start;
    return bytes_;
}

void Utf8Prefix::raise_encode_error(Py_ssize_t start) const {
    auto prefix = py::reinterpret_steal<py::object>(PyUnicode_Substring(t_.obj, 0, start));
    if (prefix) Py_XDECREF(PyUnicode_AsUTF8String(prefix.ptr()));
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "surrogate not reported by the encoder");
    throw py::error_already_set();
}

bool plain_position(PyObject *v, Py_ssize_t len, Py_ssize_t &out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || n < 0 || n > len) return false;
    out = Py_ssize_t(n);
    return true;
}

bool read_spans(PyObject *offsets, std::vector<Window> &windows, Py_ssize_t len) {
    if (!PyList_CheckExact(offsets)) return false;
    PyObject **items = reinterpret_cast<PyListObject *>(offsets)->ob_item;
    const Py_ssize_t size = PyList_GET_SIZE(offsets);
    for (const Window &w : windows) {
        if (w.end > size) return false;
        __builtin_prefetch(items + w.current);
        __builtin_prefetch(items + w.end - 1);
    }
    std::vector<PyObject *> pairs(2 * windows.size());
    for (size_t i = 0; i < windows.size(); ++i) {
        pairs[2 * i] = items[windows[i].current];
        pairs[2 * i + 1] = items[windows[i].end - 1];
        __builtin_prefetch(pairs[2 * i]);
        __builtin_prefetch(pairs[2 * i + 1]);
    }
    for (size_t j = 0; j < pairs.size(); ++j) {
        PyObject *pair = pairs[j];
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) < 2) return false;
        pairs[j] = PyTuple_GET_ITEM(pair, j % 2);  // the start of a first token, the end of a last
        __builtin_prefetch(pairs[j]);
    }
    std::vector<Py_ssize_t> spans(pairs.size());
    for (size_t j = 0; j < pairs.size(); ++j)
        if (!plain_position(pairs[j], len, spans[j])) return false;
    for (size_t i = 0; i < windows.size(); ++i) {
        if (spans[2 * i] > spans[2 * i + 1]) return false;
        windows[i].b = spans[2 * i];
        windows[i].e = spans[2 * i + 1];
    }
    return true;
}

}  // namespace lumivex
