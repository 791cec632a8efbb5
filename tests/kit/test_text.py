"""kit::Text: a str read in its own storage, whatever its width."""
import _kitprobe as probe
import pytest


class Name(str):
    pass


@pytest.mark.parametrize("text, width", [
    ("", 1), ("plain", 1), ("café", 1), ("Ωmega", 2), ("東京", 2), ("a🎉b", 4), ("\ud800x", 2),
    (Name("sub€"), 2),
], ids=["empty", "ascii", "latin", "greek", "cjk", "emoji", "surrogate", "subclass"])
def test_text_view(text, width):
    kind, length, points, total = probe.text_view(text)
    assert (kind, length) == (width, len(text))
    assert points == [ord(c) for c in text] and total == sum(points)


class Shown:
    def __format__(self, spec):
        return f"<shown{spec}>"


@pytest.mark.parametrize("value, shown", [(5, "5"), ("é", "é"), (None, "None"), (Shown(), "<shown>"),
                                          (1.5, "1.5")], ids=["int", "text", "none", "custom", "float"])
def test_format_and_concat(value, shown):
    assert probe.text_format_concat(value, " 🎉") == f"{value} 🎉" == shown + " 🎉"


def test_concat_takes_texts_only():
    with pytest.raises(TypeError):
        probe.text_format_concat(1, b"bytes")


@pytest.mark.parametrize("text, limit, shown", [
    ("plain text", -1, "plain text"),
    ("line\nINFO forged", -1, "line\\nINFO forged"),
    ("\r\t\x00\x1b[31m\x7f\x85", -1, "\\r\\t\\x00\\x1b[31m\\x7f\\x85"),
    ("a\u2028b\u2029c", -1, "a\\u2028b\\u2029c"),
    ("lone \udc80 half", -1, "lone \\udc80 half"),
    ("Ωmega 東京 🎉 café", -1, "Ωmega 東京 🎉 café"),
    ("abcdef", 4, "abcd…"),
    ("abcd", 4, "abcd"),
    ("ab\ncd", 3, "ab…"),  # an escape is kept whole or left out
    ("ab\ncd", 4, "ab\\n…"),
    ("", 0, ""),
], ids=["plain", "newline", "c0-c1", "separators", "surrogate", "wide", "cut", "fits", "cut-before-escape",
        "cut-after-escape", "empty"])
def test_escape_controls(text, limit, shown):
    assert probe.text_escape_controls(text, limit) == shown


def test_escape_controls_gives_the_text_itself_when_nothing_changes():
    text = "nothing to escape here"
    assert probe.text_escape_controls(text) is text
    with pytest.raises(TypeError):
        probe.text_escape_controls(b"bytes")
