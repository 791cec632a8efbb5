"""validation.py: the host's access-token validator (stand-in).

The host's access tokens name their user by "sub" (the user name); the payload
that validate_token gives adds the user's id under "id", looked up in the
users table. A malformed, forged or expired token, or one of an unknown or
inactive user, is refused with ValueError.
"""
from brindlex.services.auth.models.auth import DBUser
from brindlex.services.auth.services import _session, decode_token


class Validation:
    def validate_token(self, token):
        claims = decode_token(token)
        if claims is None:
            raise ValueError("Invalid or expired token")
        with _session() as s:
            user = s.query(DBUser).filter_by(username=claims.get("sub")).one_or_none()
        if user is None or not user.is_active:
            raise ValueError("Unknown or inactive user")
        return {**claims, "id": user.id}
