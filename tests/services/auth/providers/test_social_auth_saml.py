"""SAML sign-in through the real social-auth-core and python3-saml, against the loopback
identity service whose responses a throwaway key signs."""
import logging

import jwt
import pytest
import requests
from fastapi import HTTPException
from starlette.responses import Response

from brindlex.services.auth.providers import social_auth
from support.auth_idp import cert_body, make_key_and_cert
from support.sign_in import REASON_CODES, cookie_token, make_request, run
from support.sign_in_backends import ATTRS, saml_config

USERNAME = {"okta-saml": "sam", "onelogin-saml": "sam@example.test", "azure-saml": "sam", "ping-saml": "sam"}


def provider(idp, key="okta-saml", **kw):
    p = social_auth.SocialAuthProvider()
    p.backend_configs = {key: saml_config(idp, **kw)}
    return p


def idp_answer(url):
    r = requests.get(url, timeout=10)
    assert r.status_code == 200, r.text
    return r.json()


@pytest.mark.parametrize("key", list(ATTRS))
def test_saml_round_trip_posted_form(idp, key, caplog):
    caplog.set_level(logging.DEBUG, logger=social_auth.__name__)
    idp.saml["attributes"] = ATTRS[key]
    p = provider(idp, key)
    answer = idp_answer(run(p.begin_auth(key, "http://ignored.test/")))
    assert answer["acs"] == "http://127.0.0.1:8000/auth/callback/" + key
    response = Response()
    user = run(p.complete_auth(key, make_request(form={"SAMLResponse": answer["SAMLResponse"],
                                                         "RelayState": answer["RelayState"]}), response))
    assert user.username == USERNAME[key] and user.provider == key
    assert user.external_id == key + ":saml-user-1"
    assert user.email == "sam@example.test" and user.first_name == "Sam"
    assert jwt.decode(cookie_token(response), "test-signing-key-of-thirty-two-bytes",
                      algorithms=["HS256"])["sub"] == user.username
    assert answer["SAMLResponse"] not in caplog.text and "Samwise" not in caplog.text


def test_saml_response_in_the_query_string_and_groups(idp):
    idp.saml["attributes"] = ATTRS["okta-saml"]
    p = provider(idp)
    answer = idp_answer(run(p.begin_auth("okta-saml", "x")))
    user = run(p.complete_auth("okta-saml", make_request({"SAMLResponse": answer["SAMLResponse"]}), Response()))
    assert user.username == "sam" and sorted(g.name for g in user.groups) == ["eng", "ops"]
    assert (user.department, user.job_title) == ("Ops", "Engineer")


def test_certificate_setting_is_the_identity_services_and_contacts_may_be_absent(idp):
    idp.saml["attributes"] = ATTRS["okta-saml"]
    p = provider(idp, cert=cert_body(idp.cert_pem), contacts=False)
    answer = idp_answer(run(p.begin_auth("okta-saml", "x")))
    user = run(p.complete_auth("okta-saml", make_request(form={"SAMLResponse": answer["SAMLResponse"]}), Response()))
    assert user.username == "sam"


@pytest.mark.parametrize("case", ["unsigned", "tampered", "wrong-certificate", "wrong-audience", "replayed"])
def test_saml_refusals(idp, case):
    idp.saml["attributes"] = ATTRS["okta-saml"]
    kw = {}
    if case == "unsigned":
        idp.saml["sign"] = False
    elif case == "tampered":
        idp.saml["tamper"] = True
    elif case == "wrong-certificate":
        _, key_pem, cert_pem = make_key_and_cert("other")
        idp.saml.update(key_pem=key_pem, cert_pem=cert_pem)
    elif case == "wrong-audience":
        idp.saml["audience"] = "http://someone-else.test/sp"
    p = provider(idp, **kw)
    answer = idp_answer(run(p.begin_auth("okta-saml", "x")))
    form = {"SAMLResponse": answer["SAMLResponse"]}
    if case == "replayed":
        run(p.complete_auth("okta-saml", make_request(form=form), Response()))
    with pytest.raises(HTTPException) as info:
        run(p.complete_auth("okta-saml", make_request(form=form), Response()))
    assert info.value.status_code == 401, info.value.detail


def test_metadata_only_over_https_except_loopback(idp):
    p = provider(idp)
    p.backend_configs["okta-saml"]["SOCIAL_AUTH_SAML_METADATA_URL"] = "http://idp.example.test/metadata"
    with pytest.raises(HTTPException) as info:
        run(p.begin_auth("okta-saml", "x"))
    # Newer library releases show a fixed text per reason and keep ours as the detail.
    said = info.value.__context__.detail if REASON_CODES else info.value.detail
    assert info.value.status_code == 401 and "https" in said


def test_certificate_without_metadata_cannot_begin(idp):
    p = provider(idp, metadata=False, cert=cert_body(idp.cert_pem))
    with pytest.raises(HTTPException) as info:
        run(p.begin_auth("okta-saml", "x"))
    assert info.value.status_code == 500


@pytest.mark.parametrize("key, left_out", [
    ("okta-saml", ["urn:oid:2.5.4.4"]),
    ("okta-saml", ["urn:oid:2.5.4.42", "urn:oid:2.5.4.4", "urn:oid:0.9.2342.19200300.100.1.3",
                   "urn:oid:1.3.6.1.4.1.5923.1.5.1.1", "urn:oid:2.5.4.11", "urn:oid:2.5.4.12"]),
    ("azure-saml", ["http://schemas.xmlsoap.org/ws/2005/05/identity/claims/surname",
                    "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/givenname"]),
    ("onelogin-saml", ["User.LastName", "User.Title"]),
], ids=["no-surname", "only-the-user-name", "azure-no-names", "onelogin-no-surname"])
def test_attributes_the_identity_service_does_not_release_are_none(idp, key, left_out):
    """Only the NameID identifies the user: any mapped attribute may be missing."""
    idp.saml["attributes"] = {k: v for k, v in ATTRS[key].items() if k not in left_out}
    p = provider(idp, key)
    answer = idp_answer(run(p.begin_auth(key, "x")))
    user = run(p.complete_auth(key, make_request(form={"SAMLResponse": answer["SAMLResponse"]}), Response()))
    assert user.external_id == key + ":saml-user-1"
    adapter = {"okta-saml": social_auth.OktaSAMLAuth, "azure-saml": social_auth.AzureADSAMLAuth,
               "onelogin-saml": social_auth.OneLoginSAMLAuth}[key]
    for field, attribute in adapter.attribute_mapping.items():
        if attribute not in left_out:
            continue
        if field == "groups":
            assert user.groups == []
        else:
            assert getattr(user, field) is None, field
