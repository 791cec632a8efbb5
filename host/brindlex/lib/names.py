"""names.py: names as people read them (host stand-in).

Two names that a reader cannot tell apart are the same name: "Notebook",
"ＮＯＴＥＢＯＯＫ", "note\u200bbook" and "notebоok" (with a Cyrillic о) all read
as "notebook". `reading` gives the form a name is compared by: compatibility
forms folded (NFKC), case folded, characters that show nothing dropped (format
and control characters, variation selectors, fillers), and the Cyrillic and
Greek letters and the dashes that look like Latin letters and the hyphen
written as those.
"""
import unicodedata

# Cyrillic and Greek letters (after case folding) drawn like a Latin letter in common fonts, and dashes
# drawn like a hyphen.
LOOKALIKES = str.maketrans({
    "а": "a", "в": "b", "е": "e", "ё": "e", "і": "i", "ї": "i", "ј": "j", "к": "k", "м": "m", "н": "h",
    "о": "o", "р": "p", "с": "c", "т": "t", "у": "y", "х": "x", "ѕ": "s", "һ": "h", "ԁ": "d", "ԛ": "q",
    "ԝ": "w", "ӏ": "l", "ɡ": "g", "ı": "i",
    "α": "a", "β": "b", "ε": "e", "ζ": "z", "ι": "i", "κ": "k", "ν": "v", "ο": "o", "ρ": "p", "τ": "t",
    "υ": "u", "χ": "x", "ω": "w", "ϲ": "c", "ϳ": "j",
    "\u2010": "-", "\u2011": "-", "\u2012": "-", "\u2013": "-", "\u2043": "-", "\u2212": "-",
})
# Characters that show nothing although their category says otherwise.
BLANK = {"\u034f", "\u115f", "\u1160", "\u17b4", "\u17b5", "\u3164", "\uffa0"}


def _shows_nothing(char):
    if char in BLANK or unicodedata.category(char) in ("Cf", "Cc", "Co", "Cn"):
        return True
    code = ord(char)
    return 0xFE00 <= code <= 0xFE0F or 0xE0100 <= code <= 0xE01EF or 0x180B <= code <= 0x180F


def reading(name):
    """The form by which `name` is compared with other names."""
    folded = unicodedata.normalize("NFKC", name).casefold()
    visible = "".join(c for c in folded if not _shows_nothing(c))
    return unicodedata.normalize("NFKC", visible.translate(LOOKALIKES))


def has_control(text):
    """Whether `text` holds a control character (NUL, a line break, an escape ...)."""
    return any(unicodedata.category(c) == "Cc" for c in text)
