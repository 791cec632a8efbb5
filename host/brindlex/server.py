"""server.py: the platform API on 127.0.0.1 with the host stand-ins (python -m brindlex.server).

It lays out an installation root (a sample orchel catalogue, an SQLite file),
serves a small sample remote template index of its own on another loopback
port, and mounts the app, template and tool routes behind the bearer-token sign-in.
POST /auth/token gives a token; /docs shows the API.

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
import argparse
import asyncio
import http.server
import json
import logging
import os
import resource
import signal
import socket
import sys
import threading

logger = logging.getLogger("brindlex.server")

SAMPLE_ORCHEL_APPS = [
    {
        "name": "static-site",
        "description": "A static web site served by nginx.",
        "category": "web",
        "tags": ["web", "nginx"],
        "version": "1.0.0",
        "risk_tier": 0,
        "image": "nginx:1.27-alpine",
        "compose_yml": "services:\n  web:\n    image: nginx:1.27-alpine\n    ports:\n      - \"80\"\n",
    },
    {
        "name": "kv-store",
        "description": "An in-memory key-value store.",
        "category": "data",
        "tags": ["cache"],
        "version": "1.0.0",
        "risk_tier": 1,
        "image": "redis:7-alpine",
        "compose_yml": "services:\n  redis:\n    image: redis:7-alpine\n",
    },
    {
        "name": "notebook",
        "description": "A notebook server with a model client.",
        "category": "development",
        "tags": ["notebook", "python"],
        "version": "2.1.0",
        "risk_tier": 2,
        "env_defaults": {"NOTEBOOK_TOKEN": "change-me"},
        "compose_yml": ("services:\n  notebook:\n    image: python:3.11-slim\n"
                        "    command: [\"python\", \"-m\", \"http.server\", \"8888\"]\n"),
    },
]

SAMPLE_ORCHEL_TOOLS = [
    {
        "name": "tool-echo",
        "description": "Echoes what it is sent.",
        "image": "python:3.11-slim",
        "capabilities": ["echo"],
        "compose_yml": "services:\n  echo:\n    image: python:3.11-slim\n",
    },
    {
        "name": "tool-weather",
        "description": "Current weather and forecasts for a place.",
        "image": "python:3.11-slim",
        "capabilities": ["current_weather", "forecast"],
        "required_env_vars": ["WEATHER_API_KEY"],
        "category": "data",
        "tags": ["weather"],
        "compose_yml": "services:\n  weather:\n    image: python:3.11-slim\n",
    },
]

# The prebuilt tool templates, deployable at once with POST /tool/deploy-template/<name>.
SAMPLE_TOOL_TEMPLATES = [
    {
        "name": "tool-websearch",
        "description": "Web search for tool-using clients.",
        "image": "python:3.11-slim",
        "port": 8080,
        "capabilities": ["search"],
        "required_env_vars": ["SEARCH_API_KEY"],
        "env_defaults": {"SEARCH_REGION": "eu"},
        "category": "research",
        "tags": ["search", "web"],
    },
    {
        "name": "tool-clock",
        "description": "The time in any time zone.",
        "image": "python:3.11-slim",
        "port": 8080,
        "capabilities": ["now", "convert"],
        "env_defaults": {"TZ": "UTC"},
        "category": "utility",
        "tags": ["time"],
    },
]

SAMPLE_REMOTE_INDEX = {
    "apps": [
        {
            "name": "static-site",
            "version": "1.1.0",
            "description": "A static web site served by nginx, with gzip on.",
            "compose_yml": "services:\n  web:\n    image: nginx:1.27-alpine\n    environment:\n      NGINX_GZIP: \"on\"\n",
        },
        {
            "name": "markdown-wiki",
            "version": "0.3.0",
            "description": "A small wiki that keeps pages as markdown files.",
            "category": "web",
            "compose_yml": "services:\n  wiki:\n    image: python:3.11-slim\n",
        },
    ],
    "tools": [
        {"name": "tool-echo", "version": "1.0.0", "compose_yml": "services:\n  echo:\n    image: python:3.11-slim\n"},
        {"name": "tool-clock", "version": "1.0.0", "compose_yml": "services:\n  clock:\n    image: python:3.11-slim\n"},
    ],
}


def write_sample_catalogue(root):
    """Put the sample orchel catalogue and prebuilt tool templates under `root`, keeping files already there."""
    folder = os.path.join(root, "orchel", "default")
    os.makedirs(folder, exist_ok=True)
    for filename, entries in (("apps.json", SAMPLE_ORCHEL_APPS), ("tools.json", SAMPLE_ORCHEL_TOOLS),
                              ("tool_templates.json", SAMPLE_TOOL_TEMPLATES)):
        path = os.path.join(folder, filename)
        if not os.path.exists(path):
            with open(path, "w", encoding="utf-8") as f:
                json.dump(entries, f, indent=2)


class _IndexHandler(http.server.BaseHTTPRequestHandler):
    body = b"{}"

    def do_GET(self):  # noqa: N802 - the handler's protocol names it so
        if self.path.split("?")[0] != "/index.json":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


def start_sample_index(index=None):
    """Serve `index` at http://127.0.0.1:<free port>/index.json from a daemon thread.

    The index has a server of its own, as a real one would: the API fetches it
    like any other remote index, bounds and all.
    """
    handler = type("IndexHandler", (_IndexHandler,),
                   {"body": json.dumps(index or SAMPLE_REMOTE_INDEX).encode()})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, name="sample-index", daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/index.json"


def seed_templates():
    """Store the orchel catalogue's apps as templates when the store is still empty."""
    from brindlex.serving.orchel.apps.templates import TemplateService
    from brindlex.serving.schemas.templates import CreateAppTemplate, RiskTier, TemplateSource, TemplateVisibility
    from brindlex.util.orchel import is_orchel_available, load_orchel_apps

    service = TemplateService()
    if service.list_templates() or not is_orchel_available():
        return 0
    count = 0
    for number, entry in enumerate(load_orchel_apps()):
        fields = {k: v for k, v in entry.items() if k in CreateAppTemplate.model_fields}
        try:
            fields.update(source_type=TemplateSource.BRINDLEX, visibility=TemplateVisibility.public,
                          risk_tier=RiskTier(entry.get("risk_tier", 1)))
            service.create_template(CreateAppTemplate(**fields))
        except ValueError as e:  # pydantic's ValidationError included
            # One bad entry must not keep the server from starting with the others.
            name = entry.get("name")
            label = f"{name!r}" if name is not None else f"number {number}"
            logger.warning("Skipping catalogue entry %s: %s", label, e)
            continue
        count += 1
    return count


# How much of a request a 422 answer echoes: what failed, not the megabytes around it.
ECHO_ERRORS = 20
ECHO_TEXT = 200
ECHO_ITEMS = 20


async def request_validation_failed(request, exc):
    """The framework's 422 answer to a request that fails validation, with what it echoes made JSON-safe."""
    from fastapi.encoders import jsonable_encoder
    from fastapi.responses import JSONResponse

    from brindlex.lib.jsonsafe import json_safe

    # The errors echo the client's input, which may hold NaN, infinities (1e400), lone
    # surrogates or deep nesting: none of them may turn a 422 into a failure to answer.
    # And a large body fails in many places, each echoing its part: the answer shows a few, cut short.
    errors = exc.errors()
    detail = json_safe(list(errors[:ECHO_ERRORS]), max_text=ECHO_TEXT, max_items=ECHO_ITEMS)
    if len(errors) > ECHO_ERRORS:
        detail.append({"loc": [], "msg": f"{len(errors) - ECHO_ERRORS} more errors not shown",
                       "type": "too_many_errors"})
    return JSONResponse(status_code=422, content={"detail": jsonable_encoder(detail)})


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


# How long a begun sign-in waits for its callback: the social sign-in provider keeps it as long.
SIGN_IN_LIFETIME = 600


def sign_in_router():
    """Sign-in at outside identity services through the factory's "social" provider.

    GET /auth/login/{provider} redirects to the identity service; GET and POST
    /auth/callback/{provider} complete the sign-in, set the access-token cookie
    and answer the user's id, user name and e-mail. The redirect URI is built
    from the host's own base URL (sign-in setting base_url), never from the request.

    The login also sets a short-lived, HttpOnly cookie holding a random value that the
    begun sign-in is bound to; only a callback from the browser that carries it can
    complete that sign-in. OAuth2 identity services send the browser back with a
    top-level GET, which a SameSite=Lax cookie comes along with; a SAML identity service
    POSTs its response from its own site, which only a SameSite=None cookie (Secure, as
    browsers require for it) comes along with. Its path is that provider's callback; on
    https it is a "__Host-" cookie instead (Secure, for the whole site, named per provider),
    which no other site under the same domain can set.

    The begun sign-ins are kept in the platform's database, so that any process of the
    platform can complete them; one client may have only so many waiting (429 beyond).
    """
    import secrets
    import urllib.parse

    from fastapi import APIRouter, HTTPException, Request, Response
    from fastapi.responses import RedirectResponse

    from brindlex.services.auth.config import settings as auth_settings
    from brindlex.services.auth.providers.social_auth import SAMLAuth
    from brindlex.services.auth.quessant import AuthProviderFactory

    router = APIRouter()

    def binding_cookie(social, provider):
        """The name and attributes of the binding cookie for a backend key."""
        callback = urllib.parse.urlsplit(auth_settings.callback_url(provider))
        cross_site_post = issubclass(social.backends[provider], SAMLAuth)
        samesite = "none" if cross_site_post else "lax"
        if callback.scheme == "https":
            return {"key": f"__Host-{auth_settings.sign_in_cookie_name}-{provider}", "path": "/",
                    "httponly": True, "samesite": samesite, "secure": True}
        return {"key": auth_settings.sign_in_cookie_name, "path": callback.path or "/", "httponly": True,
                "samesite": samesite, "secure": cross_site_post or bool(auth_settings.cookie_secure)}

    @router.get("/auth/login/{provider}")
    async def social_login(provider: str, request: Request):
        social = AuthProviderFactory.get_provider("social")
        # A backend the sign-in settings leave unconfigured would send the user
        # to the identity service with no client id: answer as for an unknown one.
        if provider not in (social.backend_configs or {}) or provider not in social.backends:
            raise HTTPException(status_code=404, detail="Unknown sign-in provider")
        binding = secrets.token_urlsafe(32)
        try:
            url = await social.begin_auth(provider, auth_settings.callback_url(provider), binding=binding,
                                          client=sign_in_client(request))
        except ValueError:
            raise HTTPException(status_code=404, detail="Unknown sign-in provider") from None
        redirect = RedirectResponse(url, status_code=302)
        redirect.set_cookie(value=binding, max_age=SIGN_IN_LIFETIME, **binding_cookie(social, provider))
        return redirect

    async def social_callback(provider: str, request: Request, response: Response):
        social = AuthProviderFactory.get_provider("social")
        cookie = binding_cookie(social, provider)["key"] if provider in social.backends else None
        user = await social.complete_auth(provider, request, response,
                                          binding=request.cookies.get(cookie) if cookie else None)
        # The sign-in it bound has ended.
        if provider in social.backends:
            response.delete_cookie(**binding_cookie(social, provider))
        return {"id": str(user.id), "username": user.username, "email": user.email}

    # GET for OAuth2 redirects and SAML responses in the query; POST for SAML's form post.
    router.get("/auth/callback/{provider}")(social_callback)
    router.post("/auth/callback/{provider}")(social_callback)

    return router


def sign_in_client(request):
    """Who began a sign-in, as its waiting sign-ins are counted (see brindlex.lib.clients)."""
    from brindlex.lib.clients import client_key

    return client_key(request)


class CallbackQueryHidden(logging.Filter):
    """uvicorn's access log line of a sign-in callback, without its query: the authorization
    code and the state are the sign-in's, not the log's."""

    def __init__(self, prefix):
        super().__init__()
        self.prefix = prefix

    def filter(self, record):
        args = record.args
        if isinstance(args, tuple) and len(args) >= 3 and isinstance(args[2], str):
            path, sep, _ = args[2].partition("?")
            if sep and path.startswith(self.prefix):
                record.args = (*args[:2], path, *args[3:])
        return True


def hide_callback_queries():
    """Keep callback queries out of uvicorn's access log (once per process)."""
    from brindlex.services.auth.config import settings as auth_settings

    access = logging.getLogger("uvicorn.access")
    for f in list(access.filters):
        if isinstance(f, CallbackQueryHidden):
            access.removeFilter(f)
    access.addFilter(CallbackQueryHidden(auth_settings.callback_path.split("{provider}")[0]))


def check_settings():
    """Refuse to start on a sign-in setting that cannot be used, on every way the application is
    made (main(), uvicorn --factory brindlex.server:create_app, a test client), instead of failing
    the first request that reads it (a token-signing key that cannot be had included)."""
    from brindlex.services.auth.config import settings as auth_settings

    auth_settings.check()


def create_app():
    """The host's web application: sign-in routes open, every API route behind the sign-in."""
    from fastapi import Depends, FastAPI
    from fastapi.exceptions import RequestValidationError

    from brindlex.services.auth.api import auth_router, get_current_user_dependency
    from brindlex.serving.orchel.apps import velmora
    from brindlex.serving.orchel.tool import castrel

    check_settings()
    hide_callback_queries()
    app = FastAPI(title="Brindlex platform API",
                  description="App deployments, app templates and tool servers (under /tool). Sign in with "
                              "POST /auth/token and send the token as 'Authorization: Bearer <token>'.")
    app.add_exception_handler(RequestValidationError, request_validation_failed)
    app.add_middleware(BoundedRequests)
    app.include_router(auth_router, tags=["auth"])
    app.include_router(sign_in_router(), tags=["auth"])
    signed_in = [Depends(get_current_user_dependency)]
    app.include_router(velmora.app_router, tags=["apps"], dependencies=signed_in)
    app.include_router(velmora.template_router, tags=["templates"], dependencies=signed_in)
    # The tool routes declare the user where they need one; the host signs in every API route.
    app.include_router(castrel.tool_router, dependencies=signed_in)
    return app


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


def make_server(app, settings):
    """The uvicorn server with the limits of the serving settings."""
    import uvicorn

    room = _file_handle_room()
    if room is not None and settings.max_connections > room:
        logger.warning("Only %d file handles left: serving at most %d connections", room, max(room, 16))
        settings.max_connections = max(room, 16)

    class Server(uvicorn.Server):
        async def startup(self, sockets=None):
            asyncio.get_running_loop().set_exception_handler(_loop_exception)
            await super().startup(sockets=sockets)

    # No proxy headers: every client of a loopback server is trusted for them, so any client could
    # name itself anew in each request and slip the sign-in's per-client limit. The protocol limits
    # the requests served at once itself: uvicorn's own limit counts open connections, which clients
    # that never send a request would fill.
    config = uvicorn.Config(app, log_level="info", http=limited_http_protocol(), proxy_headers=False,
                            timeout_keep_alive=settings.keep_alive_timeout)
    return Server(config)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m brindlex.server", description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=int(os.environ.get("BRINDLEX_PORT", "8000")),
                        help="port on 127.0.0.1 (0: any free port; default 8000)")
    parser.add_argument("--root", default=None,
                        help="installation root (default: $BRINDLEX_ROOT, else ~/.brindlex)")
    parser.add_argument("--no-seed", action="store_true",
                        help="do not store the catalogue's apps as templates on first start")
    args = parser.parse_args(argv)

    if args.root:
        os.environ["BRINDLEX_ROOT"] = os.path.abspath(args.root)
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")

    from brindlex.lib.util import get_brindlex_root
    from brindlex.serving.config import settings

    root = get_brindlex_root()
    from brindlex.services.auth.config import SettingError
    from brindlex.services.auth.config import settings as auth_settings
    write_sample_catalogue(root)
    index_server = None
    if not os.environ.get("BRINDLEX_REMOTE_INDEX_URL"):
        index_server, settings.remote_index_url = start_sample_index()
    try:
        app = create_app()
    except SettingError as e:
        print(f"Cannot start: {e}", file=sys.stderr)
        if index_server is not None:
            index_server.shutdown()
        return 2
    seeded = 0 if args.no_seed else seed_templates()

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind(("127.0.0.1", args.port))
    except OSError as e:
        print(f"Cannot listen on 127.0.0.1:{args.port}: {e.strerror}", file=sys.stderr)
        return 1
    url = f"http://127.0.0.1:{sock.getsockname()[1]}"
    if not os.environ.get("BRINDLEX_AUTH_BASE_URL"):
        auth_settings.base_url = url
    print(f"Installation root: {root} (database {settings.database_url})")
    if seeded:
        print(f"Stored {seeded} catalogue apps as templates")
    from brindlex.serving.orchel.remote_template_service import shown_url

    print(f"Remote template index: {shown_url(settings.remote_index_url)}")
    print("Sign in: POST /auth/token with {\"username\": \"admin\", \"password\": \"admin\"} "
          "(BRINDLEX_USERS or BRINDLEX_ADMIN_PASSWORD change this)")
    print(f"Brindlex API listening on {url} (docs: {url}/docs)", flush=True)

    server = make_server(app, settings)
    # uvicorn hands Ctrl-C and SIGTERM back once it has shut down cleanly: end quietly then.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server.run(sockets=[sock])
    except KeyboardInterrupt:
        pass
    finally:
        sock.close()
        if index_server is not None:
            index_server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
