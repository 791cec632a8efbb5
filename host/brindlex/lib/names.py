"""names.py: names as people read them (host stand-in).

Two names that a reader cannot tell apart are the same name: "Notebook",
"ＮＯＴＥＢＯＯＫ", "note\u200bbook", "note\u200abook" (a hair space), "notebоok"
(with a Cyrillic о), "ɴᴏᴛᴇʙᴏᴏᴋ" and "tooI-echo" (a capital I for the l of
"tool-echo") all read as a name they look like. `readings` gives the forms a name
is compared by, and two names read alike when they share one: spaces that show
as next to nothing (a hair space, a thin space ...) dropped, compatibility forms
folded (NFKC), small capitals as their letters, characters that show nothing
dropped (format and control characters, variation selectors, fillers, the blank
braille pattern) and so are marks set on a letter (accents, a combining
underline), every dash a hyphen, and then the confusables skeleton of Unicode's
security mechanisms (UTS #39), which maps the letters of every script that are
drawn like another's to one of them; that of the name as written and that of it
case folded, since folding first loses look-alikes that the skeleton knows (a
capital I, the Cyrillic palochka Ӏ and the Latin Ɩ are drawn as an l, their small
letters are not). The skeleton is ICU's (its spoof checker, in Debian's libicu),
so that the table of look-alikes is Unicode's, kept up to date with ICU, not one
of our own.

A bidirectional control (a right-to-left override ...) shows nothing, yet
reorders what follows it: "\u202ekoobeton" shows as "notebook". Dropping it
would leave the reordering, so a name that holds one is refused instead
(`bidi_control`).
"""
import ctypes
import ctypes.util
import re
import threading
import unicodedata

# Characters that show nothing although their category says otherwise.
BLANK = {"\u034f", "\u115f", "\u1160", "\u17b4", "\u17b5", "\u2800", "\u3164", "\uffa0"}
# Spaces narrower than a space, which show as next to nothing between two letters (NFKC would make each
# an ordinary space): the six-per-em, punctuation, thin, hair and narrow no-break spaces.
NARROW_SPACES = {"\u2006", "\u2008", "\u2009", "\u200a", "\u202f"}
# Unicode's bidirectional controls (Bidi_Control): marks, embeddings, overrides and isolates.
BIDI_CONTROLS = {"\u061c", "\u200e", "\u200f", *map(chr, range(0x202A, 0x202F)), *map(chr, range(0x2066, 0x206A))}


class _SpoofChecker:
    """ICU's spoof checker, through its C interface (libicui18n), made once."""

    def __init__(self):
        name = ctypes.util.find_library("icui18n")
        found = re.search(r"\.so\.(\d+)", name or "")
        if found is None:
            raise RuntimeError("ICU's libicui18n is needed to compare names (Debian: apt-get install libicu-dev)")
        lib = ctypes.CDLL(name)
        version = found.group(1)  # ICU's C functions carry its major version in their names

        def function(base, restype, *argtypes):
            func = getattr(lib, f"{base}_{version}")
            func.restype, func.argtypes = restype, list(argtypes)
            return func

        status = ctypes.POINTER(ctypes.c_int)
        opened = function("uspoof_open", ctypes.c_void_p, status)
        self._skeleton = function("uspoof_getSkeletonUTF8", ctypes.c_int32, ctypes.c_void_p, ctypes.c_uint32,
                                  ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32, status)
        error = ctypes.c_int(0)
        self._checker = opened(ctypes.byref(error))
        if error.value > 0 or not self._checker:
            raise RuntimeError(f"ICU's spoof checker did not open (error {error.value})")

    def skeleton(self, text):
        data = text.encode("utf-8", "surrogatepass")
        size = 4 * len(data) + 16
        while True:
            out, error = ctypes.create_string_buffer(size), ctypes.c_int(0)
            length = self._skeleton(self._checker, 0, data, len(data), out, size, ctypes.byref(error))
            if error.value == 15:  # U_BUFFER_OVERFLOW_ERROR: the length it needs
                size = length + 1
                continue
            if error.value > 0:
                raise ValueError(f"the name cannot be read (ICU error {error.value})")
            return out.raw[:length].decode("utf-8", "surrogatepass")


_checker = None
_checker_lock = threading.Lock()


def _spoof_checker():
    global _checker
    with _checker_lock:
        if _checker is None:
            _checker = _SpoofChecker()
        return _checker


def _shows_nothing(char):
    if char in BLANK or unicodedata.category(char) in ("Cf", "Cc", "Co", "Cn", "Mn", "Me"):
        return True
    code = ord(char)
    return 0xFE00 <= code <= 0xFE0F or 0xE0100 <= code <= 0xE01EF or 0x180B <= code <= 0x180F


def _as_read(char):
    if unicodedata.category(char) == "Pd":
        return "-"
    name = unicodedata.name(char, "")
    if " SMALL CAPITAL " in name:  # LATIN LETTER SMALL CAPITAL N, ... reads as the letter
        letter = name.rsplit(" ", 1)[1]
        return letter.lower() if len(letter) == 1 else char
    return char


def _skeleton(text):
    decomposed = unicodedata.normalize("NFD", text)
    visible = "".join(_as_read(c) for c in decomposed if not _shows_nothing(c))
    return _spoof_checker().skeleton(unicodedata.normalize("NFC", visible)).casefold()


def readings(name):
    """The forms by which `name` is compared with other names: two names read alike when they share one."""
    compatible = unicodedata.normalize("NFKC", "".join(c for c in name if c not in NARROW_SPACES))
    return frozenset((_skeleton(compatible), _skeleton(compatible.casefold())))


def reads_like(name, names):
    """Whether `name` reads like one of `names`."""
    read = readings(name)
    return any(not read.isdisjoint(readings(other)) for other in names)


def bidi_control(text):
    """The first bidirectional control that `text` holds, else None."""
    return next((c for c in text if c in BIDI_CONTROLS), None)


def has_control(text):
    """Whether `text` holds a control character (NUL, a line break, an escape ...)."""
    return any(unicodedata.category(c) == "Cc" for c in text)
