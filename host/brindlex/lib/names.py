"""names.py: names as people read them (host stand-in).

Two names that a reader cannot tell apart are the same name: "Notebook",
"ＮＯＴＥＢＯＯＫ", "note\u200bbook", "notebоok" (with a Cyrillic о) and
"ɴᴏᴛᴇʙᴏᴏᴋ" all read as "notebook". `reading` gives the form a name is compared
by: compatibility forms folded (NFKC), case folded, small capitals as their
letters, characters that show nothing dropped (format and control characters,
variation selectors, fillers, the blank braille pattern) and so are marks set on
a letter (accents, a combining underline), every dash a hyphen, and then the
confusables skeleton of Unicode's security mechanisms (UTS #39), which maps the
letters of every script that are drawn like another's to one of them. The
skeleton is ICU's (its spoof checker, in Debian's libicu), so that the table of
look-alikes is Unicode's, kept up to date with ICU, not one of our own.
"""
import ctypes
import ctypes.util
import re
import threading
import unicodedata

# Characters that show nothing although their category says otherwise.
BLANK = {"\u034f", "\u115f", "\u1160", "\u17b4", "\u17b5", "\u2800", "\u3164", "\uffa0"}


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


def reading(name):
    """The form by which `name` is compared with other names."""
    folded = unicodedata.normalize("NFD", unicodedata.normalize("NFKC", name).casefold())
    visible = "".join(_as_read(c) for c in folded if not _shows_nothing(c))
    return _spoof_checker().skeleton(unicodedata.normalize("NFC", visible)).casefold()


def has_control(text):
    """Whether `text` holds a control character (NUL, a line break, an escape ...)."""
    return any(unicodedata.category(c) == "Cc" for c in text)
