"""sign_in.py: the sign-in tests' request helpers: real Starlette requests, a walk through the
identity service's redirects, and the sign-in cookie."""
import asyncio
import urllib.parse

import requests
import social_core.exceptions
from starlette.requests import Request
from starlette.responses import Response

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
    r = requests.get(url, allow_redirects=False, timeout=10)
    assert r.status_code == 302, r.text
    return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(r.headers["Location"]).query))


def run(coro):
    return asyncio.run(coro)


def cookie_token(response: Response):
    header = response.headers["set-cookie"]
    assert "httponly" in header.lower() and "samesite=lax" in header.lower()
    return header.split(";", 1)[0].split("=", 1)[1]
