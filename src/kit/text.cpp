// text.cpp: outside text made fit for one log line or one answer (text.hpp).
#include "kit/kit.hpp"
#include "kit/text.hpp"

#include <string>

namespace kit {
namespace {

// A code point is escaped when it is a C0 control, DEL, a C1 control, a line or paragraph
// separator, or a lone surrogate half; every other code point is copied unchanged.
bool needs_escape(Py_UCS4 c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || (c >= 0xd800 && c <= 0xdfff);
}

/// The escape of `c` as Python's repr writes it.
void append_escape(std::u32string &out, Py_UCS4 c) {
    static const char hex[] = "0123456789abcdef";
    switch (c) {
    case '\n': out += U"\\n"; return;
    case '\r': out += U"\\r"; return;
    case '\t': out += U"\\t"; return;
    default: break;
    }
    const int digits = c < 0x100 ? 2 : 4;
    out += U'\\';
    out += digits == 2 ? U'x' : U'u';
    // Nibbles are written from the most significant down, so two digits use shifts 4 then 0.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += static_cast<char32_t>(hex[(c >> shift) & 0xf]);
}

}  // namespace

py::str escape_controls(py::handle text, Py_ssize_t max_chars) {
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("escape_controls takes a str");
    const Text t(text);
    // When nothing needs cutting and no character needs escaping, the input object itself is
    // returned and no new string is built.
    bool clean = max_chars < 0 || t.len <= max_chars;
    for (Py_ssize_t i = 0; clean && i < t.len; ++i) clean = !needs_escape(t[i]);
    if (clean) return py::reinterpret_borrow<py::str>(text);
    std::u32string out;
    out.reserve(static_cast<std::size_t>(t.len));
    std::u32string piece;
    bool cut = false;
    for (Py_ssize_t i = 0; i < t.len; ++i) {
        piece.clear();
        if (needs_escape(t[i]))
            append_escape(piece, t[i]);
        else
            piece += static_cast<char32_t>(t[i]);
        // An escape is kept whole or left out whole.
        if (max_chars >= 0 && Py_ssize_t(out.size() + piece.size()) > max_chars) {
            cut = true;
            break;
        }
        out += piece;
    }
    // The ellipsis comes on top of the limit. With max_chars 3, "ab\n" keeps "ab", and the
    // two-character "\n" escape would make 4, so the result is "ab…".
    if (cut) out += U'\u2026';
    // The result is built from four-byte code points, and Python stores it in the narrowest kind
    // that holds them.
    PyObject *r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), Py_ssize_t(out.size()));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

}  // namespace kit
