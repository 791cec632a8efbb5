"""sign_in_backends.py: the backends' settings, users and sign-in steps that the sign-in tests
share, against the loopback identity service (support/auth_idp.py): the OAuth2 backends whose
addresses are settings (keycloak, okta-oauth2, ping-identity), the SAML backends, and the backends
at fixed addresses, reached through test-only subclasses that change only their endpoint URLs."""
from starlette.responses import Response

from brindlex.services.auth.providers import social_auth
from support.processes import scaled
from support.sign_in import follow, make_request, run

# A refused callback's answer, and the binding values of two browsers.
CSRF = "Authentication failed: Invalid or missing state parameter (potential CSRF)."
VICTIM, ATTACKER = "victim-browser-binding-value", "attacker-browser-binding-value"

# ---- OAuth2 backends whose addresses are settings -----------------------------------------------

REDIRECT = "http://127.0.0.1:8000/auth/callback/"
USER = {"sub": "u-1", "preferred_username": "ada", "email": "ada@example.test", "name": "Ada Lovelace",
        "given_name": "Ada", "family_name": "Lovelace", "groups": ["eng"], "department": "R&D"}


def patient(settings):
    """`settings` with the library's wait for the identity service's answers (5 s of its own)
    scaled: on a loaded machine the loopback service can take longer than that to be scheduled."""
    return {**settings, "SOCIAL_AUTH_REQUESTS_TIMEOUT": scaled(30)}


def configure(idp, key):
    """The settings of `key`, whose addresses are settings, at the identity service (a client it knows)."""
    return patient(_configure(idp, key))


def _configure(idp, key):
    idp.clients[key + "-client"] = key + "-secret"
    base = idp.base
    if key == "keycloak":
        return {"SOCIAL_AUTH_KEYCLOAK_KEY": "keycloak-client", "SOCIAL_AUTH_KEYCLOAK_SECRET": "keycloak-secret",
                "SOCIAL_AUTH_KEYCLOAK_PUBLIC_KEY": idp.public_key_body(),
                "SOCIAL_AUTH_KEYCLOAK_AUTHORIZATION_URL": base + "/kc/authorize",
                "SOCIAL_AUTH_KEYCLOAK_ACCESS_TOKEN_URL": base + "/kc/token",
                "SOCIAL_AUTH_KEYCLOAK_PROFILE_URL": base + "/kc/userinfo"}
    if key == "okta-oauth2":
        return {"SOCIAL_AUTH_OKTA_OAUTH2_KEY": "okta-oauth2-client", "SOCIAL_AUTH_OKTA_OAUTH2_SECRET": "okta-oauth2-secret",
                "SOCIAL_AUTH_OKTA_OAUTH2_API_URL": base + "/oauth2/"}
    if key == "ping-identity":
        return {"SOCIAL_AUTH_PING_OAUTH2_KEY": "ping-identity-client",
                "SOCIAL_AUTH_PING_OAUTH2_SECRET": "ping-identity-secret",
                "SOCIAL_AUTH_PING_OAUTH2_BASE_URL": base,
                "SOCIAL_AUTH_PING_OAUTH2_SCOPE": ["openid", "profile", "email"]}
    raise KeyError(key)


def provider_for(idp, *keys):
    """A provider configured for `keys` (backends of configure)."""
    p = social_auth.SocialAuthProvider()
    p.backend_configs = {k: configure(idp, k) for k in keys}
    return p


# ---- SAML ---------------------------------------------------------------------------------------

SP = "http://127.0.0.1:8000/saml-sp"
ATTRS = {
    "okta-saml": {"urn:oid:0.9.2342.19200300.100.1.3": "sam@example.test", "urn:oid:2.5.4.42": "Sam",
                  "urn:oid:2.5.4.4": "Samwise", "urn:oid:0.9.2342.19200300.100.1.1": "sam",
                  "urn:oid:1.3.6.1.4.1.5923.1.5.1.1": ["ops", "eng"], "urn:oid:2.5.4.11": "Ops",
                  "urn:oid:2.5.4.12": "Engineer"},
    "onelogin-saml": {"User.email": "sam@example.test", "User.FirstName": "Sam", "User.LastName": "Samwise",
                      "MemberOf": ["ops"], "User.Department": "Ops", "User.Title": "Engineer"},
    "azure-saml": {"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress": "sam@example.test",
                   "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/givenname": "Sam",
                   "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/surname": "Samwise",
                   "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/upn": "sam",
                   "http://schemas.microsoft.com/ws/2008/06/identity/claims/groups": ["ops"]},
    "ping-saml": {"username": "sam", "email": "sam@example.test", "first_name": "Sam", "last_name": "Samwise",
                  "department": "Ops"},
}


def saml_config(idp, metadata=True, cert="", contacts=True):
    contact = {"givenName": "Tech", "emailAddress": "tech@example.test"}
    return {"SOCIAL_AUTH_SAML_SP_ENTITY_ID": SP, "SOCIAL_AUTH_SAML_SP_PUBLIC_CERT": cert,
            "SOCIAL_AUTH_SAML_ORG_INFO": {"en-US": {"name": "brindlex", "displayname": "Brindlex",
                                                    "url": "http://127.0.0.1:8000"}},
            **({"SOCIAL_AUTH_SAML_TECHNICAL_CONTACT": contact, "SOCIAL_AUTH_SAML_SUPPORT_CONTACT": contact}
               if contacts else {}),
            "SOCIAL_AUTH_SAML_METADATA_URL": idp.base + "/saml/metadata" if metadata else ""}


# ---- backends at fixed addresses ----------------------------------------------------------------

TENANT = "11111111-2222-3333-4444-555555555555"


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


def fixed_provider(idp, key, **kw):
    """A provider whose backend `key` reaches the loopback identity service."""
    idp.clients["cid-" + key] = "secret-" + key
    p = social_auth.SocialAuthProvider()
    p.backends[key] = loopback(idp, p.backends[key], key)
    p.backend_configs = {key: patient(settings_for(key, **kw))}
    return p


def fixed_sign_in(idp, p, key, response=None):
    """A whole sign-in at `key`: the authorization URL and the user it ends with."""
    url = run(p.begin_auth(key, REDIRECT + key))
    assert url.startswith(idp.base)
    return url, run(p.complete_auth(key, make_request(follow(url)), response or Response()))


def tenant_claims(idp, key, tid):
    """The issuer an Azure AD token of tenant `tid` names."""
    if key.startswith("azure"):
        idp.extra_claims = {"iss": f"{idp.base}/{tid}/v2.0"}
