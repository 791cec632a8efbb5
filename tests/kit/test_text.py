"""kit::Text: a str read in its own storage, whatever its width."""
import pytest

import _kitprobe as probe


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
