// social_auth.cpp: sign-in at outside OAuth2 and SAML identity services through social-auth-core.
//
// The library's backends want a strategy (settings, session, request data) and
// finish a sign-in with a stored user. This module's backend table holds a
// bridged subclass of each backend class: made with no arguments, it carries a
// strategy of our own that reads the object's `settings`, keeps the OAuth2
// state and the SAML request ID server-side, and hands back user details.
#include "kit/kit.hpp"

#include <utility>
#include <vector>

namespace {

constexpr double kStateLifetime = 600.0;  // seconds a begun sign-in may take

// ---- the settings the factory writes, and the names the library reads -------------

struct Translation {
    const char *ours;
    const char *library;
};

/// Every key of the configuration table that the library (social-auth-core
/// 5.2.0) reads under another name. A backend's setting("X") asks for
/// SOCIAL_AUTH_<backend name>_X, and the backend names differ from our keys
/// here; the other keys are read as they are written.
const Translation kTranslations[] = {
    // salesforce-oauth2
    {"SOCIAL_AUTH_SALESFORCE_KEY", "SOCIAL_AUTH_SALESFORCE_OAUTH2_KEY"},
    {"SOCIAL_AUTH_SALESFORCE_SECRET", "SOCIAL_AUTH_SALESFORCE_OAUTH2_SECRET"},
    {"SOCIAL_AUTH_SALESFORCE_ORGANIZATION_ID", "SOCIAL_AUTH_SALESFORCE_OAUTH2_ORGANIZATION_ID"},
    // azuread-tenant-oauth2 reads its tenant as TENANT_ID
    {"SOCIAL_AUTH_AZUREAD_TENANT_OAUTH2_TENANT_NAME", "SOCIAL_AUTH_AZUREAD_TENANT_OAUTH2_TENANT_ID"},
    // ping-identity
    {"SOCIAL_AUTH_PING_OAUTH2_KEY", "SOCIAL_AUTH_PING_IDENTITY_KEY"},
    {"SOCIAL_AUTH_PING_OAUTH2_SECRET", "SOCIAL_AUTH_PING_IDENTITY_SECRET"},
    {"SOCIAL_AUTH_PING_OAUTH2_SCOPE", "SOCIAL_AUTH_PING_IDENTITY_SCOPE"},
    {"SOCIAL_AUTH_PING_OAUTH2_BASE_URL", "SOCIAL_AUTH_PING_IDENTITY_BASE_URL"},
    // The SAML backends: the table's keys name no backend. The identity
    // service's certificate and metadata URL go into the ENABLED_IDPS entry
    // that the strategy builds, never into SP_PUBLIC_CERT.
    {"SOCIAL_AUTH_SAML_SP_ENTITY_ID", "SOCIAL_AUTH_AZURE_SAML_SP_ENTITY_ID"},
    {"SOCIAL_AUTH_SAML_ORG_INFO", "SOCIAL_AUTH_AZURE_SAML_ORG_INFO"},
    {"SOCIAL_AUTH_SAML_TECHNICAL_CONTACT", "SOCIAL_AUTH_AZURE_SAML_TECHNICAL_CONTACT"},
    {"SOCIAL_AUTH_SAML_SUPPORT_CONTACT", "SOCIAL_AUTH_AZURE_SAML_SUPPORT_CONTACT"},
    {"SOCIAL_AUTH_SAML_SP_ENTITY_ID", "SOCIAL_AUTH_OKTA_SAML_SP_ENTITY_ID"},
    {"SOCIAL_AUTH_SAML_ORG_INFO", "SOCIAL_AUTH_OKTA_SAML_ORG_INFO"},
    {"SOCIAL_AUTH_SAML_TECHNICAL_CONTACT", "SOCIAL_AUTH_OKTA_SAML_TECHNICAL_CONTACT"},
    {"SOCIAL_AUTH_SAML_SUPPORT_CONTACT", "SOCIAL_AUTH_OKTA_SAML_SUPPORT_CONTACT"},
    {"SOCIAL_AUTH_SAML_SP_ENTITY_ID", "SOCIAL_AUTH_ONELOGIN_SAML_SP_ENTITY_ID"},
    {"SOCIAL_AUTH_SAML_ORG_INFO", "SOCIAL_AUTH_ONELOGIN_SAML_ORG_INFO"},
    {"SOCIAL_AUTH_SAML_TECHNICAL_CONTACT", "SOCIAL_AUTH_ONELOGIN_SAML_TECHNICAL_CONTACT"},
    {"SOCIAL_AUTH_SAML_SUPPORT_CONTACT", "SOCIAL_AUTH_ONELOGIN_SAML_SUPPORT_CONTACT"},
    {"SOCIAL_AUTH_SAML_SP_ENTITY_ID", "SOCIAL_AUTH_PING_SAML_SP_ENTITY_ID"},
    {"SOCIAL_AUTH_SAML_ORG_INFO", "SOCIAL_AUTH_PING_SAML_ORG_INFO"},
    {"SOCIAL_AUTH_SAML_TECHNICAL_CONTACT", "SOCIAL_AUTH_PING_SAML_TECHNICAL_CONTACT"},
    {"SOCIAL_AUTH_SAML_SUPPORT_CONTACT", "SOCIAL_AUTH_PING_SAML_SUPPORT_CONTACT"},
};

/// What the bridge's methods share: Python objects made once per import.
struct Bridge {
    py::dict library_to_ours;  // library setting name -> our key
    py::dict pending;          // state value or SAML request ID -> (backend name, redirect URI, deadline)
    py::object strategy_class, time, partial, urlparse, parse_qsl;  // time: looked up per call
    py::object settings;       // the host's sign-in settings
    py::object SAMLAuth;
    // Raisers of our own refusals: (backend, text) -> exception.
    py::object AuthFailed, AuthForbidden;
    // What counts as the library's own failure when a sign-in step fails.
    py::object library_failure;
    // Set where the library's failures are sorted by class and reason code
    // (social-auth-core 7 and later) rather than by a class per situation.
    bool by_reason = false;
    py::object AuthCanceled, AuthInputError, AuthSessionError, AuthResponseError, AuthCredentialError, AuthPolicyError,
        AuthConfigurationError;
    // What the library's OAuth2 steps and SAML identifiers look up in storage
    // (social-auth-core 7 and later); None where the library keeps none.
    py::object storage;
};

py::object call(const char *module, const char *name) { return kit::import_from(module, name); }

/// The module's bridge, found among the module's globals per call.
Bridge &bridge_of(const kit::Args &a) {
    return *static_cast<Bridge *>(PyCapsule_GetPointer(a.global("_bridge").ptr(), nullptr));
}

/// isinstance(obj, cls), raising what isinstance raises.
bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_saml(const Bridge &b, py::handle backend) { return is_instance(backend, b.SAMLAuth); }

/// The first value of a SAML attribute (attributes come as lists).
py::object first_value(py::handle v) {
    if (PyList_Check(v.ptr())) {
        py::list l = py::reinterpret_borrow<py::list>(v);
        return l.size() ? py::object(l[0]) : py::object(py::none());
    }
    return py::reinterpret_borrow<py::object>(v);
}

/// dict(mapping): always a new dict (py::dict's constructor reuses a dict it is given).
py::dict new_dict(py::handle mapping) {
    PyObject *d = PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), mapping.ptr());
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(d);
}

// ---- the pending-sign-in store ------------------------------------------------------

void remember(Bridge &b, py::handle key, py::handle backend_name, py::handle redirect_uri,
              py::handle transaction = py::none()) {
    double now = b.time.attr("monotonic")().cast<double>();
    // Drop what has expired, so that abandoned sign-ins do not pile up.
    py::list stale;
    for (auto item : b.pending)
        if (item.second.cast<py::tuple>()[2].cast<double>() <= now) stale.append(item.first);
    for (py::handle k : stale) PyDict_DelItem(b.pending.ptr(), k.ptr());
    if (transaction.is_none())
        b.pending[key] = py::make_tuple(backend_name, redirect_uri, now + kStateLifetime);
    else
        b.pending[key] = py::make_tuple(backend_name, redirect_uri, now + kStateLifetime, transaction);
}

/// Take (once) what `remember` kept under `key` for this backend; None when
/// unknown, used before, made for another backend, or expired.
py::object consume(Bridge &b, py::handle key, py::handle backend_name) {
    if (!key || !PyUnicode_Check(key.ptr())) return py::none();
    py::object entry = b.pending.attr("pop")(key, py::none());  // atomic: single use
    if (entry.is_none()) return py::none();
    py::tuple t = entry.cast<py::tuple>();
    if (!py::object(t[0]).equal(py::reinterpret_borrow<py::object>(backend_name)) || t[2].cast<double>() <= b.time.attr("monotonic")().cast<double>())
        return py::none();
    return t;
}

// ---- the strategy ---------------------------------------------------------------------

/// The ENABLED_IDPS setting of a SAML backend: its one identity provider, from
/// the metadata URL and/or the certificate of the configuration table.
py::object saml_idps(Bridge &b, py::handle backend) {
    py::dict idps;
    py::object settings = py::getattr(backend, "settings", py::none());
    if (!PyDict_Check(settings.ptr())) return idps;
    py::object url = settings.attr("get")("SOCIAL_AUTH_SAML_METADATA_URL");
    py::object cert = settings.attr("get")("SOCIAL_AUTH_SAML_SP_PUBLIC_CERT");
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
            if (h == "localhost") loopback = true;
            else {
                try {
                    loopback = kit::truthy(kit::import_module("ipaddress").attr("ip_address")(host).attr("is_loopback"));
                } catch (py::error_already_set &e) {
                    kit::rethrow_unless_exception(e);
                }
            }
        }
        if (scheme != "https" && !(scheme == "http" && loopback))
            kit::raise(b.AuthFailed(backend, "SAML metadata is fetched over https only"));
        py::object text = backend.attr("request")(url).attr("text");
        py::object parser = call("onelogin.saml2.idp_metadata_parser", "OneLogin_Saml2_IdPMetadataParser");
        py::object idp = parser.attr("parse")(text)["idp"];
        conf["entity_id"] = idp.attr("get")("entityId");
        py::object sso = idp.attr("get")("singleSignOnService", py::dict());
        conf["url"] = sso.attr("get")("url");
        if (idp.contains("x509cert")) conf["x509cert"] = idp["x509cert"];
        else if (idp.contains("x509certMulti")) conf["x509certMulti"] = idp["x509certMulti"];
    }
    // A configured certificate is the one trusted, whatever the metadata says.
    if (kit::truthy(cert)) {
        conf["x509cert"] = cert;
        if (conf.contains("x509certMulti")) PyDict_DelItemString(conf.ptr(), "x509certMulti");
    }
    py::object mapping = backend.attr("attribute_mapping");
    const char *fields[][2] = {{"email", "attr_email"},
                               {"first_name", "attr_first_name"},
                               {"last_name", "attr_last_name"},
                               {"username", "attr_username"}};
    for (auto &f : fields)
        if (mapping.contains(f[0])) conf[f[1]] = mapping[f[0]];
    conf["attr_user_permanent_id"] = "name_id";
    idps[backend.attr("name")] = conf;
    return idps;
}

py::object strategy_get_setting(Bridge &b, kit::Args &a) {
    py::handle self = a[0], name = a[1];
    py::object backend = self.attr("backend");
    if (is_saml(b, backend)) {
        py::str idps_name = py::str("SOCIAL_AUTH_") +
                            py::str(backend.attr("name")).attr("upper")().attr("replace")("-", "_") +
                            py::str("_ENABLED_IDPS");
        if (name.equal(idps_name)) {
            py::object cached = self.attr("idps");
            if (cached.is_none()) {
                cached = saml_idps(b, backend);
                self.attr("idps") = cached;
            }
            return cached;
        }
    }
    py::object settings = py::getattr(backend, "settings", py::none());
    if (PyDict_Check(settings.ptr())) {
        py::object ours = b.library_to_ours.attr("get")(name);
        if (!ours.is_none() && settings.contains(ours)) return settings[ours];
        if (settings.contains(name)) return settings[name];
    }
    kit::raise(PyExc_KeyError, py::str(name));
}

/// The state that an OAuth2 transaction key of social-auth-core 7 and later
/// ("<backend>_oauth2_state_<state>") names, or None for any other key.
py::object transaction_state(const std::string &key, const std::string &backend_name) {
    const std::string prefix = backend_name + "_oauth2_state_";
    if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) return py::none();
    return py::str(key.substr(prefix.size()));
}

py::object strategy_session_get(Bridge &b, kit::Args &a) {
    py::handle self = a[0], name = a[1], dflt = a[2];
    py::object backend = self.attr("backend");
    std::string n = py::str(name);
    std::string bname = py::str(backend.attr("name"));
    if (!is_saml(b, backend) && n == bname + "_state") {
        py::object entry = consume(b, backend.attr("get_request_state")(), backend.attr("name"));
        if (entry.is_none()) return py::none();
        // The token exchange must name the redirect URI that the sign-in began with.
        backend.attr("redirect_uri") = entry.cast<py::tuple>()[1];
        return backend.attr("get_request_state")();
    }
    if (!is_saml(b, backend)) {
        // A transaction the library keeps per state: begun in this step (the
        // library reads it back to add its PKCE verifier), or else taken once
        // from the server-side store.
        py::object state = transaction_state(n, bname);
        if (!state.is_none()) {
            py::object session = self.attr("session");
            if (session.contains(name)) return session[name];
            py::object entry = consume(b, state, backend.attr("name"));
            if (entry.is_none()) return py::none();
            py::tuple t = entry.cast<py::tuple>();
            if (t.size() < 4) return py::none();
            backend.attr("redirect_uri") = t[1];
            return t[3];
        }
    }
    if (is_saml(b, backend) && n.size() > 17 && n.compare(n.size() - 17, 17, "_authn_request_id") == 0) {
        py::object idp = backend.attr("get_idp")(backend.attr("name"));
        py::object irt = backend.attr("_response_in_response_to")(idp);
        py::object entry = consume(b, irt, backend.attr("name"));
        return entry.is_none() ? py::none() : irt;
    }
    return self.attr("session").attr("get")(name, dflt);
}

py::object strategy_session_set(Bridge &b, kit::Args &a) {
    py::handle self = a[0], name = a[1], value = a[2];
    py::object backend = self.attr("backend");
    std::string n = py::str(name);
    std::string bname = py::str(backend.attr("name"));
    bool state = !is_saml(b, backend) && n == bname + "_state";
    bool request_id = is_saml(b, backend) && n.size() > 17 &&
                      n.compare(n.size() - 17, 17, "_authn_request_id") == 0;
    py::object transaction = state || is_saml(b, backend) ? py::object(py::none()) : transaction_state(n, bname);
    if ((state || request_id) && PyUnicode_Check(value.ptr()))
        remember(b, value, backend.attr("name"), backend.attr("redirect_uri"));
    else if (!transaction.is_none() && PyDict_Check(value.ptr())) {
        // Kept server-side under its state, and in this step's session for the
        // library's own reads before the step ends.
        remember(b, transaction, backend.attr("name"), backend.attr("redirect_uri"), new_dict(value));
        self.attr("session")[name] = value;
    } else
        self.attr("session")[name] = value;
    return py::none();
}

/// What the library's sign-in ends with: the user details, merged over the
/// identity service's response, with "id" the library's user id.
py::object strategy_authenticate(Bridge &b, kit::Args &a) {
    py::handle backend = a[1];
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[3]);
    py::object response = kwargs["response"];
    py::dict plain;
    py::object source = response;
    if (is_saml(b, backend)) {
        // SAML attributes come by their assertion names, as lists: offer their
        // first values, also under our keys, to the details.
        py::object attributes = response["attributes"];
        for (auto item : py::reinterpret_borrow<py::dict>(attributes)) plain[item.first] = first_value(item.second);
        py::object mapping = backend.attr("attribute_mapping");
        for (auto item : py::reinterpret_borrow<py::dict>(mapping))
            if (attributes.contains(item.second)) {
                py::object v = attributes[item.second];
                plain[item.first] = py::str(item.first).equal(py::str("groups")) ? v : first_value(v);
            }
        for (auto item : py::reinterpret_borrow<py::dict>(response)) plain[item.first] = item.second;
        source = plain;
    } else {
        for (auto item : py::reinterpret_borrow<py::dict>(response)) plain[item.first] = item.second;
    }
    py::object details = backend.attr("get_user_details")(source);
    py::object uid = backend.attr("get_user_id")(details, response);
    plain.attr("update")(details);
    plain["id"] = uid;
    return plain;
}

/// The storage that the library's steps consult (social-auth-core 7 and later).
/// A state is good once, which the pending-sign-in store already sees to, and
/// no sign-in is kept as a library association: the host keeps its own users.
py::object make_storage() {
    py::object ns = kit::import_from("types", "SimpleNamespace");
    py::cpp_function yes([](py::args, py::kwargs) { return true; });
    py::cpp_function nothing([](py::args, py::kwargs) { return py::none(); });
    return ns("nonce"_a = ns("use"_a = yes, "consume"_a = yes), "user"_a = ns("get_social_auth"_a = nothing));
}

py::object make_strategy_class(py::module_ m, Bridge &b) {
    using P = kit::Param;
    py::object base = call("social_core.strategy", "BaseStrategy");
    Bridge *bp = &b;
    auto self_attr = [](const char *attr) {
        return [attr](kit::Args &a) { return py::object(a[0].attr(attr)); };
    };
    kit::ClassBuilder cb(m, "SignInStrategy", {base});
    cb.doc("One sign-in step's strategy: settings from the backend object, state kept server-side.")
        .method("__init__", {P("self")},
                [bp](kit::Args &a) {
                    if (bp->storage.is_none()) a.super(a[0]).attr("__init__")();
                    else a.super(a[0]).attr("__init__")("storage"_a = bp->storage);
                    a[0].attr("backend") = py::none();
                    a[0].attr("data") = py::dict();
                    a[0].attr("session") = py::dict();
                    a[0].attr("idps") = py::none();
                    return py::none();
                })
        .method("get_setting", {P("self"), P("name")}, [bp](kit::Args &a) { return strategy_get_setting(*bp, a); })
        .method("request_data", {P("self"), P("merge", {}, py::bool_(true))}, self_attr("data"))
        .method("request_get", {P("self")}, self_attr("data"))
        .method("request_post", {P("self")}, self_attr("data"))
        .method("build_absolute_uri", {P("self"), P("path", {}, py::none())},
                [](kit::Args &a) { return py::reinterpret_borrow<py::object>(a[1]); })
        .method("request_is_secure", {P("self")},
                [bp](kit::Args &a) {
                    py::object u = bp->urlparse(a[0].attr("backend").attr("redirect_uri"));
                    return py::object(py::bool_(py::str(u.attr("scheme")).equal(py::str("https"))));
                })
        .method("request_host", {P("self")},
                [bp](kit::Args &a) { return py::object(bp->urlparse(a[0].attr("backend").attr("redirect_uri")).attr("netloc")); })
        .method("request_path", {P("self")},
                [bp](kit::Args &a) { return py::object(bp->urlparse(a[0].attr("backend").attr("redirect_uri")).attr("path")); })
        .method("session_get", {P("self"), P("name"), P("default", {}, py::none())},
                [bp](kit::Args &a) { return strategy_session_get(*bp, a); })
        .method("session_set", {P("self"), P("name"), P("value")},
                [bp](kit::Args &a) { return strategy_session_set(*bp, a); })
        .method("session_pop", {P("self"), P("name")},
                [](kit::Args &a) { return py::object(a[0].attr("session").attr("pop")(a[1], py::none())); })
        .method("authenticate", {P("self"), P("backend"), kit::star_args(), kit::star_kwargs()},
                [bp](kit::Args &a) { return strategy_authenticate(*bp, a); });
    py::object cls = cb.build();
    PyObject_DelAttrString(m.ptr(), "SignInStrategy");
    return cls;
}

// ---- bridged backend classes ---------------------------------------------------------

/// A class built like ClassBuilder's but left out of the module namespace.
class HiddenClass : public kit::ClassBuilder {
public:
    using ClassBuilder::ClassBuilder;
    py::object build() override {
        py::object saved = py::getattr(m_, name_.c_str(), py::none());
        bool had = py::hasattr(m_, name_.c_str());
        py::object cls = ClassBuilder::build();
        if (had) m_.attr(name_.c_str()) = saved;
        else PyObject_DelAttrString(m_.ptr(), name_.c_str());
        return cls;
    }
};

py::object bearer(py::handle token) {
    return py::dict("Authorization"_a = py::str("Bearer ") + py::str(token));
}

/// The tenant claim ("tid") of a token received straight from the token endpoint.
py::object tenant_of(py::handle token) {
    if (!token || token.is_none()) return py::none();
    py::object jwt = kit::import_module("jwt");
    py::object claims = jwt.attr("decode")(token, "options"_a = py::dict("verify_signature"_a = false));
    return claims.attr("get")("tid");
}

bool same_tenant(py::handle configured, py::handle claimed) {
    if (claimed.is_none()) return false;
    return py::str(configured).attr("lower")().equal(py::str(claimed).attr("lower")());
}

py::object bridge_class(py::module_ m, Bridge &b, const std::string &key, py::object base) {
    using P = kit::Param;
    Bridge *bp = &b;
    const bool saml = PyObject_IsSubclass(base.ptr(), b.SAMLAuth.ptr()) == 1;
    HiddenClass cb(m, std::string(py::str(base.attr("__name__"))), {base});
    py::object base_doc = base.attr("__doc__");
    cb.doc(base_doc.is_none() ? std::string() : std::string(py::str(base_doc)));
    cb.method("__init__", {P("self")}, [bp](kit::Args &a) {
        py::object strategy = bp->strategy_class();
        a.super(a[0]).attr("__init__")("strategy"_a = strategy, "redirect_uri"_a = py::none());
        strategy.attr("backend") = a[0];
        return py::none();
    });
    if (saml) {
        cb.method("auth_url", {P("self")}, [bp](kit::Args &a) {
            py::handle self = a[0];
            py::object name = self.attr("name");
            self.attr("redirect_uri") = bp->settings.attr("callback_url")(name);
            self.attr("strategy").attr("data") = py::dict("idp"_a = name);
            self.attr("data") = self.attr("strategy").attr("data");
            return py::object(a.super(self).attr("auth_url")());
        });
        cb.method("auth_complete", {P("self"), P("params")}, [bp](kit::Args &a) {
            py::handle self = a[0];
            py::object name = self.attr("name");
            self.attr("redirect_uri") = bp->settings.attr("callback_url")(name);
            py::dict data = new_dict(a[1]);
            // One identity provider per backend: the relay state names it.
            data["RelayState"] = name;
            // Newer library releases first answer a cross-site POST with a page
            // that posts it again from our own site, so that a cookie session
            // comes along. The request IDs live server-side here, not in a
            // cookie: the response is processed as it arrives.
            py::object browser_return = py::getattr(self, "BROWSER_RETURN_FIELD", py::none());
            if (PyUnicode_Check(browser_return.ptr())) data[browser_return] = "1";
            self.attr("strategy").attr("data") = data;
            self.attr("data") = data;
            return py::object(a.super(self).attr("auth_complete")());
        });
        cb.method("generate_saml_config", {P("self"), P("idp", {}, py::none())}, [](kit::Args &a) {
            py::object config = a.super(a[0]).attr("generate_saml_config")(a[1]);
            // A contact person or organisation left unset is left out, as
            // python3-saml wants, instead of passed as None.
            py::dict contacts = config["contactPerson"];
            py::list unset;
            for (auto item : contacts)
                if (!kit::truthy(item.second)) unset.append(item.first);
            for (py::handle k : unset) PyDict_DelItem(contacts.ptr(), k.ptr());
            if (!contacts.size()) PyDict_DelItemString(config.ptr(), "contactPerson");
            if (!kit::truthy(config["organization"])) PyDict_DelItemString(config.ptr(), "organization");
            // No certificate or key of our own: we sign nothing.
            py::dict sp = config["sp"];
            for (const char *k : {"x509cert", "privateKey"})
                if (sp.contains(k) && py::object(sp[k]).is_none()) PyDict_DelItemString(sp.ptr(), k);
            return config;
        });
        return cb.build();
    }
    cb.method("auth_url", {P("self"), P("redirect_uri", {}, py::none())}, [](kit::Args &a) {
        py::handle self = a[0];
        self.attr("redirect_uri") = a[1];
        // A fresh session: the library would reuse a state it finds there.
        self.attr("strategy").attr("session") = py::dict();
        self.attr("strategy").attr("data") = py::dict();
        self.attr("data") = self.attr("strategy").attr("data");
        return py::object(a.super(self).attr("auth_url")());
    });
    cb.method("auth_complete", {P("self"), P("params")}, [](kit::Args &a) {
        py::handle self = a[0];
        py::dict data = new_dict(a[1]);
        self.attr("strategy").attr("data") = data;
        self.attr("data") = data;
        return py::object(a.super(self).attr("auth_complete")());
    });
    if (key == "ping-identity") {
        cb.method("user_data", {P("self"), P("access_token"), kit::star_args(), kit::star_kwargs()},
                  [](kit::Args &a) {
                      return py::object(a[0].attr("get_json")(a[0].attr("USERINFO_URL"),
                                                              "headers"_a = bearer(a[1])));
                  });
    }
    if (key == "google" || key == "google-workspace" || key == "microsoft-graph") {
        // The library builds these addresses into user_data; here they are attributes.
        cb.attr("USERINFO_URL", py::str(key == "microsoft-graph" ? "https://graph.microsoft.com/v1.0/me"
                                                                 : "https://www.googleapis.com/oauth2/v3/userinfo"));
    }
    if (key == "google" || key == "google-workspace") {
        const bool workspace = key == "google-workspace";
        cb.method("user_data", {P("self"), P("access_token"), kit::star_args(), kit::star_kwargs()},
                  [bp, workspace](kit::Args &a) {
                      py::object data = a[0].attr("get_json")(a[0].attr("USERINFO_URL"), "headers"_a = bearer(a[1]));
                      if (workspace) {
                          py::object domain = a[0].attr("setting")("DOMAIN");
                          if (kit::truthy(domain) && !data.attr("get")("hd").equal(domain))
                              kit::raise(bp->AuthForbidden(a[0]));
                      }
                      return data;
                  });
    }
    if (key == "google-workspace") {
        cb.method("auth_extra_arguments", {P("self")}, [](kit::Args &a) {
            py::object extra = a.super(a[0]).attr("auth_extra_arguments")();
            py::object domain = a[0].attr("setting")("DOMAIN");
            if (kit::truthy(domain)) extra["hd"] = domain;
            return extra;
        });
    }
    if (key == "microsoft-graph") {
        auto tenant_url = [](const char *which) {
            return [which](kit::Args &a) {
                py::object url = a.super(a[0]).attr(which)();
                py::object tenant = a[0].attr("setting")("TENANT");
                if (kit::truthy(tenant))
                    url = url.attr("replace")("/common/", py::str("/") + py::str(tenant) + py::str("/"), 1);
                return url;
            };
        };
        cb.method("authorization_url", {P("self")}, tenant_url("authorization_url"));
        cb.method("access_token_url", {P("self")}, tenant_url("access_token_url"));
        cb.method("user_data", {P("self"), P("access_token"), kit::star_args(), kit::star_kwargs()},
                  [bp](kit::Args &a) {
                      py::object tenant = a[0].attr("setting")("TENANT");
                      if (kit::truthy(tenant)) {
                          py::object response = py::reinterpret_borrow<py::dict>(a[3]).attr("get")("response");
                          py::object id_token = response.is_none() ? py::object(py::none())
                                                                   : response.attr("get")("id_token");
                          if (!same_tenant(tenant, tenant_of(id_token))) kit::raise(bp->AuthForbidden(a[0]));
                      }
                      return py::object(a[0].attr("get_json")(
                          a[0].attr("USERINFO_URL"), "headers"_a = bearer(a[1]), "method"_a = "GET"));
                  });
    }
    if (key == "azure-oauth2") {
        cb.property("tenant_id", [](kit::Args &a) {
            py::object tenant = a[0].attr("setting")("TENANT_ID");
            return kit::truthy(tenant) ? tenant : py::object(py::str("common"));
        });
        cb.method("user_data", {P("self"), P("access_token"), kit::star_args(), kit::star_kwargs()},
                  [bp](kit::Args &a) {
                      py::object data = a.super(a[0]).attr("user_data")(a[1], *py::reinterpret_borrow<py::tuple>(a[2]),
                                                                        **py::reinterpret_borrow<py::dict>(a[3]));
                      py::object tenant = a[0].attr("setting")("TENANT_ID");
                      if (kit::truthy(tenant) && !same_tenant(tenant, data.attr("get")("tid")))
                          kit::raise(bp->AuthForbidden(a[0]));
                      return data;
                  });
    }
    return cb.build();
}

// ---- the identity-service adapters ----------------------------------------------------

py::dict mapping(std::initializer_list<std::pair<const char *, const char *>> rows) {
    py::dict d;
    for (auto &[k, v] : rows) d[k] = v;
    return d;
}

py::object ping_url(kit::Args &a, const char *path) {
    py::object base = py::str("");
    py::object settings = py::getattr(a[0], "settings", py::none());
    if (PyDict_Check(settings.ptr())) {
        py::object v = settings.attr("get")("SOCIAL_AUTH_PING_OAUTH2_BASE_URL");
        if (!v.is_none()) base = v;  // unset (None) counts as no base
    }
    return py::str(base) + py::str(path);
}

py::object ping_details(py::handle response, std::initializer_list<const char *> names) {
    const char *keys[] = {"username", "email", "full_name", "first_name", "last_name"};
    py::dict d;
    size_t i = 0;
    for (const char *n : names) d[keys[i++]] = response.attr("get")(n);
    d["groups"] = response.attr("get")("groups", py::list());
    d["department"] = response.attr("get")("department", "");
    d["job_title"] = response.attr("get")("job_title", "");
    return d;
}

void define_adapters(py::module_ m) {
    using P = kit::Param;
    py::object SAMLAuth = m.attr("SAMLAuth"), GoogleOAuth2 = m.attr("GoogleOAuth2"),
               BaseOAuth2 = m.attr("BaseOAuth2");
    kit::ClassBuilder(m, "AzureADSAMLAuth", {SAMLAuth})
        .doc("Azure AD SAML authentication backend")
        .attr("name", py::str("azure-saml"))
        .attr("attribute_mapping",
              mapping({{"email", "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress"},
                       {"first_name", "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/givenname"},
                       {"last_name", "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/surname"},
                       {"username", "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/upn"},
                       {"groups", "http://schemas.microsoft.com/ws/2008/06/identity/claims/groups"}}))
        .build();
    kit::ClassBuilder(m, "OktaSAMLAuth", {SAMLAuth})
        .doc("Okta SAML authentication backend")
        .attr("name", py::str("okta-saml"))
        .attr("attribute_mapping", mapping({{"email", "urn:oid:0.9.2342.19200300.100.1.3"},
                                            {"first_name", "urn:oid:2.5.4.42"},
                                            {"last_name", "urn:oid:2.5.4.4"},
                                            {"username", "urn:oid:0.9.2342.19200300.100.1.1"},
                                            {"groups", "urn:oid:1.3.6.1.4.1.5923.1.5.1.1"},
                                            {"department", "urn:oid:2.5.4.11"},
                                            {"job_title", "urn:oid:2.5.4.12"}}))
        .build();
    kit::ClassBuilder(m, "OneLoginSAMLAuth", {SAMLAuth})
        .doc("OneLogin SAML authentication backend")
        .attr("name", py::str("onelogin-saml"))
        .attr("attribute_mapping", mapping({{"email", "User.email"},
                                            {"first_name", "User.FirstName"},
                                            {"last_name", "User.LastName"},
                                            {"username", "User.email"},
                                            {"groups", "MemberOf"},
                                            {"department", "User.Department"},
                                            {"job_title", "User.Title"}}))
        .build();
    kit::ClassBuilder(m, "GoogleWorkspaceOAuth2", {GoogleOAuth2})
        .doc("Google Workspace OAuth2 authentication backend")
        .attr("name", py::str("google-workspace"))
        .method("get_user_details", {P("self"), P("response")},
                [](kit::Args &a) {
                    py::object details = a.super(a[0]).attr("get_user_details")(a[1]);
                    py::handle r = a[1];
                    py::dict extra;
                    extra["domain"] = r.attr("get")("hd", "");
                    extra["groups"] = r.attr("get")("groups", py::list());
                    extra["department"] = r.attr("get")("department", "");
                    extra["job_title"] = r.attr("get")("job_title", "");
                    details.attr("update")(extra);
                    return details;
                },
                "Extract user details from Google response with workspace specific attributes")
        .build();
    kit::ClassBuilder(m, "PingIdentityOAuth2", {BaseOAuth2})
        .doc("Ping Identity OAuth2 authentication backend")
        .attr("name", py::str("ping-identity"))
        .property("AUTHORIZATION_URL", [](kit::Args &a) { return ping_url(a, "/as/authorization.oauth2"); })
        .property("ACCESS_TOKEN_URL", [](kit::Args &a) { return ping_url(a, "/as/token.oauth2"); })
        .property("USERINFO_URL", [](kit::Args &a) { return ping_url(a, "/idp/userinfo.openid"); })
        .method("get_user_details", {P("self"), P("response")},
                [](kit::Args &a) {
                    return ping_details(a[1], {"sub", "email", "name", "given_name", "family_name"});
                },
                "Extract user details from Ping Identity response")
        .build();
    kit::ClassBuilder(m, "PingIdentitySAMLAuth", {SAMLAuth})
        .doc("Ping Identity SAML authentication backend")
        .attr("name", py::str("ping-saml"))
        .attr("attribute_mapping",
              mapping({{"email", "urn:oasis:names:tc:SAML:2.0:attrname-format:basic:email"},
                       {"first_name", "urn:oasis:names:tc:SAML:2.0:attrname-format:basic:firstName"},
                       {"last_name", "urn:oasis:names:tc:SAML:2.0:attrname-format:basic:lastName"},
                       {"username", "urn:oasis:names:tc:SAML:2.0:attrname-format:basic:userName"},
                       {"groups", "urn:oasis:names:tc:SAML:2.0:attrname-format:basic:memberOf"},
                       {"department", "urn:oasis:names:tc:SAML:2.0:attrname-format:basic:department"},
                       {"job_title", "urn:oasis:names:tc:SAML:2.0:attrname-format:basic:title"}}))
        .method("get_user_details", {P("self"), P("response")},
                [](kit::Args &a) {
                    return ping_details(a[1], {"username", "email", "name", "first_name", "last_name"});
                },
                "Extract user details from Ping Identity SAML response")
        .build();
}

// ---- the provider ------------------------------------------------------------------------

const char *const kBackendTable[][2] = {
    {"google", "GoogleOAuth2"},         {"github", "GithubOAuth2"},
    {"microsoft-graph", "MicrosoftOAuth2"}, {"azure-oauth2", "AzureADOAuth2"},
    {"azure-tenant", "AzureADTenantOAuth2"}, {"okta-oauth2", "OktaOAuth2"},
    {"salesforce", "SalesforceOAuth2"}, {"keycloak", "KeycloakOAuth2"},
    {"google-workspace", "GoogleWorkspaceOAuth2"}, {"ping-identity", "PingIdentityOAuth2"},
    {"azure-saml", "AzureADSAMLAuth"},  {"okta-saml", "OktaSAMLAuth"},
    {"onelogin-saml", "OneLoginSAMLAuth"}, {"ping-saml", "PingIdentitySAMLAuth"},
};

py::object http_error(const kit::Args &a, int status, py::handle detail) {
    return a.global("HTTPException")("status_code"_a = status, "detail"_a = detail);
}

py::str text(const char *s) { return py::str(s); }

/// The names of a mapping's keys, joined for log lines that must carry names and
/// never values; a key that is not text is shown in its text form.
py::str names_of(py::handle mapping) {
    py::list names;
    for (py::handle k : py::reinterpret_borrow<py::object>(mapping)) names.append(py::str(k));
    return py::str(", ").attr("join")(names);
}

kit::Task get_backend(kit::Args a) {
    py::handle self = a[0], key = a[1];
    py::object backends = self.attr("backends");
    if (!backends.contains(key))
        co_return kit::Raise{a.global("ValueError")(text("Provider ") + py::str(key) + text(" not supported"))};
    py::object backend = backends[key]();
    py::object configs = self.attr("backend_configs");
    if (configs.contains(key)) {
        a.global("logger").attr("debug")(text("Configuring backend for ") + py::str(key));
        for (py::handle pair : configs[key].attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
            if (!py::hasattr(backend, "settings")) backend.attr("settings") = py::dict();
            backend.attr("settings")[kv[0]] = kv[1];
        }
    }
    co_return backend;
}

kit::Task begin_auth(kit::Args a) {
    py::handle self = a[0], key = a[1], redirect_uri = a[2];
    py::object logger = a.global("logger");
    logger.attr("info")(text("Beginning auth flow for provider: ") + py::str(key));
    py::object backend = co_await kit::call_method(self, "get_backend"_id, key);
    py::object url;
    bool failed = false;
    py::object error;
    try {
        py::object run_sync = a.global("run_sync");
        py::object pending;
        if (is_instance(backend, a.global("SAMLAuth"))) {
            logger.attr("debug")("Using SAML auth flow");
            pending = run_sync(backend.attr("auth_url"));
        } else {
            logger.attr("debug")(text("Using OAuth flow with redirect_uri: ") + py::str(redirect_uri));
            pending = run_sync(backend.attr("auth_url"), "redirect_uri"_a = redirect_uri);
        }
        kit::Outcome o = co_await kit::try_await(pending);
        if (!o.ok()) {
            failed = true;
            error = o.error;
        } else {
            url = kit::check_result(o.value, kit::str_type());
        }
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        failed = true;
        error = e.value();
    }
    if (failed) {
        py::str msg = py::str(error);
        if (PyErr_GivenExceptionMatches(error.ptr(), bridge_of(a).library_failure.ptr())) {
            logger.attr("error")(text("Social auth error beginning authentication with ") + py::str(key) +
                                 text(": ") + msg);
            py::object exc = http_error(a, 401, text("Authentication failed: ") + msg);
            PyException_SetContext(exc.ptr(), error.inc_ref().ptr());
            co_return kit::Raise{exc};
        }
        logger.attr("error")(text("Error beginning authentication with ") + py::str(key) + text(": ") + msg);
        py::object exc = http_error(a, 500, text("Authentication initialization failed: ") + msg);
        PyException_SetContext(exc.ptr(), error.inc_ref().ptr());
        co_return kit::Raise{exc};
    }
    co_return url;
}

/// The rows of the complete table.
enum class Failure { Token, Forbidden, Missing, State, Canceled, General, Value, Other };

/// The row of a failure, where the library raises a class per situation.
Failure failure_by_class(const kit::Args &a, py::handle error) {
    auto is = [&](const char *name) {
        return PyErr_GivenExceptionMatches(error.ptr(), a.global(name).ptr()) != 0;
    };
    if (is("AuthTokenError")) return Failure::Token;
    if (is("AuthForbidden")) return Failure::Forbidden;
    if (is("AuthMissingParameter")) return Failure::Missing;
    if (is("AuthStateMissing") || is("AuthStateForbidden")) return Failure::State;
    if (is("AuthCanceled")) return Failure::Canceled;
    if (is("AuthException")) return Failure::General;
    if (is("ValueError")) return Failure::Value;
    return Failure::Other;
}

/// The row of a failure, where the library raises a class per kind of failure
/// and says which situation it was by its reason code; `missing` gets the name
/// of what was missing. Each situation lands in the row it landed in when it
/// had a class of its own.
Failure failure_by_reason(const Bridge &b, py::handle error, py::object &missing) {
    auto is = [&](const py::object &cls) { return PyErr_GivenExceptionMatches(error.ptr(), cls.ptr()) != 0; };
    std::string code;
    py::object code_obj = py::getattr(error, "code", py::none());
    if (PyUnicode_Check(code_obj.ptr())) code = py::str(code_obj);
    // The SAML request-ID checks were general failures before they were session errors.
    bool saml = is_instance(py::getattr(error, "backend", py::none()), b.SAMLAuth);
    if (is(b.AuthCredentialError)) return Failure::Token;
    if (is(b.AuthResponseError) && !saml &&
        (code == "invalid_signature" || code == "invalid_claim" || code == "nonce_mismatch" ||
         code == "response_expired" || code == "response_not_yet_valid"))
        return Failure::Token;
    if (is(b.AuthPolicyError)) return Failure::Forbidden;
    if ((is(b.AuthInputError) && code == "missing_parameter") ||
        (is(b.AuthResponseError) && code == "missing_claim") ||
        (is(b.AuthConfigurationError) && code == "missing_setting")) {
        missing = py::getattr(error, "parameter", py::none());
        if (missing.is_none()) missing = py::getattr(error, "claim", py::none());
        return Failure::Missing;
    }
    if (is(b.AuthSessionError) && !saml && (code == "session_context_missing" || code == "state_mismatch"))
        return Failure::State;
    if (is(b.AuthCanceled)) return Failure::Canceled;
    if (PyErr_GivenExceptionMatches(error.ptr(), b.library_failure.ptr())) return Failure::General;
    if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_ValueError)) return Failure::Value;
    return Failure::Other;
}

/// The complete table: the HTTPException for a failure of complete_auth.
py::object completion_failure(const kit::Args &a, py::handle key, py::handle error) {
    const Bridge &b = bridge_of(a);
    py::object missing = py::none();
    Failure row = b.by_reason ? failure_by_reason(b, error, missing) : failure_by_class(a, error);
    py::object logger = a.global("logger");
    py::str k = py::str(key), msg = py::str(error);
    // A reason code's text says that something is missing but not what: name it.
    if (row == Failure::Missing && !missing.is_none()) msg = py::str(text("Missing needed parameter ") + py::str(missing));
    auto log = [&](const char *level, const char *prefix) {
        logger.attr(level)(text(prefix) + k + text(": ") + msg);
    };
    switch (row) {
    case Failure::Token:
        log("error", "Social auth token error with ");
        return http_error(a, 401, text("Authentication failed: Invalid token or token error."));
    case Failure::Forbidden:
        log("error", "Social auth forbidden error with ");
        return http_error(a, 403, text("Authentication failed: Access denied by provider."));
    case Failure::Missing:
        log("error", "Social auth missing parameter error with ");
        return http_error(a, 400, text("Authentication failed: Missing required parameter - ") + msg + text("."));
    case Failure::State:
        log("error", "Social auth state error with ");
        return http_error(a, 401,
                          text("Authentication failed: Invalid or missing state parameter (potential CSRF)."));
    case Failure::Canceled:
        log("warning", "Social auth canceled by user for ");
        return http_error(a, 400, text("Authentication canceled."));
    case Failure::General:
        log("error", "General social auth error completing authentication with ");
        return http_error(a, 401, text("Authentication failed: ") + msg);
    case Failure::Value:
        log("error", "Validation error completing authentication with ");
        return http_error(a, 400, msg);
    case Failure::Other:
        break;
    }
    logger.attr("error")(text("Unexpected error completing authentication with ") + k + text(": ") + msg,
                         "exc_info"_a = error);
    return http_error(a, 500, text("Authentication failed due to an internal server error."));
}

/// The attribute `name` of the request, or None where the request object (only its
/// query_params is required of it) has none or cannot say.
py::object request_part(py::handle request, const char *name) {
    try {
        return request.attr(name);
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        return py::none();
    }
}

/// Fields of an url-encoded form body (a SAML response comes POSTed).
kit::Task form_fields(py::object request, py::object parse_qsl) {
    py::dict fields;
    py::object method = request_part(request, "method");
    if (!PyUnicode_Check(method.ptr()) || !method.equal(text("POST"))) co_return fields;
    py::object headers = request_part(request, "headers");
    if (headers.is_none()) co_return fields;
    py::object ctype = headers.attr("get")("content-type", "");
    if (kit::truthy(py::str(ctype).attr("lower")().attr("startswith")("application/x-www-form-urlencoded"))) {
        py::object body = co_await request.attr("body")();
        py::object pairs = parse_qsl(body.attr("decode")("utf-8"), "keep_blank_values"_a = true);
        for (py::handle p : pairs) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(p);
            fields[kv[0]] = kv[1];
        }
    }
    co_return fields;
}

/// user_data.get(first) if truthy, else user_data.get(second).
py::object first_or(py::handle d, const char *first, const char *second) {
    py::object v = d.attr("get")(first);
    return kit::truthy(v) ? v : py::object(d.attr("get")(second));
}

kit::Task complete_auth(kit::Args a) {
    py::handle self = a[0], key = a[1], request = a[2], response = a[3];
    py::object logger = a.global("logger");
    py::object failure;
    py::object user;
    try {
        py::object backend = co_await kit::call_method(self, "get_backend"_id, key);
        py::dict params = new_dict(request.attr("query_params"));
        py::object form = co_await form_fields(py::reinterpret_borrow<py::object>(request),
                                               bridge_of(a).parse_qsl);
        params.attr("update")(form);
        logger.attr("debug")(text("Completing auth for ") + py::str(key) + text(" with params: ") + names_of(params));
        if (is_instance(backend, a.global("SAMLAuth"))) {
            if (!kit::truthy(params.attr("get")("SAMLResponse")))
                kit::raise(http_error(a, 400, text("Missing SAML Response")));
            logger.attr("debug")("Processing SAML response");
        } else {
            logger.attr("debug")("Processing OAuth response");
        }
        py::object user_data = co_await a.global("run_sync")(backend.attr("auth_complete"), params);
        if (!kit::truthy(user_data))
            kit::raise(http_error(a, 401, text("Authentication failed: No user data received from ") + py::str(key)));
        logger.attr("debug")(text("Received user data from ") + py::str(key) + text(": ") + names_of(user_data));
        py::object groups = user_data.attr("get")("groups", py::list());
        py::object department = user_data.attr("get")("department");
        py::object job_title = user_data.attr("get")("job_title");
        py::dict info;
        info["provider"] = key;
        info["external_id"] = first_or(user_data, "id", "sub");
        info["email"] = user_data.attr("get")("email");
        info["username"] = first_or(user_data, "username", "email");
        info["full_name"] = first_or(user_data, "name", "full_name");
        info["first_name"] = first_or(user_data, "first_name", "given_name");
        info["last_name"] = first_or(user_data, "last_name", "family_name");
        info["groups"] = groups;
        info["department"] = department;
        info["job_title"] = job_title;
        info["custom_attributes"] = user_data.attr("get")("custom_attributes", py::dict());
        py::object service = self.attr("auth_service");
        user = co_await kit::call_method(service, "create_or_update_oauth_user"_id, info);
        py::object token = co_await service.attr("create_access_token")("data"_a = py::dict("sub"_a = user.attr("username")));
        kit::call_method(service, "set_access_token_cookie"_id, response, token);
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        if (e.matches(a.global("HTTPException"))) throw;
        failure = completion_failure(a, key, e.value());
        PyException_SetContext(failure.ptr(), e.value().inc_ref().ptr());
    }
    if (failure) co_return kit::Raise{failure};
    co_return user;
}

kit::Task authenticate(kit::Args a) {
    py::handle self = a[0], credentials = a[1];
    if (!kit::truthy(credentials) || !PyDict_Check(credentials.ptr()))
        co_return kit::Raise{a.global("ValueError")("Invalid credentials format")};
    py::object provider = credentials.attr("get")("provider");
    py::object username = credentials.attr("get")("username");
    py::object password = credentials.attr("get")("password");
    if (!kit::truthy(provider) || !kit::truthy(username) || !kit::truthy(password))
        co_return kit::Raise{a.global("ValueError")("Missing required credentials")};
    py::object result = py::none();
    try {
        py::object user = co_await kit::call_method(self.attr("auth_service"), "get_user_by_username"_id, username);
        // The user record checks the password against its own hash, in constant time.
        if (kit::truthy(user) && kit::truthy(kit::call_method(user, "verify_password"_id, password))) result = user;
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        a.global("logger").attr("error")(text("Authentication failed: ") + kit::exc_text(e));
        result = py::none();
    }
    co_return result;
}

kit::Task validate_token(kit::Args a) {
    py::handle self = a[0], token = a[1];
    if (!PyUnicode_GET_LENGTH(token.ptr())) co_return py::bool_(false);
    bool valid = false;
    try {
        py::object user = co_await kit::call_method(self.attr("auth_service"), "get_user_by_token"_id, token);
        valid = !user.is_none();
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        a.global("logger").attr("error")(text("Token validation failed: ") + kit::exc_text(e));
        valid = false;
    }
    co_return py::bool_(valid);
}

kit::Task get_user_info(kit::Args a) {
    py::handle self = a[0], token = a[1];
    if (!PyUnicode_GET_LENGTH(token.ptr())) co_return py::none();
    py::object result = py::none();
    try {
        py::object user = co_await kit::call_method(self.attr("auth_service"), "get_user_by_token"_id, token);
        if (kit::truthy(user)) {
            py::dict d;
            d["id"] = py::str(user.attr("id"));
            for (const char *f : {"username", "email", "full_name", "is_active", "is_superuser"}) d[f] = user.attr(f);
            result = d;
        }
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        a.global("logger").attr("error")(text("Failed to get user info from token: ") + kit::exc_text(e));
        result = py::none();
    }
    co_return result;
}

kit::Task run_sync(kit::Args a) {
    py::object loop = a.global("asyncio").attr("get_event_loop")();
    // partial keeps its own copy of the keyword arguments.
    py::object call = bridge_of(a).partial(a[0], *py::reinterpret_borrow<py::tuple>(a[1]),
                                           **py::reinterpret_borrow<py::dict>(a[2]));
    py::object result = co_await loop.attr("run_in_executor")(py::none(), call);
    co_return result;
}

void import_names(py::module_ m, const char *module, std::initializer_list<const char *> names) {
    for (const char *name : names) m.attr(name) = kit::import_from(module, name);
}

}  // namespace

KIT_MODULE(social_auth, m) {
    import_names(m, "fastapi", {"Request", "Response", "HTTPException"});
    import_names(m, "social_core.backends.oauth", {"BaseOAuth2"});
    import_names(m, "social_core.backends.google", {"GoogleOAuth2"});
    import_names(m, "social_core.backends.github", {"GithubOAuth2"});
    import_names(m, "social_core.backends.microsoft", {"MicrosoftOAuth2"});
    import_names(m, "social_core.backends.azuread", {"AzureADOAuth2"});
    import_names(m, "social_core.backends.azuread_tenant", {"AzureADTenantOAuth2"});
    import_names(m, "social_core.backends.okta", {"OktaOAuth2"});
    import_names(m, "social_core.backends.salesforce", {"SalesforceOAuth2"});
    import_names(m, "social_core.backends.keycloak", {"KeycloakOAuth2"});
    import_names(m, "social_core.backends.saml", {"SAMLAuth"});
    import_names(m, "social_core.backends.open_id_connect", {"OpenIdConnectAuth"});
    py::object exceptions = kit::import_module("social_core.exceptions");
    const bool by_reason = !kit::has_attr(exceptions, "AuthStateMissing");
    if (!by_reason) {
        import_names(m, "social_core.exceptions",
                     {"AuthException", "AuthForbidden", "AuthMissingParameter", "AuthStateMissing",
                      "AuthStateForbidden", "AuthTokenError", "AuthCanceled"});
    } else {
        // One class per kind of failure, told apart by a reason code: each
        // name stands for the class its situations are raised as now.
        import_names(m, "social_core.exceptions", {"AuthException", "AuthCanceled"});
        const char *stand_ins[][2] = {{"AuthForbidden", "AuthPolicyError"},
                                      {"AuthMissingParameter", "AuthInputError"},
                                      {"AuthStateMissing", "AuthSessionError"},
                                      {"AuthStateForbidden", "AuthSessionError"},
                                      {"AuthTokenError", "AuthCredentialError"}};
        for (auto &s : stand_ins) m.attr(s[0]) = kit::import_from("social_core.exceptions", s[1]);
    }
    m.attr("AuthProvider") = kit::import_relative(m, ".base", "AuthProvider");
    m.attr("AuthService") = kit::import_relative(m, "..services", "AuthService");
    m.attr("settings") = kit::import_relative(m, "..config", "settings");
    for (const char *name : {"DBUser", "DBGroup", "User"})
        m.attr(name) = kit::import_relative(m, "..models.auth", name);
    m.attr("httpx") = kit::import_module("httpx");
    m.attr("IntegrityError") = kit::import_from("sqlalchemy.exc", "IntegrityError");
    m.attr("json") = kit::import_module("json");
    m.attr("logging") = kit::import_module("logging");
    m.attr("asyncio") = kit::import_module("asyncio");
    import_names(m, "datetime", {"datetime", "timezone"});

    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

    using P = kit::Param;
    kit::def_async(m, "run_sync", {P("func"), kit::star_args(), kit::star_kwargs()}, run_sync);
    define_adapters(m);

    // The bridge lives as long as the module: every backend class and strategy refers to it.
    auto *bridge = new Bridge();
    m.attr("_bridge") = py::capsule(bridge, [](void *p) { delete static_cast<Bridge *>(p); });
    for (const Translation &t : kTranslations) bridge->library_to_ours[t.library] = t.ours;
    bridge->time = kit::import_module("time");
    bridge->partial = kit::import_from("functools", "partial");
    bridge->parse_qsl = kit::import_from("urllib.parse", "parse_qsl");
    bridge->urlparse = kit::import_from("urllib.parse", "urlparse");
    bridge->settings = m.attr("settings");
    bridge->by_reason = by_reason;
    bridge->storage = py::none();
    if (!by_reason) {
        bridge->AuthFailed = kit::import_from("social_core.exceptions", "AuthFailed");
        bridge->AuthForbidden = m.attr("AuthForbidden");
        bridge->library_failure = m.attr("AuthException");
    } else {
        auto take = [&](const char *name) { return kit::import_from("social_core.exceptions", name); };
        bridge->AuthCanceled = m.attr("AuthCanceled");
        bridge->AuthInputError = take("AuthInputError");
        bridge->AuthSessionError = take("AuthSessionError");
        bridge->AuthResponseError = take("AuthResponseError");
        bridge->AuthCredentialError = take("AuthCredentialError");
        bridge->AuthPolicyError = take("AuthPolicyError");
        bridge->AuthConfigurationError = take("AuthConfigurationError");
        bridge->AuthFailed = bridge->partial(bridge->AuthConfigurationError, "code"_a = "invalid_setting",
                                             "parameter"_a = "SOCIAL_AUTH_SAML_METADATA_URL");
        bridge->AuthForbidden = bridge->partial(bridge->AuthPolicyError, "code"_a = "authentication_disallowed",
                                                "stage"_a = "user_info");
        // A setting missing or wrong was an AuthException before it had a class of its own.
        bridge->library_failure = py::make_tuple(m.attr("AuthException"), bridge->AuthConfigurationError);
        bridge->storage = make_storage();
    }
    bridge->SAMLAuth = m.attr("SAMLAuth");
    bridge->strategy_class = make_strategy_class(m, *bridge);
    py::dict table;
    for (auto &row : kBackendTable)
        table[row[0]] = bridge_class(m, *bridge, row[0], m.attr(row[1]));

    py::object str_ = kit::str_type();
    kit::ClassBuilder(m, "SocialAuthProvider", {m.attr("AuthProvider")})
        .method("__init__", {P("self")},
                [table](kit::Args &a) {
                    a[0].attr("auth_service") = a.global("AuthService")();
                    a[0].attr("backend_configs") = py::dict();
                    a[0].attr("backends") = py::dict(table);
                    return py::none();
                })
        .async_method("authenticate", {P("self"), P("credentials")}, authenticate)
        .async_method("validate_token", {P("self"), P("token", str_).exact(str_)}, validate_token)
        .async_method("get_user_info",
                      {P("self"), P("token", str_).exact(str_),
                       P("provider_name", kit::Optional(str_), py::none()).exact(str_, true)},
                      get_user_info)
        .async_method("get_backend", {P("self"), P("provider_name", str_).exact(str_)}, get_backend)
        .async_method("begin_auth",
                      kit::Signature({P("self"), P("provider_name", str_).exact(str_),
                                      P("redirect_uri", str_).exact(str_)},
                                     str_),
                      begin_auth)
        .async_method("complete_auth",
                      {P("self"), P("provider_name", str_).exact(str_), P("request", m.attr("Request")),
                       P("response", m.attr("Response"))},
                      complete_auth)
        .build();
}
