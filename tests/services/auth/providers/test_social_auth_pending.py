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
from support.sign_in import REASON_CODES, follow, make_request, run
from support.sign_in_backends import ATTACKER, CSRF, REDIRECT, USER, VICTIM, configure

NOT_FOUND = "this sign-in was not begun here, has expired or was already used"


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


# ---- clocks: one database's time for every instance ------------------------------------------------------

@pytest.mark.parametrize("skew", [300, -300, 700, -700])
def test_instances_whose_clocks_differ_finish_each_others_sign_ins(idp, database, monkeypatch, skew):
    """One instance's clock `skew` seconds off (this process's, for its steps): the sign-ins it
    begins finish on the others, and its begins delete none of theirs."""
    import time

    idp.user = dict(USER)
    p = provider(idp)
    real = time.time
    theirs = begin(p, binding=ATTACKER)[1]
    monkeypatch.setattr(time, "time", lambda: real() + skew)
    skewed = begin(p)[1]
    monkeypatch.setattr(time, "time", real)
    assert complete(p, skewed).username == "ada"
    assert complete(p, theirs, ATTACKER).username == "ada"


def test_a_sign_in_lasts_ten_minutes_by_the_databases_clock(idp, database):
    idp.user = dict(USER)
    p = provider(idp)
    _, callback = begin(p)
    [row] = rows(database)
    assert row["deadline"] - row["created"] == 600
    engine = sqlalchemy.create_engine(database)
    try:
        with engine.connect() as c:
            now = float(c.execute(sqlalchemy.text(
                "SELECT (julianday('now') - 2440587.5) * 86400.0" if database.startswith("sqlite")
                else "SELECT EXTRACT(EPOCH FROM clock_timestamp())")).scalar_one())
    finally:
        engine.dispose()
    assert 0 <= now - row["created"] < 60
    # Past its deadline the callback is told that the sign-in has expired.
    from support.sign_in import age_pending_sign_ins

    age_pending_sign_ins(600, database)
    err = refusal(p, callback)
    assert (err.status_code, err.detail) == (401, "Authentication failed: This sign-in has expired; please sign in again.")
    # Another browser's callback learns nothing of it.
    assert refusal(p, callback, ATTACKER).detail == CSRF


# ---- a new user's first sign-ins at once -------------------------------------------------------------------

def test_two_first_sign_ins_of_a_new_user_at_once_make_one_account(idp, database):
    """Two browsers finish the first sign-in of one new user at the same moment, round after round:
    one account each time, and each browser signed in or told to try again (never a 500)."""
    import threading

    from brindlex.services.auth.models.auth import DBUser
    from brindlex.services.auth.services import _session

    p = provider(idp)
    for n in range(6):
        idp.user = dict(USER, sub=f"new-{n}", preferred_username=f"newbie{n}", email=f"newbie{n}@example.test")
        callbacks = [begin(p, binding=b)[1] for b in (VICTIM, ATTACKER)]
        start, answers = threading.Barrier(2), []

        def finish(callback, binding, start=start, answers=answers):
            start.wait()
            try:
                answers.append(complete(p, callback, binding).username)
            except HTTPException as e:
                answers.append((e.status_code, e.detail))

        threads = [threading.Thread(target=finish, args=(c, b)) for c, b in zip(callbacks, (VICTIM, ATTACKER))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert f"newbie{n}" in answers, answers
        assert all(a == f"newbie{n}" or a == (400, "Another sign-in of this account is being stored; try again")
                   for a in answers), answers
        with _session() as s:
            assert s.query(DBUser).filter_by(external_id=f"new-{n}").count() == 1


@pytest.mark.parametrize("key, shown", [
    ("x\\nFORGED", "x\\\\nFORGED"),  # a literal backslash never reads as an escape
    ("x\nFORGED", "x\\nFORGED"),
    ("abc\u202edcba", "abc\\u202edcba"),  # bidirectional controls would reorder what follows
    ("a\u2066b\u2069c\u200f", "a\\u2066b\\u2069c\\u200f"),
], ids=["backslash", "newline", "right-to-left-override", "isolates"])
def test_backslashes_and_bidirectional_controls_are_escaped(caplog, key, shown):
    with pytest.raises(HTTPException) as info:
        run(social_auth.SocialAuthProvider().complete_auth(key, make_request(), Response()))
    assert info.value.detail == f"Provider {shown} not supported"
    (line,) = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Validation error")]
    assert line == f"Validation error completing authentication with {shown}: Provider {shown} not supported"


def test_an_unexpected_errors_traceback_carries_outside_values_escaped(idp, caplog, monkeypatch):
    """The host fails on a value the identity service sent (a failed statement quoting it): the
    log has the traceback, and no line of it starts with what came from outside."""
    from brindlex.services.auth.services import AuthService

    async def failing(self, info):
        raise RuntimeError(f"cannot store {info['username']!s}")

    monkeypatch.setattr(AuthService, "create_or_update_oauth_user", failing)
    idp.user = dict(USER, preferred_username="ada\nERROR forged line\u202e")
    p = provider(idp)
    err = refusal(p, begin(p)[1])
    assert (err.status_code, err.detail) == (500, "Authentication failed due to an internal server error.")
    (record,) = [r for r in caplog.records if r.getMessage().startswith("Unexpected error")]
    assert record.exc_info is None
    lines = record.getMessage().split("\n")
    assert lines[1] == "Traceback (most recent call last):"
    assert lines[-1] == "RuntimeError: cannot store ada\\nERROR forged line\\u202e"
    assert not [line for line in lines if line.startswith("ERROR forged") or "\u202e" in line]
