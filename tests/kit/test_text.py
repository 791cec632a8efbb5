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
