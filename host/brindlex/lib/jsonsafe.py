"""jsonsafe.py: what JSON can carry back to a client (host stand-in).

JSON text holds neither lone surrogates (they have no UTF-8 form) nor NaN or
infinities, and the serialisers that answer requests give up on deep nesting.
The stores refuse a record that would break on the way out (`ensure_servable`),
so that one bad record cannot break every later listing; the application
cleans what it echoes back in an error answer (`json_safe`).
"""
import json
import math

from pydantic import BaseModel

# Containers nested deeper than this in an echoed value are cut off.
ECHO_DEPTH = 32
# A record this deep that fails to serialise is refused for its depth.
DEEP = 100
_CUT = "..."


def _has_surrogate(text):
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return True
    return False


def _escaped(text):
    """The text with each lone surrogate written as its escape, e.g. the six characters \\udfff."""
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def children(value):
    if isinstance(value, BaseModel):
        return list(value)
    if isinstance(value, dict):
        return list(value.items())
    if isinstance(value, (list, tuple)):
        return list(enumerate(value))
    return None


def path_text(path):
    parts = []
    for step in path:
        if isinstance(step, int):
            parts.append(f"[{step}]")
        else:
            parts.append(("." if parts else "") + _escaped(str(step)))
    text = "".join(parts)
    return text if len(text) <= 120 else text[:117] + "..."


def _problem(value):
    """((path, text) of the first value that JSON cannot carry, or None; the deepest path walked)."""
    deepest = ()
    stack = [((), value)]
    while stack:
        path, item = stack.pop()
        if len(path) > len(deepest):
            deepest = path
        if isinstance(item, str):
            if _has_surrogate(item):
                return (path, "holds a lone surrogate, which has no UTF-8 form"), deepest
        elif isinstance(item, float):
            if not math.isfinite(item):
                return (path, f"{item!r} is not a finite number"), deepest
        else:
            entries = children(item)
            if entries is None:
                continue
            for key, child in reversed(entries):
                if isinstance(key, str) and _has_surrogate(key):
                    return (path + (key,), "the key holds a lone surrogate, which has no UTF-8 form"), deepest
                stack.append((path + (key,), child))
    return None, deepest


def _refuse(found):
    path, text = found
    raise ValueError(f"{path_text(path) or 'value'}: {text}")


def check_json_safe(value):
    """Raise ValueError naming the first place in `value` that JSON cannot carry (lone surrogate, NaN, infinity)."""
    found, _ = _problem(value)
    if found is not None:
        _refuse(found)


def ensure_servable(record):
    """Raise ValueError naming the field when `record` (a pydantic model) could not be served back as JSON."""
    found, deepest = _problem(record)
    if found is not None:
        _refuse(found)
    try:
        # Both ways the framework answers: pydantic's own JSON, and json.dumps of plain data.
        record.model_dump_json()
        json.dumps(record.model_dump(mode="json"), ensure_ascii=False, allow_nan=False).encode("utf-8")
    except (ValueError, RecursionError) as e:  # PydanticSerializationError is a ValueError
        where = path_text(deepest[:1]) or "record"
        levels = len(deepest) - 1  # the steps below the field itself
        if levels >= DEEP:
            raise ValueError(f"{where}: nested {levels} levels deep, too deep to be served") from None
        raise ValueError(f"{where}: cannot be served as JSON: {_escaped(str(e))}") from None


def json_safe(value, depth=ECHO_DEPTH, max_text=None, max_items=None):
    """A copy of `value` that JSON can carry: surrogates and bad bytes escaped, NaN and infinities as text.

    With `max_text` and `max_items`, longer texts and larger containers are cut
    short, ending in "...", so that an echo stays small whatever it echoes.
    """
    if isinstance(value, (bytes, bytearray)):  # a body that was not JSON
        value = bytes(value[:max_text + 1] if max_text is not None else value).decode("utf-8", "backslashreplace")
    if isinstance(value, str):
        if max_text is not None and len(value) > max_text:
            value = value[:max_text] + _CUT
        return _escaped(value) if _has_surrogate(value) else value
    if isinstance(value, float) and not math.isfinite(value):
        return "NaN" if math.isnan(value) else ("Infinity" if value > 0 else "-Infinity")
    if isinstance(value, (dict, list, tuple)):
        if depth <= 0:
            return _CUT
        cut = max_items is not None and len(value) > max_items

        def safe(v, d):
            return json_safe(v, d, max_text, max_items)

        if isinstance(value, dict):
            items = list(value.items())[:max_items] if cut else value.items()
            copy = {safe(k, depth) if isinstance(k, str) else k: safe(v, depth - 1) for k, v in items}
            if cut:
                copy[_CUT] = _CUT
            return copy
        copy = [safe(v, depth - 1) for v in (value[:max_items] if cut else value)]
        if cut:
            copy.append(_CUT)
        return copy
    return value
