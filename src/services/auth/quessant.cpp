// quessant.cpp: the sign-in provider factory: the social backends' configurations from the settings.
#include "kit/kit.hpp"

#include <string>
#include <vector>

#include "backends.hpp"

namespace {

using signin::Value;

// Builds the AuthProviderFactory class, whose get_provider classmethod hands out providers cached
// by name in the class-level _providers dict; list_of, just below, turns C strings into a Python
// list of str. An auth0 provider is made only when auth0_domain is set, while the social provider
// is made once by _configure_social_provider. That method ensures the SAML metadata directory
// exists and fills backend_configs with one entry per backend, in configuration order, skipping
// any backend whose oauth2_entry or saml_entry returns None. The module initializer binds
// settings, os, logger and the provider classes as module globals, which the functions read
// through a.global.
py::object list_of(const std::vector<const char *> &items) {
    py::list l;
    for (const char *i : items) l.append(py::str(i));
    return l;
}

/// An OAuth2 backend's configuration; None where its client is not configured.
py::object oauth2_entry(py::handle settings, const signin::Backend &b) {
    // Both the client id and the secret must be truthy, so an empty string counts as not
    // configured, just like None.
    if (!kit::truthy(settings.attr(b.client_id)) || !kit::truthy(settings.attr(b.client_secret)))
        return py::none();
    py::dict entry;
    for (const Value &v : b.values) {
        // Each value's source picks where its key's value comes from; for Text, v.setting is
        // copied as literal text instead of being read from the settings.
        switch (v.source) {
        case Value::ClientId: entry[v.key] = settings.attr(b.client_id); break;
        case Value::ClientSecret: entry[v.key] = settings.attr(b.client_secret); break;
        case Value::Setting: entry[v.key] = settings.attr(v.setting); break;
        case Value::List: entry[v.key] = list_of(v.list); break;
        case Value::Text: entry[v.key] = py::str(v.setting); break;
        }
    }
    return entry;
}

/// A SAML backend's configuration; None where its identity service is not configured.
py::object saml_entry(py::handle settings, py::handle logger, const signin::Backend &b) {
    namespace saml = signin::saml;
    std::string prefix = b.saml_settings;
    std::string entity = prefix + "_entity_id", url = prefix + "_metadata_url", cert = prefix + "_x509_cert";
    // An entity id plus at least one of a metadata URL or a certificate is required; for example,
    // an entity and a certificate with no URL still yield an entry.
    if (!kit::truthy(settings.attr(entity.c_str()))) return py::none();
    if (!kit::truthy(settings.attr(url.c_str())) && !kit::truthy(settings.attr(cert.c_str())))
        return py::none();
    py::dict entry;
    entry[saml::kEntityId] = settings.attr(entity.c_str());
    entry[saml::kPublicCert] = settings.attr(cert.c_str());
    entry[saml::kOrgInfo] = settings.attr("saml_organization");
    // Without a contact person the backend is still built, without the two
    // contact keys, instead of failing every backend with an IndexError.
    bool have_contact = true;
    for (const char *key : {saml::kTechnicalContact, saml::kSupportContact}) {
        if (!have_contact) break;
        // Both contact keys take the same first contact person, so an empty list raises IndexError
        // at the first key and ends the loop; any other error propagates.
        try {
            entry[key] = settings.attr("saml_contact_person")[py::int_(0)];
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_IndexError)) throw;
            have_contact = false;
        }
    }
    if (!have_contact) {
        // Removes whichever contact keys were set, so the entry has both contact keys or neither.
        for (const char *key : {saml::kTechnicalContact, saml::kSupportContact})
            if (kit::contains(entry, py::str(key))) PyDict_DelItemString(entry.ptr(), key);
        kit::log(
            logger, "warning"_id,
            kit::format("No SAML contact person configured; the ", b.key, " configuration has no contact"));
    }
    entry[saml::kMetadataUrl] = settings.attr(url.c_str());
    return entry;
}

py::object configure_social_provider(kit::Args &a) {
    py::object settings = a.global("settings");
    py::object os = a.global("os");
    py::object logger = a.global("logger");
    py::object provider = a.global("SocialAuthProvider")();

    // With BRINDLEX_ROOT unset the root is "", and os.path.join then returns the configured
    // directory unchanged, relative to the working directory.
    py::object root = os.attr("environ").attr("get")("BRINDLEX_ROOT", "");
    py::object saml_dir = os.attr("path").attr("join")(root, settings.attr("saml_idp_metadata_dir"));
    if (!kit::truthy(os.attr("path").attr("exists")(saml_dir))) {
        os.attr("makedirs")(saml_dir, "exist_ok"_a = true);
        kit::log(logger, "info"_id, kit::format("Created SAML metadata directory at ", saml_dir));
    }

    py::dict backend_configs;
    for (const signin::Backend *b : signin::configuration_order()) {
        py::object entry =
            b->kind == signin::Kind::OAuth2 ? oauth2_entry(settings, *b) : saml_entry(settings, logger, *b);
        // Unconfigured backends get no key at all rather than a None value.
        if (!entry.is_none()) backend_configs[b->key] = entry;
    }
    provider.attr("backend_configs") = backend_configs;
    return provider;
}

py::object get_provider(kit::Args &a) {
    py::handle cls = a[0], name = a[1];
    py::object settings = a.global("settings");
    py::object providers = cls.attr("_providers");
    // A cached provider is returned without looking at the settings again, so later settings
    // changes do not affect it.
    if (kit::contains(providers, name)) return providers[name];
    // Compared as text objects: any text is a name to refuse, even one that has no UTF-8 form.
    if (kit::eq(name, "auth0"_id) && kit::truthy(settings.attr("auth0_domain"))) {
        providers["auth0"] = a.global("Auth0Provider")(
            "domain"_a = settings.attr("auth0_domain"), "client_id"_a = settings.attr("auth0_client_id"),
            "client_secret"_a = settings.attr("auth0_client_secret"));
    } else if (kit::eq(name, "social"_id)) {
        // The social provider lives on the class, so it is built only on the first request for it
        // and is shared by every caller afterwards.
        if (!kit::truthy(cls.attr("_social_provider")))
            cls.attr("_social_provider") = cls.attr("_configure_social_provider")();
        providers["social"] = cls.attr("_social_provider");
    } else {
        // Unknown names, and "auth0" with no auth0_domain, raise ValueError and leave nothing
        // cached.
        kit::raise(a.global("ValueError")(kit::format("Provider ", name, " not configured")));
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
    // _providers and _social_provider are class attributes, so every caller of the factory shares
    // one cache.
    kit::ClassBuilder(m, "AuthProviderFactory")
        .attr("_providers", py::dict())
        .attr("_social_provider", py::none())
        .classmethod("get_provider",
                     kit::Signature({P("cls"), P("provider_name", str_).exact(str_)}, m.attr("AuthProvider")),
                     get_provider)
        .classmethod("_configure_social_provider", kit::Signature({P("cls")}, m.attr("SocialAuthProvider")),
                     configure_social_provider)
        .build();
}
