"""api.py: the sign-in dependency and bearer tokens of the host (stand-in).

Tokens are "<payload>.<signature>": base64url JSON with the user name, id and
expiry, signed with HMAC-SHA256 under BRINDLEX_SECRET_KEY or, without it, the
sign-in settings' key (by default the installation's, shared by all of its
processes: a token works on every worker and survives a restart). Users come from BRINDLEX_USERS
("name:password,name:password"); the default is one user "admin" whose
password is BRINDLEX_ADMIN_PASSWORD or "admin" (brindlex.services.auth.builtin_users).

Failed sign-ins at POST /auth/token are counted per client and user name, and per
client (brindlex.lib.clients: every loopback address is one client, an IPv6 client its
/64, behind trusted proxies the forwarded address) over a sliding window
(BRINDLEX_SIGNIN_WINDOW seconds, default 60): after BRINDLEX_SIGNIN_MAX_FAILURES
failures for one name from one client (default 5), that client's further attempts
under that name answer 429, and after BRINDLEX_SIGNIN_MAX_CLIENT_FAILURES from one
client (default 20) all of its attempts, until the window has moved on. A client's
failures hold up only that client: another client's right password still signs in,
for the same name too. The counts are each process's own: a job of N worker
processes allows up to N times as many.
"""
import base64
import hashlib
import hmac
import json
import math
import os
import secrets
import threading
import time
import uuid
from collections import OrderedDict, deque
from typing import Optional

from fastapi import APIRouter, Depends, HTTPException, Request, status
from fastapi.security import HTTPAuthorizationCredentials, HTTPBearer
from pydantic import BaseModel

from brindlex.lib.clients import client_key
from brindlex.services.auth.builtin_users import _users, parse_users  # noqa: F401 - offered here too
from brindlex.services.auth.config import settings
from brindlex.services.auth.context import set_request_user
from brindlex.services.auth.schemas.auth import User
from brindlex.services.auth.services import AuthService

TOKEN_LIFETIME = 12 * 3600
USER_NAMESPACE = uuid.UUID("6f1c7d3e-2a4b-5c8d-9e0f-1a2b3c4d5e6f")

_bearer = HTTPBearer(auto_error=False)


def _secret() -> bytes:
    key = os.environ.get("BRINDLEX_SECRET_KEY") or settings.secret_key
    # The environment's own bytes, also where they are not UTF-8.
    return key.encode("utf-8", "surrogateescape")


def _utf8(text: str) -> Optional[bytes]:
    """The UTF-8 form of a client's text, or None when it has none (a lone surrogate)."""
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        return None


def user_names() -> list:
    """The names of the users who can sign in (a ValueError when BRINDLEX_USERS is malformed)."""
    return list(_users())


def user_for(username: str) -> User:
    """The record of a known user name (ids are stable across restarts)."""
    return User(id=uuid.uuid5(USER_NAMESPACE, username), username=username,
                is_admin=(username == "admin"))


# What an unknown user name's password is compared with, so that an unknown
# name costs what a wrong password costs and timing cannot tell them apart.
_UNKNOWN_USER_SECRET = secrets.token_urlsafe(16)


def authenticate_user(username: str, password: str) -> Optional[User]:
    """The user whose name and password these are, or None; secrets are compared in constant time."""
    expected = _users().get(username)
    given = _utf8(password)
    want = (_UNKNOWN_USER_SECRET if expected is None else expected).encode("utf-8", "surrogateescape")
    # Digests: equal lengths, so the comparison takes as long whatever the lengths are.
    matches = hmac.compare_digest(hashlib.sha256(want).digest(), hashlib.sha256(given or b"").digest())
    if expected is None or given is None or not matches:
        return None
    return user_for(username)


def _b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _unb64(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def create_access_token(user: User, lifetime: float = TOKEN_LIFETIME) -> str:
    payload = {"sub": user.username, "uid": str(user.id), "exp": int(time.time() + lifetime)}
    body = _b64(json.dumps(payload, separators=(",", ":")).encode())
    sig = _b64(hmac.new(_secret(), body.encode(), hashlib.sha256).digest())
    return f"{body}.{sig}"


def decode_token(token: str) -> Optional[User]:
    """The token's user, or None when it is malformed, forged or expired."""
    body, sep, sig = token.partition(".")
    body_bytes, sig_bytes = _utf8(body), _utf8(sig)
    if not sep or body_bytes is None or sig_bytes is None:
        return None
    want = _b64(hmac.new(_secret(), body_bytes, hashlib.sha256).digest())
    # Bytes: compare_digest refuses text that is not ASCII.
    if not hmac.compare_digest(want.encode(), sig_bytes):
        return None
    try:
        payload = json.loads(_unb64(body))
        if payload["exp"] < time.time() or payload["sub"] not in _users():
            return None
        return user_for(payload["sub"])
    except (ValueError, KeyError, TypeError):
        return None


async def _cookie_user(request: Request) -> Optional[User]:
    """The user of the access-token cookie that a sign-in at an identity service set."""
    token = request.cookies.get(settings.cookie_name)
    if not token or not settings.secret_key:
        return None
    record = await AuthService().get_user_by_token(token)
    if record is None:
        return None
    return User(id=record.id, username=record.username, email=record.email, full_name=record.full_name,
                is_active=record.is_active, is_admin=bool(record.is_superuser))


async def get_current_user_dependency(
    request: Request,
    credentials: Optional[HTTPAuthorizationCredentials] = Depends(_bearer),
) -> User:
    """The signed-in user of the request's bearer token or access-token cookie; 401 otherwise."""
    user = decode_token(credentials.credentials) if credentials else None
    if user is None and not credentials:
        user = await _cookie_user(request)
    if user is None:
        raise HTTPException(status_code=status.HTTP_401_UNAUTHORIZED, detail="Not authenticated",
                            headers={"WWW-Authenticate": "Bearer"})
    # The stand-in services read who asks, and for what, from the request's context.
    route = request.scope.get("route")
    set_request_user(user, getattr(route, "name", None))
    return user


class TokenRequest(BaseModel):
    username: str
    password: str


class Token(BaseModel):
    access_token: str
    token_type: str = "bearer"


class _FailedSignIns:
    """Failed sign-ins per key over a sliding window, for a bounded number of keys.

    When the table is full, the key that failed least recently and is not held up makes room:
    a key at its limit stays until its window has moved on, so that a flood of failures under
    other names or from other clients never lets a held-up one start afresh. With every key held
    up, a new key is not kept (its failure still counts for the other key of the attempt)."""

    CAPACITY = 10000

    def __init__(self, capacity=None):
        self._lock = threading.Lock()
        self._capacity = capacity or self.CAPACITY
        self._times = OrderedDict()  # key -> deque of monotonic times, least recently failed first

    @staticmethod
    def _live(times, window, now):
        while times and times[0] <= now - window:
            times.popleft()
        return times

    def wait(self, key, limit, window, now):
        """Seconds until `key` may try again (0: now)."""
        with self._lock:
            times = self._times.get(key)
            if times is None:
                return 0.0
            if not self._live(times, window, now):
                del self._times[key]
                return 0.0
            return times[0] + window - now if len(times) >= limit else 0.0

    def add(self, key, limit, window, now):
        with self._lock:
            times = self._times.pop(key, None)
            if times is None:
                self._make_room(limit, window, now)
                if len(self._times) >= self._capacity:
                    return
                times = deque()
            times.append(now)
            self._times[key] = times

    def _make_room(self, limit, window, now):
        for old in list(self._times):
            if len(self._times) < self._capacity:
                return
            times = self._live(self._times[old], window, now)
            if len(times) < limit:
                del self._times[old]

    def clear(self, key):
        with self._lock:
            self._times.pop(key, None)


class _Failures:
    """The failed sign-ins per (client, user name) and per client, in tables of their own:
    failures under many names never push a client out."""

    def __init__(self):
        self.names = _FailedSignIns()  # keyed by (client, digest of the name)
        self.clients = _FailedSignIns()


_failed_sign_ins = _Failures()


def forget_failed_sign_ins():
    """Start counting failed sign-ins afresh (tests that share one process use it)."""
    global _failed_sign_ins
    _failed_sign_ins = _Failures()


_clock = time.monotonic


def _limit(name, default):
    return float(os.environ.get(name) or default)


auth_router = APIRouter()


@auth_router.post("/auth/token", response_model=Token)
async def login(req: TokenRequest, request: Request) -> Token:
    """Exchange a user name and password for a bearer token."""
    now = _clock()
    window = _limit("BRINDLEX_SIGNIN_WINDOW", 60)
    name_limit = _limit("BRINDLEX_SIGNIN_MAX_FAILURES", 5)
    client_limit = _limit("BRINDLEX_SIGNIN_MAX_CLIENT_FAILURES", 20)
    # Keyed by digest: a name of any length (known or not) costs one small entry.
    client = client_key(request)
    name_key = (client, hashlib.sha256(req.username.encode("utf-8", "surrogatepass")).digest())
    failures = _failed_sign_ins
    wait = max(failures.names.wait(name_key, name_limit, window, now),
               failures.clients.wait(client, client_limit, window, now))
    if wait > 0:
        raise HTTPException(status_code=429, detail="Too many failed sign-in attempts; try again later",
                            headers={"Retry-After": str(max(1, math.ceil(wait)))})
    user = authenticate_user(req.username, req.password)
    if user is None:
        failures.names.add(name_key, name_limit, window, now)
        failures.clients.add(client, client_limit, window, now)
        raise HTTPException(status_code=401, detail="Incorrect username or password")
    failures.names.clear(name_key)
    return Token(access_token=create_access_token(user))
