"""context.py: the signed-in user of the request being served (host stand-in).

The host's sign-in dependency (brindlex.services.auth.api) records the user and
the operation (the route's name) for the request it signs in; the stand-in
services read them to decide what that user may see and change. The value is
request-scoped: it lives in the request's context (contextvars), which work run
in a worker thread for the request inherits. Outside any request (the server
seeding its store, a script, a test calling a service directly) there is no
request user, and the platform itself acts.
"""
import contextvars
from dataclasses import dataclass
from typing import Any, Optional


@dataclass(frozen=True)
class RequestUser:
    user: Any                 # the signed-in User record
    operation: Optional[str]  # the name of the route being served


_current = contextvars.ContextVar("brindlex_request_user", default=None)


def set_request_user(user, operation=None):
    """Record `user` as the signed-in user of the request being served."""
    _current.set(RequestUser(user, operation))


def request_user() -> Optional[RequestUser]:
    """The signed-in user and operation of the request being served, or None outside a request."""
    return _current.get()
