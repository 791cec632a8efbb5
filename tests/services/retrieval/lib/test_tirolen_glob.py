"""The native glob matcher and extension splitting, against fnmatch and os.path."""

import fnmatch
import itertools
import os
import random

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from brindlex.services.retrieval.lib.tirolen import SUPPORTED_FILE_TYPES, PathSpec

# Glob syntax, path syntax, ASCII and non-ASCII letters at both ends of the code point range
# (so that ranges cross widths), an astral letter and emoji, a lone surrogate (as
# surrogateescape leaves in file names), a newline and the characters the set syntax escapes.
ALPHABET = "*?[]!-/.{}abz ^\\&èéê€𝔘😀\udc80\n"
PATH_ALPHABET = "abz/.-!]éê€𝔘😀\udc80\n "

# Each example is one glob and a seed; a random.Random of that seed makes its paths: some free
# text, most shaped like the glob so that a good share of them match. Pairs are counted once, so
# the run has to reach DISTINCT_PAIRS different (glob, path) pairs by itself.
DISTINCT_PAIRS = 100_000
DIFF = settings(max_examples=2_600, deadline=None, derandomize=True, database=None,
                suppress_health_check=list(HealthCheck))
FREE_PATHS, DERIVED_PATHS = 16, 64


def table_of(pattern):
    return pattern.split("{table}")[0].strip("/")


class Native:
    """fnmatch(path, pattern) as the native filter decides it.

    The filter is asked for the table name with the pattern first and an always-matching
    fallback second: the pattern matched exactly when its own table name comes back.
    """

    def __init__(self, pattern):
        self.table = table_of(pattern)
        fallback = "***" if self.table == "**" else "**"
        self.spec = PathSpec(include=[pattern, fallback])

    def __call__(self, path):
        table, same = self.spec.extract_table_name_and_path(path)
        assert same is path
        return table == self.table


def assert_same(pattern, paths):
    native = Native(pattern)
    for path in paths:
        assert native(path) == fnmatch.fnmatch(path, pattern), (pattern, path)


def assert_allowed_same(pattern, paths):
    """`allowed` takes its own way through the globs of a plain filter (for texts of one byte a
    code point, from the filter's packed block after its first answer): the glob as include and
    as exclude, each path asked twice."""
    included, excluded = PathSpec(include=[pattern]), PathSpec(exclude=[pattern])
    for path in paths:
        ext = os.path.splitext(path)[1]
        ext_ok = ext.strip(".") in SUPPORTED_FILE_TYPES or ext == ""
        hit = fnmatch.fnmatch(path, pattern)
        for _ in range(2):
            assert included.allowed(path) is (hit and ext_ok), (pattern, path)
            assert excluded.allowed(path) is (not hit and ext_ok), (pattern, path)


def bracket_end(pattern, i):
    """Where the set opened at pattern[i] closes, as fnmatch reads it; -1 when it stays open."""
    j = i + 1
    if pattern[j:j + 1] == "!":
        j += 1
    if pattern[j:j + 1] == "]":
        j += 1
    return pattern.find("]", j)


def free_path(rnd):
    return "".join(rnd.choice(PATH_ALPHABET) for _ in range(rnd.randrange(13)))


def derived_path(pattern, rnd):
    """A path the glob would match if read literally: a star becomes a short run, "?" any one
    character, a bracket set one character from its text; then, often, a slip or two (a
    character dropped, doubled or replaced) so that near misses come up as well."""
    out, i = [], 0
    while i < len(pattern):
        ch = pattern[i]
        close = bracket_end(pattern, i) if ch == "[" else -1
        if ch == "*":
            out.extend(rnd.choice(PATH_ALPHABET + pattern) for _ in range(rnd.randrange(4)))
        elif ch == "?":
            out.append(rnd.choice(PATH_ALPHABET))
        elif close > 0:
            out.append(rnd.choice(pattern[i + 1:close] + PATH_ALPHABET[:4]))
            i = close
        else:
            out.append(ch)
        i += 1
    for _ in range(rnd.choice([0, 0, 0, 1, 2])):
        k = rnd.randrange(len(out) + 1)
        slip = rnd.randrange(3)
        if slip == 0:
            del out[k:k + 1]
        elif slip == 1:
            out[k:k] = out[k:k + 1]
        else:
            out[k:k + 1] = [rnd.choice(PATH_ALPHABET)]
    return "".join(out)


def paths_for(pattern, seed):
    rnd = random.Random(seed)
    paths = {free_path(rnd) for _ in range(FREE_PATHS)}
    paths.update(derived_path(pattern, rnd) for _ in range(DERIVED_PATHS))
    return sorted(paths)


# Globs are either free text over the alphabet or built from glob pieces, so that bracket sets
# with negations, ranges (reversed ones too) and stray dashes are common.
SET_CHARS = st.sampled_from("-!]^[\\&abz*?.èê€😀\udc80")
SET_ITEMS = st.one_of(SET_CHARS, st.builds("{}-{}".format, SET_CHARS, SET_CHARS))
BRACKETS = st.builds(lambda neg, items: "[" + neg + "".join(items) + "]",
                     st.sampled_from(["", "!"]), st.lists(SET_ITEMS, max_size=4))
GLOB_PIECES = st.one_of(
    BRACKETS,
    st.sampled_from(["*", "*", "?", "[", "]", "-", "{", "}", "/", "."]),
    BRACKETS,
    st.text(PATH_ALPHABET, min_size=1, max_size=3),
)
STRUCTURED = st.lists(GLOB_PIECES, max_size=5).map("".join)
GLOBS = st.one_of(st.text(ALPHABET, max_size=12), STRUCTURED, STRUCTURED)


def test_matches_like_fnmatch():
    seen, matched = set(), set()

    @DIFF
    @given(GLOBS, st.integers())
    def check(pattern, seed):
        paths = paths_for(pattern, seed)
        assert_same(pattern, paths)
        assert_allowed_same(pattern, paths)
        hits = {path for path in paths if fnmatch.fnmatch(path, pattern)}
        # Now and then a glob sits in the middle of a list of others that never match.
        if len(pattern) % 3 == 0:
            spec = PathSpec(include=["[z-a]", pattern, "[z-a]*"])
            for path in paths:
                expected = (table_of(pattern), path) if path in hits else (os.path.basename(path), path)
                assert spec.extract_table_name_and_path(path) == expected
        seen.update((pattern, path) for path in paths)
        matched.update((pattern, path) for path in hits)

    check()
    assert len(seen) >= DISTINCT_PAIRS
    # Derived paths see to it that matches are no rarity.
    assert len(matched) >= len(seen) // 6


@pytest.mark.parametrize(
    "pattern, matching, other",
    [
        ("*.csv", ["a/b/c.csv", ".csv", "/.csv"], ["a.csv/", "a.CSV"]),
        ("*", ["", ".hidden", "a/b/.c", "\n"], []),
        ("a?c", ["abc", "a/c", "a.c", "a\nc"], ["ac", "abbc"]),
        ("[abc]", ["a", "c"], ["d", "", "ab", "A"]),
        ("[!abc]", ["d", "/", "é"], ["a", ""]),
        ("[]]", ["]"], ["[]]", ""]),
        ("[]a]", ["]", "a"], ["b"]),
        ("[!]]", ["a"], ["]"]),
        ("[!]", ["[!]"], ["a", "!"]),
        ("[", ["["], [""]),
        ("a[b", ["a[b"], ["ab"]),
        ("[[]", ["["], ["]"]),
        ("[a-c]", ["a", "b", "c"], ["d", "-"]),
        ("[a-]", ["a", "-"], ["b"]),
        ("[-a]", ["a", "-"], ["b"]),
        ("[z-a]", [], ["z", "a", "-", "m"]),
        ("[!z-a]", ["z", "a", "-", "😀"], ["", "ab"]),
        ("[az-ab]", ["a", "b"], ["z", "-", "c"]),
        ("[a-b-c]", ["a", "b", "-", "c"], ["d"]),
        ("[a-c-e]", ["a", "b", "c", "-", "e"], ["d"]),
        ("[èê]", ["è", "ê"], ["é"]),
        ("[a--]", [], ["a", "-"]),
        ("[!--/]", ["a", ","], ["-", ".", "/"]),
        ("[z-a!x-y]", ["a", "z", "!"], ["x", "y"]),
        ("[z-a!]", ["!", "q"], [""]),
        ("[z-a!-c]", ["b", "!"], ["-", "c"]),
        ("[^a]", ["^", "a"], ["b"]),
        ("[\\]", ["\\"], ["]"]),
        ("[\\-a]", ["\\", "a", "_"], ["b"]),
        ("[&~|]", ["&", "~", "|"], ["a"]),
        ("[a-é]", ["b", "é", "~"], ["€"]),
        ("[é-😀]", ["€", "𝔘", "😀"], ["a", "\U0001F601"]),
        ("{a,b}", ["{a,b}"], ["a", "b"]),
        ("raw/{table}", ["raw/{table}"], ["raw/orders"]),
        ("**a**b", ["ab", "xaxb", "a/b"], ["ba"]),
        ("*a*a", ["aa", "aaa", "xaya"], ["a", "ab"]),
        ("a*b*c", ["abc", "aXbYc", "abbc", "acbc"], ["acb", "ab"]),
        ("*a?*a?*b", ["aaaab", "a.a.b", "aXaYZb"], ["aaab", "aab"]),
        ("\udc80*", ["\udc80", "\udc80x"], ["x\udc80"]),
        # Sets of one member stand for that character, wherever they sit.
        ("*[*]*", ["*", "a*b", "**"], ["ab", ""]),
        ("*x[.]csv*", ["ax.csv", "x.csvx", "x.cx.csv"], ["xacsv", "x[.]csv"]),
        ("[a-a]*[?]", ["a?", "ab?"], ["b?", "ab"]),
        ("*[😀][é]", ["😀é", "a😀é"], ["😀e", "😁é"]),
        ("*[!.]", ["a", "ab"], [".", "a."]),
    ],
)
def test_glob_rules(pattern, matching, other):
    native = Native(pattern)
    for path in matching:
        assert fnmatch.fnmatch(path, pattern) and native(path), path
    for path in other:
        assert not fnmatch.fnmatch(path, pattern) and not native(path), path


# Globs of the shapes that texts of one byte a code point compare without the token walk (whole
# text, text around one star, text between two stars, plain first and last pieces), globs with a
# literal that such a text (or one of two bytes) cannot hold, and one glob needing the walk, over
# paths of every storage width: ASCII, Latin-1, BMP and astral.
FAST_GLOBS = ["data/a.csv", "", "data/*", "*.csv", "data/*.csv", "*", "**", "*/tmp/*", "*/.*", "*é*",
              "d*/*/*.csv", "d*x*", "*a*a", "é*", "*ÿ", "€*", "*€*", "*😀", "😀", "data/?.csv", "[d]ata/*"]
FAST_PATHS = ["", "data/a.csv", "data/b.csv", "data/", "data", "data/x/y.csv", "a.csv", ".csv", "csv",
              "x/tmp/y", "/tmp/", "tmp/", "a/.b", "/.", "é", "aéb", "data/é.csv", "dé/x/é.csv", "dxx",
              "aa", "aba", "ÿ", "aÿ", "€", "a€b", "data/€.csv", "😀", "a😀", "data/😀.csv", "dx😀x",
              "data/a.csv\n", "\udc80data/a.csv", "data/\udc80.csv"]


@pytest.mark.parametrize("pattern", FAST_GLOBS)
def test_plain_glob_shapes_match_like_fnmatch(pattern):
    assert_same(pattern, FAST_PATHS)
    assert_allowed_same(pattern, FAST_PATHS)


# Globs past what a packed glob spells in place (a piece longer than 255 characters, more than
# 255 pieces) and plain ones just within (the most pieces of the most characters).
LONG, Y = "x" * 300, "y" * 255
MOST = "*".join([Y] * 255)


@pytest.mark.parametrize(
    "pattern, paths",
    [
        (LONG + "*", [LONG, LONG + ".csv", LONG[1:] + ".csv", "a" + LONG]),
        ("*" + LONG + "*.csv", [LONG + ".csv", "a/" + LONG + "/b.csv", "a/" + LONG[1:] + "/b.csv"]),
        ("a" * 255 + "*" + "b" * 255, ["a" * 255 + "b" * 255, "a" * 255 + "/" + "b" * 255, "a" * 254 + "b" * 256]),
        ("*a" * 300 + "*.csv", ["a" * 300 + ".csv", "a/" * 300 + "x.csv", "a" * 299 + ".csv"]),
        ("*a" * 254, ["a" * 254, "a" * 253, "ba" * 254]),
        (MOST, [Y * 255, "/".join([Y] * 255), MOST, Y * 254 + "y" * 254]),
        ("*" + LONG + "é", [LONG + "é", LONG + "e", "€" + LONG + "é"]),
    ],
    ids=["long-lead", "long-middle", "longest-pieces", "many-pieces", "most-pieces", "most-in-all", "latin-1"],
)
def test_long_globs_match_like_fnmatch(pattern, paths):
    assert any(fnmatch.fnmatch(path, pattern) for path in paths)
    assert_same(pattern, paths)
    assert_allowed_same(pattern, paths)


@pytest.mark.parametrize("patterns", [
    [g for g in FAST_GLOBS if g[:1] not in ("*", "?")],  # each starts with a plain character
    ["€*", "😀", "data/*"],  # first characters no text of one byte a code point holds, and one it may
    ["€*", "😀"],
])
def test_lists_of_globs_with_plain_first_characters(patterns):
    spec = PathSpec(include=patterns)
    for path in FAST_PATHS:
        ext = os.path.splitext(path)[1]
        expected = any(fnmatch.fnmatch(path, p) for p in patterns) and (ext.strip(".") in SUPPORTED_FILE_TYPES or ext == "")
        assert spec.allowed(path) is expected, (patterns, path)


def test_every_short_glob_over_a_small_alphabet():
    """All globs of up to four characters against all paths of up to three."""
    glob_chars, path_chars = "*?[]!-a", "a]-!b"
    paths = ["".join(p) for n in range(4) for p in itertools.product(path_chars, repeat=n)]
    for n in range(5):
        for chars in itertools.product(glob_chars, repeat=n):
            assert_same("".join(chars), paths)


def test_no_backtracking_blowup():
    # A backtracking matcher would take astronomically long here; a linear one returns at once.
    path = "a" * 20_000
    refusing = PathSpec(include=["*a" * 30 + "*b*a", "*?" * 30 + "b"])
    accepting = PathSpec(include=["*a*a*a*a*a*a*a*a*a*a*a*a?"])
    assert not refusing.allowed(path)
    assert accepting.allowed(path)


# Extensions: the filter's file-type and default-extension answers expose the split.

TYPES = ["csv"]
SPLITTER = PathSpec(include="[z-a]", file_types=TYPES)  # no path matches "[z-a]"


def assert_extension(path):
    ext = os.path.splitext(path)[1]
    assert SPLITTER._is_default_extension_allowed(path) is (ext == "")
    # The very list given is consulted, so it can be pointed at the expected extension.
    TYPES[:] = [ext.strip(".")]
    assert SPLITTER._check_file_type(path) is True, path
    TYPES[:] = [ext.strip(".") + "x", ext]
    assert SPLITTER._check_file_type(path) is (ext.strip(".") == ext), path
    # With no include pattern matching, the table name is the base name.
    assert SPLITTER.extract_table_name_and_path(path) == (os.path.basename(path), path)


# Dots and slashes often, so that names with leading dots, several dots and dotted folders come up.
FILE_CHARS = ".../aacé😀\udc80 "


def test_extension_like_splitext():
    seen = set()

    @settings(max_examples=2_600, deadline=None, derandomize=True, database=None,
              suppress_health_check=list(HealthCheck))
    @given(st.integers())
    def check(seed):
        rnd = random.Random(seed)
        paths = {"".join(rnd.choice(FILE_CHARS) for _ in range(rnd.randrange(16))) for _ in range(70)}
        for path in sorted(paths):
            assert_extension(path)
        seen.update(paths)

    check()
    assert len(seen) >= DISTINCT_PAIRS


@pytest.mark.parametrize(
    "path",
    ["", ".", "..", "...", "a.", "a..", ".a", "..a", "...a.b", "a.b.c", "a/.b", "a.b/c", "a.b/.c",
     "a.b/..c.d", "/", "a/", ".a/", "a/.", "a/..", "dir.d/", "é.😀", "a.\udc80"],
)
def test_extension_edges(path):
    assert_extension(path)
