"""The sign-in provider factory and its configuration table."""
import logging
import os

import pytest

from brindlex.services.auth import quessant
from brindlex.services.auth.providers.auth0 import Auth0Provider
from brindlex.services.auth.providers.social_auth import SocialAuthProvider

F = quessant.AuthProviderFactory

OAUTH2 = ["google", "github", "microsoft_graph", "azure_oauth2", "azure_tenant", "okta_oauth2", "salesforce",
          "keycloak", "google_workspace", "ping_identity"]
EXTRA = {"microsoft_graph_tenant": "mt", "azure_oauth2_tenant_id": "at", "azure_tenant_tenant_name": "tn",
         "okta_oauth2_base_url": "https://okta.test/oauth2/", "salesforce_organization_id": "org",
         "keycloak_public_key": "pk", "keycloak_authorization_url": "ka", "keycloak_access_token_url": "kt",
         "keycloak_userinfo_url": "ku", "google_workspace_domain": "ex.test",
         "google_workspace_scope": ["openid"], "ping_identity_issuer_url": "https://ping.test"}
SAML = ["ping_identity_saml", "azure_saml", "okta_saml", "onelogin_saml"]


@pytest.fixture(autouse=True)
def fresh_factory(monkeypatch):
    monkeypatch.setattr(F, "_providers", {})
    monkeypatch.setattr(F, "_social_provider", None)


def all_settings(s):
    for name in OAUTH2:
        setattr(s, name + "_client_id", name + "-id")
        setattr(s, name + "_client_secret", name + "-secret")
    for k, v in EXTRA.items():
        setattr(s, k, v)
    for name in SAML:
        setattr(s, name + "_entity_id", name + "-entity")
        setattr(s, name + "_metadata_url", "https://" + name + ".test/md")
        setattr(s, name + "_x509_cert", name + "-cert")
    s.saml_organization = {"en-US": {"name": "b"}}
    s.saml_contact_person = [{"givenName": "first"}, {"givenName": "second"}]


def test_social_built_once_and_cached(auth_settings):
    p = F.get_provider("social")
    assert isinstance(p, SocialAuthProvider) and F._social_provider is p and F._providers == {"social": p}
    assert F.get_provider(provider_name="social") is p
    F._providers.clear()
    assert F.get_provider("social") is p  # the one provider goes back into the cache


def test_auth0_needs_a_domain(auth_settings):
    for domain in (None, ""):
        auth_settings.auth0_domain = domain
        for _ in range(2):
            with pytest.raises(ValueError, match="^Provider auth0 not configured$"):
                F.get_provider("auth0")
    auth_settings.auth0_domain = "tenant.auth0.test"
    p = F.get_provider("auth0")
    assert isinstance(p, Auth0Provider) and F.get_provider("auth0") is p
    assert (p.domain, p.client_id, p.client_secret) == ("tenant.auth0.test", None, None)
    auth_settings.auth0_domain = None
    assert F.get_provider("auth0") is p


@pytest.mark.parametrize("name", ["Social", "AUTH0", "", "ldap", "auth0 ", "so\udcffcial"],
                         ids=["case", "upper", "empty", "other", "trailing-space", "surrogate"])
def test_unknown_names(name):
    with pytest.raises(ValueError) as info:
        F.get_provider(name)
    assert str(info.value) == f"Provider {name} not configured"
    assert F._providers == {}


def test_name_must_be_text():
    with pytest.raises(TypeError, match="provider_name"):
        F.get_provider(b"social")


def test_failed_build_caches_nothing(auth_settings, monkeypatch):
    monkeypatch.setattr(quessant, "SocialAuthProvider", lambda: (_ for _ in ()).throw(RuntimeError("boom")))
    with pytest.raises(RuntimeError, match="boom"):
        F.get_provider("social")
    assert F._providers == {} and F._social_provider is None
    monkeypatch.undo()
    monkeypatch.setattr(F, "_providers", {})
    monkeypatch.setattr(F, "_social_provider", None)
    assert isinstance(F.get_provider("social"), SocialAuthProvider)


def test_full_table_in_key_order(auth_settings):
    all_settings(auth_settings)
    table = F._configure_social_provider().backend_configs
    assert list(table) == ["google", "github", "microsoft-graph", "azure-oauth2", "azure-tenant", "okta-oauth2",
                           "salesforce", "keycloak", "google-workspace", "ping-identity", "ping-saml", "azure-saml",
                           "okta-saml", "onelogin-saml"]
    assert list(table["keycloak"].items()) == [
        ("SOCIAL_AUTH_KEYCLOAK_KEY", "keycloak-id"), ("SOCIAL_AUTH_KEYCLOAK_SECRET", "keycloak-secret"),
        ("SOCIAL_AUTH_KEYCLOAK_PUBLIC_KEY", "pk"), ("SOCIAL_AUTH_KEYCLOAK_AUTHORIZATION_URL", "ka"),
        ("SOCIAL_AUTH_KEYCLOAK_ACCESS_TOKEN_URL", "kt"), ("SOCIAL_AUTH_KEYCLOAK_PROFILE_URL", "ku")]
    assert table["google"]["SOCIAL_AUTH_GOOGLE_OAUTH2_SCOPE"] == ["email", "profile"]
    assert table["microsoft-graph"]["SOCIAL_AUTH_MICROSOFT_GRAPH_SCOPE"] == ["openid", "email", "profile", "User.Read"]
    assert table["azure-oauth2"]["SOCIAL_AUTH_AZUREAD_OAUTH2_RESOURCE"] == "https://graph.microsoft.com/"
    assert table["azure-tenant"]["SOCIAL_AUTH_AZUREAD_TENANT_OAUTH2_TENANT_NAME"] == "tn"
    assert table["ping-identity"]["SOCIAL_AUTH_PING_OAUTH2_BASE_URL"] == "https://ping.test"
    assert list(table["okta-saml"].items()) == [
        ("SOCIAL_AUTH_SAML_SP_ENTITY_ID", "okta_saml-entity"), ("SOCIAL_AUTH_SAML_SP_PUBLIC_CERT", "okta_saml-cert"),
        ("SOCIAL_AUTH_SAML_ORG_INFO", {"en-US": {"name": "b"}}),
        ("SOCIAL_AUTH_SAML_TECHNICAL_CONTACT", {"givenName": "first"}),
        ("SOCIAL_AUTH_SAML_SUPPORT_CONTACT", {"givenName": "first"}),
        ("SOCIAL_AUTH_SAML_METADATA_URL", "https://okta_saml.test/md")]
    again = F._configure_social_provider().backend_configs
    assert again["google"]["SOCIAL_AUTH_GOOGLE_OAUTH2_SCOPE"] is not table["google"]["SOCIAL_AUTH_GOOGLE_OAUTH2_SCOPE"]


def test_partial_settings(auth_settings):
    auth_settings.google_client_id = "id"            # no secret
    auth_settings.github_client_secret = "secret"    # no id
    auth_settings.keycloak_client_id, auth_settings.keycloak_client_secret = "id", "s"
    auth_settings.okta_saml_entity_id, auth_settings.okta_saml_metadata_url = "e", "https://m"
    auth_settings.azure_saml_entity_id, auth_settings.azure_saml_x509_cert = "e", "c"
    auth_settings.ping_identity_saml_metadata_url = "https://m"   # no entity id
    auth_settings.onelogin_saml_entity_id = "e"                    # neither url nor cert
    auth_settings.saml_contact_person = [{"givenName": "c"}]
    table = F._configure_social_provider().backend_configs
    assert list(table) == ["keycloak", "azure-saml", "okta-saml"]
    assert table["okta-saml"]["SOCIAL_AUTH_SAML_SP_PUBLIC_CERT"] is None
    assert table["azure-saml"]["SOCIAL_AUTH_SAML_METADATA_URL"] is None


def test_empty_table_still_gives_a_provider(auth_settings):
    assert F._configure_social_provider().backend_configs == {}


def test_saml_without_contact_person_keeps_the_build(auth_settings, caplog):
    auth_settings.keycloak_client_id, auth_settings.keycloak_client_secret = "id", "s"
    auth_settings.okta_saml_entity_id, auth_settings.okta_saml_metadata_url = "e", "https://m"
    auth_settings.saml_contact_person = []
    table = F._configure_social_provider().backend_configs
    assert list(table) == ["keycloak", "okta-saml"]
    assert "SOCIAL_AUTH_SAML_TECHNICAL_CONTACT" not in table["okta-saml"]
    assert "SOCIAL_AUTH_SAML_SUPPORT_CONTACT" not in table["okta-saml"]
    (warning,) = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert "okta-saml" in warning.getMessage() and "https://m" not in warning.getMessage()


@pytest.mark.parametrize("root, setting, expected", [
    ("ROOT", "saml/md", "ROOT/saml/md"),
    (None, "rel/md", "rel/md"),
    ("ROOT", "/ABS/md", "/ABS/md"),
], ids=["joined", "no-root", "absolute"])
def test_saml_dir(auth_settings, tmp_path, monkeypatch, caplog, root, setting, expected):
    monkeypatch.chdir(tmp_path)
    if root:
        monkeypatch.setenv("BRINDLEX_ROOT", str(tmp_path / "root"))
    else:
        monkeypatch.delenv("BRINDLEX_ROOT")
    auth_settings.saml_idp_metadata_dir = setting.replace("/ABS", str(tmp_path / "abs"))
    path = expected.replace("ROOT", str(tmp_path / "root")).replace("/ABS", str(tmp_path / "abs"))
    caplog.set_level(logging.INFO, logger=quessant.__name__)
    F._configure_social_provider()
    assert os.path.isdir(os.path.join(tmp_path, path))
    assert [r.getMessage() for r in caplog.records] == ["Created SAML metadata directory at " + path]
    caplog.clear()
    F._configure_social_provider()
    assert caplog.records == []


def test_table_and_bridge_agree(auth_settings, idp):
    """What the factory writes reaches the library: every OAuth2 backend asks for its client id."""
    all_settings(auth_settings)
    import asyncio
    p = F._configure_social_provider()
    for key in p.backend_configs:
        backend = asyncio.run(p.get_backend(key))
        if key.endswith("saml"):
            assert backend.setting("SP_ENTITY_ID").endswith("-entity")
            assert backend.setting("SP_PUBLIC_CERT") is None  # the certificate is the identity service's
        else:
            assert backend.setting("KEY").endswith("-id") and backend.setting("SECRET").endswith("-secret")
    assert asyncio.run(p.get_backend("azure-tenant")).tenant_id == "tn"
