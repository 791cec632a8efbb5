"""A sign-in is bound to the browser that began it: a callback from another browser is refused
without spending the sign-in, a callback that does not verify leaves it for the right one, and
the store of begun sign-ins is bounded. Real library backends against the loopback identity
service, OAuth2 (keycloak) and SAML (okta-saml)."""
import pytest
import requests
from fastapi import HTTPException
from starlette.responses import Response

from brindlex.services.auth.providers import social_auth
from support.sign_in import age_pending_sign_ins, follow, make_request, run
from support.sign_in_backends import ATTACKER, ATTRS, CSRF, REDIRECT, USER, VICTIM, configure, saml_config


def provider(idp, key):
    p = social_auth.SocialAuthProvider()
    p.backend_configs = {key: saml_config(idp) if key.endswith("-saml") else configure(idp, key)}
    return p


def begin(p, idp, key, binding):
    """Begin a sign-in in the browser of `binding`; the callback the identity service answers."""
    url = run(p.begin_auth(key, REDIRECT + key, binding=binding))
    if key.endswith("-saml"):
        answer = requests.get(url, timeout=10).json()
        return {"form": {"SAMLResponse": answer["SAMLResponse"], "RelayState": answer["RelayState"]}}
    return {"query": follow(url)}


def complete(p, key, callback, binding):
    return run(p.complete_auth(key, make_request(callback.get("query"), callback.get("form")), Response(),
                               binding=binding))


def refused(p, key, callback, binding, status=401, detail=CSRF):
    response = Response()
    with pytest.raises(HTTPException) as info:
        run(p.complete_auth(key, make_request(callback.get("query"), callback.get("form")), response,
                            binding=binding))
    assert (info.value.status_code, info.value.detail) == (status, detail)
    assert "set-cookie" not in response.headers


@pytest.fixture(params=["keycloak", "okta-saml"])
def key(request, idp):
    idp.user = dict(USER)
    idp.saml["attributes"] = ATTRS["okta-saml"]
    return request.param


@pytest.mark.parametrize("other", [ATTACKER, None, VICTIM + "x", VICTIM[:-1]],
                         ids=["another-browser", "no-binding", "longer", "shorter"])
def test_callback_link_opened_in_another_browser_is_refused(idp, key, other):
    """The attacker begins a sign-in, signs in as himself and sends the callback link: the
    victim's browser is refused, and the link still works only where it began."""
    p = provider(idp, key)
    attackers = begin(p, idp, key, ATTACKER if other != ATTACKER else VICTIM)
    owner = ATTACKER if other != ATTACKER else VICTIM
    refused(p, key, attackers, other)
    victims = begin(p, idp, key, other)
    assert complete(p, key, victims, other).provider == key
    # Refused, not spent: the browser that began it can still finish it.
    assert complete(p, key, attackers, owner).provider == key


def test_begin_without_binding_is_only_completed_without_one(idp, key):
    p = provider(idp, key)
    callback = begin(p, idp, key, None)
    refused(p, key, callback, VICTIM)
    assert complete(p, key, callback, None).provider == key


def junk(key, callback):
    """The callback with what the identity service said replaced by junk of the same shape."""
    if key.endswith("-saml"):
        return {"form": dict(callback["form"], SAMLResponse=callback["form"]["SAMLResponse"][:-40] + "A" * 40)}
    return {"query": dict(callback["query"], code="junk-code")}


@pytest.mark.parametrize("sender", [ATTACKER, VICTIM], ids=["other-browser", "same-browser"])
def test_junk_callback_does_not_spend_the_sign_in(idp, key, sender):
    p = provider(idp, key)
    callback = begin(p, idp, key, VICTIM)
    with pytest.raises(HTTPException) as info:
        complete(p, key, junk(key, callback), sender)
    assert info.value.status_code in (400, 401)
    with pytest.raises(HTTPException):
        complete(p, key, junk(key, callback), sender)
    assert complete(p, key, callback, VICTIM).provider == key


def test_unsigned_saml_response_naming_the_request_does_not_spend_it(idp):
    """An unsigned response that names the victim's request ID (it is in the SAMLRequest) is
    refused, from any browser, and the identity service's signed answer still signs in."""
    idp.saml["attributes"] = ATTRS["okta-saml"]
    p = provider(idp, "okta-saml")
    url = run(p.begin_auth("okta-saml", REDIRECT + "okta-saml", binding=VICTIM))

    def answer():
        return {"form": {"SAMLResponse": requests.get(url, timeout=10).json()["SAMLResponse"]}}

    idp.saml["sign"] = False
    forged = answer()
    for binding in (ATTACKER, VICTIM):
        with pytest.raises(HTTPException) as info:
            complete(p, "okta-saml", forged, binding)
        assert info.value.status_code == 401
    idp.saml["sign"] = True
    assert complete(p, "okta-saml", answer(), VICTIM).username == "sam"


def test_unsolicited_saml_response_is_refused(idp):
    """A response that answers no request begun here (an identity service's own sign-on) can be
    posted from any browser: it is refused as a callback without a begun sign-in."""
    idp.saml["attributes"] = ATTRS["okta-saml"]
    idp.saml["solicited"] = False
    p = provider(idp, "okta-saml")
    callback = begin(p, idp, "okta-saml", VICTIM)
    refused(p, "okta-saml", callback, VICTIM)


def test_spent_sign_in_is_refused_and_a_second_browser_does_not_share_it(idp, key):
    p = provider(idp, key)
    callback = begin(p, idp, key, VICTIM)
    complete(p, key, callback, VICTIM)
    refused(p, key, callback, VICTIM)
    refused(p, key, callback, ATTACKER)


@pytest.mark.parametrize("limit, begun, kept", [(3, 5, 3), (1, 2, 1), (10, 4, 4)],
                         ids=["over", "one", "under"])
def test_pending_store_keeps_the_newest_within_its_bound(idp, auth_settings, limit, begun, kept):
    """Sign-ins that have had their first five minutes make room, the oldest first: theirs are
    refused, the newest complete."""
    auth_settings.pending_sign_in_limit = limit
    p = provider(idp, "keycloak")
    callbacks = []
    for n in range(begun):
        idp.user = dict(USER, sub=f"u-{n}", preferred_username=f"ada{n}", email=f"ada{n}@example.test")
        callbacks.append(begin(p, idp, "keycloak", VICTIM))
        age_pending_sign_ins(301, deadlines=False)
    for n, callback in enumerate(callbacks):
        if n < begun - kept:
            refused(p, "keycloak", callback, VICTIM)
        else:
            assert complete(p, "keycloak", callback, VICTIM).username == f"ada{n}"


def test_a_full_store_of_young_sign_ins_refuses_new_ones_instead_of_evicting(idp, auth_settings):
    """Many clients beginning sign-ins cannot push out one begun a moment ago: the store full of
    sign-ins in their first five minutes, a new begin answers 429 until the oldest may make room."""
    auth_settings.pending_sign_in_limit = 3
    p = provider(idp, "keycloak")
    idp.user = dict(USER)
    victims = begin(p, idp, "keycloak", VICTIM)
    for n in range(2):
        run(p.begin_auth("keycloak", REDIRECT + "keycloak", binding=ATTACKER, client=f"203.0.113.{n}"))
    with pytest.raises(HTTPException) as info:
        run(p.begin_auth("keycloak", REDIRECT + "keycloak", binding=ATTACKER, client="203.0.113.9"))
    assert (info.value.status_code, info.value.detail) == (429, "Too many sign-ins are waiting; try again later")
    assert 1 <= int(info.value.headers["Retry-After"]) <= 300
    assert complete(p, "keycloak", victims, VICTIM).username == "ada"
    # Past its first minutes the oldest makes room.
    age_pending_sign_ins(301)
    run(p.begin_auth("keycloak", REDIRECT + "keycloak", binding=ATTACKER, client="203.0.113.9"))


@pytest.mark.parametrize("limit, error", [(0, "at least 1"), (-5, "at least 1"), ("100", "whole number, not str"),
                                          (True, "whole number, not bool"), (2.5, "whole number, not float")],
                         ids=["zero", "negative", "text", "bool", "float"])
def test_pending_store_bound_setting_must_be_a_positive_whole_number(idp, auth_settings, limit, error):
    auth_settings.pending_sign_in_limit = limit
    p = provider(idp, "keycloak")
    with pytest.raises(HTTPException) as info:
        run(p.begin_auth("keycloak", REDIRECT + "keycloak", binding=VICTIM))
    assert info.value.status_code == 500 and error in info.value.detail


@pytest.mark.parametrize("bad", [b"bytes", 7], ids=["bytes", "int"])
def test_binding_must_be_text(idp, bad):
    p = provider(idp, "keycloak")
    with pytest.raises(TypeError, match="binding"):
        p.begin_auth("keycloak", REDIRECT + "keycloak", binding=bad)
    with pytest.raises(TypeError, match="binding"):
        p.complete_auth("keycloak", make_request(), Response(), binding=bad)
    with pytest.raises(TypeError):
        p.begin_auth("keycloak", REDIRECT + "keycloak", VICTIM)
