"""services.py: the host's user and token service (stand-in).

Users live in the host's database (the tables of models.auth). A user who
signed in at an outside identity service is found by (provider, external_id),
or, the first time a newer sign-in library keys that provider's users anew, by
the identifier the older one stored for the same provider
("previous_external_ids" of the record), which is then moved to the new one;
access tokens are HS256 JWTs signed with the sign-in setting `secret_key`,
which has no built-in value. The access-token cookie is Secure whenever the
platform is reached over https (the sign-in setting base_url), or when the
setting cookie_secure says so.
"""
import datetime
import urllib.parse

import jwt
from sqlalchemy.exc import IntegrityError

from brindlex.db.engine import DatabaseManager
from brindlex.services.auth.builtin_users import _users
from brindlex.services.auth.config import settings
from brindlex.services.auth.models.auth import DBGroup, DBUser
from brindlex.services.auth.passwords import hash_password
from brindlex.services.lab.models.base import BaseModel

ALGORITHM = "HS256"
_FIELDS = ("email", "full_name", "first_name", "last_name", "department", "job_title",
           "custom_attributes")


def _signing_key():
    key = settings.secret_key
    if not key:
        raise RuntimeError("No token-signing key: set the sign-in setting secret_key "
                           "(BRINDLEX_AUTH_SECRET_KEY or BRINDLEX_SECRET_KEY)")
    return key


def decode_token(token):
    """The claims of a valid access token, or None (malformed, forged, expired)."""
    if not isinstance(token, str) or not token:
        return None
    try:
        return jwt.decode(token, _signing_key(), algorithms=[ALGORITHM],
                          options={"require": ["sub", "exp"]})
    except (jwt.PyJWTError, UnicodeError):
        return None


def _builtin_user(username):
    """Whether `username` is one of the platform's own users (BRINDLEX_USERS)."""
    return isinstance(username, str) and username in _users()


def _session():
    manager = DatabaseManager.get_instance("auth", settings.database_url)
    manager.ensure_tables(BaseModel.metadata)
    return manager.session_factory()


class AuthService:
    # How often a sign-in that met another one storing the same new user looks again.
    ATTEMPTS = 3

    async def create_or_update_oauth_user(self, user_info):
        provider, external_id = user_info.get("provider"), user_info.get("external_id")
        if not provider or not external_id:
            raise ValueError("The identity service gave no user identifier")
        external_id = str(external_id)
        # Two first sign-ins of one new user at once (two browsers) both find no account and
        # both make one: the database keeps one, and the other looks again and finds it.
        for attempt in range(self.ATTEMPTS):
            try:
                return self._store_oauth_user(provider, external_id, user_info,
                                              last=attempt == self.ATTEMPTS - 1)
            except IntegrityError:
                continue
        raise ValueError("Another sign-in of this account is being stored; try again")

    def _store_oauth_user(self, provider, external_id, user_info, last):
        with _session() as s:
            user = s.query(DBUser).filter_by(provider=provider, external_id=external_id).one_or_none()
            if user is None:
                user = self._previously_keyed(s, provider, external_id, user_info.get("previous_external_ids"))
            if user is None:
                username = user_info.get("username")
                if not username:
                    raise ValueError("The identity service gave no user name")
                # Never sign anybody in to an account that is not theirs: a local account, a
                # built-in user of the platform or one of another identity service keeps its name.
                if _builtin_user(username) or s.query(DBUser).filter_by(username=username).first() is not None:
                    if not last and not _builtin_user(username):
                        # Perhaps this identity's own account, stored a moment ago by its other
                        # sign-in: looked for again in a transaction of its own.
                        raise IntegrityError("user name taken", None, None)
                    raise ValueError("The user name belongs to another account")
                user = DBUser(username=username, provider=provider, external_id=external_id,
                              is_active=True, is_superuser=False)
                s.add(user)
            for field in _FIELDS:
                setattr(user, field, user_info.get(field))
            groups = user_info.get("groups")
            if isinstance(groups, (list, tuple)):
                user.groups = [self._group(s, str(g)) for g in dict.fromkeys(groups) if g]
            s.commit()
            s.refresh(user)
            list(user.groups)  # loaded while the session is open: the caller may read them
            return user

    @staticmethod
    def _previously_keyed(s, provider, external_id, previous):
        """The user that an older sign-in library release stored under one of `previous`
        for this same provider, now moved to `external_id`; None when there is none.
        Users of other providers, and user names, are never matched."""
        if not isinstance(previous, (list, tuple)):
            return None
        keys = [str(k) for k in dict.fromkeys(previous) if k not in (None, "") and str(k) != external_id]
        if not keys:
            return None
        found = s.query(DBUser).filter(DBUser.provider == provider, DBUser.external_id.in_(keys)).all()
        if len(found) > 1:
            raise ValueError("More than one account matches this sign-in")
        if not found:
            return None
        found[0].external_id = external_id
        return found[0]

    @staticmethod
    def _group(s, name):
        group = s.query(DBGroup).filter_by(name=name).one_or_none()
        if group is None:
            group = DBGroup(name=name)
            s.add(group)
        return group

    async def create_access_token(self, data):
        minutes = float(settings.access_token_minutes)
        claims = dict(data)
        claims["exp"] = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=minutes)
        return jwt.encode(claims, _signing_key(), algorithm=ALGORITHM)

    def set_access_token_cookie(self, response, token):
        secure = bool(settings.cookie_secure) or urllib.parse.urlsplit(settings.base_url).scheme == "https"
        response.set_cookie(settings.cookie_name, token, httponly=True, samesite="lax", secure=secure,
                            max_age=int(float(settings.access_token_minutes) * 60), path="/")

    async def get_user_by_username(self, username):
        with _session() as s:
            return s.query(DBUser).filter_by(username=username).one_or_none()

    async def get_user_by_token(self, token):
        claims = decode_token(token)
        if claims is None or not isinstance(claims.get("sub"), str):
            return None
        user = await self.get_user_by_username(claims["sub"])
        if user is None or not user.is_active:
            return None
        return user

    async def create_local_user(self, username, password, email=None, is_superuser=False):
        """A user with a local password (the host's own sign-up, for tests and the main job)."""
        with _session() as s:
            user = DBUser(username=username, email=email, hashed_password=hash_password(password),
                          is_active=True, is_superuser=is_superuser)
            s.add(user)
            s.commit()
            s.refresh(user)
            return user



auth_service = AuthService()
