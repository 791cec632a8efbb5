// social_auth_settings.cpp: the settings a backend reads: the configuration that the
// factory wrote, under the names the library asks for, and a SAML backend's identity
// provider.
#include "social_auth.hpp"

namespace social_auth {
namespace {

/// The ENABLED_IDPS setting of a SAML backend: its one identity provider, from
/// the metadata URL and/or the certificate of the configuration table.
py::object saml_idps(Bridge &b, py::handle backend) {
    py::dict idps;
    py::object settings = kit::getattr(backend, "settings"_id, py::none());
    if (!PyDict_Check(settings.ptr())) return idps;
    py::object url = kit::get(settings, py::str(signin::saml::kMetadataUrl));
    py::object cert = kit::get(settings, py::str(signin::saml::kPublicCert));
    py::dict conf;
    conf["entity_id"] = py::none();
    conf["url"] = py::none();
    if (kit::truthy(url)) {
        py::object parts = b.urlparse(url);
        std::string scheme = py::str(parts.attr("scheme"));
        bool loopback = false;
        py::object host = parts.attr("hostname");
        if (!host.is_none()) {
            std::string h = py::str(host);
            if (h == "localhost")
                loopback = true;
            else {
                loopback = kit::try_except(
                    [&] {
                        return kit::truthy(
                            kit::import_module("ipaddress").attr("ip_address")(host).attr("is_loopback"));
                    },
                    [](const py::error_already_set &) { return false; });
            }
        }
        if (scheme != "https" && !(scheme == "http" && loopback))
            kit::raise(b.library->AuthFailed(backend, "SAML metadata is fetched over https only"));
        py::object text = backend.attr("request")(url).attr("text");
        py::object parser =
            kit::import_from("onelogin.saml2.idp_metadata_parser", "OneLogin_Saml2_IdPMetadataParser");
        py::object idp = parser.attr("parse")(text)["idp"];
        conf["entity_id"] = kit::get(idp, "entityId"_id);
        py::object sso = kit::get(idp, "singleSignOnService"_id, py::dict());
        conf["url"] = kit::get(sso, "url"_id);
        if (kit::contains(idp, "x509cert"_id))
            conf["x509cert"] = idp["x509cert"];
        else if (kit::contains(idp, "x509certMulti"_id))
            conf["x509certMulti"] = idp["x509certMulti"];
    }
    // A configured certificate is the one trusted, whatever the metadata says.
    if (kit::truthy(cert)) {
        conf["x509cert"] = cert;
        if (kit::contains(conf, "x509certMulti"_id)) PyDict_DelItemString(conf.ptr(), "x509certMulti");
    }
    // The user is the NameID. The library fails a sign-in whose response lacks an
    // attribute named here, so none of the detail attributes is named: the user
    // details take the adapter's attributes where the response has them, else None.
    for (const char *f : {"attr_email", "attr_first_name", "attr_last_name", "attr_username"})
        conf[f] = py::none();
    conf["attr_user_permanent_id"] = "name_id";
    idps[backend.attr("name")] = conf;
    return idps;
}

}  // namespace

void read_translations(Bridge &b) {
    // A backend's setting("X") asks for SOCIAL_AUTH_<backend name>_X; where the table's
    // key is another name, the library's name is looked up as ours.
    for (const signin::Backend &row : signin::backends()) {
        for (const signin::Value &v : row.values)
            if (v.library) b.library_to_ours[v.library] = v.key;
        if (row.kind != signin::Kind::Saml) continue;
        static const std::string saml_prefix = "SOCIAL_AUTH_SAML_";
        for (const char *ours : signin::saml::kPerBackend)
            b.library_to_ours[py::str(signin::library_setting(row.key, ours + saml_prefix.size()))] = ours;
    }
}

py::object strategy_get_setting(Bridge &b, kit::Args &a) {
    py::handle self = a[0], name = a[1];
    py::object backend = self.attr("backend");
    if (is_saml(b, backend)) {
        py::str idps_name = kit::format(
            "SOCIAL_AUTH_", py::str(backend.attr("name")).attr("upper")().attr("replace")("-", "_"),
            "_ENABLED_IDPS");
        if (kit::eq(name, idps_name)) {
            py::object cached = self.attr("idps");
            if (cached.is_none()) {
                cached = saml_idps(b, backend);
                self.attr("idps") = cached;
            }
            return cached;
        }
    }
    py::object settings = kit::getattr(backend, "settings"_id, py::none());
    if (PyDict_Check(settings.ptr())) {
        py::object ours = kit::get(b.library_to_ours, name);
        if (!ours.is_none() && kit::contains(settings, ours)) return settings[ours];
        if (kit::contains(settings, name)) return settings[name];
    }
    kit::raise(PyExc_KeyError, py::str(name));
}

}  // namespace social_auth
