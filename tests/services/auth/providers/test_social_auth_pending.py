"""Begun sign-ins live in the platform's database (SQLite or PostgreSQL): one callback alone
spends each, also when callbacks race; one client cannot fill the store; PKCE ties a code to
the sign-in that asked for it; what the callback's query or the identity service says reaches
logs and answers escaped. Real library backends against the loopback identity service."""
import asyncio
import logging
import urllib.parse

import pytest
import sqlalchemy
from fastapi import HTTPException
from starlette.responses import Response

from brindlex.services.auth.providers import social_auth
from support.sign_in import REASON_CODES, follow, fresh_postgres_database, make_request, run
from support.sign_in_backends import ATTACKER, CSRF, REDIRECT, USER, VICTIM, configure

NOT_FOUND = "this sign-in was not begun here, has expired or was already used"


@pytest.fixture(params=["sqlite", "postgresql"])
def database(request, auth_settings):
    """The platform's database: the default SQLite file, or PostgreSQL when configured."""
    if request.param == "postgresql":
        auth_settings.database_url = fresh_postgres_database(request.getfixturevalue("postgres_url"))
    return auth_settings.database_url


def provider(idp, key="keycloak"):
    p = social_auth.SocialAuthProvider()
    p.backend_configs = {key: configure(idp, key)}
    return p


def begin(p, key="keycloak", binding=VICTIM, client=None):
    """Begin a sign-in; the authorization URL's query and the callback the identity service answers."""
    url = run(p.begin_auth(key, REDIRECT + key, binding=binding, client=client))
    return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query)), follow(url)


def complete(p, callback, binding=VICTIM, key="keycloak", response=None):
    return run(p.complete_auth(key, make_request(callback), response or Response(), binding=binding))


def refusal(p, callback, binding=VICTIM, key="keycloak"):
    response = Response()
    with pytest.raises(HTTPException) as info:
        complete(p, callback, binding, key, response)
    assert "set-cookie" not in response.headers
    return info.value


def rows(url):
    engine = sqlalchemy.create_engine(url)
    try:
        with engine.connect() as c:
            return [dict(r._mapping) for r in c.execute(sqlalchemy.text("SELECT * FROM pending_sign_ins"))]
    finally:
        engine.dispose()


def test_sign_in_completes_from_the_database_once(idp, database, caplog):
    """Any provider (any process) completes a sign-in begun by another; the database keeps
    digests of the browser's and the client's values, not the values; once spent, it is gone."""
    idp.user = dict(USER)
    _, callback = begin(provider(idp), client="203.0.113.7")
    (row,) = rows(database)
    assert row["backend"] == "keycloak" and row["handle"] == callback["state"]
    assert VICTIM not in row.values() and "203.0.113.7" not in row.values() and len(row["binding"]) == 64
    assert complete(provider(idp), callback).username == "ada"
    assert rows(database) == []
    assert refusal(provider(idp), callback).detail == CSRF
    (line,) = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert line == "Social auth state error with keycloak: " + NOT_FOUND


def test_racing_callbacks_sign_in_once(idp, database):
    """Four copies of one callback at once, at an identity service that would exchange the code
    each time: exactly one signs in."""
    idp.user = dict(USER)
    idp.reuse_codes = True
    _, callback = begin(provider(idp))

    async def race():
        calls = [provider(idp).complete_auth("keycloak", make_request(callback), Response(), binding=VICTIM)
                 for _ in range(4)]
        return await asyncio.gather(*calls, return_exceptions=True)

    results = run(race())
    assert [type(r).__name__ for r in results].count("DBUser") == 1, results
    assert all(r.status_code == 401 for r in results if isinstance(r, HTTPException)), results


@pytest.mark.parametrize("key", ["keycloak", "okta-oauth2", "ping-identity"])
def test_code_redeemed_with_another_sign_ins_state_is_refused(idp, key):
    """A victim's code (left unspent, seen in a log) with the attacker's own sign-in, state and
    browser: the identity service refuses the exchange, since the attacker's verifier does not
    answer the victim's challenge."""
    idp.user = dict(USER, sub="victim", preferred_username="victim", email="victim@example.test")
    p = provider(idp, key)
    asked, victims = begin(p, key, VICTIM)
    assert asked["code_challenge_method"] == "S256" and len(asked["code_challenge"]) == 43
    idp.user = dict(USER, sub="mallory", preferred_username="mallory", email="mallory@example.test")
    _, attackers = begin(p, key, ATTACKER)
    forged = dict(attackers, code=victims["code"])
    assert refusal(p, forged, ATTACKER, key).status_code in (400, 401)


def test_one_client_may_keep_only_so_many_sign_ins_waiting(idp, auth_settings):
    auth_settings.pending_sign_in_client_limit = 3
    idp.user = dict(USER)
    p = provider(idp)
    callbacks = [begin(p, client="203.0.113.9")[1] for _ in range(3)]
    with pytest.raises(HTTPException) as info:
        begin(p, client="203.0.113.9")
    assert (info.value.status_code, info.value.detail) == (429, "Too many sign-ins begun from this address; "
                                                                "try again later")
    assert 1 <= int(info.value.headers["Retry-After"]) <= 600
    # Other clients, and callers that name none, are not held up.
    begin(p, client="198.51.100.1")
    begin(p)
    # A finished sign-in no longer waits.
    complete(p, callbacks[0])
    begin(p, client="203.0.113.9")


FORGED = "<script>alert(1)</script>\nINFO forged log line\r\x1b[2J" + "x" * 500


def test_forged_error_text_is_escaped_and_never_read_unbegun(idp, caplog):
    """An error text in the callback's query: without a begun sign-in it is not read at all;
    with one, it leaves one log line, escaped, and a bounded, escaped answer."""
    caplog.set_level(logging.DEBUG)
    p = provider(idp)
    _, callback = begin(p)
    unbegun = {"state": "A" * 32, "error": "server_error", "error_description": FORGED}
    assert refusal(p, unbegun).detail == CSRF
    assert not [r for r in caplog.records if "forged" in r.getMessage()]
    error = refusal(p, dict(callback, error="server_error", error_description=FORGED))
    assert error.status_code == 401 and len(error.detail) <= 230
    assert not any(c in error.detail for c in "\n\r\x1b"), error.detail
    lines = [r.getMessage() for r in caplog.records]
    assert not any(c in line for line in lines for c in "\n\r\x1b"), lines
    # The library's own texts since release 7 carry nothing of the callback.
    assert len([line for line in lines if "\\nINFO forged log line" in line]) == (0 if REASON_CODES else 1)
    assert not [line for line in lines if line.startswith("INFO forged")]


def test_backend_key_of_the_path_is_escaped(caplog):
    key = "nope\nINFO forged log line"
    with pytest.raises(HTTPException) as info:
        run(social_auth.SocialAuthProvider().complete_auth(key, make_request(), Response()))
    assert (info.value.status_code, info.value.detail) == (400, "Provider nope\\nINFO forged log line not supported")
    (line,) = [r.getMessage() for r in caplog.records if "forged" in r.getMessage()]
    assert "\n" not in line and line.startswith("Validation error completing authentication with nope\\n")
