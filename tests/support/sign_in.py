"""sign_in.py: the sign-in tests' request helpers: real Starlette requests, a walk through the
identity service's redirects, and the sign-in cookie."""
import asyncio
import secrets
import urllib.parse

import requests
import social_core.exceptions
from starlette.requests import Request
from starlette.responses import Response

from support.processes import popen, scaled

# social-auth-core 7 and later raise a class per kind of failure with a reason code,
# instead of a class per situation, and take a user's id from the immutable "sub".
REASON_CODES = not hasattr(social_core.exceptions, "AuthStateMissing")


def make_request(query=None, form=None, method=None):
    """A real Starlette request: the query string, and a url-encoded form body when given."""
    body = urllib.parse.urlencode(form).encode() if form is not None else b""
    headers = [(b"host", b"127.0.0.1:8000")]
    if form is not None:
        headers.append((b"content-type", b"application/x-www-form-urlencoded"))
    scope = {"type": "http", "method": method or ("POST" if form is not None else "GET"),
             "path": "/auth/callback", "query_string": urllib.parse.urlencode(query or {}).encode(),
             "headers": headers, "server": ("127.0.0.1", 8000), "scheme": "http", "root_path": ""}
    sent = False

    async def receive():
        nonlocal sent
        if sent:
            return {"type": "http.disconnect"}
        sent = True
        return {"type": "http.request", "body": body, "more_body": False}

    return Request(scope, receive)


def follow(url):
    """GET `url` at the identity service; the query of the redirect it answers with."""
    r = requests.get(url, allow_redirects=False, timeout=scaled(10))
    assert r.status_code == 302, r.text
    return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(r.headers["Location"]).query))


def run(coro):
    return asyncio.run(coro)


def cookie_token(response: Response):
    header = response.headers["set-cookie"]
    assert "httponly" in header.lower() and "samesite=lax" in header.lower()
    return header.split(";", 1)[0].split("=", 1)[1]


def age_pending_sign_ins(seconds, database_url=None, deadlines=True):
    """Make every begun sign-in in the sign-in database `seconds` older, as if that much time had
    passed by the database's clock (which decides their deadlines); with deadlines=False only
    their beginnings move, their deadlines stay."""
    import sqlalchemy

    from brindlex.services.auth.config import settings

    engine = sqlalchemy.create_engine(database_url or settings.database_url)
    try:
        with engine.begin() as c:
            c.execute(sqlalchemy.text("UPDATE pending_sign_ins SET created = created - :s, deadline = deadline - :d, "
                                      "taken_at = taken_at - :s"), {"s": seconds, "d": seconds if deadlines else 0})
    finally:
        engine.dispose()


def fresh_postgres_database(server_url):
    """A new, empty database on the test session's PostgreSQL server (`server_url`), for one
    test's platform database; its URL."""
    import sqlalchemy

    name = "signin_" + secrets.token_hex(6)
    engine = sqlalchemy.create_engine(server_url, isolation_level="AUTOCOMMIT")
    try:
        with engine.connect() as c:
            c.execute(sqlalchemy.text(f"CREATE DATABASE {name}"))
    finally:
        engine.dispose()
    return server_url.rsplit("/", 1)[0] + "/" + name


class Uvicorn:
    """`python -m uvicorn --factory <factory>` on a free loopback port with `env`, as an operator
    starts the main job (`args` such as "--workers 2"): started with start(), stopped with stop();
    output() is what it has written so far."""

    def __init__(self, env, *args, factory="brindlex.server:create_app"):
        self.env, self.args, self.factory = env, args, factory
        self.proc = self.base = self.reader = None
        self.lines = []

    def start(self, timeout=60):
        import re
        import subprocess
        import sys
        import threading
        import time

        self.lines = []
        # In a session of its own: the session's sweep ends its worker processes too, should this one die.
        self.proc = popen(
            [sys.executable, "-m", "uvicorn", "--factory", self.factory, "--host", "127.0.0.1", "--port", "0",
             *self.args], "uvicorn", env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            start_new_session=True)
        stdout = self.proc.stdout
        self.reader = threading.Thread(target=lambda: self.lines.extend(iter(stdout.readline, "")), daemon=True)
        self.reader.start()
        workers = int(self.args[self.args.index("--workers") + 1]) if "--workers" in self.args else 1
        deadline = time.monotonic() + scaled(timeout)
        while time.monotonic() < deadline:
            text = self.output()
            port = re.search(r"Uvicorn running on http://127\.0\.0\.1:(\d+)", text)
            if port and text.count("Application startup complete") >= workers:
                self.base = f"http://127.0.0.1:{port.group(1)}"
                return self
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise AssertionError("the job did not start:\n" + self.output())

    def output(self):
        return "".join(self.lines)

    def stop(self):
        import signal
        import subprocess

        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=scaled(20))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # The pipe ends once the job and its workers are gone; the reader then stops.
        if self.reader is not None:
            self.reader.join(10)
            if not self.reader.is_alive():
                self.proc.stdout.close()
        return self.proc.returncode if self.proc is not None else None


def worker_tagged_app():
    """The main job's application, answering which worker process served each request (header
    "x-worker"), for tests that must see a sign-in's requests reach different processes. A request
    with header "x-hold: <seconds>" keeps its worker from taking connections that long (its event
    loop sleeps), so that a request sent meanwhile is taken by another worker."""
    import os
    import time

    from brindlex.server import create_app

    app = create_app()

    @app.middleware("http")
    async def tag(request, call_next):
        if "x-hold" in request.headers:
            time.sleep(float(request.headers["x-hold"]))
        response = await call_next(request)
        response.headers["x-worker"] = str(os.getpid())
        return response

    return app
