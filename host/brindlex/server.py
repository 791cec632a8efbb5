"""server.py: the platform API on 127.0.0.1 with the host stand-ins (python -m brindlex.server).

It lays out an installation root (a sample orchel catalogue, an SQLite file),
serves a small sample remote template index of its own on another loopback
port, and mounts the app, template and tool routes behind the bearer-token sign-in.
POST /auth/token gives a token; /docs shows the API.

What it needs lives beside it: the connection and request limits in
brindlex.serving.connections, the sample catalogue and index in
brindlex.serving.sample_catalogue, the sign-in routes in
brindlex.services.auth.sign_in_routes.
"""
import argparse
import asyncio
import errno
import logging
import os
import signal
import socket
import sys

from brindlex.services.auth.sign_in_routes import (  # noqa: F401
    SIGN_IN_LIFETIME,
    CallbackQueryHidden,
    hide_callback_queries,
    sign_in_client,
    sign_in_router,
)
from brindlex.serving.config import SettingError, _Number
from brindlex.serving.connections import (  # noqa: F401 - the server's names, as callers know them
    BUSY_RETRY_AFTER,
    BoundedRequests,
    _file_handle_room,
    _loop_exception,
    _peer,
    _refusal,
    _Tally,
    limited_http_protocol,
)
from brindlex.serving.sample_catalogue import (  # noqa: F401
    SAMPLE_ORCHEL_APPS,
    SAMPLE_ORCHEL_TOOLS,
    SAMPLE_REMOTE_INDEX,
    SAMPLE_TOOL_TEMPLATES,
    seed_templates,
    start_sample_index,
    write_sample_catalogue,
)

logger = logging.getLogger("brindlex.server")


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


# Read by the sign-in and tool routes of the main job from the environment; checked at start with the rest.
_OTHER_SETTINGS = (
    _Number("BRINDLEX_SIGNIN_WINDOW", 60),
    _Number("BRINDLEX_SIGNIN_MAX_FAILURES", 5, int),
    _Number("BRINDLEX_SIGNIN_MAX_CLIENT_FAILURES", 20, int),
    _Number("BRINDLEX_TOOL_HEALTH_TIMEOUT", 2.0),
)
PORT = _Number("BRINDLEX_PORT", 8000, int, least=0, most=65535)


def check_settings():
    """Refuse to start on a setting that cannot be used, on every way the application is made
    (main(), uvicorn --factory brindlex.server:create_app, a test client), instead of failing the
    first request that reads it: the sign-in settings (a token-signing key that cannot be had
    included), the serving settings, the users and the limits read from the environment. The
    error (a SettingError of either kind) names the setting and what it accepts."""
    from brindlex.services.auth.api import user_names
    from brindlex.services.auth.config import settings as auth_settings
    from brindlex.serving.config import settings

    auth_settings.check()
    settings.check()
    for setting in _OTHER_SETTINGS:
        setting.read()
    try:
        user_names()
    except ValueError as e:
        raise SettingError(str(e)) from None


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


def make_server(app, settings, ready=None):
    """The uvicorn server with the limits of the serving settings; `ready()` is called once it
    serves (its sockets listen and its signal handlers are in place)."""
    import uvicorn

    room = _file_handle_room()
    if room is not None and settings.max_connections > room:
        logger.warning("Only %d file handles left: serving at most %d connections", room, max(room, 16))
        settings.max_connections = max(room, 16)

    class Server(uvicorn.Server):
        async def startup(self, sockets=None):
            asyncio.get_running_loop().set_exception_handler(_loop_exception)
            await super().startup(sockets=sockets)
            # A Ctrl-C from before uvicorn's handlers (this runs after them) ends the start here.
            if _interrupts:
                self.should_exit = True
            if ready is not None and self.started and not self.should_exit:
                ready()

    # No proxy headers: every client of a loopback server is trusted for them, so any client could
    # name itself anew in each request and slip the sign-in's per-client limit. The protocol limits
    # the requests served at once itself: uvicorn's own limit counts open connections, which clients
    # that never send a request would fill.
    config = uvicorn.Config(app, log_level="info", http=limited_http_protocol(), proxy_headers=False,
                            timeout_keep_alive=settings.keep_alive_timeout)
    return Server(config)


def _port(text):
    try:
        return PORT.parse(text)
    except SettingError:
        raise argparse.ArgumentTypeError(f"must be {PORT.accepts()}, not {text!r}") from None


def _sign_in_banner():
    """Who can sign in, by name: never a password, and admin/admin only when that is so."""
    from brindlex.services.auth.api import _users

    users = _users()
    if users.get("admin") == "admin":
        others = [name for name in users if name != "admin"]
        also = f"; also {_names(others)}" if others else ""
        return ("Sign in: POST /auth/token with {\"username\": \"admin\", \"password\": \"admin\"}"
                f"{also} (BRINDLEX_USERS or BRINDLEX_ADMIN_PASSWORD change this)")
    source = "BRINDLEX_USERS" if os.environ.get("BRINDLEX_USERS") else "BRINDLEX_ADMIN_PASSWORD"
    return f"Sign in: POST /auth/token as {_names(list(users))}, with the passwords of {source}"


def _names(names, shown=10):
    text = ", ".join(repr(n) for n in names[:shown])
    return text + (f" and {len(names) - shown} more" if len(names) > shown else "")


def _hold_environment():
    """A shared lock on the environment this job runs from, held while it runs: tools/run does not
    install into an environment that a running job uses."""
    import fcntl

    try:
        held = open(os.path.join(sys.prefix, ".brindlex-main-job.lock"), "a")
        fcntl.flock(held, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except OSError:
        return None
    return held


# Ctrl-C taken before uvicorn's own handlers are in place.
_interrupts = []


def _interrupted(signum, frame):
    """Python's own Ctrl-C, noted: a KeyboardInterrupt that a library lets slip past while the job
    starts still stops it once uvicorn serves (see make_server)."""
    _interrupts.append(signum)
    raise KeyboardInterrupt


def main(argv=None):
    # Stopped by SIGTERM or Ctrl-C at any moment: before serving, as quietly as uvicorn does once it serves.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:  # not when started with Ctrl-C ignored
        signal.signal(signal.SIGINT, _interrupted)
    try:
        return _main(argv)
    except KeyboardInterrupt:
        return 130


def _main(argv):
    parser = argparse.ArgumentParser(prog="python -m brindlex.server", description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=_port, default=None,
                        help="port on 127.0.0.1 (0: any free port; default $BRINDLEX_PORT, else 8000)")
    parser.add_argument("--root", default=None,
                        help="installation root (default: $BRINDLEX_ROOT, else ~/.brindlex)")
    parser.add_argument("--no-seed", action="store_true",
                        help="do not store the catalogue's apps as templates on first start")
    args = parser.parse_args(argv)

    def cannot_start(message, code=2):
        print(f"Cannot start: {message}", file=sys.stderr)
        return code

    try:
        port = PORT.read() if args.port is None else args.port
    except SettingError as e:
        return cannot_start(e)

    # The port first, before anything slow: a taken one is known at once.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind(("127.0.0.1", port))
    except OSError as e:
        sock.close()
        hint = " (another server listens there: choose another port with --port N, or --port 0 for any free one)" \
            if e.errno == errno.EADDRINUSE else ""
        return cannot_start(f"cannot listen on 127.0.0.1:{port}: {e.strerror}{hint}", 1)
    index_server = None
    try:
        from brindlex.lib.util import get_brindlex_root

        # Everything the job writes goes under the root, which the environment names for every part
        # of it (the sign-in's SAML metadata folder is joined to it, else to the working directory).
        os.environ["BRINDLEX_ROOT"] = os.path.abspath(args.root or get_brindlex_root())
        logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")
        from brindlex.services.auth.config import SettingError as SignInSettingError
        from brindlex.serving.config import settings

        root = get_brindlex_root()
        try:
            check_settings()
        except (SettingError, SignInSettingError) as e:
            return cannot_start(e)
        try:
            write_sample_catalogue(root)
        except OSError as e:
            return cannot_start(f"the installation root {root} (--root, BRINDLEX_ROOT) cannot be written: {e}")
        held = _hold_environment()  # noqa: F841 - held while the job runs
        if not os.environ.get("BRINDLEX_REMOTE_INDEX_URL"):
            index_server, settings.remote_index_url = start_sample_index()
        try:
            app = create_app()
        except (SettingError, SignInSettingError) as e:
            return cannot_start(e)
        seeded = 0 if args.no_seed else seed_templates()

        url = f"http://127.0.0.1:{sock.getsockname()[1]}"
        if not os.environ.get("BRINDLEX_AUTH_BASE_URL"):
            from brindlex.services.auth.config import settings as auth_settings

            auth_settings.base_url = url
        print(f"Installation root: {root} (database {_shown_database(settings.database_url)})")
        if seeded:
            print(f"Stored {seeded} catalogue apps as templates")
        from brindlex.serving.orchel.remote_template_service import shown_url

        print(f"Remote template index: {shown_url(settings.remote_index_url)}")
        print(_sign_in_banner(), flush=True)

        def ready():
            print(f"Brindlex API listening on {url} (docs: {url}/docs)", flush=True)

        server = make_server(app, settings, ready)
        # uvicorn hands Ctrl-C and SIGTERM back once it has shut down cleanly: end quietly then.
        try:
            server.run(sockets=[sock])
        except KeyboardInterrupt:
            pass
        return 0
    finally:
        sock.close()
        if index_server is not None:
            index_server.shutdown()


def _shown_database(url):
    """The database URL without its password."""
    from sqlalchemy.engine import make_url

    return make_url(url).render_as_string(hide_password=True)


if __name__ == "__main__":
    sys.exit(main())
