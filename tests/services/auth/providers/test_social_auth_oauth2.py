"""Round trips through the real social-auth-core against the loopback identity service:
keycloak (RS256 access token), okta-oauth2 and ping-identity; state, cancel and refusals."""
import logging

import jwt
import pytest
from fastapi import HTTPException
from starlette.responses import Response

from brindlex.services.auth.providers import social_auth
from brindlex.services.auth.services import AuthService
from support.sign_in import REASON_CODES, age_pending_sign_ins, cookie_token, follow, make_request, run
from support.sign_in_backends import REDIRECT, USER, provider_for


def sign_in(p, key, redirect=REDIRECT):
    url = run(p.begin_auth(key, redirect + key))
    return url, follow(url)


# The library's user id: a user name before release 7, the immutable "sub" since.
# Keyed by the token's "sub" on every library release: a user name may be given to another identity.
EXPECTED_ID = {"keycloak": "u-1", "okta-oauth2": "u-1", "ping-identity": "u-1"}
EXPECTED_NAME = {"keycloak": "ada", "okta-oauth2": "ada", "ping-identity": "u-1"}


@pytest.mark.parametrize("key", ["keycloak", "okta-oauth2", "ping-identity"])
def test_round_trip_stores_user_makes_token_and_sets_cookie(idp, key, caplog):
    idp.user = dict(USER)
    p = provider_for(idp, key)
    caplog.set_level(logging.DEBUG, logger=social_auth.__name__)
    url, callback = sign_in(p, key)
    assert url.startswith(idp.base)
    response = Response()
    user = run(p.complete_auth(key, make_request(callback), response))
    assert user.username == EXPECTED_NAME[key]
    assert (user.provider, user.external_id) == (key, EXPECTED_ID[key])
    assert user.email == "ada@example.test"
    token = cookie_token(response)
    assert jwt.decode(token, "test-signing-key-of-thirty-two-bytes", algorithms=["HS256"])["sub"] == user.username
    stored = run(AuthService().get_user_by_username(user.username))
    assert stored.id == user.id
    # No value of the callback or of the user's details reaches the log.
    text = caplog.text
    for secret in (callback["code"], callback.get("state") or callback.get("redirect_state"), "ada@example.test",
                   "Lovelace", key + "-secret"):
        assert secret not in text


def test_second_sign_in_updates_the_same_user(idp):
    idp.user = dict(USER)
    p = provider_for(idp, "keycloak")
    first = run(p.complete_auth("keycloak", make_request(sign_in(p, "keycloak")[1]), Response()))
    idp.user = dict(USER, email="ada@new.test")
    second = run(p.complete_auth("keycloak", make_request(sign_in(p, "keycloak")[1]), Response()))
    assert second.id == first.id and second.email == "ada@new.test"


def test_each_begin_gets_a_fresh_state(idp):
    p = provider_for(idp, "keycloak")
    states = {follow(run(p.begin_auth("keycloak", REDIRECT)))["state"] for _ in range(3)}
    assert len(states) == 3


def expect_http(coro, status):
    with pytest.raises(HTTPException) as info:
        run(coro)
    assert info.value.status_code == status, info.value.detail
    return info.value


@pytest.mark.parametrize("case", ["absent", "unknown", "reused", "forged", "expired", "other-backend"])
def test_state_refusals(idp, case):
    idp.user = dict(USER)
    p = provider_for(idp, "keycloak", "okta-oauth2")
    _, callback = sign_in(p, "keycloak")
    if case == "absent":
        del callback["state"]
        err = expect_http(p.complete_auth("keycloak", make_request(callback), Response()), 400)
        assert err.detail == "Authentication failed: Missing required parameter - Missing needed parameter state."
        return
    if case == "unknown":
        callback["state"] = "A" * 32
    elif case == "forged":
        callback["state"] = callback["state"][:-1] + ("x" if callback["state"][-1] != "x" else "y")
    elif case == "reused":
        run(p.complete_auth("keycloak", make_request(callback), Response()))
        idp.user = dict(USER)
    elif case == "expired":
        # Begun sign-ins expire by the database's clock, which every process of the platform shares.
        age_pending_sign_ins(601)
        err = expect_http(p.complete_auth("keycloak", make_request(callback), Response()), 401)
        assert err.detail == "Authentication failed: This sign-in has expired; please sign in again."
        return
    elif case == "other-backend":
        # A state begun at one backend does not complete another.
        _, callback = sign_in(p, "keycloak")
        err = expect_http(p.complete_auth("okta-oauth2", make_request(callback), Response()), 401)
        return
    err = expect_http(p.complete_auth("keycloak", make_request(callback), Response()), 401)
    assert err.detail == "Authentication failed: Invalid or missing state parameter (potential CSRF)."


def test_canceled_at_the_identity_service(idp, caplog):
    idp.denied = True
    p = provider_for(idp, "keycloak")
    _, callback = sign_in(p, "keycloak")
    err = expect_http(p.complete_auth("keycloak", make_request(callback), Response()), 400)
    assert err.detail == "Authentication canceled."
    assert [r.levelno for r in caplog.records if "canceled" in r.getMessage()] == [logging.WARNING]


def test_user_name_of_a_local_account_is_refused(idp):
    run(AuthService().create_local_user("ada", "pw-local"))
    idp.user = dict(USER)
    p = provider_for(idp, "keycloak")
    response = Response()
    err = expect_http(p.complete_auth("keycloak", make_request(sign_in(p, "keycloak")[1]), response), 400)
    assert err.detail == "The user name belongs to another account"
    assert "set-cookie" not in response.headers


def test_token_signed_by_another_key_is_a_token_error(idp):
    idp.user = dict(USER)
    p = provider_for(idp, "keycloak")
    from support.auth_idp import make_key_and_cert
    other = make_key_and_cert()[0]
    import base64

    from cryptography.hazmat.primitives import serialization
    p.backend_configs["keycloak"]["SOCIAL_AUTH_KEYCLOAK_PUBLIC_KEY"] = base64.b64encode(
        other.public_key().public_bytes(serialization.Encoding.DER,
                                        serialization.PublicFormat.SubjectPublicKeyInfo)).decode()
    err = expect_http(p.complete_auth("keycloak", make_request(sign_in(p, "keycloak")[1]), Response()), 401)
    assert err.detail == "Authentication failed: Invalid token or token error."


def test_token_exchange_uses_the_redirect_uri_the_sign_in_began_with(idp):
    idp.user = dict(USER)
    p = provider_for(idp, "okta-oauth2")
    _, callback = sign_in(p, "okta-oauth2", redirect="http://127.0.0.1:8000/elsewhere/")
    user = run(p.complete_auth("okta-oauth2", make_request(callback), Response()))
    assert user.username == "ada"


@pytest.mark.parametrize("spoil", ["code", "verifier"])
def test_a_refused_code_exchange_is_told_as_such(idp, spoil, monkeypatch):
    """The identity service refuses the token request (an unknown code, a PKCE verifier that does
    not match): no "canceled", which would blame the user."""
    idp.user = dict(USER)
    p = provider_for(idp, "keycloak")
    _, callback = sign_in(p, "keycloak")
    if spoil == "code":
        callback["code"] = "junk-code"
    else:
        import support.auth_idp

        monkeypatch.setattr(support.auth_idp, "pkce_verified", lambda *a: False)
    err = expect_http(p.complete_auth("keycloak", make_request(callback), Response()), 401)
    assert "canceled" not in err.detail.lower()
    if not REASON_CODES:
        assert err.detail == "Authentication failed: The identity service refused the request to finish the sign-in."
