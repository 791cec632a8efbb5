"""builtin_users.py: the platform's own users (host stand-in), who sign in with a password at
POST /auth/token (brindlex.services.auth.api) and whose names no outside identity may take
(brindlex.services.auth.services).

They come from BRINDLEX_USERS ("name:password,name:password"); the default is one user "admin"
whose password is BRINDLEX_ADMIN_PASSWORD or "admin". A leaf of the sign-in: it imports nothing
of it.
"""
import os


def _users() -> dict:
    spec = os.environ.get("BRINDLEX_USERS")
    if not spec:
        password = os.environ.get("BRINDLEX_ADMIN_PASSWORD", "admin")
        if not password:
            raise ValueError("BRINDLEX_ADMIN_PASSWORD must be a non-empty password when set")
        return {"admin": password}
    return parse_users(spec)


def parse_users(spec: str) -> dict:
    """The users of BRINDLEX_USERS, "name:password,name:password" (blanks around an entry are
    dropped). A ValueError says which entry is wrong and how, never showing a password."""
    users = {}
    entries = [item.strip() for item in spec.split(",")]
    for number, item in enumerate(entries, 1):
        if not item:
            continue
        name, sep, password = item.partition(":")
        if not name or not sep or not password:
            raise ValueError(f"BRINDLEX_USERS must be \"name:password,name:password\": entry {number} "
                             f"of {len(entries)} has no name, no ':' or no password")
        if name in users:
            raise ValueError(f"BRINDLEX_USERS names the user {name!r} twice")
        users[name] = password
    if not users:
        raise ValueError("BRINDLEX_USERS must name at least one user as \"name:password\"")
    return users
