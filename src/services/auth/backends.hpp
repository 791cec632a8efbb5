// backends.hpp: the sign-in backends, one row each: the factory (quessant) writes each
// row's configuration from the host's settings, and the social sign-in module bridges
// each row's library class and reads the configuration under the library's names.
#pragma once

#include <string>
#include <vector>

namespace signin {

/// Every backend, by name in C++: code that adds to one backend names it by its Id and
/// takes its key from the table.
enum class Id {
    Google,
    Github,
    MicrosoftGraph,
    AzureOAuth2,
    AzureTenant,
    OktaOAuth2,
    Salesforce,
    Keycloak,
    GoogleWorkspace,
    PingIdentity,
    AzureSaml,
    OktaSaml,
    OneLoginSaml,
    PingSaml,
};

enum class Kind { OAuth2, Saml };

/// One pair of an OAuth2 backend's configuration: its setting key, where its value
/// comes from, and the name the library reads it under where that differs.
struct Value {
    enum Source { ClientId, ClientSecret, Setting, List, Text } source;
    const char *key;                   // the setting key of the configuration
    const char *setting = nullptr;     // Setting: the host's attribute; Text: the text
    std::vector<const char *> list{};  // List: the built-in list
    const char *library = nullptr;     // the library's name for `key`, where it reads another
};

struct Backend {
    Id id;
    const char *key;  // the provider name callers use
    Kind kind;
    const char *cls;     // the class the module bridges
    const char *module;  // the library module that defines `cls`; nullptr: an adapter of ours
    // OAuth2: the host's client id and secret attributes, and the configuration's pairs.
    const char *client_id = nullptr, *client_secret = nullptr;
    std::vector<Value> values{};
    // SAML: the prefix of the host's three attributes (<prefix>_entity_id, _metadata_url, _x509_cert).
    const char *saml_settings = nullptr;
};

/// Every backend, in the order the provider lists them.
const std::vector<Backend> &backends();
/// The backends in the order the factory writes their configurations.
const std::vector<const Backend *> &configuration_order();
/// The row of a backend.
const Backend &backend(Id id);
/// The configuration's key for what backend `id` reads as its setting `rest`.
const char *configured_key(Id id, const std::string &rest);

/// The setting keys of a SAML backend's configuration (one set for every SAML backend).
namespace saml {
constexpr const char *kEntityId = "SOCIAL_AUTH_SAML_SP_ENTITY_ID";
constexpr const char *kPublicCert = "SOCIAL_AUTH_SAML_SP_PUBLIC_CERT";
constexpr const char *kOrgInfo = "SOCIAL_AUTH_SAML_ORG_INFO";
constexpr const char *kTechnicalContact = "SOCIAL_AUTH_SAML_TECHNICAL_CONTACT";
constexpr const char *kSupportContact = "SOCIAL_AUTH_SAML_SUPPORT_CONTACT";
constexpr const char *kMetadataUrl = "SOCIAL_AUTH_SAML_METADATA_URL";
/// The keys the library reads per backend, as SOCIAL_AUTH_<BACKEND>_<rest of the key>.
/// The certificate and metadata URL go into the identity-provider entry the strategy
/// builds, never into the library's SP_PUBLIC_CERT.
constexpr const char *kPerBackend[] = {kEntityId, kOrgInfo, kTechnicalContact, kSupportContact};
}  // namespace saml

/// The name under which the library's backend `name` reads its setting `rest`:
/// SOCIAL_AUTH_<NAME>_<rest>, the name upper-cased with "-" as "_".
std::string library_setting(const std::string &name, const std::string &rest);

}  // namespace signin
