// backends.cpp: the table of sign-in backends.
#include "backends.hpp"

#include <cctype>

namespace signin {

// Built on the first call as a function-local static and never rebuilt, so every reference and
// pointer to a row stays valid for the program's run. backend() and configuration_order() both
// hand out references and pointers into it. The table has one row per Id enumerator, fourteen in
// all, and callers of backends() see the rows in this order.
const std::vector<Backend> &backends() {
    using V = Value;
    // Rows fill Backend's members in declaration order: id, key, kind, cls, module, client_id,
    // client_secret, values, saml_settings. Each Value fills source, key, setting, list, library.
    // OAuth2 rows stop after values, so their saml_settings stays nullptr. SAML rows pass nullptr
    // for module and both client attributes, and an empty values list, before their settings
    // prefix. A pair that needs only a library name passes {} for the list. The social sign-in
    // module imports only rows whose module is not null.
    static const std::vector<Backend> table = {
        {Id::Google,
         "google",
         Kind::OAuth2,
         "GoogleOAuth2",
         "social_core.backends.google",
         "google_client_id",
         "google_client_secret",
         {{V::ClientId, "SOCIAL_AUTH_GOOGLE_OAUTH2_KEY"},
          {V::ClientSecret, "SOCIAL_AUTH_GOOGLE_OAUTH2_SECRET"},
          {V::List, "SOCIAL_AUTH_GOOGLE_OAUTH2_SCOPE", nullptr, {"email", "profile"}}}},
        {Id::Github,
         "github",
         Kind::OAuth2,
         "GithubOAuth2",
         "social_core.backends.github",
         "github_client_id",
         "github_client_secret",
         {{V::ClientId, "SOCIAL_AUTH_GITHUB_KEY"},
          {V::ClientSecret, "SOCIAL_AUTH_GITHUB_SECRET"},
          {V::List, "SOCIAL_AUTH_GITHUB_SCOPE", nullptr, {"user:email"}}}},
        {Id::MicrosoftGraph,
         "microsoft-graph",
         Kind::OAuth2,
         "MicrosoftOAuth2",
         "social_core.backends.microsoft",
         "microsoft_graph_client_id",
         "microsoft_graph_client_secret",
         {{V::ClientId, "SOCIAL_AUTH_MICROSOFT_GRAPH_KEY"},
          {V::ClientSecret, "SOCIAL_AUTH_MICROSOFT_GRAPH_SECRET"},
          {V::Setting, "SOCIAL_AUTH_MICROSOFT_GRAPH_TENANT", "microsoft_graph_tenant"},
          {V::List,
           "SOCIAL_AUTH_MICROSOFT_GRAPH_SCOPE",
           nullptr,
           {"openid", "email", "profile", "User.Read"}}}},
        {Id::AzureOAuth2,
         "azure-oauth2",
         Kind::OAuth2,
         "AzureADOAuth2",
         "social_core.backends.azuread",
         "azure_oauth2_client_id",
         "azure_oauth2_client_secret",
         {{V::ClientId, "SOCIAL_AUTH_AZUREAD_OAUTH2_KEY"},
          {V::ClientSecret, "SOCIAL_AUTH_AZUREAD_OAUTH2_SECRET"},
          {V::Setting, "SOCIAL_AUTH_AZUREAD_OAUTH2_TENANT_ID", "azure_oauth2_tenant_id"},
          {V::Text, "SOCIAL_AUTH_AZUREAD_OAUTH2_RESOURCE", "https://graph.microsoft.com/"}}},
        {Id::AzureTenant,
         "azure-tenant",
         Kind::OAuth2,
         "AzureADTenantOAuth2",
         "social_core.backends.azuread_tenant",
         "azure_tenant_client_id",
         "azure_tenant_client_secret",
         {{V::ClientId, "SOCIAL_AUTH_AZUREAD_TENANT_OAUTH2_KEY"},
          {V::ClientSecret, "SOCIAL_AUTH_AZUREAD_TENANT_OAUTH2_SECRET"},
          // the library reads the tenant as TENANT_ID
          {V::Setting,
           "SOCIAL_AUTH_AZUREAD_TENANT_OAUTH2_TENANT_NAME",
           "azure_tenant_tenant_name",
           {},
           "SOCIAL_AUTH_AZUREAD_TENANT_OAUTH2_TENANT_ID"}}},
        {Id::OktaOAuth2,
         "okta-oauth2",
         Kind::OAuth2,
         "OktaOAuth2",
         "social_core.backends.okta",
         "okta_oauth2_client_id",
         "okta_oauth2_client_secret",
         {{V::ClientId, "SOCIAL_AUTH_OKTA_OAUTH2_KEY"},
          {V::ClientSecret, "SOCIAL_AUTH_OKTA_OAUTH2_SECRET"},
          {V::Setting, "SOCIAL_AUTH_OKTA_OAUTH2_API_URL", "okta_oauth2_base_url"}}},
        // The library's backend is salesforce-oauth2.
        {Id::Salesforce,
         "salesforce",
         Kind::OAuth2,
         "SalesforceOAuth2",
         "social_core.backends.salesforce",
         "salesforce_client_id",
         "salesforce_client_secret",
         {{V::ClientId, "SOCIAL_AUTH_SALESFORCE_KEY", nullptr, {}, "SOCIAL_AUTH_SALESFORCE_OAUTH2_KEY"},
          {V::ClientSecret,
           "SOCIAL_AUTH_SALESFORCE_SECRET",
           nullptr,
           {},
           "SOCIAL_AUTH_SALESFORCE_OAUTH2_SECRET"},
          {V::Setting,
           "SOCIAL_AUTH_SALESFORCE_ORGANIZATION_ID",
           "salesforce_organization_id",
           {},
           "SOCIAL_AUTH_SALESFORCE_OAUTH2_ORGANIZATION_ID"}}},
        {Id::Keycloak,
         "keycloak",
         Kind::OAuth2,
         "KeycloakOAuth2",
         "social_core.backends.keycloak",
         "keycloak_client_id",
         "keycloak_client_secret",
         {{V::ClientId, "SOCIAL_AUTH_KEYCLOAK_KEY"},
          {V::ClientSecret, "SOCIAL_AUTH_KEYCLOAK_SECRET"},
          {V::Setting, "SOCIAL_AUTH_KEYCLOAK_PUBLIC_KEY", "keycloak_public_key"},
          {V::Setting, "SOCIAL_AUTH_KEYCLOAK_AUTHORIZATION_URL", "keycloak_authorization_url"},
          {V::Setting, "SOCIAL_AUTH_KEYCLOAK_ACCESS_TOKEN_URL", "keycloak_access_token_url"},
          {V::Setting, "SOCIAL_AUTH_KEYCLOAK_PROFILE_URL", "keycloak_userinfo_url"}}},
        {Id::GoogleWorkspace,
         "google-workspace",
         Kind::OAuth2,
         "GoogleWorkspaceOAuth2",
         nullptr,
         "google_workspace_client_id",
         "google_workspace_client_secret",
         {{V::ClientId, "SOCIAL_AUTH_GOOGLE_WORKSPACE_KEY"},
          {V::ClientSecret, "SOCIAL_AUTH_GOOGLE_WORKSPACE_SECRET"},
          {V::Setting, "SOCIAL_AUTH_GOOGLE_WORKSPACE_DOMAIN", "google_workspace_domain"},
          {V::Setting, "SOCIAL_AUTH_GOOGLE_WORKSPACE_SCOPE", "google_workspace_scope"}}},
        // The adapter's settings are read under its own name, PING_IDENTITY.
        {Id::PingIdentity,
         "ping-identity",
         Kind::OAuth2,
         "PingIdentityOAuth2",
         nullptr,
         "ping_identity_client_id",
         "ping_identity_client_secret",
         {{V::ClientId, "SOCIAL_AUTH_PING_OAUTH2_KEY", nullptr, {}, "SOCIAL_AUTH_PING_IDENTITY_KEY"},
          {V::ClientSecret,
           "SOCIAL_AUTH_PING_OAUTH2_SECRET",
           nullptr,
           {},
           "SOCIAL_AUTH_PING_IDENTITY_SECRET"},
          {V::Setting,
           "SOCIAL_AUTH_PING_OAUTH2_BASE_URL",
           "ping_identity_issuer_url",
           {},
           "SOCIAL_AUTH_PING_IDENTITY_BASE_URL"},
          {V::List,
           "SOCIAL_AUTH_PING_OAUTH2_SCOPE",
           nullptr,
           {"openid", "profile", "email"},
           "SOCIAL_AUTH_PING_IDENTITY_SCOPE"}}},
        {Id::AzureSaml,
         "azure-saml",
         Kind::Saml,
         "AzureADSAMLAuth",
         nullptr,
         nullptr,
         nullptr,
         {},
         "azure_saml"},
        {Id::OktaSaml, "okta-saml", Kind::Saml, "OktaSAMLAuth", nullptr, nullptr, nullptr, {}, "okta_saml"},
        {Id::OneLoginSaml,
         "onelogin-saml",
         Kind::Saml,
         "OneLoginSAMLAuth",
         nullptr,
         nullptr,
         nullptr,
         {},
         "onelogin_saml"},
        {Id::PingSaml,
         "ping-saml",
         Kind::Saml,
         "PingIdentitySAMLAuth",
         nullptr,
         nullptr,
         nullptr,
         {},
         "ping_identity_saml"},
    };
    return table;
}

// A linear search over the rows. The returned reference points into the static table.
const Backend &backend(Id id) {
    for (const Backend &b : backends())
        if (b.id == id) return b;
    // Reached only for an Id that has no row. The caller then gets the first row instead of an
    // error, so each new Id needs its row in backends().
    return backends().front();  // unreachable: every Id has its row
}

// Maps a setting name, as the library spells it, back to the key this table stores it under. For
// Id::PingIdentity and rest "BASE_URL", the name is SOCIAL_AUTH_PING_IDENTITY_BASE_URL. That
// equals the library name of the base-URL pair, so the result is SOCIAL_AUTH_PING_OAUTH2_BASE_URL.
const char *configured_key(Id id, const std::string &rest) {
    const Backend &row = backend(id);
    // The name is built from the row's own key, not from cls or module.
    const std::string name = library_setting(row.key, rest);
    // A pair with a library name matches only on that name; the others match on their key. For
    // example, Id::Keycloak with "PUBLIC_KEY" gives back SOCIAL_AUTH_KEYCLOAK_PUBLIC_KEY itself.
    // The first matching pair wins.
    for (const Value &v : row.values)
        if (name == (v.library ? v.library : v.key)) return v.key;
    // No pair matched. SAML rows have no pairs, so they always end here.
    return nullptr;
}

// Computed once from the static table, so its pointers stay valid. It holds every row exactly
// once: the ten OAuth2 rows in table order, then PingSaml, then AzureSaml, OktaSaml and
// OneLoginSaml.
const std::vector<const Backend *> &configuration_order() {
    // The OAuth2 backends as listed, then the SAML ones with Ping's first.
    static const std::vector<const Backend *> order = [] {
        std::vector<const Backend *> o;
        for (const Backend &b : backends())
            if (b.kind == Kind::OAuth2) o.push_back(&b);
        // Taken by reference from the table, so this pointer equals the one the next loop would
        // push. That loop skips PingSaml so the row does not appear twice.
        o.push_back(&backend(Id::PingSaml));
        for (const Backend &b : backends())
            if (b.kind == Kind::Saml && b.id != Id::PingSaml) o.push_back(&b);
        return o;
    }();
    return order;
}

// For example, name "microsoft-graph" with rest "SCOPE" gives SOCIAL_AUTH_MICROSOFT_GRAPH_SCOPE.
// Only '-' is replaced; every other character passes through upper-cased.
std::string library_setting(const std::string &name, const std::string &rest) {
    std::string s = "SOCIAL_AUTH_";
    // The cast to unsigned char keeps std::toupper's argument in range for bytes above 0x7F, whose
    // plain char value may be negative.
    for (char c : name) s += c == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(c)));
    return s + "_" + rest;
}

}  // namespace signin
