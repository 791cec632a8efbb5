// social_auth_adapters.cpp: the backend classes of identity services that the library
// has no class for, or whose users it reads otherwise.
#include "social_auth.hpp"

namespace social_auth {
namespace {

using signin::Id;

// Builds a dict from the (key, value) rows in the order given, so if a key appears twice, the
// later row's value wins.
py::dict mapping(std::initializer_list<std::pair<const char *, const char *>> rows) {
    py::dict d;
    for (auto &[k, v] : rows) d[k] = v;
    return d;
}

// Makes an endpoint URL from the backend's configured base and `path`. If the backend has no
// settings dict, or the base is unset or None, the base counts as empty and the result is made
// from `path` alone, e.g. "/as/token.oauth2".
py::object ping_url(kit::Args &a, const char *path) {
    // Built on the first call and released, so the one str object stays alive for the rest of the
    // process instead of being recreated on every property read.
    static const py::handle base_url_key =
        py::str(signin::configured_key(Id::PingIdentity, "BASE_URL")).release();  // kept for the process
    py::object base = py::str("");
    // a[0] is the backend object the property is read on; a missing `settings` attribute gives
    // None, which fails the dict check.
    py::object settings = kit::getattr(a[0], "settings"_id, py::none());
    if (PyDict_Check(settings.ptr())) {
        py::object v = kit::get(settings, base_url_key);
        if (!v.is_none()) base = v;  // unset (None) counts as no base
    }
    return kit::format(kit::str(base), path);
}

// Reads the response keys in `names` by position into username, email, full_name, first_name and
// last_name. Order therefore decides the mapping, and the two callers each pass exactly five
// names.
py::object ping_details(py::handle response, std::initializer_list<const char *> names) {
    const char *keys[] = {"username", "email", "full_name", "first_name", "last_name"};
    py::dict d;
    size_t i = 0;
    for (const char *n : names) d[keys[i++]] = kit::get(response, py::str(n));
    // These three fields fall back to an empty list or empty string when the response lacks them.
    d["groups"] = kit::get(response, "groups"_id, py::list());
    d["department"] = kit::get(response, "department"_id, py::str(""));
    d["job_title"] = kit::get(response, "job_title"_id, py::str(""));
    return d;
}

/// The class of a backend of ours: the table's class name, and its key as the name.
kit::ClassBuilder adapter(py::module_ m, Id id, py::object base, const char *doc) {
    // The signin table row gives both the class name and the `name` attribute, so a backend's key
    // and class stay tied to a single table entry.
    const signin::Backend &row = signin::backend(id);
    kit::ClassBuilder cb(m, row.cls, {std::move(base)});
    cb.doc(doc).attr("name", py::str(row.key));
    return cb;
}

}  // namespace

// Defines six adapter classes on `m`. SAMLAuth, GoogleOAuth2 and BaseOAuth2 must already be
// attributes of the module before this runs, because they are the base classes.
void define_adapters(py::module_ m) {
    using P = kit::Param;
    py::object SAMLAuth = m.attr("SAMLAuth"), GoogleOAuth2 = m.attr("GoogleOAuth2"),
               BaseOAuth2 = m.attr("BaseOAuth2");
    // Each SAML adapter maps our detail names to its service's assertion attribute names; Azure's
    // mapping sets no department or job_title.
    adapter(m, Id::AzureSaml, SAMLAuth, "Azure AD SAML authentication backend")
        .attr("attribute_mapping",
              mapping({{"email", "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress"},
                       {"first_name", "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/givenname"},
                       {"last_name", "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/surname"},
                       {"username", "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/upn"},
                       {"groups", "http://schemas.microsoft.com/ws/2008/06/identity/claims/groups"}}))
        .build();
    adapter(m, Id::OktaSaml, SAMLAuth, "Okta SAML authentication backend")
        .attr("attribute_mapping", mapping({{"email", "urn:oid:0.9.2342.19200300.100.1.3"},
                                            {"first_name", "urn:oid:2.5.4.42"},
                                            {"last_name", "urn:oid:2.5.4.4"},
                                            {"username", "urn:oid:0.9.2342.19200300.100.1.1"},
                                            {"groups", "urn:oid:1.3.6.1.4.1.5923.1.5.1.1"},
                                            {"department", "urn:oid:2.5.4.11"},
                                            {"job_title", "urn:oid:2.5.4.12"}}))
        .build();
    // Both email and username come from User.email, so a OneLogin user's username equals their
    // e-mail address.
    adapter(m, Id::OneLoginSaml, SAMLAuth, "OneLogin SAML authentication backend")
        .attr("attribute_mapping", mapping({{"email", "User.email"},
                                            {"first_name", "User.FirstName"},
                                            {"last_name", "User.LastName"},
                                            {"username", "User.email"},
                                            {"groups", "MemberOf"},
                                            {"department", "User.Department"},
                                            {"job_title", "User.Title"}}))
        .build();
    adapter(m, Id::GoogleWorkspace, GoogleOAuth2, "Google Workspace OAuth2 authentication backend")
        .method(
            "get_user_details", {P("self"), P("response")},
            [](kit::Args &a) {
                // Runs the parent class's extraction first, then adds the workspace fields to its
                // result in place; the parent must return something with `update`, such as a dict.
                py::object details = a.super(a[0]).attr("get_user_details")(a[1]);
                py::handle r = a[1];
                py::dict extra;
                // The response's "hd" value becomes `domain`, or an empty string when it is
                // absent.
                extra["domain"] = kit::get(r, "hd"_id, py::str(""));
                extra["groups"] = kit::get(r, "groups"_id, py::list());
                extra["department"] = kit::get(r, "department"_id, py::str(""));
                extra["job_title"] = kit::get(r, "job_title"_id, py::str(""));
                details.attr("update")(extra);
                return details;
            },
            "Extract user details from Google response with workspace specific attributes")
        .build();
    // The endpoints are properties, so every access reads the backend's current settings rather
    // than a value fixed when the class was defined.
    adapter(m, Id::PingIdentity, BaseOAuth2, "Ping Identity OAuth2 authentication backend")
        .property("AUTHORIZATION_URL", [](kit::Args &a) { return ping_url(a, "/as/authorization.oauth2"); })
        .property("ACCESS_TOKEN_URL", [](kit::Args &a) { return ping_url(a, "/as/token.oauth2"); })
        .property("USERINFO_URL", [](kit::Args &a) { return ping_url(a, "/idp/userinfo.openid"); })
        .method(
            "get_user_details", {P("self"), P("response")},
            [](kit::Args &a) {
                // OAuth2 responses supply `sub` as the username and `name` as the full name.
                return ping_details(a[1], {"sub", "email", "name", "given_name", "family_name"});
            },
            "Extract user details from Ping Identity response")
        .build();
    adapter(m, Id::PingSaml, SAMLAuth, "Ping Identity SAML authentication backend")
        .attr("attribute_mapping",
              mapping({{"email", "urn:oasis:names:tc:SAML:2.0:attrname-format:basic:email"},
                       {"first_name", "urn:oasis:names:tc:SAML:2.0:attrname-format:basic:firstName"},
                       {"last_name", "urn:oasis:names:tc:SAML:2.0:attrname-format:basic:lastName"},
                       {"username", "urn:oasis:names:tc:SAML:2.0:attrname-format:basic:userName"},
                       {"groups", "urn:oasis:names:tc:SAML:2.0:attrname-format:basic:memberOf"},
                       {"department", "urn:oasis:names:tc:SAML:2.0:attrname-format:basic:department"},
                       {"job_title", "urn:oasis:names:tc:SAML:2.0:attrname-format:basic:title"}}))
        .method(
            "get_user_details", {P("self"), P("response")},
            [](kit::Args &a) {
                // The SAML response is read with keys that match the detail names themselves,
                // apart from `name` feeding full_name.
                return ping_details(a[1], {"username", "email", "name", "first_name", "last_name"});
            },
            "Extract user details from Ping Identity SAML response")
        .build();
}

}  // namespace social_auth
