"""limits.py: how large a stored record may be (host stand-in).

Every record the stores keep comes back in every listing of its kind, so one
oversized value would make every later listing oversized too. The stores refuse
a record with a text, a list or a mapping beyond the serving settings' limits
(brindlex.serving.config: max_name_chars, max_text_chars, max_items), naming the
field; a few fields have limits of their own (a template's compose document),
and a record as a whole has one too (check_record_size: a deployment as listed).
"""
from brindlex.lib.jsonsafe import children, path_text


def _refuse(path, text):
    raise ValueError(f"{path_text(path) or 'value'}: {text}")


def check_limits(record, names=("name",), sized=None):
    """Raise ValueError naming the first value of `record` beyond the limits.

    `names`: top-level fields held to the name length; `sized`: top-level text
    fields with a size of their own in UTF-8 bytes ({field: bytes}), instead of
    the text length.
    """
    from brindlex.serving.config import settings

    max_name, max_text, max_items = settings.max_name_chars, settings.max_text_chars, settings.max_items
    sized = sized or {}
    stack = [((), record)]
    while stack:
        path, item = stack.pop()
        field = path[0] if len(path) == 1 else None
        if isinstance(item, str):
            if field in sized:
                if len(item.encode("utf-8", "surrogatepass")) > sized[field]:
                    _refuse(path, f"larger than {sized[field]} bytes")
            elif field in names:
                if len(item) > max_name:
                    _refuse(path, f"longer than {max_name} characters")
            elif len(item) > max_text:
                _refuse(path, f"longer than {max_text} characters")
            continue
        entries = children(item)
        if entries is None:
            continue
        if path and len(entries) > max_items:
            _refuse(path, f"more than {max_items} entries")
        for key, child in reversed(entries):
            if isinstance(key, str) and path and len(key) > max_name:
                _refuse(path, f"a key longer than {max_name} characters")
            stack.append((path + (key,), child))


def check_record_size(record, what):
    """Raise ValueError when `record` (a pydantic model, as listed) is larger than max_deployment_bytes
    as JSON; `what` names it."""
    from brindlex.serving.config import settings

    limit = settings.max_deployment_bytes
    size = len(record.model_dump_json().encode("utf-8"))
    if size > limit:
        raise ValueError(f"{what}: {size} bytes as JSON, larger than {limit}")
