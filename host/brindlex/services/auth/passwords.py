"""passwords.py: the host's password hashing (stand-in): Argon2 hashes, checked in constant time.

A leaf of the sign-in: the user table (models.auth) and the user service (services) both use it.
"""
import uuid

from argon2 import PasswordHasher
from argon2.exceptions import InvalidHashError, VerificationError, VerifyMismatchError

_hasher = PasswordHasher()
# Compared against when a user has no hash, so that both paths cost the same.
_DUMMY_HASH = _hasher.hash(uuid.uuid4().hex)


def hash_password(password):
    return _hasher.hash(password)


def verify_password(hashed, password):
    """Constant-time check of `password` against an Argon2 hash; False without a hash."""
    if not isinstance(password, str):
        return False
    try:
        return _hasher.verify(hashed or _DUMMY_HASH, password) and bool(hashed)
    except (VerifyMismatchError, VerificationError, InvalidHashError, UnicodeError):
        return False
