"""The seven backends whose identity services sit at fixed addresses, signed in through the
bridge against the loopback identity service: test-only subclasses change only endpoint URLs."""
import pytest
from fastapi import HTTPException
from starlette.responses import Response

from brindlex.services.auth.providers import social_auth
from brindlex.services.auth.services import AuthService
from support.sign_in import follow, make_request, run

TENANT = "11111111-2222-3333-4444-555555555555"
OTHER = "99999999-2222-3333-4444-555555555555"


def endpoints(idp, key):
    b = idp.base
    return {
        "google": {"AUTHORIZATION_URL": b + "/g/authorize", "ACCESS_TOKEN_URL": b + "/g/token"},
        "google-workspace": {"AUTHORIZATION_URL": b + "/gw/authorize", "ACCESS_TOKEN_URL": b + "/gw/token"},
        "github": {"AUTHORIZATION_URL": b + "/gh/authorize", "ACCESS_TOKEN_URL": b + "/gh/token",
                   "API_URL": b + "/gh/"},
        "microsoft-graph": {"AUTHORIZATION_URL": b + "/common/oauth2/v2.0/authorize",
                            "ACCESS_TOKEN_URL": b + "/common/oauth2/v2.0/token"},
        "azure-oauth2": {"BASE_URL": b + "/{tenant_id}"},
        "azure-tenant": {"BASE_URL": b + "/{tenant_id}"},
        "salesforce": {"AUTHORIZATION_URL": b + "/sf/authorize", "ACCESS_TOKEN_URL": b + "/sf/token"},
    }[key]


# Addresses that the library's own code asks for (its user data, with its checks), sent to
# the loopback identity service instead.
FIXED_URLS = {
    "google": {"https://www.googleapis.com/oauth2/v3/userinfo": "/g/userinfo"},
    "google-workspace": {"https://www.googleapis.com/oauth2/v3/userinfo": "/gw/userinfo"},
    "microsoft-graph": {"https://graph.microsoft.com/v1.0/me": "/graph/me"},
}


def loopback(idp, cls, key):
    fixed = {url: idp.base + path for url, path in FIXED_URLS.get(key, {}).items()}

    def request(self, url, *args, **kwargs):
        return cls.request(self, fixed.get(url, url), *args, **kwargs)

    return type("Loopback", (cls,), dict(endpoints(idp, key), request=request))


def settings_for(key, tenant=None, domain=None):
    c, s = "cid-" + key, "secret-" + key
    return {
        "google": {"SOCIAL_AUTH_GOOGLE_OAUTH2_KEY": c, "SOCIAL_AUTH_GOOGLE_OAUTH2_SECRET": s,
                   "SOCIAL_AUTH_GOOGLE_OAUTH2_SCOPE": ["email", "profile"]},
        "google-workspace": {"SOCIAL_AUTH_GOOGLE_WORKSPACE_KEY": c, "SOCIAL_AUTH_GOOGLE_WORKSPACE_SECRET": s,
                             "SOCIAL_AUTH_GOOGLE_WORKSPACE_DOMAIN": domain,
                             "SOCIAL_AUTH_GOOGLE_WORKSPACE_SCOPE": ["openid", "email", "profile"]},
        "github": {"SOCIAL_AUTH_GITHUB_KEY": c, "SOCIAL_AUTH_GITHUB_SECRET": s, "SOCIAL_AUTH_GITHUB_SCOPE": ["user:email"]},
        "microsoft-graph": {"SOCIAL_AUTH_MICROSOFT_GRAPH_KEY": c, "SOCIAL_AUTH_MICROSOFT_GRAPH_SECRET": s,
                            "SOCIAL_AUTH_MICROSOFT_GRAPH_TENANT": tenant,
                            "SOCIAL_AUTH_MICROSOFT_GRAPH_SCOPE": ["openid", "email", "profile", "User.Read"]},
        "azure-oauth2": {"SOCIAL_AUTH_AZUREAD_OAUTH2_KEY": c, "SOCIAL_AUTH_AZUREAD_OAUTH2_SECRET": s,
                         "SOCIAL_AUTH_AZUREAD_OAUTH2_TENANT_ID": tenant,
                         "SOCIAL_AUTH_AZUREAD_OAUTH2_RESOURCE": "https://graph.microsoft.com/"},
        "azure-tenant": {"SOCIAL_AUTH_AZUREAD_TENANT_OAUTH2_KEY": c, "SOCIAL_AUTH_AZUREAD_TENANT_OAUTH2_SECRET": s,
                         "SOCIAL_AUTH_AZUREAD_TENANT_OAUTH2_TENANT_NAME": tenant},
        "salesforce": {"SOCIAL_AUTH_SALESFORCE_KEY": c, "SOCIAL_AUTH_SALESFORCE_SECRET": s,
                       "SOCIAL_AUTH_SALESFORCE_ORGANIZATION_ID": "org"},
    }[key]


USERS = {
    "google": ({"sub": "g-1", "email": "gus@example.test", "email_verified": True, "name": "Gus G"}, "gus"),
    "google-workspace": ({"sub": "w-1", "email": "wen@example.test", "email_verified": True, "name": "Wen W",
                          "hd": "example.test"}, "wen"),
    "github": ({"id": 42, "login": "octo", "email": "octo@example.test", "name": "Octo Cat"}, "octo"),
    "microsoft-graph": ({"id": "m-1", "userPrincipalName": "max@example.test", "mail": "max@example.test",
                         "displayName": "Max M", "tid": TENANT}, "max"),
    "azure-oauth2": ({"sub": "a-1", "upn": "azu@example.test", "email": "azu@example.test", "name": "azu", "tid": TENANT}, "azu"),
    "azure-tenant": ({"sub": "t-1", "email": "ten@example.test", "name": "ten", "tid": TENANT}, "ten"),
    "salesforce": ({"user_id": "s-1", "username": "sally", "email": "sally@example.test", "instance_id": "i"}, "sally"),
}


def provider(idp, key, **kw):
    idp.clients["cid-" + key] = "secret-" + key
    p = social_auth.SocialAuthProvider()
    p.backends[key] = loopback(idp, p.backends[key], key)
    p.backend_configs = {key: settings_for(key, **kw)}
    return p


def sign_in(idp, p, key, response=None):
    url = run(p.begin_auth(key, "http://127.0.0.1:8000/auth/callback/" + key))
    assert url.startswith(idp.base)
    return url, run(p.complete_auth(key, make_request(follow(url)), response or Response()))


def claims(idp, key, tid):
    if key.startswith("azure"):
        idp.extra_claims = {"iss": f"{idp.base}/{tid}/v2.0"}


@pytest.mark.parametrize("key", list(USERS))
def test_round_trip(idp, key):
    user_claims, username = USERS[key]
    idp.user = dict(user_claims)
    claims(idp, key, TENANT)
    kw = {"tenant": TENANT} if key in ("microsoft-graph", "azure-oauth2", "azure-tenant") else {}
    if key == "google-workspace":
        kw = {"domain": "example.test"}
    response = Response()
    url, user = sign_in(idp, provider(idp, key, **kw), key, response)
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
    claims(idp, key, OTHER)
    kw = {"domain": "example.test"} if key == "google-workspace" else {"tenant": TENANT}
    with pytest.raises(HTTPException) as info:
        sign_in(idp, provider(idp, key, **kw), key)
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
    p = provider(idp, key, **({"domain": "example.test"} if key == "google-workspace" else {}))
    if not GOOGLE_CHECKS_EMAIL:
        assert sign_in(idp, p, key)[1].username == username
        return
    with pytest.raises(HTTPException) as info:
        sign_in(idp, p, key)
    assert info.value.status_code == status, info.value.detail
    assert run(AuthService().get_user_by_username(username)) is None


@pytest.mark.parametrize("id_token", ["", "not-a-token", None, 7], ids=["empty", "garbage", "absent", "not-text"])
def test_microsoft_graph_unreadable_id_token_is_a_foreign_tenant(idp, id_token):
    user_claims, _ = USERS["microsoft-graph"]
    idp.user = dict(user_claims)
    idp.token_fields = {"id_token": id_token}
    with pytest.raises(HTTPException) as info:
        sign_in(idp, provider(idp, "microsoft-graph", tenant=TENANT), "microsoft-graph")
    assert (info.value.status_code, info.value.detail) == (403, "Authentication failed: Access denied by provider.")
