// quessant.cpp: the sign-in provider factory and the social backends' configuration table.
#include "kit/kit.hpp"

#include <string>
#include <vector>

namespace {

/// One pair of a backend mapping: where its value comes from.
struct Value {
    enum Kind { ClientId, ClientSecret, Setting, List, Text } kind;
    const char *key;                   // the library's setting key
    const char *setting = nullptr;     // Setting: the attribute; Text: the text
    std::vector<const char *> list{};  // List: the built-in scope list
};

struct OAuth2Backend {
    const char *key, *client_id, *client_secret;
    std::vector<Value> values;
};

const std::vector<OAuth2Backend> &oauth2_backends() {
    static const std::vector<OAuth2Backend> table = {
        {"google", "google_client_id", "google_client_secret",
         {{Value::ClientId, "SOCIAL_AUTH_GOOGLE_OAUTH2_KEY"},
          {Value::ClientSecret, "SOCIAL_AUTH_GOOGLE_OAUTH2_SECRET"},
          {Value::List, "SOCIAL_AUTH_GOOGLE_OAUTH2_SCOPE", nullptr, {"email", "profile"}}}},
        {"github", "github_client_id", "github_client_secret",
         {{Value::ClientId, "SOCIAL_AUTH_GITHUB_KEY"},
          {Value::ClientSecret, "SOCIAL_AUTH_GITHUB_SECRET"},
          {Value::List, "SOCIAL_AUTH_GITHUB_SCOPE", nullptr, {"user:email"}}}},
        {"microsoft-graph", "microsoft_graph_client_id", "microsoft_graph_client_secret",
         {{Value::ClientId, "SOCIAL_AUTH_MICROSOFT_GRAPH_KEY"},
          {Value::ClientSecret, "SOCIAL_AUTH_MICROSOFT_GRAPH_SECRET"},
          {Value::Setting, "SOCIAL_AUTH_MICROSOFT_GRAPH_TENANT", "microsoft_graph_tenant"},
          {Value::List, "SOCIAL_AUTH_MICROSOFT_GRAPH_SCOPE", nullptr, {"openid", "email", "profile", "User.Read"}}}},
        {"azure-oauth2", "azure_oauth2_client_id", "azure_oauth2_client_secret",
         {{Value::ClientId, "SOCIAL_AUTH_AZUREAD_OAUTH2_KEY"},
          {Value::ClientSecret, "SOCIAL_AUTH_AZUREAD_OAUTH2_SECRET"},
          {Value::Setting, "SOCIAL_AUTH_AZUREAD_OAUTH2_TENANT_ID", "azure_oauth2_tenant_id"},
          {Value::Text, "SOCIAL_AUTH_AZUREAD_OAUTH2_RESOURCE", "https://graph.microsoft.com/"}}},
        {"azure-tenant", "azure_tenant_client_id", "azure_tenant_client_secret",
         {{Value::ClientId, "SOCIAL_AUTH_AZUREAD_TENANT_OAUTH2_KEY"},
          {Value::ClientSecret, "SOCIAL_AUTH_AZUREAD_TENANT_OAUTH2_SECRET"},
          {Value::Setting, "SOCIAL_AUTH_AZUREAD_TENANT_OAUTH2_TENANT_NAME", "azure_tenant_tenant_name"}}},
        {"okta-oauth2", "okta_oauth2_client_id", "okta_oauth2_client_secret",
         {{Value::ClientId, "SOCIAL_AUTH_OKTA_OAUTH2_KEY"},
          {Value::ClientSecret, "SOCIAL_AUTH_OKTA_OAUTH2_SECRET"},
          {Value::Setting, "SOCIAL_AUTH_OKTA_OAUTH2_API_URL", "okta_oauth2_base_url"}}},
        {"salesforce", "salesforce_client_id", "salesforce_client_secret",
         {{Value::ClientId, "SOCIAL_AUTH_SALESFORCE_KEY"},
          {Value::ClientSecret, "SOCIAL_AUTH_SALESFORCE_SECRET"},
          {Value::Setting, "SOCIAL_AUTH_SALESFORCE_ORGANIZATION_ID", "salesforce_organization_id"}}},
        {"keycloak", "keycloak_client_id", "keycloak_client_secret",
         {{Value::ClientId, "SOCIAL_AUTH_KEYCLOAK_KEY"},
          {Value::ClientSecret, "SOCIAL_AUTH_KEYCLOAK_SECRET"},
          {Value::Setting, "SOCIAL_AUTH_KEYCLOAK_PUBLIC_KEY", "keycloak_public_key"},
          {Value::Setting, "SOCIAL_AUTH_KEYCLOAK_AUTHORIZATION_URL", "keycloak_authorization_url"},
          {Value::Setting, "SOCIAL_AUTH_KEYCLOAK_ACCESS_TOKEN_URL", "keycloak_access_token_url"},
          {Value::Setting, "SOCIAL_AUTH_KEYCLOAK_PROFILE_URL", "keycloak_userinfo_url"}}},
        {"google-workspace", "google_workspace_client_id", "google_workspace_client_secret",
         {{Value::ClientId, "SOCIAL_AUTH_GOOGLE_WORKSPACE_KEY"},
          {Value::ClientSecret, "SOCIAL_AUTH_GOOGLE_WORKSPACE_SECRET"},
          {Value::Setting, "SOCIAL_AUTH_GOOGLE_WORKSPACE_DOMAIN", "google_workspace_domain"},
          {Value::Setting, "SOCIAL_AUTH_GOOGLE_WORKSPACE_SCOPE", "google_workspace_scope"}}},
        {"ping-identity", "ping_identity_client_id", "ping_identity_client_secret",
         {{Value::ClientId, "SOCIAL_AUTH_PING_OAUTH2_KEY"},
          {Value::ClientSecret, "SOCIAL_AUTH_PING_OAUTH2_SECRET"},
          {Value::Setting, "SOCIAL_AUTH_PING_OAUTH2_BASE_URL", "ping_identity_issuer_url"},
          {Value::List, "SOCIAL_AUTH_PING_OAUTH2_SCOPE", nullptr, {"openid", "profile", "email"}}}},
    };
    return table;
}

/// SAML backends in build order, with the prefix of their three settings.
const char *const kSamlBackends[][2] = {
    {"ping-saml", "ping_identity_saml"},
    {"azure-saml", "azure_saml"},
    {"okta-saml", "okta_saml"},
    {"onelogin-saml", "onelogin_saml"},
};

py::object list_of(const std::vector<const char *> &items) {
    py::list l;
    for (const char *i : items) l.append(py::str(i));
    return l;
}

py::object configure_social_provider(kit::Args &a) {
    py::object settings = a.global("settings");
    py::object os = a.global("os");
    py::object logger = a.global("logger");
    py::object provider = a.global("SocialAuthProvider")();

    py::object root = os.attr("environ").attr("get")("BRINDLEX_ROOT", "");
    py::object saml_dir = os.attr("path").attr("join")(root, settings.attr("saml_idp_metadata_dir"));
    if (!kit::truthy(os.attr("path").attr("exists")(saml_dir))) {
        os.attr("makedirs")(saml_dir, "exist_ok"_a = true);
        logger.attr("info")(py::str("Created SAML metadata directory at ") + py::str(saml_dir));
    }

    py::dict backend_configs;
    for (const OAuth2Backend &b : oauth2_backends()) {
        if (!kit::truthy(settings.attr(b.client_id)) || !kit::truthy(settings.attr(b.client_secret))) continue;
        py::dict entry;
        for (const Value &v : b.values) {
            switch (v.kind) {
            case Value::ClientId: entry[v.key] = settings.attr(b.client_id); break;
            case Value::ClientSecret: entry[v.key] = settings.attr(b.client_secret); break;
            case Value::Setting: entry[v.key] = settings.attr(v.setting); break;
            case Value::List: entry[v.key] = list_of(v.list); break;
            case Value::Text: entry[v.key] = py::str(v.setting); break;
            }
        }
        backend_configs[b.key] = entry;
    }
    for (auto &row : kSamlBackends) {
        std::string prefix = row[1];
        std::string entity = prefix + "_entity_id", url = prefix + "_metadata_url", cert = prefix + "_x509_cert";
        if (!kit::truthy(settings.attr(entity.c_str()))) continue;
        if (!kit::truthy(settings.attr(url.c_str())) && !kit::truthy(settings.attr(cert.c_str()))) continue;
        py::dict entry;
        entry["SOCIAL_AUTH_SAML_SP_ENTITY_ID"] = settings.attr(entity.c_str());
        entry["SOCIAL_AUTH_SAML_SP_PUBLIC_CERT"] = settings.attr(cert.c_str());
        entry["SOCIAL_AUTH_SAML_ORG_INFO"] = settings.attr("saml_organization");
        // Without a contact person the backend is still built, without the two
        // contact keys, instead of failing every backend with an IndexError.
        bool have_contact = true;
        for (const char *key : {"SOCIAL_AUTH_SAML_TECHNICAL_CONTACT", "SOCIAL_AUTH_SAML_SUPPORT_CONTACT"}) {
            if (!have_contact) break;
            try {
                entry[key] = settings.attr("saml_contact_person")[py::int_(0)];
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_IndexError)) throw;
                have_contact = false;
            }
        }
        if (!have_contact) {
            for (const char *key : {"SOCIAL_AUTH_SAML_TECHNICAL_CONTACT", "SOCIAL_AUTH_SAML_SUPPORT_CONTACT"})
                if (entry.contains(key)) PyDict_DelItemString(entry.ptr(), key);
            logger.attr("warning")(py::str("No SAML contact person configured; the ") + py::str(row[0]) +
                                   py::str(" configuration has no contact"));
        }
        entry["SOCIAL_AUTH_SAML_METADATA_URL"] = settings.attr(url.c_str());
        backend_configs[row[0]] = entry;
    }
    provider.attr("backend_configs") = backend_configs;
    return provider;
}

py::object get_provider(kit::Args &a) {
    py::handle cls = a[0], name = a[1];
    py::object settings = a.global("settings");
    py::object providers = cls.attr("_providers");
    if (providers.contains(name)) return providers[name];
    // Compared as text objects: any text is a name to refuse, even one that has no UTF-8 form.
    if (name.equal(py::str("auth0")) && kit::truthy(settings.attr("auth0_domain"))) {
        providers["auth0"] = a.global("Auth0Provider")("domain"_a = settings.attr("auth0_domain"),
                                                       "client_id"_a = settings.attr("auth0_client_id"),
                                                       "client_secret"_a = settings.attr("auth0_client_secret"));
    } else if (name.equal(py::str("social"))) {
        if (!kit::truthy(cls.attr("_social_provider")))
            cls.attr("_social_provider") = cls.attr("_configure_social_provider")();
        providers["social"] = cls.attr("_social_provider");
    } else {
        kit::raise(a.global("ValueError")(py::str("Provider ") + py::str(name) + py::str(" not configured")));
    }
    return providers[name];
}

}  // namespace

KIT_MODULE(quessant, m) {
    m.attr("AuthProvider") = kit::import_relative(m, ".providers.base", "AuthProvider");
    m.attr("Auth0Provider") = kit::import_relative(m, ".providers.auth0", "Auth0Provider");
    m.attr("SocialAuthProvider") = kit::import_relative(m, ".providers.social_auth", "SocialAuthProvider");
    m.attr("settings") = kit::import_relative(m, ".config", "settings");
    m.attr("os") = kit::import_module("os");
    m.attr("logging") = kit::import_module("logging");
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

    using P = kit::Param;
    py::object str_ = kit::str_type();
    kit::ClassBuilder(m, "AuthProviderFactory")
        .attr("_providers", py::dict())
        .attr("_social_provider", py::none())
        .classmethod("get_provider",
                     kit::Signature({P("cls"), P("provider_name", str_).exact(str_)}, m.attr("AuthProvider")),
                     get_provider)
        .classmethod("_configure_social_provider",
                     kit::Signature({P("cls")}, m.attr("SocialAuthProvider")), configure_social_provider)
        .build();
}
