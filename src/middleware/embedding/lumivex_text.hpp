// lumivex_text.hpp: the text work of the chunk walk: chunk texts cut out of the caller's text
// and UTF-8 lengths of its prefixes, straight from the interpreter's storage.
#pragma once

#include "kit/kit.hpp"

#include <cstdint>
#include <vector>

namespace lumivex {

using kit::Text;

/// A chunk text, and what building it learnt of the caller's text on the way.
struct Cut {
    py::object text;
    size_t bytes = 0;  // UTF-8 length of text[b:split)
    uint32_t surrogate = 0;
};

/// head + text[b:e] for 0 <= b <= e <= len(text), measuring text[b:split) for b <= split <= e on
/// the way, laid out as narrow as the interpreter's texts must be. Reading the window is the slow
/// part (it comes from memory), so it is read once for the copy, the widths and the measure, into
/// a text as wide as the caller's, while windows keep needing that width (`wide` says whether the
/// last one did). Otherwise one pass learns the widths and the measure and the copy reads the
/// window again from the cache, which spares a second text while windows are narrower.
Cut joined(const Text &head, uint32_t head_bits, const Text &text, Py_ssize_t b, Py_ssize_t e,
           Py_ssize_t split, bool &wide);

/// The code point or of a whole text.
uint32_t code_point_bits(const Text &t);

/// UTF-8 lengths of prefixes text[:start] for starts that mostly move forward: each call counts
/// only the code points between the last start and this one, unless the walk measured them
/// while it cut a chunk.
class Utf8Prefix {
public:
    explicit Utf8Prefix(const Text &t) : t_(t), ascii_(PyUnicode_IS_ASCII(t.obj)) {}

    /// len(text[:start].encode("utf-8")) for 0 <= start <= len(text), raising the encoder's own
    /// UnicodeEncodeError when that prefix holds a surrogate.
    Py_ssize_t at(Py_ssize_t start);

    /// The walk measured text[pos:to] on its way: `bytes` long, holding a surrogate or not.
    void advance(Py_ssize_t to, size_t bytes, uint32_t surrogate) {
        if (surrogate) return;  // left for `at` to count again and report
        pos_ = to;
        bytes_ += Py_ssize_t(bytes);
    }
    Py_ssize_t position() const { return pos_; }

private:
    [[noreturn]] void raise_encode_error(Py_ssize_t start) const;

    const Text &t_;
    bool ascii_;
    Py_ssize_t pos_ = 0, bytes_ = 0;  // bytes_: UTF-8 length of text[:pos_], which holds no surrogate
};

/// One window of the walk: tokens [current, end), and when read, characters [b, e).
struct Window {
    Py_ssize_t current, end;
    Py_ssize_t b = 0, e = 0;
};

/// A character position that indexes the text as it is (an exact int within 0..len).
bool plain_position(PyObject *v, Py_ssize_t len, Py_ssize_t &out);

/// Reads every window's character span when the offsets are the tokenizer's usual list of (start,
/// end) tuples of positions; false (having changed nothing) for any other shape. The pairs lie
/// scattered over memory, so the reads go in stages, each prefetching what the next one follows.
bool read_spans(PyObject *offsets, std::vector<Window> &windows, Py_ssize_t len);

}  // namespace lumivex
