"""connections.py: the main job's limits on connections and requests (stand-in).

Every request is bounded: its body is read whole before anything else, up to
max_body_bytes (413 beyond) within body_timeout seconds (408 beyond); the
server serves at most max_concurrency requests at once, counting only requests
received whole (503 with Retry-After beyond), keeps at most max_connections
connections open (at the limit a new one takes the place of the connection idle
longest, one that is not being served; with none, it is closed at once), closes a
connection whose request head is not complete within header_timeout seconds, an
idle kept-alive one after keep_alive_timeout, and one whose client leaves its
answer unread for send_timeout seconds (the serving settings,
brindlex.serving.config). What it refuses or closes it logs at a bounded rate:
the first of a kind, then a count every few seconds.
"""
import asyncio
import json
import logging
import resource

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


class BoundedRequests:
    """Reads each request's body whole, up to the serving setting max_body_bytes and within
    body_timeout seconds, before the application (its sign-in, its body parsing) sees the request:
    413 for a larger body, 408 for one that does not arrive in time.

    Only then does the request count against the server's limit of requests served at once (the
    server's "brindlex.admit" in the scope, see limited_http_protocol), so that clients that send
    slowly, or never finish, hold none of it: 503 with Retry-After when it is full."""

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
        release = admit() if admit is not None else (lambda: None)
        if release is None:
            retry = ((b"retry-after", str(BUSY_RETRY_AFTER).encode()),)
            for message in _refusal(503, "The server is serving all the requests it can; try again shortly",
                                    retry):
                await send(message)
            return
        try:
            await self.app(scope, replay, send)
        finally:
            release()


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
    answers left unread, and a limit of requests served at once that counts only requests received whole.

    A connection that is not serving an admitted request (it waits for a head or a body, or idles
    between requests) can be closed to make room: at the connection limit a new connection takes the
    place of the one idle longest, so that clients who connect and send nothing, or send slowly, cannot
    keep anybody else out. Only when every connection serves a request is a new one refused."""
    import h11
    from uvicorn.protocols.http.h11_impl import H11Protocol

    from brindlex.serving.config import settings

    class LimitedH11Protocol(H11Protocol):
        admitted = 0  # requests being served, across this server's connections
        refusals = _Tally("Refused %d more connections in the last %g seconds")
        evictions = _Tally("Closed %d more idle connections to make room in the last %g seconds")
        head_timeouts = _Tally("Closed %d more connections without a complete request in the last %g seconds")
        send_timeouts = _Tally("Closed %d more connections whose answer went unread in the last %g seconds")
        refused = False
        serving = False
        head_timer = None
        send_timer = None
        since = 0.0

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            app = self.app

            def admitting(scope, receive, send):
                scope["brindlex.admit"] = self._admit
                return app(scope, receive, send)

            self.app = admitting

        def connection_made(self, transport):
            if not self._make_room(transport):
                return
            super().connection_made(transport)
            self.since = self.loop.time()
            self._watch_head()

        def _make_room(self, transport):
            """Whether there is room for one more connection, made by closing the one idle longest."""
            live = [c for c in self.connections if not c.transport.is_closing()]
            if len(live) < settings.max_connections:
                return True
            idle = [c for c in live if not c.serving]
            if not idle:
                # Closed at once, so that its file handle is free again; no traceback.
                self.refused = True
                type(self).refusals.note(self.loop, "Refused connection from %s: %d connections are open, "
                                         "each serving a request", _peer(transport), len(live))
                transport.abort()
                return False
            oldest = min(idle, key=lambda c: c.since)
            type(self).evictions.note(self.loop, "Closed an idle connection from %s to make room: "
                                      "%d connections are open", _peer(oldest.transport), len(live))
            oldest._drop()
            return True

        def _drop(self):
            if self.transport.get_write_buffer_size():
                self.transport.abort()  # an answer its client does not read would keep it open
            else:
                self.transport.close()

        def _admit(self):
            """A release for a request received whole, or None when the server serves all it may."""
            cls = type(self)
            if cls.admitted >= settings.max_concurrency:
                return None
            cls.admitted += 1
            self.serving = True

            def release():
                cls.admitted -= 1
                self.serving = False
                self.since = self.loop.time()

            return release

        def connection_lost(self, exc):
            self._stop_head_timer()
            self._stop_send_timer()
            if not self.refused:
                super().connection_lost(exc)

        def data_received(self, data):
            super().data_received(data)
            self._watch_head()

        def pause_writing(self):
            super().pause_writing()
            if self.send_timer is None:
                self.send_timer = self.loop.call_later(settings.send_timeout, self._send_timed_out)

        def resume_writing(self):
            super().resume_writing()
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
