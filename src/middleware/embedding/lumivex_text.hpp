// lumivex_text.hpp: the text work of the chunk walk: UTF-8 lengths of prefixes and chunk texts
// cut out of the caller's text, straight from the interpreter's storage.
#pragma once

#include "kit/kit.hpp"

#include <cstdint>
#include <cstring>

namespace lumivex {

// Loops run over fixed-size blocks so that the compiler vectorises them at -O2.
constexpr size_t kBlock = 64;

/// UTF-8 bytes of s[0:n] and whether a surrogate (which UTF-8 cannot hold) is among them.
template <class C>
size_t utf8_length(const C *s, size_t n, bool &surrogate) {
    size_t total = n, i = 0;
    uint32_t sur = 0;
    for (; i + kBlock <= n; i += kBlock) {
        uint32_t extra = 0;
        for (size_t k = 0; k < kBlock; ++k) {
            const uint32_t c = s[i + k];
            extra += uint32_t(c >= 0x80) + uint32_t(c >= 0x800) + uint32_t(c >= 0x10000);
            sur |= uint32_t((c & ~uint32_t(0x7FF)) == 0xD800);
        }
        total += extra;
    }
    for (; i < n; ++i) {
        const uint32_t c = s[i];
        total += size_t(c >= 0x80) + size_t(c >= 0x800) + size_t(c >= 0x10000);
        sur |= uint32_t((c & ~uint32_t(0x7FF)) == 0xD800);
    }
    surrogate = sur != 0;
    return total;
}

/// The bitwise or of s[0:n]: its highest bit is that of the largest code point, which is all
/// that the storage width of a new text depends on.
template <class C>
uint32_t code_point_bits(const C *s, size_t n) {
    uint32_t bits = 0;
    size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        uint32_t block = 0;
        for (size_t k = 0; k < kBlock; ++k) block |= s[i + k];
        bits |= block;
    }
    for (; i < n; ++i) bits |= s[i];
    return bits;
}

template <class D, class S>
void convert(D *d, const S *s, size_t n) {
    if constexpr (sizeof(D) == sizeof(S)) {
        std::memcpy(d, s, n * sizeof(D));
    } else {
        for (size_t i = 0; i < n; ++i) d[i] = D(s[i]);
    }
}

/// Read-only view of a text's code points, whatever its storage width.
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
    /// f(chars) with chars the storage as it is.
    template <class F>
    decltype(auto) visit(F &&f) const {
        switch (kind) {
        case PyUnicode_1BYTE_KIND: return f(static_cast<const Py_UCS1 *>(data));
        case PyUnicode_2BYTE_KIND: return f(static_cast<const Py_UCS2 *>(data));
        default: return f(static_cast<const Py_UCS4 *>(data));
        }
    }
    uint32_t bits(Py_ssize_t b, Py_ssize_t e) const {
        if (PyUnicode_IS_ASCII(obj)) return 0;
        return visit([&](auto s) { return code_point_bits(s + b, size_t(e - b)); });
    }
    /// Copy self[b:e] into `dst` (a fresh text of kind `dst_kind`) at position `at`.
    void copy_to(int dst_kind, void *dst, Py_ssize_t at, Py_ssize_t b, Py_ssize_t e) const {
        visit([&](auto s) {
            const size_t n = size_t(e - b);
            switch (dst_kind) {
            case PyUnicode_1BYTE_KIND: convert(static_cast<Py_UCS1 *>(dst) + at, s + b, n); break;
            case PyUnicode_2BYTE_KIND: convert(static_cast<Py_UCS2 *>(dst) + at, s + b, n); break;
            default: convert(static_cast<Py_UCS4 *>(dst) + at, s + b, n); break;
            }
        });
    }
};

/// head + text[b:e] for 0 <= b <= e <= len(text), built in one allocation.
inline py::object joined(const Text &head, const Text &text, Py_ssize_t b, Py_ssize_t e) {
    if (b == e) return py::reinterpret_borrow<py::object>(head.obj);
    if (head.len == 0) {
        PyObject *r = PyUnicode_Substring(text.obj, b, e);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
    const uint32_t max = head.bits(0, head.len) | text.bits(b, e);
    PyObject *r = PyUnicode_New(head.len + (e - b), Py_UCS4(max > 0x10FFFF ? 0x10FFFF : max));
    if (!r) throw py::error_already_set();
    auto out = py::reinterpret_steal<py::object>(r);
    const int kind = PyUnicode_KIND(r);
    void *dst = PyUnicode_DATA(r);
    head.copy_to(kind, dst, 0, 0, head.len);
    text.copy_to(kind, dst, head.len, b, e);
    return out;
}

/// UTF-8 lengths of prefixes text[:start] for starts that mostly move forward: each call counts
/// only the code points between the last start and this one.
class Utf8Prefix {
public:
    explicit Utf8Prefix(const Text &t) : t_(t), ascii_(PyUnicode_IS_ASCII(t.obj)) {}

    /// len(text[:start].encode("utf-8")) for 0 <= start <= len(text), raising the encoder's own
    /// UnicodeEncodeError when that prefix holds a surrogate.
    Py_ssize_t at(Py_ssize_t start) {
        if (ascii_) return start;
        bool surrogate = false;
        if (start >= pos_) {
            const size_t n = t_.visit([&](auto s) { return utf8_length(s + pos_, size_t(start - pos_), surrogate); });
            if (surrogate) raise_encode_error(start);
            bytes_ += Py_ssize_t(n);
        } else {  // text[:pos_] was clean, and so is the stretch given back
            const size_t n = t_.visit([&](auto s) { return utf8_length(s + start, size_t(pos_ - start), surrogate); });
            bytes_ -= Py_ssize_t(n);
        }
        pos_ = start;
        return bytes_;
    }

private:
    [[noreturn]] void raise_encode_error(Py_ssize_t start) const {
        auto prefix = py::reinterpret_steal<py::object>(PyUnicode_Substring(t_.obj, 0, start));
        if (prefix) Py_XDECREF(PyUnicode_AsUTF8String(prefix.ptr()));
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "surrogate not reported by the encoder");
        throw py::error_already_set();
    }

    const Text &t_;
    bool ascii_;
    Py_ssize_t pos_ = 0, bytes_ = 0;  // bytes_: UTF-8 length of text[:pos_], which holds no surrogate
};

}  // namespace lumivex
