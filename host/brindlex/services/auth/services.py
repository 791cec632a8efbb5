"""services.py: the host's user and token service (stand-in).

Users live in the host's database (the tables of models.auth). A user who
signed in at an outside identity service is found by (provider, external_id),
or, the first time a newer sign-in library keys that provider's users anew, by
the identifier the older one stored for the same provider
("previous_external_ids" of the record), which is then moved to the new one.
Only a row still stored under an older release's key moves so: each row records
which kind of key it holds (external_id_kind), and a previous identifier that
names a row stored under its current key (another identity's sub) is refused,
never moved. Access tokens are HS256 JWTs signed with the sign-in setting `secret_key`,
which has no built-in value. The access-token cookie is Secure whenever the
platform is reached over https (the sign-in setting base_url), or when the
setting cookie_secure says so.
"""
import datetime
import urllib.parse

import jwt
from sqlalchemy import case, inspect, or_, select, text, update
from sqlalchemy.exc import IntegrityError

from brindlex.db.engine import DatabaseManager, StorageError
from brindlex.services.auth.builtin_users import _users
from brindlex.services.auth.config import settings
from brindlex.services.auth.models.auth import KEY_CURRENT, KEY_LEGACY, DBGroup, DBUser
from brindlex.services.auth.passwords import hash_password
from brindlex.services.lab.models.base import BaseModel

ALGORITHM = "HS256"
_FIELDS = ("email", "full_name", "first_name", "last_name", "department", "job_title",
           "custom_attributes")
# The providers whose users the sign-in library's releases before 6 keyed by a user name or an
# e-mail address (keycloak and okta-oauth2 by the user name, google, google-workspace and
# azure-oauth2 by the e-mail address or UPN) and this release by the token's sub.
REKEYED = ("google", "google-workspace", "azure-oauth2", "okta-oauth2", "keycloak")
# The one-time upgrade of an engine's users table (DatabaseManager.ensure_once).
KEY_KINDS = "users.external_id_kind"
_TAKEN = "The user name belongs to another account"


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
    manager.ensure_once(KEY_KINDS, _record_key_kinds)
    return manager.session_factory()


def _legacy_shape(table):
    """Whether a row that records no kind of key holds an older release's key, read conservatively:
    only where its key is what that release stored for it, its own user name or e-mail address,
    at a provider whose users it keyed so. Any other key is taken for the identity service's
    sub, which no previous identifier ever moves."""
    return table.c.provider.in_(REKEYED) & or_(table.c.external_id == table.c.username,
                                                table.c.external_id == table.c.email)


def _record_key_kinds(manager):
    """Give a users table made before rows recorded their kind of key its column, and classify
    the rows that record none (all of them, the first time), once per engine."""
    table = DBUser.__table__
    column = table.c.external_id_kind
    try:
        _add_kind_column(manager, table, column)
    except StorageError:
        # Another process of the installation added it a moment ago; else the database cannot be
        # changed, and the sign-in fails as it would on any other write.
        if not _has_column(manager, table, column):
            raise
    unclassified = (column.is_(None), table.c.provider.is_not(None))
    try:
        with manager.engine.begin() as conn:
            if conn.execute(select(table.c.id).where(*unclassified).limit(1)).first() is not None:
                conn.execute(update(table).where(*unclassified)
                             .values({column: case((_legacy_shape(table), KEY_LEGACY), else_=KEY_CURRENT)}))
    except StorageError:
        pass  # a database that cannot be written now: such rows are read by the same rule (_key_kind)


def _has_column(manager, table, column):
    with manager.engine.connect() as conn:
        return column.name in {c["name"] for c in inspect(conn).get_columns(table.name)}


def _add_kind_column(manager, table, column):
    if _has_column(manager, table, column):
        return
    kind = column.type.compile(dialect=manager.engine.dialect)
    with manager.engine.begin() as conn:
        conn.execute(text(f"ALTER TABLE {table.name} ADD COLUMN {column.name} {kind}"))


def _key_kind(user):
    """The kind of key a row holds; a row that records none is read as the upgrade reads it."""
    if user.external_id_kind is not None:
        return user.external_id_kind
    old = user.provider in REKEYED and user.external_id in (user.username, user.email)
    return KEY_LEGACY if old else KEY_CURRENT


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
            if user is not None:
                # The identity service's own key for this identity: the row holds it as its key now.
                user.external_id_kind = KEY_CURRENT
            else:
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
                    raise ValueError(_TAKEN)
                user = DBUser(username=username, provider=provider, external_id=external_id,
                              external_id_kind=KEY_CURRENT, is_active=True, is_superuser=False)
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
        Users of other providers, and user names, are never matched. As the library's own
        upgrade does, this refuses (ValueError) where more than one account matches, and where
        the one that does is stored under its current key: that key is another identity's
        (its sub), which this identity's previous one merely spells."""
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
        user = found[0]
        if _key_kind(user) != KEY_LEGACY:
            raise ValueError(_TAKEN)
        user.external_id, user.external_id_kind = external_id, KEY_CURRENT
        return user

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
