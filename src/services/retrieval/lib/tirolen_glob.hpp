// tirolen_glob.hpp: shell-style globs, compiled once and matched without backtracking blow-up.
//
// The matcher gives exactly the answers of the interpreter's fnmatch (POSIX, no case folding):
// a glob is cut at its stars into fixed-length pieces; the first must sit at the start, the last
// at the end, and each one in between at its leftmost place after the previous piece. That is
// what fnmatch's atomic `(?>.*?piece)` groups do, and it costs O(len(path) * len(glob)) at worst.
// Bracket sets are read the way fnmatch.translate rewrites them into a regular-expression class,
// quirks included (reversed ranges vanish with both ends, a class left starting with "!" after
// that negates, "[z-a]" matches nothing and "[!z-a]" anything).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tirolen {

/// One bracket set: the listed code points, or every other one when negated.
class CharSet {
public:
    void add(char32_t lo, char32_t hi);
    void negate() { negated_ = true; }
    /// Sort and merge the ranges above ASCII so that lookups can bisect them.
    void finish();
    /// The one code point of a plain set that holds exactly one, such as "[a]".
    bool single(char32_t &only) const;
    bool contains(char32_t c) const;

private:
    uint64_t ascii_[2] = {0, 0};
    std::vector<std::pair<char32_t, char32_t>> wide_;
    bool negated_ = false;
};

class Glob {
public:
    /// Compile a glob given as code points. Never fails: every text is some glob.
    explicit Glob(std::u32string_view p);

    /// Whether the whole text s[0:n], stored 1, 2 or 4 bytes a code point, matches.
    bool match(const uint8_t *s, size_t n) const;
    bool match(const uint16_t *s, size_t n) const;
    bool match(const uint32_t *s, size_t n) const;

    /// Append to `out` what matching a text of one byte a code point needs of this glob, so that
    /// a list of globs lies in one block: plain pieces are copied in, other globs are referred to
    /// (the glob must then outlive the block).
    void pack(std::string &out) const;
    /// Which of the globs packed in [at, end), counted from 0, is the first to match the whole
    /// text s[0:n] of one byte a code point; `no_match` when none does.
    static constexpr size_t no_match = SIZE_MAX;
    static size_t match_packed(const uint8_t *at, const uint8_t *end, const uint8_t *s, size_t n);

    /// The code point every match starts with, when the glob starts with a plain character.
    bool first(char32_t &c) const {
        if (tokens_.empty() || tokens_[0].op != Op::literal || (!cuts_.empty() && cuts_[0] == 0))
            return false;
        c = tokens_[0].value;
        return true;
    }

private:
    enum class Op : uint8_t { literal, any, set };
    struct Token {
        Op op;
        char32_t value;  // the code point, or the index of the set
    };
    struct Piece {
        uint32_t begin, end;
        bool latin1;  // only literals, all below 256: `bytes` spells them
        std::string bytes;
        size_t size() const { return end - begin; }
    };
    /// What texts of one byte a code point need of the glob, decided once: most globs are plain
    /// text around their stars, and those are compared byte by byte with no token walk.
    enum class Shape : uint8_t {
        never,     // a literal above 255: no such text matches
        exact,     // no star, plain text
        affix,     // one star between plain texts (either may be empty): "*.csv", "data/*"
        contains,  // "*text*"
        general,
    };

    void add_piece(uint32_t begin, uint32_t end);
    void add_set(std::u32string_view p, size_t i, size_t j);
    template <class C>
    bool fits(const Piece &piece, const C *s) const;
    template <class C>
    bool match_tokens(const C *s, size_t n) const;

    // What the shapes read first, ahead of the token lists.
    Shape shape_ = Shape::general;
    bool plain_lead_ = false, plain_trail_ = false;
    char32_t widest_ = 0;  // the largest literal
    size_t need_ = 0;      // code points a text needs at least: one a token
    // The plain texts that the shape compares, kept in the glob itself: the text before the
    // first star and after the last (`exact`: the whole glob; `contains`: the one between).
    // Other globs whose first or last piece is plain text check those first.
    std::string lead_, trail_;

    std::vector<Token> tokens_;
    std::vector<CharSet> sets_;
    std::vector<uint32_t> cuts_;  // token index of each star
    std::vector<Piece> pieces_;   // one more than there are stars
};

}  // namespace tirolen
