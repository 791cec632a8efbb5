"""remote_template_service.py: the remote template index, fetched over HTTP and cached (host stand-in).

The index is one JSON document: {"apps": [entry, ...], "tools": [entry, ...]};
an entry is a mapping with at least "name", usually "version", and the fields
of a template ("compose_yml", "description", ...).

A fetch is bounded: it ends after the serving setting remote_timeout (seconds,
for the whole fetch: connecting, redirects, headers and body), reads at most
remote_index_max_bytes, and follows at most a few redirects, all to the index's
own host. Every failure is a RemoteIndexError "Cannot fetch remote index ...".

One fetch runs at a time, and whoever asks meanwhile waits for it and gets its
entries or its failure, each waiting no longer than one fetch may take; a
failure is answered again for remote_failure_ttl seconds (a forced refresh
included) instead of fetching anew, so that a dead index costs one fetch, not
one per request. Answers and messages show the index's address without its
user-info and query, which may hold credentials.
"""
import copy
import http.client
import json
import socket
import threading
import time
import urllib.parse

from brindlex.lib.jsonsafe import check_json_safe
from brindlex.serving.config import settings

KINDS = ("apps", "tools")
MAX_REDIRECTS = 3
REDIRECTS = (301, 302, 303, 307, 308)


class RemoteIndexError(RuntimeError):
    """The remote index could not be fetched or read."""


def _origin(parts):
    return parts.scheme, (parts.hostname or "").lower(), parts.port or (443 if parts.scheme == "https" else 80)


def shown_url(url):
    """`url` as answers and logs may show it: without user-info, query and fragment."""
    parts = urllib.parse.urlsplit(url)
    netloc = parts.netloc.rpartition("@")[2]
    return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, "", ""))


class _Flight:
    """One fetch of the index, awaited by everyone who asked while it ran."""

    def __init__(self):
        self.done = threading.Event()
        self.index = None
        self.error = None


def _cut_off(sock):
    """Shut a socket that another thread may be blocked on, so that its read ends now."""
    try:
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except OSError:
        pass


class RemoteTemplateService:
    def __init__(self, index_url=None, ttl=None, timeout=None, max_bytes=None):
        self.index_url = index_url or settings.remote_index_url
        self.ttl = settings.remote_cache_ttl if ttl is None else float(ttl)
        self.timeout = settings.remote_timeout if timeout is None else float(timeout)
        self.max_bytes = settings.remote_index_max_bytes if max_bytes is None else int(max_bytes)
        self.shown_url = shown_url(self.index_url)
        self._cache = {}  # kind -> (fetched_at monotonic, entries)
        self._failure = None  # (failed_at monotonic, message) of the last fetch, when it failed
        self._flight = None  # the fetch running now
        self._lock = threading.Lock()  # the three above

    def _cannot_fetch(self, reason):
        return RemoteIndexError(f"Cannot fetch remote index {self.shown_url}: {reason}")

    def _get(self, parts, deadline):
        """(status, reason, Location header, body) of GET `parts`; the body only for a 200 answer."""
        connection = http.client.HTTPSConnection if parts.scheme == "https" else http.client.HTTPConnection
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("timed out")
        conn = connection(parts.hostname, parts.port, timeout=remaining)
        watchdog = resp = None
        try:
            conn.connect()
            # Socket timeouts bound each read, not the whole: a server that sends a byte now
            # and then would hold the fetch for ever. At the deadline the socket is shut.
            watchdog = threading.Timer(max(0.0, deadline - time.monotonic()), _cut_off, (conn.sock,))
            watchdog.daemon = True
            watchdog.start()
            target = parts.path or "/"
            if parts.query:
                target += "?" + parts.query
            conn.request("GET", target, headers={"Accept": "application/json"})
            resp = conn.getresponse()
            if resp.status != 200:
                return resp.status, resp.reason, resp.getheader("Location"), None
            declared = resp.getheader("Content-Length")
            if declared and declared.isdigit() and int(declared) > self.max_bytes:
                raise self._cannot_fetch(f"larger than {self.max_bytes} bytes")
            body, size = [], 0
            while True:
                chunk = resp.read1(65536)
                if not chunk:
                    break
                size += len(chunk)
                if size > self.max_bytes:
                    raise self._cannot_fetch(f"larger than {self.max_bytes} bytes")
                body.append(chunk)
                if time.monotonic() >= deadline:
                    raise TimeoutError("timed out")
            if time.monotonic() >= deadline:  # the end may be the watchdog's, not the server's
                raise TimeoutError("timed out")
            if resp.length:  # read1 takes an early end for the end: less than the length said
                raise http.client.IncompleteRead(b"".join(body), resp.length)
            return 200, resp.reason, None, b"".join(body)
        finally:
            if watchdog is not None:
                watchdog.cancel()
            # A response that will close holds the socket itself: conn.close() leaves it open.
            if resp is not None:
                resp.close()
            conn.close()

    def _download(self):
        """The index document's bytes."""
        deadline = time.monotonic() + self.timeout
        url = self.index_url
        origin = _origin(urllib.parse.urlsplit(url))
        try:
            for _ in range(MAX_REDIRECTS + 1):
                parts = urllib.parse.urlsplit(url)
                status, reason, location, body = self._get(parts, deadline)
                if status == 200:
                    return body
                if status not in REDIRECTS or not location:
                    raise self._cannot_fetch(f"HTTP {status} {reason}".rstrip())
                url = urllib.parse.urljoin(url, location)
                if _origin(urllib.parse.urlsplit(url)) != origin:
                    # The index's address is the setting's; another host is nobody's choice.
                    raise self._cannot_fetch("redirected to another host")
            raise self._cannot_fetch(f"more than {MAX_REDIRECTS} redirects")
        except RemoteIndexError:
            raise
        except (OSError, http.client.HTTPException, ValueError) as e:
            if time.monotonic() >= deadline:
                raise self._cannot_fetch(f"no complete answer within {self.timeout:g} seconds") from e
            reason = getattr(e, "reason", None) or str(e) or type(e).__name__
            raise self._cannot_fetch(reason) from e

    def _fetch_index(self):
        scheme = urllib.parse.urlsplit(self.index_url).scheme
        if scheme not in ("http", "https"):
            raise RemoteIndexError(f"Remote index URL must be http or https: {self.shown_url}")
        body = self._download()
        try:
            data = json.loads(body)
        except ValueError as e:
            raise RemoteIndexError(f"Remote index {self.shown_url} is not JSON: {e}") from e
        except RecursionError:
            raise RemoteIndexError(f"Remote index {self.shown_url} is not JSON: nested too deeply") from None
        if not isinstance(data, dict):
            raise RemoteIndexError(f"Remote index {self.shown_url} is not a JSON object")
        try:
            # NaN and lone surrogates parse here but could never be answered to a client.
            check_json_safe(data)
        except ValueError as e:
            raise RemoteIndexError(f"Remote index {self.shown_url} is not JSON: {e}") from None
        index = {}
        for kind in KINDS:
            entries = data.get(kind, [])
            if not isinstance(entries, list) or not all(isinstance(e, dict) for e in entries):
                raise RemoteIndexError(f"Remote index {self.shown_url}: '{kind}' is not a list of objects")
            index[kind] = entries
        return index

    def _fresh(self, kind):
        """The cached entries of `kind` while they are fresh, else None (the lock held)."""
        hit = self._cache.get(kind)
        return hit if hit is not None and time.monotonic() - hit[0] <= self.ttl else None

    def _lead(self, flight):
        """Fetch the index for everyone waiting on `flight`."""
        try:
            index = self._fetch_index()
        except RemoteIndexError as e:
            flight.error = str(e)
            with self._lock:
                self._failure = (time.monotonic(), flight.error)
            raise
        except BaseException as e:
            flight.error = f"Cannot fetch remote index {self.shown_url}: {e}"
            raise
        else:
            now = time.monotonic()
            with self._lock:
                for k in KINDS:
                    self._cache[k] = (now, index[k])
                self._failure = None
            flight.index = index
        finally:
            with self._lock:
                self._flight = None
            flight.done.set()
        return index

    def _entries(self, kind):
        waited_since = time.monotonic()
        with self._lock:
            hit = self._fresh(kind)
            if hit is not None:
                entries = hit[1]
            elif self._failure is not None and waited_since - self._failure[0] <= settings.remote_failure_ttl:
                raise RemoteIndexError(self._failure[1])
            else:
                flight, leader = self._flight, self._flight is None
                if leader:
                    flight = self._flight = _Flight()
        if hit is None:
            if leader:
                entries = self._lead(flight)[kind]
            else:
                # Waiting as long as one fetch may take, from this request's own start.
                if not flight.done.wait(max(0.0, waited_since + self.timeout - time.monotonic())):
                    raise self._cannot_fetch(f"no complete answer within {self.timeout:g} seconds")
                if flight.error is not None:
                    raise RemoteIndexError(flight.error)
                entries = flight.index[kind]
        # Callers get their own copies; the cache stays as fetched.
        return copy.deepcopy(entries)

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
            status = {"index_url": self.shown_url, "ttl_seconds": self.ttl}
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
