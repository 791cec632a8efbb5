"""remote_template_service.py: the remote template index, fetched over HTTP and cached (host stand-in).

The index is one JSON document: {"apps": [entry, ...], "tools": [entry, ...]};
an entry is a mapping with at least "name", usually "version", and the fields
of a template ("compose_yml", "description", ...).
"""
import copy
import json
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from brindlex.lib.jsonsafe import check_json_safe
from brindlex.serving.config import settings

KINDS = ("apps", "tools")


class RemoteIndexError(RuntimeError):
    """The remote index could not be fetched or read."""


class RemoteTemplateService:
    def __init__(self, index_url=None, ttl=None, timeout=None):
        self.index_url = index_url or settings.remote_index_url
        self.ttl = settings.remote_cache_ttl if ttl is None else float(ttl)
        self.timeout = settings.remote_timeout if timeout is None else float(timeout)
        self._cache = {}  # kind -> (fetched_at monotonic, entries)
        self._lock = threading.Lock()

    def _fetch_index(self):
        scheme = urllib.parse.urlsplit(self.index_url).scheme
        if scheme not in ("http", "https"):
            raise RemoteIndexError(f"Remote index URL must be http or https: {self.index_url}")
        try:
            with urllib.request.urlopen(self.index_url, timeout=self.timeout) as resp:
                body = resp.read()
        except (urllib.error.URLError, OSError) as e:
            reason = getattr(e, "reason", e)
            raise RemoteIndexError(f"Cannot fetch remote index {self.index_url}: {reason}") from e
        try:
            data = json.loads(body)
        except ValueError as e:
            raise RemoteIndexError(f"Remote index {self.index_url} is not JSON: {e}") from e
        if not isinstance(data, dict):
            raise RemoteIndexError(f"Remote index {self.index_url} is not a JSON object")
        try:
            # NaN and lone surrogates parse here but could never be answered to a client.
            check_json_safe(data)
        except ValueError as e:
            raise RemoteIndexError(f"Remote index {self.index_url} is not JSON: {e}") from None
        index = {}
        for kind in KINDS:
            entries = data.get(kind, [])
            if not isinstance(entries, list) or not all(isinstance(e, dict) for e in entries):
                raise RemoteIndexError(f"Remote index {self.index_url}: '{kind}' is not a list of objects")
            index[kind] = entries
        return index

    def _entries(self, kind):
        with self._lock:
            now = time.monotonic()
            hit = self._cache.get(kind)
            if hit is None or now - hit[0] > self.ttl:
                index = self._fetch_index()
                for k in KINDS:
                    self._cache[k] = (now, index[k])
                hit = self._cache[kind]
            # Callers get their own copies; the cache stays as fetched.
            return copy.deepcopy(hit[1])

    def get_remote_apps(self):
        """The index's app templates."""
        return self._entries("apps")

    def get_remote_tools(self):
        """The index's tool templates."""
        return self._entries("tools")

    def clear_cache(self, kind=None):
        """Forget the cached entries of `kind` ("apps" or "tools"), or of both."""
        with self._lock:
            if kind is None:
                self._cache.clear()
            elif kind in KINDS:
                self._cache.pop(kind, None)
            else:
                raise ValueError(f"Unknown template kind: {kind!r}")

    def get_cache_status(self):
        """What the cache holds, per kind."""
        with self._lock:
            now = time.monotonic()
            status = {"index_url": self.index_url, "ttl_seconds": self.ttl}
            for kind in KINDS:
                hit = self._cache.get(kind)
                status[kind] = {
                    "cached": hit is not None and now - hit[0] <= self.ttl,
                    "count": None if hit is None else len(hit[1]),
                    "age_seconds": None if hit is None else round(now - hit[0], 3),
                }
            return status


_service = None
_service_lock = threading.Lock()


def get_remote_template_service():
    """The process's remote template service (made anew when the index URL setting changes)."""
    global _service
    with _service_lock:
        if _service is None or _service.index_url != settings.remote_index_url:
            _service = RemoteTemplateService()
        return _service
