"""connections.py: the main job's limits on connections and requests (stand-in).

Every request is bounded: its body is read whole before anything else, up to
max_body_bytes (413 beyond) within body_timeout seconds (408 beyond); the
server serves at most max_concurrency requests at once, counting only requests
received whole and whose answers are being read (503 with Retry-After beyond),
keeps at most max_connections connections open (at the limit a new one takes
the place of the connection that has made no progress the longest, one that is
not being served; with none, it is closed at once), closes a connection whose
request head is not complete within header_timeout seconds, an idle kept-alive
one after keep_alive_timeout, and one whose client leaves its answer unread for
send_timeout seconds (the serving settings, brindlex.serving.config). One client
address (brindlex.lib.clients: an IPv6 /64, each loopback address apart, behind
a trusted proxy the forwarded client) holds at most the share client_share of
the connections and of the requests served at once. What it refuses or closes
it logs at a bounded rate: the first of a kind, then a count every few seconds.
"""
import asyncio
import collections
import json
import logging
import math
import resource
import struct

try:  # the bytes the kernel still holds for a socket (Linux's SIOCOUTQ)
    from fcntl import ioctl
    from termios import TIOCOUTQ
except ImportError:
    TIOCOUTQ = None

from brindlex.db.engine import StorageError
from brindlex.lib.clients import address_key, client_address, scope_key, trusted_proxies

logger = logging.getLogger("brindlex.server")


def _refusal(status, detail, headers=((b"connection", b"close"),)):
    """A JSON answer sent before the application runs; unless told otherwise, the connection closes after
    it, since the rest of the request is never read."""
    body = json.dumps({"detail": detail}, separators=(",", ":")).encode()
    start = {"type": "http.response.start", "status": status,
             "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode()),
                         *headers]}
    return start, {"type": "http.response.body", "body": body}


# What a client that finds the server full is told to wait, in seconds.
BUSY_RETRY_AFTER = 1
# A connection that moved at least WORKING_BYTES within WORKING_SECONDS (a head or a body sent, or an
# answer read by its client, at a working rate, not a byte now and then), or that connected less than
# FRESH_SECONDS ago, is making progress: making room closes one of those only when no other connection
# can go.
WORKING_SECONDS = 1.0
WORKING_BYTES = 1024
FRESH_SECONDS = 0.5
# How often what clients have read of answers waiting in the server's buffers is looked at.
READ_SAMPLE_SECONDS = WORKING_SECONDS / 4
BUSY = "The server is serving all the requests it can; try again shortly"
BUSY_CLIENT = "The server is serving all the requests it serves one client at once; try again shortly"


def client_share(limit):
    """How much of `limit` (connections, requests served at once) one client address may hold: at least one."""
    from brindlex.serving.config import settings

    return max(1, math.floor(limit * float(settings.client_share)))


class BoundedRequests:
    """Reads each request's body whole, up to the serving setting max_body_bytes and within
    body_timeout seconds, before the application (its sign-in, its body parsing) sees the request:
    413 for a larger body, 408 for one that does not arrive in time.

    Only then does the request count against the server's limit of requests served at once and its
    client's share of it (the server's "brindlex.admit" in the scope, see limited_http_protocol), so
    that clients that send slowly, or never finish, hold none of it: 503 with Retry-After when it is
    full. A request that fails on the platform's storage (brindlex.db.engine.StorageError) and has
    no answer yet is answered 503 with its short text."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        from brindlex.serving.config import settings

        limit = settings.max_body_bytes
        too_large = f"Request body larger than {limit} bytes"
        declared = next((v for k, v in scope.get("headers", ()) if k.lower() == b"content-length"), None)
        if declared is not None and (not declared.strip().isdigit() or int(declared) > limit):
            for message in _refusal(413, too_large):
                await send(message)
            return
        loop = asyncio.get_running_loop()
        deadline = loop.time() + settings.body_timeout
        body, more = bytearray(), True
        while more:
            try:
                message = await asyncio.wait_for(receive(), max(0.0, deadline - loop.time()))
            except asyncio.TimeoutError:
                for message in _refusal(408, "Request body not received in time"):
                    await send(message)
                return
            if message["type"] != "http.request":  # the client went away
                return
            body += message.get("body", b"")
            more = message.get("more_body", False)
            if len(body) > limit:
                for message in _refusal(413, too_large):
                    await send(message)
                return
        replayed = False

        async def replay():
            nonlocal replayed
            if not replayed:
                replayed = True
                return {"type": "http.request", "body": bytes(body), "more_body": False}
            return await receive()

        admit = scope.get("brindlex.admit")
        release, refusal = admit(scope_key(scope)) if admit is not None else ((lambda: None), None)
        if release is None:
            retry = ((b"retry-after", str(BUSY_RETRY_AFTER).encode()),)
            for message in _refusal(503, refusal, retry):
                await send(message)
            return
        started = False

        async def sending(message):
            nonlocal started
            started = started or message["type"] == "http.response.start"
            await send(message)

        try:
            await self.app(scope, replay, sending)
        except StorageError:  # logged where it failed, in a line: answered 503, not with a traceback
            if started:
                raise
            retry = ((b"retry-after", str(BUSY_RETRY_AFTER).encode()),)
            for message in _refusal(503, StorageError.TEXT, retry):
                await send(message)
        finally:
            release()


def _peer_client(transport):
    """The key of the client address that `transport` comes from, for its share of the connections; None
    for a trusted proxy (whose connections are many clients') and for an address that is none."""
    peer = transport.get_extra_info("peername")
    host = peer[0] if isinstance(peer, tuple) and peer else ""
    address = client_address(host)
    if address is None or any(address in network for network in trusted_proxies()):
        return None
    return address_key(address, loopback_apart=True)


def _kernel_queue(fd):
    """The bytes written to the socket `fd` that its peer has not taken yet, as far as the kernel says
    (else 0)."""
    if TIOCOUTQ is None or fd is None or fd < 0:
        return 0
    try:
        return struct.unpack("i", ioctl(fd, TIOCOUTQ, b"\0\0\0\0"))[0]
    except OSError:
        return 0


class _WatchedTransport:
    """A connection's transport that tells its protocol when answers are written to it: before each
    write, so that what the client has taken since the last look counts as read, and after, so that
    what the write adds is watched. Everything else is the transport's own."""

    def __init__(self, transport, protocol):
        self._transport, self._protocol = transport, protocol

    def write(self, data):
        self._protocol._note_read(self._protocol.loop.time())
        self._transport.write(data)
        self._protocol._written()

    def writelines(self, list_of_data):
        for data in list_of_data:
            self.write(data)

    def __getattr__(self, name):
        return getattr(self._transport, name)


def _peer(transport):
    peer = transport.get_extra_info("peername")
    return f"{peer[0]}:{peer[1]}" if isinstance(peer, tuple) and len(peer) >= 2 else "an unknown address"


class _Tally:
    """Log lines for events that come in floods (refused and closed connections): the first of a run in
    full, then at most one line per `interval` seconds counting the others, so that a thousand
    connections a second cost a line every few seconds, not a thousand."""

    def __init__(self, summary, interval=10.0):
        self.summary, self.interval = summary, interval
        self.count, self.timer = 0, None

    def note(self, loop, message, *args):
        if self.timer is None:
            logger.warning(message, *args)
            self.timer = loop.call_later(self.interval, self._flush, loop)
        else:
            self.count += 1

    def _flush(self, loop):
        if self.count:
            logger.warning(self.summary, self.count, self.interval)
            self.count = 0
            self.timer = loop.call_later(self.interval, self._flush, loop)
        else:
            self.timer = None


def limited_http_protocol():
    """uvicorn's HTTP/1.1 protocol, with a cap on open connections, deadlines for request heads and for
    answers left unread, and a limit of requests served at once that counts only requests received whole
    whose answers are being read; one client address holds a share of each.

    A request whose answer waits for its client to read what was sent before (the server's buffer for
    the connection is full: pipelined requests never read, a large answer left unread) gives up its
    place among those served at once until the client reads again. A connection that holds no such
    place (it waits for a head or a body, idles between requests, or waits for its client to read) can
    be closed to make room: at the connection limit a new connection takes the place of the one that
    has made no progress (sent nothing, and read nothing of its answer) the longest, one of the client
    with the most connections first, and one that sends or reads at a working rate (WORKING_BYTES in
    WORKING_SECONDS) or has just connected only when no other can go; at its client's share, the place
    of that client's own. So clients who connect and send nothing, send slowly or never read cannot
    keep anybody else out, nor cut off one who uploads, or reads a large answer, at a working rate.
    Only when every connection of the client, or of all, holds a place is a new one refused."""
    import h11
    from uvicorn.protocols.http.h11_impl import H11Protocol

    from brindlex.serving.config import settings

    class LimitedH11Protocol(H11Protocol):
        admitted = 0  # requests being served, across this server's connections
        refusals = _Tally("Refused %d more connections in the last %g seconds")
        evictions = _Tally("Closed %d more idle connections to make room in the last %g seconds")
        head_timeouts = _Tally("Closed %d more connections without a complete request in the last %g seconds")
        send_timeouts = _Tally("Closed %d more connections whose answer went unread in the last %g seconds")
        admitted_for = collections.Counter()  # client key -> requests being served
        refused = False
        serving = None  # the client key of the request being served
        holding = False  # whether that request holds its place among those served at once
        address = None  # the key of the client address the connection comes from (None: a trusted proxy)
        head_timer = None
        send_timer = None
        since = 0.0  # when the connection last made progress
        connected = 0.0
        # The bytes received, or read by the client, since `window` began, and in the window before it.
        window, window_bytes, before_bytes = 0.0, 0, 0
        buffered = 0  # the bytes of answers the client had not taken when last looked at
        unread = set()  # connections with answers in their buffers: what their clients read is looked at
        read_timer = None

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            app = self.app

            def admitting(scope, receive, send):
                scope["brindlex.admit"] = self._admit
                return app(scope, receive, send)

            self.app = admitting

        def connection_made(self, transport):
            self.address = _peer_client(transport)
            if not self._make_room(transport):
                return
            super().connection_made(_WatchedTransport(transport, self))
            self.since = self.connected = self.window = self.loop.time()
            self._watch_head()

        def _make_room(self, transport):
            """Whether there is room for one more connection, made by closing one that makes no progress:
            of the new connection's client, at its share, else of anybody, at the limit."""
            live = [c for c in self.connections if not c.transport.is_closing()]
            counts = collections.Counter(c.address for c in live if c.address is not None)
            whose = "are"
            if self.address is not None and counts[self.address] >= client_share(settings.max_connections):
                live, whose = [c for c in live if c.address == self.address], "of its address are"
            elif len(live) < settings.max_connections:
                return True
            idle = [c for c in live if not c.holding]
            now = self.loop.time()
            for c in idle:
                if c in type(self).unread:  # what its client has read by now
                    c._note_read(now)
            if not idle:
                # Closed at once, so that its file handle is free again; no traceback.
                self.refused = True
                type(self).refusals.note(self.loop, "Refused connection from %s: %d connections %s open, "
                                         "each serving a request", _peer(transport), len(live), whose)
                transport.abort()
                return False
            stalest = min(idle, key=lambda c: (c._working(now), -counts[c.address], c.since))
            type(self).evictions.note(self.loop, "Closed an idle connection from %s to make room: "
                                      "%d connections are open", _peer(stalest.transport), len(live))
            stalest._drop()
            return True

        def _working(self, now):
            """Whether the connection sends, or its client reads, at a working rate (WORKING_BYTES within
            the last one to two WORKING_SECONDS, counted in whole windows, so that a steady rate counts
            however it comes in pieces), or it has only just connected."""
            if now - self.connected < FRESH_SECONDS:
                return True
            age = now - self.window
            moved = self.window_bytes + (self.before_bytes if age < WORKING_SECONDS else 0)
            return age < 2 * WORKING_SECONDS and moved >= WORKING_BYTES

        def _progress(self, now, count):
            """`count` bytes received from the client, or read by it, at `now`."""
            self.since = now
            if now - self.window >= WORKING_SECONDS:
                follows = now - self.window < 2 * WORKING_SECONDS
                self.before_bytes = self.window_bytes if follows else 0
                self.window, self.window_bytes = now, 0
            self.window_bytes += count

        def _pending(self):
            """The bytes of answers the client has not taken yet: in the transport's buffer and in the
            kernel's for the socket."""
            sock = self.transport.get_extra_info("socket")
            return self.transport.get_write_buffer_size() + _kernel_queue(sock.fileno() if sock else None)

        def _written(self):
            """An answer was written: it waits for the client to read it."""
            self.buffered = self._pending()
            cls = type(self)
            if self.buffered and self not in cls.unread:
                cls.unread.add(self)
                if cls.read_timer is None:
                    cls.read_timer = self.loop.call_later(READ_SAMPLE_SECONDS, cls._sample_reads, self.loop)

        def _note_read(self, now):
            """What the client has taken of its answers since last looked at, as progress; whether some
            of them still waits for it."""
            waiting = self._pending()
            if waiting < self.buffered:
                self._progress(now, self.buffered - waiting)
            self.buffered = waiting
            return waiting > 0 and not self.transport.is_closing()

        @classmethod
        def _sample_reads(cls, loop):
            """Every READ_SAMPLE_SECONDS while answers wait for their clients: what the clients have taken
            since. One large answer is written at once, and its connection hears nothing more until it is
            nearly read (the kernel's buffers, megabytes, take more of it only when much of them is
            free): this is how a client that reads it at a working rate is seen to make progress."""
            now = loop.time()
            cls.unread = {c for c in cls.unread if c._note_read(now)}
            cls.read_timer = loop.call_later(READ_SAMPLE_SECONDS, cls._sample_reads, loop) if cls.unread else None

        def _drop(self):
            if self.transport.get_write_buffer_size():
                self.transport.abort()  # an answer its client does not read would keep it open
            else:
                self.transport.close()

        def _admit(self, client):
            """(a release, None) for a request of `client` received whole, or (None, why not) when the
            server serves all it may, or all it serves one client."""
            cls = type(self)
            if cls.admitted >= settings.max_concurrency:
                return None, BUSY
            if cls.admitted_for[client] >= client_share(settings.max_concurrency):
                return None, BUSY_CLIENT
            self.serving = client
            if not self.flow.write_paused:  # else its place waits until the client reads again
                self._hold()

            def release():
                self._let_go()
                self.serving = None
                self.since = self.loop.time()

            return release, None

        def _hold(self):
            cls = type(self)
            if self.serving is not None and not self.holding:
                self.holding = True
                cls.admitted += 1
                cls.admitted_for[self.serving] += 1

        def _let_go(self):
            cls = type(self)
            if self.holding:
                self.holding = False
                cls.admitted -= 1
                cls.admitted_for[self.serving] -= 1
                if not cls.admitted_for[self.serving]:
                    del cls.admitted_for[self.serving]

        def connection_lost(self, exc):
            self._stop_head_timer()
            self._stop_send_timer()
            type(self).unread.discard(self)
            if not self.refused:
                super().connection_lost(exc)

        def data_received(self, data):
            self._progress(self.loop.time(), len(data))
            super().data_received(data)
            self._watch_head()

        def pause_writing(self):
            super().pause_writing()
            # Its client reads nothing for now: the request waiting for it gives up its place.
            self._let_go()
            self.since = self.loop.time()
            if self.send_timer is None:
                self.send_timer = self.loop.call_later(settings.send_timeout, self._send_timed_out)

        def resume_writing(self):
            super().resume_writing()
            self.since = self.loop.time()
            self._hold()
            self._stop_send_timer()

        def _stop_send_timer(self):
            if self.send_timer is not None:
                self.send_timer.cancel()
                self.send_timer = None

        def _send_timed_out(self):
            self.send_timer = None
            type(self).send_timeouts.note(self.loop, "Closed connection from %s: its answer went unread for "
                                          "%g seconds", _peer(self.transport), settings.send_timeout)
            self.transport.abort()

        def _watch_head(self):
            """Time the head of the next request from its first byte (of a new connection: from the
            start); an idle kept-alive connection has the keep-alive timeout instead."""
            waiting = (self.conn.their_state is h11.IDLE and (self.cycle is None or self.cycle.response_complete)
                       and self.timeout_keep_alive_task is None and not self.transport.is_closing())
            if not waiting:
                self._stop_head_timer()
            elif self.head_timer is None:
                self.head_timer = self.loop.call_later(settings.header_timeout, self._head_timed_out)

        def _stop_head_timer(self):
            if self.head_timer is not None:
                self.head_timer.cancel()
                self.head_timer = None

        def _head_timed_out(self):
            self.head_timer = None
            if self.conn.their_state is h11.IDLE and not self.transport.is_closing():
                type(self).head_timeouts.note(self.loop, "Closed connection from %s: no complete request within "
                                              "%g seconds", _peer(self.transport), settings.header_timeout)
                self.transport.close()

    return LimitedH11Protocol


def _loop_exception(loop, context):
    """Out of file handles (or another resource) in accept(): one log line, not a traceback per attempt."""
    exc = context.get("exception")
    if isinstance(exc, OSError):
        logger.warning("%s: %s", context.get("message", "Socket error"), exc)
        return
    loop.default_exception_handler(context)


def _file_handle_room():
    """Raise the open-file limit as far as allowed; the handles left for connections."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and soft < hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            soft = hard
        except (OSError, ValueError):
            pass
    # The database, the index's server, docker pulls and the logs need handles too.
    return soft - 64 if soft != resource.RLIM_INFINITY else None
