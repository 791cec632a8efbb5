// tirolen_glob.cpp: compiling and matching shell-style globs (see tirolen_glob.hpp).
#include "tirolen_glob.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tirolen {

namespace {

/// s[0:len(bytes)] == bytes. The texts are short and most differ at once: a plain loop beats a
/// call to memcmp.
inline bool same(const uint8_t *s, const uint8_t *b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (s[i] != b[i]) return false;
    return true;
}

inline bool same(const uint8_t *s, const std::string &bytes) {
    return same(s, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

/// Where `bytes` (not empty) first occurs in s[from:to], or `to` when it does not. Paths are
/// short: a scan for the first byte with a compare at each hit beats a general substring search
/// and its set-up, and stays within O(len * len(bytes)).
inline size_t find(const uint8_t *s, size_t from, size_t to, const uint8_t *bytes, size_t len) {
    if (to - from < len) return to;
    const size_t last = to - len;
    const uint8_t lead = bytes[0];
    for (size_t q = from; q <= last;) {
        const void *hit = std::memchr(s + q, lead, last - q + 1);
        if (!hit) return to;
        q = size_t(static_cast<const uint8_t *>(hit) - s);
        if (same(s + q, bytes, len)) return q;
        ++q;
    }
    return to;
}

inline size_t find(const uint8_t *s, size_t from, size_t to, const std::string &bytes) {
    return find(s, from, to, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// The packed forms (see Glob::pack): a tag byte, then for a glob of plain pieces the number of
// pieces, the total length (two bytes, low first), each piece's length and the pieces' bytes; for
// any other glob the address of the glob.
enum Packed : uint8_t { packed_never, packed_pieces, packed_glob };

}  // namespace

void CharSet::add(char32_t lo, char32_t hi) {
    for (; lo <= hi && lo < 128; ++lo) ascii_[lo >> 6] |= uint64_t{1} << (lo & 63);
    if (lo <= hi) wide_.emplace_back(lo, hi);
}

void CharSet::finish() {
    std::sort(wide_.begin(), wide_.end());
    std::vector<std::pair<char32_t, char32_t>> merged;
    for (auto r : wide_) {
        if (!merged.empty() && r.first <= merged.back().second + 1)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    wide_.swap(merged);
}

bool CharSet::single(char32_t &only) const {
    if (negated_) return false;
    size_t count = size_t(std::popcount(ascii_[0])) + size_t(std::popcount(ascii_[1]));
    for (auto r : wide_) count += size_t(r.second - r.first) + 1;
    if (count != 1) return false;
    if (ascii_[0] | ascii_[1])
        only = ascii_[0] ? char32_t(std::countr_zero(ascii_[0])) : char32_t(64 + std::countr_zero(ascii_[1]));
    else
        only = wide_.front().first;
    return true;
}

bool CharSet::contains(char32_t c) const {
    bool in;
    if (c < 128) {
        in = (ascii_[c >> 6] >> (c & 63)) & 1;
    } else {
        auto it = std::upper_bound(wide_.begin(), wide_.end(), c,
                                   [](char32_t v, const auto &r) { return v < r.first; });
        in = it != wide_.begin() && c <= std::prev(it)->second;
    }
    return in != negated_;
}

Glob::Glob(std::u32string_view p) {
    size_t i = 0, n = p.size();
    bool after_star = false;
    while (i < n) {
        char32_t c = p[i++];
        if (c == U'*') {
            if (!after_star) cuts_.push_back(uint32_t(tokens_.size()));  // runs of stars are one
            after_star = true;
            continue;
        }
        after_star = false;
        if (c == U'?') {
            tokens_.push_back({Op::any, 0});
        } else if (c == U'[') {
            size_t j = i;
            if (j < n && p[j] == U'!') ++j;
            if (j < n && p[j] == U']') ++j;
            while (j < n && p[j] != U']') ++j;
            if (j >= n) {
                tokens_.push_back({Op::literal, U'['});  // unclosed: the "[" is itself
            } else {
                add_set(p, i, j);
                i = j + 1;
            }
        } else {
            tokens_.push_back({Op::literal, c});
        }
    }
    // Pieces between stars, as [begin, end) token ranges.
    uint32_t begin = 0;
    for (uint32_t cut : cuts_) {
        add_piece(begin, cut);
        begin = cut;
    }
    add_piece(begin, uint32_t(tokens_.size()));

    need_ = tokens_.size();
    for (const Token &t : tokens_)
        if (t.op == Op::literal) widest_ = std::max(widest_, t.value);
    const bool plain = std::all_of(pieces_.begin(), pieces_.end(), [](const Piece &pc) { return pc.latin1; });
    if (widest_ > 0xFF)
        shape_ = Shape::never;
    else if (!plain)
        shape_ = Shape::general;
    else if (cuts_.empty())
        shape_ = Shape::exact;
    else if (cuts_.size() == 1)
        shape_ = Shape::affix;
    else if (cuts_.size() == 2 && pieces_.front().size() == 0 && pieces_.back().size() == 0 &&
             pieces_[1].size() != 0)
        shape_ = Shape::contains;
    if (shape_ == Shape::contains) {
        lead_ = pieces_[1].bytes;
    } else {
        plain_lead_ = pieces_.front().latin1;
        plain_trail_ = !cuts_.empty() && pieces_.back().latin1;
        if (plain_lead_) lead_ = pieces_.front().bytes;
        if (plain_trail_) trail_ = pieces_.back().bytes;
    }
}

void Glob::add_piece(uint32_t begin, uint32_t end) {
    Piece piece{begin, end, true, {}};
    for (uint32_t t = begin; t < end && piece.latin1; ++t) {
        piece.latin1 = tokens_[t].op == Op::literal && tokens_[t].value < 256;
        piece.bytes.push_back(char(tokens_[t].value));
    }
    if (!piece.latin1) piece.bytes.clear();
    pieces_.push_back(std::move(piece));
}

template <class C>
bool Glob::fits(const Piece &piece, const C *s) const {
    if constexpr (sizeof(C) == 1) {
        if (piece.latin1) return same(s, piece.bytes);
    }
    for (uint32_t t = piece.begin; t < piece.end; ++t, ++s) {
        const Token &tok = tokens_[t];
        const char32_t c = char32_t(*s);
        switch (tok.op) {
        case Op::literal:
            if (c != tok.value) return false;
            break;
        case Op::any: break;
        case Op::set:
            if (!sets_[tok.value].contains(c)) return false;
            break;
        }
    }
    return true;
}

template <class C>
bool Glob::match_tokens(const C *s, size_t n) const {
    const size_t need = tokens_.size();
    if (cuts_.empty()) return n == need && fits(pieces_[0], s);
    if (n < need) return false;
    const Piece &head = pieces_.front(), &tail = pieces_.back();
    const size_t limit = n - tail.size();  // where the last piece must start
    if (!fits(head, s) || !fits(tail, s + limit)) return false;
    size_t pos = head.size();
    for (size_t k = 1; k + 1 < pieces_.size(); ++k) {
        const Piece &piece = pieces_[k];
        const size_t len = piece.size();
        if (pos + len > limit) return false;
        if constexpr (sizeof(C) == 1) {
            if (piece.latin1) {  // plain text: a byte search finds it
                const size_t q = find(s, pos, limit, piece.bytes);
                if (q == limit) return false;
                pos = q + len;
                continue;
            }
        }
        const size_t last = limit - len;
        const Token &lead = tokens_[piece.begin];
        size_t q = pos;
        for (;; ++q) {
            if (lead.op == Op::literal)
                while (q <= last && char32_t(s[q]) != lead.value) ++q;
            if (q > last) return false;
            if (fits(piece, s + q)) break;
        }
        pos = q + len;
    }
    return true;
}

bool Glob::match(const uint8_t *s, size_t n) const {
    const size_t need = need_;
    switch (shape_) {
    case Shape::never: return false;
    case Shape::exact: return n == need && same(s, lead_);
    case Shape::affix: return n >= need && same(s, lead_) && same(s + n - trail_.size(), trail_);
    case Shape::contains: return n >= need && find(s, 0, n, lead_) != n;
    case Shape::general: break;
    }
    if (n < need || (plain_lead_ && !same(s, lead_)) ||
        (plain_trail_ && !same(s + n - trail_.size(), trail_)))
        return false;
    return match_tokens(s, n);
}

void Glob::pack(std::string &out) const {
    if (shape_ == Shape::never) {
        out.push_back(char(packed_never));
        return;
    }
    const bool plain = std::all_of(pieces_.begin(), pieces_.end(), [](const Piece &pc) { return pc.latin1; });
    const bool small =
        pieces_.size() <= 0xFF && need_ <= 0xFFFF &&
        std::all_of(pieces_.begin(), pieces_.end(), [](const Piece &pc) { return pc.size() <= 0xFF; });
    if (!plain || !small) {
        const Glob *self = this;
        out.push_back(char(packed_glob));
        out.append(reinterpret_cast<const char *>(&self), sizeof self);
        return;
    }
    out.push_back(char(packed_pieces));
    out.push_back(char(pieces_.size()));
    out.push_back(char(need_ & 0xFF));
    out.push_back(char(need_ >> 8));
    for (const Piece &pc : pieces_) out.push_back(char(pc.size()));
    for (const Piece &pc : pieces_) out += pc.bytes;
}

size_t Glob::match_packed(const uint8_t *at, const uint8_t *end, const uint8_t *s, size_t n) {
    for (size_t index = 0; at < end; ++index) {
        if (at[0] == packed_never) {
            at += 1;
            continue;
        }
        if (at[0] == packed_glob) {
            const Glob *glob;
            std::memcpy(&glob, at + 1, sizeof glob);
            at += 1 + sizeof glob;
            if (glob->match(s, n)) return index;
            continue;
        }
        // Plain pieces: the first at the start, the last at the end, each one between at its
        // leftmost place after the one before.
        const size_t count = at[1], need = size_t(at[2]) | size_t(at[3]) << 8;
        const uint8_t *lens = at + 4, *text = lens + count;
        at = text + need;
        if (count == 1) {
            if (n == need && same(s, text, need)) return index;
            continue;
        }
        const size_t first = lens[0], last = lens[count - 1];
        if (n < need || !same(s, text, first) || !same(s + n - last, text + need - last, last)) continue;
        const size_t limit = n - last;
        size_t pos = first, k = 1;
        for (text += first; k + 1 < count; ++k) {
            const size_t len = lens[k];
            const size_t q = find(s, pos, limit, text, len);
            if (q == limit) break;
            pos = q + len;
            text += len;
        }
        if (k + 1 >= count) return index;
    }
    return no_match;
}

bool Glob::match(const uint16_t *s, size_t n) const {
    if (widest_ > 0xFFFF) return false;  // a literal no such text holds
    return match_tokens(s, n);
}

bool Glob::match(const uint32_t *s, size_t n) const { return match_tokens(s, n); }

/// The set written p[i:j] (between "[" and "]"), rewritten as fnmatch.translate does.
void Glob::add_set(std::u32string_view p, size_t i, size_t j) {
    // The class body as a sequence of literal code points and range dashes.
    constexpr int64_t dash = -1;
    std::vector<int64_t> body;
    std::u32string_view stuff = p.substr(i, j - i);
    if (stuff.find(U'-') == std::u32string_view::npos) {
        body.assign(stuff.begin(), stuff.end());
    } else {
        // Split at the dashes that make ranges; a range end never starts the next range.
        std::vector<std::u32string> chunks;
        size_t start = i;
        size_t k = p[i] == U'!' ? i + 2 : i + 1;
        for (;;) {
            while (k < j && p[k] != U'-') ++k;
            if (k >= j) break;
            chunks.emplace_back(p.substr(start, k - start));
            start = k + 1;
            k += 3;
        }
        if (start < j || chunks.empty())
            chunks.emplace_back(p.substr(start, j - start));
        else
            chunks.back() += U'-';  // a trailing dash is itself
        // A reversed range goes away together with both of its ends.
        for (size_t m = chunks.size() - 1; m > 0; --m) {
            if (chunks[m - 1].back() > chunks[m].front()) {
                chunks[m - 1].pop_back();
                chunks[m - 1].append(chunks[m], 1);
                chunks.erase(chunks.begin() + std::ptrdiff_t(m));
            }
        }
        for (size_t m = 0; m < chunks.size(); ++m) {
            if (m) body.push_back(dash);
            body.insert(body.end(), chunks[m].begin(), chunks[m].end());
        }
    }
    if (body.empty()) {  // "[z-a]": nothing matches
        tokens_.push_back({Op::set, char32_t(sets_.size())});
        sets_.emplace_back();
        return;
    }
    if (body.size() == 1 && body[0] == U'!') {  // "[!z-a]": anything matches
        tokens_.push_back({Op::any, 0});
        return;
    }
    CharSet set;
    size_t k = 0;
    if (body[0] == U'!') {
        set.negate();
        k = 1;
    }
    // Read the class as the regular-expression parser does: a dash where a member is
    // expected is a plain "-", and "a-b" is a range.
    while (k < body.size()) {
        char32_t lo = body[k] == dash ? U'-' : char32_t(body[k]);
        if (k + 2 < body.size() && body[k + 1] == dash) {
            char32_t hi = body[k + 2] == dash ? U'-' : char32_t(body[k + 2]);
            if (lo <= hi) set.add(lo, hi);
            k += 3;
        } else {
            set.add(lo, lo);
            k += 1;
        }
    }
    set.finish();
    char32_t only;
    if (set.single(only)) {  // "[*]" and the like: a plain character, so plain-text search applies
        tokens_.push_back({Op::literal, only});
        return;
    }
    tokens_.push_back({Op::set, char32_t(sets_.size())});
    sets_.push_back(std::move(set));
}

}  // namespace tirolen
