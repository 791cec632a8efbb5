// social_auth.cpp: sign-in at outside OAuth2 and SAML identity services through social-auth-core.
//
// The library's backends want a strategy (settings, session, request data) and
// finish a sign-in with a stored user. This module's backend table holds a
// bridged subclass of each backend class: made with no arguments, it carries a
// strategy of our own that reads the object's `settings`, keeps the OAuth2
// state and the SAML request ID server-side, and hands back user details.
#include "kit/kit.hpp"

#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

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

class PendingStore;

/// What the bridge's methods share: Python objects made once per import.
struct Bridge {
    py::dict library_to_ours;  // library setting name -> our key
    std::unique_ptr<PendingStore> pending;  // begun sign-ins, by state or SAML request ID
    py::object strategy_class, time, partial, urlparse, parse_qsl, deepcopy;  // time: looked up per call
    py::object settings;       // the host's sign-in settings
    py::object SAMLAuth;
    // python3-saml's response and settings classes: a callback's request ID is read with them.
    py::object saml_response, saml_settings;
    // Raisers of our own refusals: (backend, text) -> exception. `unbound` refuses a
    // callback that no sign-in begun in its browser answers, as the library refuses a
    // callback whose session lacks the state.
    py::object AuthFailed, AuthForbidden, unbound;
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

constexpr double kStateLifetime = 600.0;     // seconds a begun sign-in may take
constexpr std::size_t kDefaultPendingLimit = 10000;
// The user-detail key under which a sign-in names the identifiers that older library
// releases keyed this user by; the record passes them on as "previous_external_ids".
constexpr const char *kPreviousIds = "previous_external_ids";
// The mark on our own refusal of an unbound callback (social-auth-core 7 and later).
constexpr const char *kUnboundMark = "sign_in";

/// The UTF-8 text of a str, or nothing for any other object and for a str without one
/// (a lone surrogate): such a key names no sign-in.
std::optional<std::string> utf8(py::handle v) {
    if (!v || !PyUnicode_Check(v.ptr())) return std::nullopt;
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
    if (!s) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(s, static_cast<std::size_t>(n));
}

/// A browser's binding value: none for None, else every code point of the text
/// (surrogates included), so that two different texts never compare equal.
std::optional<std::string> binding_of(py::handle v) {
    if (!v || v.is_none()) return std::nullopt;
    py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(v.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

/// Equality of two optional secrets in time that depends on their lengths only.
bool same_secret(const std::optional<std::string> &a, const std::optional<std::string> &b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->size() != b->size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a->size(); ++i) diff |= static_cast<unsigned char>((*a)[i] ^ (*b)[i]);
    return diff == 0;
}

/// One begun sign-in: what its callback needs, and the browser it is bound to.
struct PendingSignIn {
    std::string key;                     // the OAuth2 state or the SAML request ID
    std::string backend;                 // the backend's name
    std::optional<std::string> binding;  // the browser's value; none for a caller that has no browser
    double deadline = 0;
    py::object redirect_uri, session;    // the begin step's redirect URI and library session
    std::uint64_t id = 0;
    bool taken = false;                  // a callback is verifying it right now
};

/// What a callback holds of a pending sign-in while the library verifies the response.
struct Taken {
    std::uint64_t id = 0;  // 0: nothing taken
    std::string key;
    py::object redirect_uri, session;
};

/// The begun sign-ins, oldest first and found by key: a begin and a callback each cost
/// O(1) on average, and at most `limit` entries are kept (the oldest make room). Callers
/// hold the GIL, and no Python code runs while the containers change: what a dropped
/// entry held is released once they are consistent again.
class PendingStore {
    using List = std::list<PendingSignIn>;

public:
    void add(PendingSignIn entry, std::size_t limit, double now) {
        std::vector<py::object> released;
        expire(now, released);
        auto same = index_.find(entry.key);
        if (same != index_.end()) drop(same->second, released);
        while (!order_.empty() && order_.size() >= limit) drop(order_.begin(), released);
        entry.id = ++last_id_;
        order_.push_back(std::move(entry));
        auto it = std::prev(order_.end());
        index_.emplace(it->key, it);
    }

    /// The entry for a callback from `binding` at `backend`, marked taken; nothing when
    /// unknown, taken, expired, begun at another backend or in another browser.
    Taken take(const std::string &key, const std::string &backend, const std::optional<std::string> &binding,
               double now) {
        std::vector<py::object> released;
        expire(now, released);
        Taken t;
        auto found = index_.find(key);
        if (found == index_.end()) return t;
        PendingSignIn &e = *found->second;
        if (e.taken || e.backend != backend || e.deadline <= now || !same_secret(e.binding, binding)) return t;
        e.taken = true;
        t.id = e.id;
        t.key = e.key;
        t.redirect_uri = e.redirect_uri;
        t.session = e.session;
        return t;
    }

    /// The response verified: the sign-in has ended and its entry goes.
    void finish(const Taken &t) {
        std::vector<py::object> released;
        auto found = index_.find(t.key);
        if (found != index_.end() && found->second->id == t.id) drop(found->second, released);
    }

    /// The response did not verify: the entry waits for its own callback again.
    void release(const Taken &t) {
        auto found = index_.find(t.key);
        if (found != index_.end() && found->second->id == t.id) found->second->taken = false;
    }

private:
    void drop(List::iterator it, std::vector<py::object> &released) {
        released.push_back(std::move(it->redirect_uri));
        released.push_back(std::move(it->session));
        index_.erase(it->key);
        order_.erase(it);
    }

    void expire(double now, std::vector<py::object> &released) {
        while (!order_.empty() && order_.front().deadline <= now) drop(order_.begin(), released);
    }

    List order_;
    std::unordered_map<std::string, List::iterator> index_;
    std::uint64_t last_id_ = 0;
};

double monotonic(const Bridge &b) { return b.time.attr("monotonic")().cast<double>(); }

/// The bound of the store: the sign-in setting `pending_sign_in_limit`, read at every
/// begin; a settings object without it gets the default.
std::size_t pending_limit(const Bridge &b) {
    py::object v;
    try {
        v = b.settings.attr("pending_sign_in_limit");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return kDefaultPendingLimit;
    }
    if (v.is_none()) return kDefaultPendingLimit;
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr()))
        kit::raise(PyExc_TypeError, "pending_sign_in_limit must be a whole number, not " +
                                        std::string(py::str(py::type::of(v).attr("__name__"))));
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return std::numeric_limits<std::size_t>::max();
    if (overflow < 0 || n < 1) kit::raise(PyExc_ValueError, "pending_sign_in_limit must be at least 1");
    return static_cast<std::size_t>(n);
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
    // The user is the NameID. The library fails a sign-in whose response lacks an
    // attribute named here, so none of the detail attributes is named: the user
    // details take the adapter's attributes where the response has them, else None.
    for (const char *f : {"attr_email", "attr_first_name", "attr_last_name", "attr_username"}) conf[f] = py::none();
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

/// The refusal of a callback that no sign-in begun in its browser answers.
py::object unbound(const Bridge &b, py::handle backend) { return b.unbound(backend, "state"); }

/// The identifiers that older library releases keyed this user by (social-auth-core
/// 7 and later say which): the host finds an existing user by them.
py::list previous_ids(py::handle backend, py::handle details, py::handle response, py::handle uid) {
    py::list previous;
    if (!py::hasattr(backend, "get_legacy_user_identifiers")) return previous;
    py::str current = py::str(uid);
    for (py::handle pair : backend.attr("get_legacy_user_identifiers")(details, response)) {
        py::str value = py::str(py::reinterpret_borrow<py::tuple>(pair)[1]);
        if (!value.equal(current) && !previous.contains(value)) previous.append(value);
    }
    return previous;
}

/// What the library's sign-in ends with: the user details, merged over the
/// identity service's response, with "id" the library's user id. Only a sign-in
/// that a begun one answers ends here (the library accepts some it cannot tie to one).
py::object strategy_authenticate(Bridge &b, kit::Args &a) {
    py::handle self = a[0], backend = a[1];
    if (!kit::truthy(self.attr("begun"))) kit::raise(unbound(b, backend));
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[3]);
    py::object response = kwargs["response"];
    py::dict plain, mapped;
    py::object source = response;
    const bool saml = is_saml(b, backend);
    if (saml) {
        // SAML attributes come by their assertion names, as lists: offer their
        // first values, also under our keys, to the details.
        py::object attributes = response["attributes"];
        for (auto item : py::reinterpret_borrow<py::dict>(attributes)) plain[item.first] = first_value(item.second);
        py::object mapping = backend.attr("attribute_mapping");
        for (auto item : py::reinterpret_borrow<py::dict>(mapping))
            if (attributes.contains(item.second)) {
                py::object v = attributes[item.second];
                mapped[item.first] = py::str(item.first).equal(py::str("groups")) ? v : first_value(v);
            }
        plain.attr("update")(mapped);
        for (auto item : py::reinterpret_borrow<py::dict>(response)) plain[item.first] = item.second;
        source = plain;
    } else {
        for (auto item : py::reinterpret_borrow<py::dict>(response)) plain[item.first] = item.second;
    }
    py::object details = backend.attr("get_user_details")(source);
    py::object uid = backend.attr("get_user_id")(details, response);
    py::list previous = previous_ids(backend, details, response, uid);
    plain.attr("update")(details);
    // The adapter's attributes win over the library's defaults for the same keys.
    if (saml) plain.attr("update")(mapped);
    plain["id"] = uid;
    // Never taken from the identity service's response: only the library names them.
    plain.attr("pop")(kPreviousIds, py::none());
    if (previous.size()) plain[kPreviousIds] = previous;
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
    cb.doc("One sign-in step's strategy: settings from the backend object, and the library's session "
           "of one sign-in, kept server-side between its two steps.")
        .method("__init__", {P("self")},
                [bp](kit::Args &a) {
                    if (bp->storage.is_none()) a.super(a[0]).attr("__init__")();
                    else a.super(a[0]).attr("__init__")("storage"_a = bp->storage);
                    a[0].attr("backend") = py::none();
                    a[0].attr("data") = py::dict();
                    a[0].attr("session") = py::dict();
                    a[0].attr("idps") = py::none();
                    // The browser this step belongs to, and whether a callback took
                    // the sign-in that its browser began.
                    a[0].attr("binding") = py::none();
                    a[0].attr("begun") = py::bool_(false);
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
                [](kit::Args &a) { return py::object(a[0].attr("session").attr("get")(a[1], a[2])); })
        .method("session_set", {P("self"), P("name"), P("value")},
                [](kit::Args &a) {
                    a[0].attr("session")[a[1]] = a[2];
                    return py::none();
                })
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

/// The tenant claim ("tid") of a token received straight from the token endpoint;
/// None for a token that is absent or cannot be read.
py::object tenant_of(py::handle token) {
    if (!token || !PyUnicode_Check(token.ptr()) || !PyUnicode_GET_LENGTH(token.ptr())) return py::none();
    py::object claims;
    try {
        py::object jwt = kit::import_module("jwt");
        claims = jwt.attr("decode")(token, "options"_a = py::dict("verify_signature"_a = false));
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        return py::none();
    }
    return PyDict_Check(claims.ptr()) ? py::object(claims.attr("get")("tid")) : py::object(py::none());
}

bool same_tenant(py::handle configured, py::handle claimed) {
    if (claimed.is_none()) return false;
    return py::str(configured).attr("lower")().equal(py::str(claimed).attr("lower")());
}

/// Whether the backend object runs on our own strategy (made with no arguments), not
/// on one that its maker handed it, as the library's own way of making backends does.
bool own_strategy(const Bridge &b, py::handle backend) {
    return is_instance(py::getattr(backend, "strategy", py::none()), b.strategy_class);
}

/// The state of the sign-in that an OAuth2 begin step left in its session: one per
/// backend before social-auth-core 7, one transaction per state since.
std::optional<std::string> begun_state(py::handle session, const std::string &name) {
    py::dict s = py::reinterpret_borrow<py::dict>(session);
    py::object state = s.attr("get")(py::str(name + "_state"));
    if (PyUnicode_Check(state.ptr())) return utf8(state);
    const std::string prefix = name + "_oauth2_state_";
    for (auto item : s) {
        std::optional<std::string> k = utf8(item.first);
        if (k && k->size() > prefix.size() && k->compare(0, prefix.size(), prefix) == 0) return k->substr(prefix.size());
    }
    return std::nullopt;
}

/// The ID of the request that a SAML begin step left in its session.
std::optional<std::string> begun_request_id(py::handle session) {
    static const std::string suffix = "_authn_request_id";
    for (auto item : py::reinterpret_borrow<py::dict>(session)) {
        std::optional<std::string> k = utf8(item.first);
        if (k && k->size() > suffix.size() && k->compare(k->size() - suffix.size(), suffix.size(), suffix) == 0)
            return utf8(item.second);
    }
    return std::nullopt;
}

/// Keep the sign-in that this begin step made, under `key`, bound to its browser.
void keep_pending(Bridge &b, py::handle backend, const std::optional<std::string> &key) {
    // Without a key no callback can name this sign-in: nothing to keep.
    if (!key) return;
    py::object strategy = backend.attr("strategy");
    PendingSignIn e;
    e.key = *key;
    e.backend = py::str(backend.attr("name"));
    e.binding = binding_of(strategy.attr("binding"));
    e.redirect_uri = backend.attr("redirect_uri");
    e.session = b.deepcopy(strategy.attr("session"));
    std::size_t limit = pending_limit(b);
    double now = monotonic(b);
    e.deadline = now + kStateLifetime;
    b.pending->add(std::move(e), limit, now);
}

/// The library's completion of a callback, on the session of the sign-in that `key`
/// names in this browser. The entry is spent only when the response verifies; a
/// callback that fails leaves it for the callback of the browser that began it.
py::object complete_pending(Bridge &b, kit::Args &a, py::handle self, const std::optional<std::string> &key,
                            bool refuse_unbegun) {
    py::object strategy = self.attr("strategy");
    std::optional<std::string> binding = binding_of(strategy.attr("binding"));
    Taken t;
    if (key) t = b.pending->take(*key, py::str(self.attr("name")), binding, monotonic(b));
    strategy.attr("session") = t.id ? b.deepcopy(t.session) : py::object(py::dict());
    strategy.attr("begun") = py::bool_(t.id != 0);
    if (!t.id && refuse_unbegun) kit::raise(unbound(b, self));
    // The token exchange must name the redirect URI that the sign-in began with.
    if (t.id && !is_saml(b, self)) self.attr("redirect_uri") = t.redirect_uri;
    try {
        py::object user = a.super(self).attr("auth_complete")(*py::reinterpret_borrow<py::tuple>(a[2]),
                                                              **py::reinterpret_borrow<py::dict>(a[3]));
        if (t.id) b.pending->finish(t);
        return user;
    } catch (...) {
        if (t.id) b.pending->release(t);
        throw;
    }
}

/// The InResponseTo of a SAML callback's response, read without verifying it (the
/// library verifies it against the request ID it then finds); None where there is none.
py::object saml_in_response_to(Bridge &b, py::handle backend, py::handle data) {
    py::object saml_response = py::reinterpret_borrow<py::dict>(data).attr("get")("SAMLResponse");
    if (!PyUnicode_Check(saml_response.ptr())) return py::none();
    // A configuration the library cannot use is its failure, not the response's.
    py::object config = backend.attr("generate_saml_config")(backend.attr("get_idp")(backend.attr("name")));
    try {
        return b.saml_response(b.saml_settings(config), saml_response).attr("get_in_response_to")();
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        return py::none();
    }
}

/// The library's call with the callback's parameters passed on, where they came.
py::object library_call(kit::Args &a, py::handle self, const char *name) {
    py::list args;
    if (!a[1].is_none()) args.append(a[1]);
    for (py::handle x : py::reinterpret_borrow<py::tuple>(a[2])) args.append(x);
    return a.super(self).attr(name)(*py::tuple(args), **py::reinterpret_borrow<py::dict>(a[3]));
}

py::object bridge_class(py::module_ m, Bridge &b, const std::string &key, py::object base) {
    using P = kit::Param;
    Bridge *bp = &b;
    const bool saml = PyObject_IsSubclass(base.ptr(), b.SAMLAuth.ptr()) == 1;
    HiddenClass cb(m, std::string(py::str(base.attr("__name__"))), {base});
    py::object base_doc = base.attr("__doc__");
    cb.doc(base_doc.is_none() ? std::string() : std::string(py::str(base_doc)));
    // Made with no arguments, the object runs on a strategy of our own. Made the
    // library's way, with a strategy, it is the library's class with our checks added.
    cb.method("__init__",
              {P("self"), P("strategy", {}, py::none()), P("redirect_uri", {}, py::none()), kit::star_args(),
               kit::star_kwargs()},
              [bp](kit::Args &a) {
                  const bool own = a[1].is_none();
                  py::object strategy = own ? bp->strategy_class() : py::reinterpret_borrow<py::object>(a[1]);
                  a.super(a[0]).attr("__init__")(strategy, *py::reinterpret_borrow<py::tuple>(a[3]),
                                                 "redirect_uri"_a = a[2], **py::reinterpret_borrow<py::dict>(a[4]));
                  if (own) strategy.attr("backend") = a[0];
                  return py::none();
              });
    // The callback's parameters are the request data of the step; a step on our own
    // strategy starts with an empty session, which the store fills for a callback.
    const kit::Signature complete_sig{P("self"), P("params", {}, py::none()), kit::star_args(), kit::star_kwargs()};
    if (saml) {
        cb.method("auth_url", {P("self")}, [bp](kit::Args &a) {
            py::handle self = a[0];
            if (!own_strategy(*bp, self)) return py::object(a.super(self).attr("auth_url")());
            py::object name = self.attr("name");
            py::object strategy = self.attr("strategy");
            self.attr("redirect_uri") = bp->settings.attr("callback_url")(name);
            strategy.attr("session") = py::dict();
            strategy.attr("data") = py::dict("idp"_a = name);
            self.attr("data") = strategy.attr("data");
            py::object url = a.super(self).attr("auth_url")();
            keep_pending(*bp, self, begun_request_id(strategy.attr("session")));
            return url;
        });
        cb.method("auth_complete", complete_sig, [bp](kit::Args &a) {
            py::handle self = a[0];
            if (!own_strategy(*bp, self)) return library_call(a, self, "auth_complete");
            py::object name = self.attr("name");
            py::object strategy = self.attr("strategy");
            self.attr("redirect_uri") = bp->settings.attr("callback_url")(name);
            py::dict data = a[1].is_none() ? py::dict() : new_dict(a[1]);
            // One identity provider per backend: the relay state names it.
            data["RelayState"] = name;
            // Newer library releases first answer a cross-site POST with a page
            // that posts it again from our own site, so that a cookie session
            // comes along. Our sessions live server-side, bound to the browser
            // by the caller: the response is processed as it arrives.
            py::object browser_return = py::getattr(self, "BROWSER_RETURN_FIELD", py::none());
            if (PyUnicode_Check(browser_return.ptr())) data[browser_return] = "1";
            strategy.attr("data") = data;
            self.attr("data") = data;
            // Every sign-in begins here: a response that answers no request begun in
            // this browser (unsolicited, unknown, spent, from another browser) is refused.
            return complete_pending(*bp, a, self, utf8(saml_in_response_to(*bp, self, data)), true);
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
    cb.method("auth_url", {P("self"), P("redirect_uri", {}, py::none())}, [bp](kit::Args &a) {
        py::handle self = a[0];
        if (!a[1].is_none()) self.attr("redirect_uri") = a[1];
        if (!own_strategy(*bp, self)) return py::object(a.super(self).attr("auth_url")());
        py::object strategy = self.attr("strategy");
        // A fresh session: the library would reuse a state it finds there.
        strategy.attr("session") = py::dict();
        strategy.attr("data") = py::dict();
        self.attr("data") = strategy.attr("data");
        py::object url = a.super(self).attr("auth_url")();
        keep_pending(*bp, self, begun_state(strategy.attr("session"), py::str(self.attr("name"))));
        return url;
    });
    cb.method("auth_complete", complete_sig, [bp](kit::Args &a) {
        py::handle self = a[0];
        if (!own_strategy(*bp, self)) return library_call(a, self, "auth_complete");
        py::dict data = a[1].is_none() ? py::dict() : new_dict(a[1]);
        self.attr("strategy").attr("data") = data;
        self.attr("data") = data;
        // The library itself refuses a state that the loaded session lacks.
        return complete_pending(*bp, a, self, utf8(self.attr("get_request_state")()), false);
    });
    if (key == "ping-identity") {
        cb.method("user_data", {P("self"), P("access_token"), kit::star_args(), kit::star_kwargs()},
                  [](kit::Args &a) {
                      return py::object(a[0].attr("get_json")(
                          a[0].attr("USERINFO_URL"),
                          "headers"_a = py::dict("Authorization"_a = py::str("Bearer ") + py::str(a[1]))));
                  });
    }
    if (key == "google-workspace") {
        // The library's own user data, with its checks, then the domain's.
        cb.method("user_data", {P("self"), P("access_token"), kit::star_args(), kit::star_kwargs()},
                  [bp](kit::Args &a) {
                      py::object data = a.super(a[0]).attr("user_data")(a[1], *py::reinterpret_borrow<py::tuple>(a[2]),
                                                                        **py::reinterpret_borrow<py::dict>(a[3]));
                      py::object domain = a[0].attr("setting")("DOMAIN");
                      if (kit::truthy(domain) && (data.is_none() || !data.attr("get")("hd").equal(domain)))
                          kit::raise(bp->AuthForbidden(a[0]));
                      return data;
                  });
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
                          // The tenant of the ID token that came with the access token;
                          // a token that is missing or unreadable names no tenant.
                          py::object response = py::reinterpret_borrow<py::dict>(a[3]).attr("get")("response");
                          py::object id_token = PyDict_Check(response.ptr()) ? py::object(response.attr("get")("id_token"))
                                                                             : py::object(py::none());
                          if (!same_tenant(tenant, tenant_of(id_token))) kit::raise(bp->AuthForbidden(a[0]));
                      }
                      return py::object(a.super(a[0]).attr("user_data")(a[1], *py::reinterpret_borrow<py::tuple>(a[2]),
                                                                        **py::reinterpret_borrow<py::dict>(a[3])));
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

/// Tie this step to the caller's browser: the value that a begin stores with the
/// pending sign-in and that its callback must bring again.
void bind_to_browser(const Bridge &b, py::handle backend, py::handle binding) {
    if (own_strategy(b, backend)) backend.attr("strategy").attr("binding") = binding;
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
        bind_to_browser(bridge_of(a), backend, a[3]);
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
    // Our own refusal of a callback from another browser is a state error for SAML too.
    py::object context = py::getattr(error, "context", py::none());
    bool ours = PyDict_Check(context.ptr()) && py::reinterpret_borrow<py::dict>(context).contains(kUnboundMark);
    if (is(b.AuthSessionError) && (!saml || ours) && (code == "session_context_missing" || code == "state_mismatch"))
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
        bind_to_browser(bridge_of(a), backend, a[4]);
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
        // Where an older library release keyed this user otherwise, the host finds
        // the user by those identifiers of this provider and moves them to the new one.
        py::object previous = user_data.attr("get")(kPreviousIds);
        if (kit::truthy(previous)) info[kPreviousIds] = previous;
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
    bridge->pending = std::make_unique<PendingStore>();
    bridge->time = kit::import_module("time");
    bridge->deepcopy = kit::import_from("copy", "deepcopy");
    bridge->saml_response = kit::import_from("onelogin.saml2.response", "OneLogin_Saml2_Response");
    bridge->saml_settings = kit::import_from("onelogin.saml2.settings", "OneLogin_Saml2_Settings");
    bridge->partial = kit::import_from("functools", "partial");
    bridge->parse_qsl = kit::import_from("urllib.parse", "parse_qsl");
    bridge->urlparse = kit::import_from("urllib.parse", "urlparse");
    bridge->settings = m.attr("settings");
    bridge->by_reason = by_reason;
    bridge->storage = py::none();
    if (!by_reason) {
        bridge->AuthFailed = kit::import_from("social_core.exceptions", "AuthFailed");
        bridge->AuthForbidden = m.attr("AuthForbidden");
        bridge->unbound = m.attr("AuthStateMissing");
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
        bridge->unbound = bridge->partial(
            bridge->AuthSessionError, "code"_a = "session_context_missing", "stage"_a = "callback",
            "context"_a = py::dict(py::arg(kUnboundMark) = "no sign-in begun in this browser answers the callback"));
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
    // The browser's binding value (the host keeps it in a short-lived cookie): a
    // callback completes only the sign-in begun with the same value.
    auto binding = [&] { return P("binding", kit::Optional(str_), py::none()).exact(str_, true).keyword_only(); };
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
                                      P("redirect_uri", str_).exact(str_), binding()},
                                     str_),
                      begin_auth)
        .async_method("complete_auth",
                      {P("self"), P("provider_name", str_).exact(str_), P("request", m.attr("Request")),
                       P("response", m.attr("Response")), binding()},
                      complete_auth)
        .build();
}
