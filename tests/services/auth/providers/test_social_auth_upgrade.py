"""A user stored by the sign-in library's 5.x keys keeps the account on every release: google,
azure-oauth2, okta-oauth2 and keycloak key users by the token's "sub" (on 5.x too, as 7.x does), and
the first sign-in moves the stored key of the same provider to it (google-workspace is google's class).
Only a row still stored under such an old key moves: one stored under its sub is never taken by an
identity whose old key (its user name) spells that sub. Real backends against the loopback
identity service, on SQLite and PostgreSQL."""
import uuid

import pytest
import sqlalchemy as sa
from fastapi import HTTPException
from starlette.responses import Response

from brindlex.services.auth.models.auth import KEY_CURRENT, KEY_LEGACY, DBUser
from brindlex.services.auth.services import AuthService, _session
from support.sign_in import follow, make_request, run
from support.sign_in_backends import (
    REDIRECT,
    TENANT,
    USER,
    USERS,
    fixed_provider,
    fixed_sign_in,
    provider_for,
    tenant_claims,
)

# backend key -> (the identity service's user, the key 5.x stored, the user name, the key now)
CASES = {
    "google": (USERS["google"][0], "gus@example.test", "gus"),
    "google-workspace": (USERS["google-workspace"][0], "wen@example.test", "wen"),
    "azure-oauth2": (USERS["azure-oauth2"][0], "azu@example.test", "azu"),
    "okta-oauth2": (USER, "ada", "ada"),
    "keycloak": (USER, "ada", "ada"),
}


def sign_in(idp, key, claims):
    idp.user = dict(claims)
    if key in ("google", "google-workspace", "azure-oauth2"):
        kw = {"azure-oauth2": {"tenant": TENANT}, "google-workspace": {"domain": "example.test"}}.get(key, {})
        tenant_claims(idp, key, TENANT)
        return fixed_sign_in(idp, fixed_provider(idp, key, **kw), key)[1]
    p = provider_for(idp, key)
    url = run(p.begin_auth(key, REDIRECT + key))
    return run(p.complete_auth(key, make_request(follow(url)), Response()))


def store(provider, external_id, username, email=None, kind=None):
    """A user as a release stored it (one that records no kind of key: kind None)."""
    with _session() as s:
        user = DBUser(username=username, provider=provider, external_id=external_id,
                      email=email or username + "@old.test", external_id_kind=kind, is_active=True,
                      is_superuser=False)
        s.add(user)
        s.commit()
        s.refresh(user)
        return user.id


def stored(user_id):
    with _session() as s:
        user = s.get(DBUser, user_id)
        return user.provider, user.external_id


@pytest.mark.parametrize("key", list(CASES))
def test_user_stored_by_the_old_key_keeps_the_account(idp, database, key):
    claims, old_key, username = CASES[key]
    # The e-mail address the identity service gave the old release, which stored it.
    user_id = store(key, old_key, username, email=claims["email"])
    user = sign_in(idp, key, claims)
    assert user.id == user_id and user.username == username
    assert stored(user_id) == (key, claims["sub"])
    # Found by the new key from now on.
    assert sign_in(idp, key, claims).id == user_id


@pytest.mark.parametrize("key", list(CASES))
@pytest.mark.parametrize("other", ["another-provider", "local-account"])
def test_old_key_of_another_provider_or_a_user_name_alone_never_matches(idp, key, other):
    claims, old_key, username = CASES[key]
    if other == "another-provider":
        other_key = "github" if key != "github" else "google"
        user_id = store(other_key, old_key, username)
        before = stored(user_id)
    else:
        user_id = run(AuthService().create_local_user(username, "pw")).id
        before = stored(user_id)
    with pytest.raises(HTTPException) as info:
        sign_in(idp, key, claims)
    assert (info.value.status_code, info.value.detail) == (400, "The user name belongs to another account")
    assert stored(user_id) == before


@pytest.mark.parametrize("previous, moved", [
    (["old-1"], True), (["old-1", "old-1"], True), ([], False), (None, False), ("old-1", False), (["other"], False),
], ids=["one", "repeated", "empty", "absent", "not-a-list", "unknown"])
def test_host_moves_only_a_key_of_the_same_provider(previous, moved):
    user_id = store("keycloak", "old-1", "kim", kind=KEY_LEGACY)
    store("okta-oauth2", "other", "oscar")
    info = {"provider": "keycloak", "external_id": "new-1", "username": "kim2", "email": "kim@example.test"}
    if previous is not None:
        info["previous_external_ids"] = previous
    user = run(AuthService().create_or_update_oauth_user(info))
    assert (user.id == user_id) is moved
    assert stored(user_id) == ("keycloak", "new-1" if moved else "old-1")


def test_host_refuses_when_two_accounts_match():
    store("keycloak", "old-1", "kim")
    store("keycloak", "old-2", "kit")
    with pytest.raises(ValueError, match="More than one account"):
        run(AuthService().create_or_update_oauth_user(
            {"provider": "keycloak", "external_id": "new", "username": "x", "previous_external_ids": ["old-1", "old-2"]}))


def account(user_id):
    with _session() as s:
        user = s.get(DBUser, user_id)
        return user.username, user.provider, user.external_id, user.email


@pytest.mark.parametrize("key", list(CASES))
def test_another_identity_with_a_reused_user_name_is_refused(idp, key):
    """The identity service gives the user name (or the e-mail address) of a user it deleted to a
    new identity: the new one is refused and the first account stays as it was."""
    claims, _, username = CASES[key]
    first = sign_in(idp, key, claims)
    before = account(first.id)
    with pytest.raises(HTTPException) as info:
        sign_in(idp, key, dict(claims, sub="someone-else"))
    assert (info.value.status_code, info.value.detail) == (400, "The user name belongs to another account")
    assert account(first.id) == before == (username, key, claims["sub"], before[3])


@pytest.mark.parametrize("name", ["admin", "carol"], ids=["default", "configured"])
def test_an_outside_identity_never_takes_a_built_in_user_name(idp, monkeypatch, name):
    if name == "carol":
        monkeypatch.setenv("BRINDLEX_USERS", "carol:pw,dave:pw")
    claims = dict(USER, preferred_username=name, email=name + "@example.test")
    with pytest.raises(HTTPException) as info:
        sign_in(idp, "keycloak", claims)
    assert (info.value.status_code, info.value.detail) == (400, "The user name belongs to another account")
    assert run(AuthService().get_user_by_username(name)) is None


# The backends whose users pick their own user name, which older releases keyed them by.
NAMED = ["keycloak", "okta-oauth2"]
MALLORY = {"sub": "u-2", "email": "mallory@example.test", "name": "Mallory"}


@pytest.mark.parametrize("key", NAMED)
def test_an_identity_named_by_another_accounts_sub_is_refused(idp, database, key):
    """A user id is no secret: an identity whose user name is another account's sub does not
    get that account (its id, its session, its data), and the account's own identity keeps it."""
    victim = sign_in(idp, key, USER)
    before = account(victim.id)
    with pytest.raises(HTTPException) as info:
        sign_in(idp, key, dict(MALLORY, preferred_username=USER["sub"]))
    assert (info.value.status_code, info.value.detail) == (400, "The user name belongs to another account")
    assert account(victim.id) == before == ("ada", key, USER["sub"], USER["email"])
    assert run(AuthService().get_user_by_username(USER["sub"])) is None
    assert sign_in(idp, key, USER).id == victim.id


def old_table(url, rows):
    """A users table as it was before rows recorded their kind of key, holding `rows`
    (provider, external_id, username, email); their ids."""
    metadata = sa.MetaData()
    columns = [sa.Column(c.name, c.type, primary_key=c.primary_key, nullable=c.nullable, unique=c.unique)
               for c in DBUser.__table__.columns if c.name != "external_id_kind"]
    table = sa.Table("users", metadata, *columns, sa.UniqueConstraint("provider", "external_id"))
    ids = [uuid.uuid4() for _ in rows]
    engine = sa.create_engine(url)
    try:
        metadata.create_all(engine)
        with engine.begin() as c:
            c.execute(table.insert(), [{"id": i, "provider": p, "external_id": e, "username": u, "email": m,
                                        "is_active": True, "is_superuser": False}
                                       for i, (p, e, u, m) in zip(ids, rows)])
    finally:
        engine.dispose()
    return ids


# What a table kept before is read as: (provider, external_id, username, email) -> kind of key.
EXISTING = [
    (("keycloak", "ada", "ada", "ada@example.test"), KEY_LEGACY),  # the old key: the user name
    (("google", "gus@example.test", "gus", "gus@example.test"), KEY_LEGACY),  # the old key: the e-mail
    (("okta-oauth2", "u-9", "vic", "vic@example.test"), KEY_CURRENT),  # a sub
    (("keycloak", "u-8", "val", "val@example.test"), KEY_CURRENT),
    (("okta-oauth2", "sam", "samuel", "sam@example.test"), KEY_CURRENT),  # neither: taken for a sub
    (("github", "octo", "octo", "octo@example.test"), KEY_CURRENT),  # github never changed its key
    ((None, None, "local", None), None),  # a local account has no outside key
]


def test_existing_rows_are_classified_once_when_the_table_is_upgraded(idp, database):
    ids = old_table(database, [row for row, _ in EXISTING])
    with _session() as s:
        kinds = [s.get(DBUser, i).external_id_kind for i in ids]
    assert kinds == [kind for _, kind in EXISTING]
    # The old key moves to its own identity; a sub stored before is nobody else's to take.
    assert sign_in(idp, "keycloak", USER).id == ids[0]
    assert account(ids[0]) == ("ada", "keycloak", USER["sub"], USER["email"])
    for n in (2, 3):  # the rows stored under a sub
        key, sub = EXISTING[n][0][:2]
        before = account(ids[n])
        with pytest.raises(HTTPException) as info:
            sign_in(idp, key, dict(MALLORY, preferred_username=sub))
        assert info.value.status_code == 400
        assert account(ids[n]) == before
