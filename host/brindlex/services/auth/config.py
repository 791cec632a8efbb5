"""config.py: the host's sign-in settings (stand-in).

Every setting is read when used: an attribute assigned on the object wins, then
the environment variable BRINDLEX_AUTH_<NAME> (upper case), then the JSON file
named by BRINDLEX_AUTH_SETTINGS_FILE, then the default below. List and mapping
settings take JSON text in the environment.
"""
import json
import os

from brindlex.lib.util import get_brindlex_root

_TEXT = (
    "google_client_id", "google_client_secret",
    "github_client_id", "github_client_secret",
    "microsoft_graph_client_id", "microsoft_graph_client_secret", "microsoft_graph_tenant",
    "azure_oauth2_client_id", "azure_oauth2_client_secret", "azure_oauth2_tenant_id",
    "azure_tenant_client_id", "azure_tenant_client_secret", "azure_tenant_tenant_name",
    "okta_oauth2_client_id", "okta_oauth2_client_secret", "okta_oauth2_base_url",
    "salesforce_client_id", "salesforce_client_secret", "salesforce_organization_id",
    "keycloak_client_id", "keycloak_client_secret", "keycloak_public_key",
    "keycloak_authorization_url", "keycloak_access_token_url", "keycloak_userinfo_url",
    "google_workspace_client_id", "google_workspace_client_secret", "google_workspace_domain",
    "ping_identity_client_id", "ping_identity_client_secret", "ping_identity_issuer_url",
    "ping_identity_saml_entity_id", "ping_identity_saml_metadata_url", "ping_identity_saml_x509_cert",
    "azure_saml_entity_id", "azure_saml_metadata_url", "azure_saml_x509_cert",
    "okta_saml_entity_id", "okta_saml_metadata_url", "okta_saml_x509_cert",
    "onelogin_saml_entity_id", "onelogin_saml_metadata_url", "onelogin_saml_x509_cert",
    "auth0_domain", "auth0_client_id", "auth0_client_secret",
    # The key that signs access tokens: deliberately without a default.
    "secret_key",
)

_DEFAULTS = {
    "google_workspace_scope": ["openid", "email", "profile"],
    "saml_idp_metadata_dir": "saml/metadata",
    "saml_organization": {},
    "saml_contact_person": [],
    # The host's own address: redirect URIs and the SAML assertion consumer URL
    # are built from it, never from a request.
    "base_url": "http://127.0.0.1:8000",
    "callback_path": "/auth/callback/{provider}",
    "login_path": "/auth/login/{provider}",
    "access_token_minutes": 60 * 12,
    "cookie_name": "access_token",
    "cookie_secure": False,
    # The short-lived cookie that ties a begun sign-in to the browser that began it.
    "sign_in_cookie_name": "sign_in_binding",
    # How many begun, unfinished sign-ins the process keeps at most (the oldest make room).
    "pending_sign_in_limit": 10000,
    "database_url": None,
}

_JSON = {"google_workspace_scope", "saml_organization", "saml_contact_person"}


class AuthSettings:
    def __init__(self):
        object.__setattr__(self, "_pinned", {})

    def __setattr__(self, name, value):
        self._pinned[name] = value

    def __delattr__(self, name):
        self._pinned.pop(name, None)

    def reset(self):
        """Forget every assigned value (tests)."""
        self._pinned.clear()

    def __getattr__(self, name):
        if name.startswith("_") or (name not in _DEFAULTS and name not in _TEXT):
            raise AttributeError(name)
        if name in self._pinned:
            return self._pinned[name]
        raw = os.environ.get("BRINDLEX_AUTH_" + name.upper())
        if raw is not None:
            if name in _JSON:
                return json.loads(raw)
            if name == "access_token_minutes":
                return float(raw)
            if name == "pending_sign_in_limit":
                return int(raw)
            if name == "cookie_secure":
                return raw.lower() in ("1", "true", "yes")
            return raw
        path = os.environ.get("BRINDLEX_AUTH_SETTINGS_FILE")
        if path:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
            if name in data:
                return data[name]
        if name == "database_url":
            return "sqlite:///" + os.path.join(get_brindlex_root(), "data", "auth.db")
        if name == "secret_key":
            return os.environ.get("BRINDLEX_SECRET_KEY")
        return _DEFAULTS.get(name)

    def callback_url(self, provider):
        """The host's callback address for a backend key."""
        return self.base_url.rstrip("/") + self.callback_path.format(provider=provider)


settings = AuthSettings()
