"""The seven backends whose identity services sit at fixed addresses, signed in through the
bridge against the loopback identity service: test-only subclasses change only endpoint URLs."""
import pytest
from fastapi import HTTPException
from starlette.responses import Response

from brindlex.services.auth.providers import social_auth
from brindlex.services.auth.services import AuthService
from support.sign_in import run
from support.sign_in_backends import TENANT, USERS, fixed_provider, fixed_sign_in, tenant_claims

OTHER = "99999999-2222-3333-4444-555555555555"


@pytest.mark.parametrize("key", list(USERS))
def test_round_trip(idp, key):
    user_claims, username = USERS[key]
    idp.user = dict(user_claims)
    tenant_claims(idp, key, TENANT)
    kw = {"tenant": TENANT} if key in ("microsoft-graph", "azure-oauth2", "azure-tenant") else {}
    if key == "google-workspace":
        kw = {"domain": "example.test"}
    response = Response()
    url, user = fixed_sign_in(idp, fixed_provider(idp, key, **kw), key, response)
    assert user.username == username and user.provider == key
    assert "access_token=" in response.headers["set-cookie"]
    if key == "google-workspace":
        assert "hd=example.test" in url
    if key in ("microsoft-graph", "azure-oauth2", "azure-tenant"):
        # The configured tenant's own authority endpoints.
        assert f"/{TENANT}/" in url
        assert any(f"/{TENANT}/" in path for method, path in idp.requests if method == "POST")


@pytest.mark.parametrize("key, status", [("microsoft-graph", 403), ("azure-oauth2", 403), ("azure-tenant", 401),
                                         ("google-workspace", 403)])
def test_foreign_tenant_or_domain(idp, key, status):
    user_claims, _ = USERS[key]
    idp.user = dict(user_claims, tid=OTHER) if key != "google-workspace" else dict(user_claims, hd="other.test")
    tenant_claims(idp, key, OTHER)
    kw = {"domain": "example.test"} if key == "google-workspace" else {"tenant": TENANT}
    with pytest.raises(HTTPException) as info:
        fixed_sign_in(idp, fixed_provider(idp, key, **kw), key)
    assert info.value.status_code == status, info.value.detail
    if status == 403:
        # Refused as the library's own policy refusals are, whatever its release.
        assert isinstance(info.value.__context__, social_auth.AuthForbidden)


# Google's own check of the e-mail address, where the library's release has one: the bridged
# classes keep it (an unverified or unconfirmed address signs nobody in), else they sign in.
GOOGLE_CHECKS_EMAIL = hasattr(social_auth.GoogleOAuth2, "validate_email_verified")


@pytest.mark.parametrize("key", ["google", "google-workspace"])
@pytest.mark.parametrize("verified, status", [(False, 401), (None, 400)], ids=["unverified", "unconfirmed"])
def test_google_email_verification_of_the_library(idp, key, verified, status):
    user_claims, username = USERS[key]
    idp.user = dict(user_claims)
    if verified is None:
        del idp.user["email_verified"]
    else:
        idp.user["email_verified"] = verified
    p = fixed_provider(idp, key, **({"domain": "example.test"} if key == "google-workspace" else {}))
    if not GOOGLE_CHECKS_EMAIL:
        assert fixed_sign_in(idp, p, key)[1].username == username
        return
    with pytest.raises(HTTPException) as info:
        fixed_sign_in(idp, p, key)
    assert info.value.status_code == status, info.value.detail
    assert run(AuthService().get_user_by_username(username)) is None


@pytest.mark.parametrize("id_token", ["", "not-a-token", None, 7], ids=["empty", "garbage", "absent", "not-text"])
def test_microsoft_graph_unreadable_id_token_is_a_foreign_tenant(idp, id_token):
    user_claims, _ = USERS["microsoft-graph"]
    idp.user = dict(user_claims)
    idp.token_fields = {"id_token": id_token}
    with pytest.raises(HTTPException) as info:
        fixed_sign_in(idp, fixed_provider(idp, "microsoft-graph", tenant=TENANT), "microsoft-graph")
    assert (info.value.status_code, info.value.detail) == (403, "Authentication failed: Access denied by provider.")
