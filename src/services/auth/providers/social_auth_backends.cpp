// social_auth_backends.cpp: the bridged subclass of each backend class: made with no
// arguments it runs on our strategy and keeps its begun sign-ins in the store; the
// additions of single backends are named by their row of the backend table.
#include "social_auth.hpp"

#include "kit/named.hpp"

namespace social_auth {

namespace {

/// The tenant claim ("tid") of a token received straight from the token endpoint;
/// None for a token that is absent or cannot be read.
py::object tenant_of(py::handle token) {
    if (!token || !PyUnicode_Check(token.ptr()) || !PyUnicode_GET_LENGTH(token.ptr())) return py::none();
    py::object claims = kit::try_except(
        [&]() -> py::object {
            py::object jwt = kit::import_module("jwt");
            return jwt.attr("decode")(token, "options"_a = py::dict("verify_signature"_a = false));
        },
        [](const py::error_already_set &) -> py::object { return py::none(); });
    return PyDict_Check(claims.ptr()) ? kit::get(claims, "tid"_id) : py::object(py::none());
}

bool same_tenant(py::handle configured, py::handle claimed) {
    if (claimed.is_none()) return false;
    return kit::eq(py::str(configured).attr("lower")(), py::str(claimed).attr("lower")());
}

/// The ID of the request that a SAML begin step left in its session.
std::optional<std::string> begun_request_id(py::handle session) {
    static const std::string suffix = "_authn_request_id";
    for (auto item : py::reinterpret_borrow<py::dict>(session)) {
        std::optional<std::string> k = utf8(item.first);
        if (k && k->size() > suffix.size() &&
            k->compare(k->size() - suffix.size(), suffix.size(), suffix) == 0)
            return utf8(item.second);
    }
    return std::nullopt;
}

/// The InResponseTo of a SAML callback's response, read without verifying it (the
/// library verifies it against the request ID it then finds); None where there is none.
py::object saml_in_response_to(Bridge &b, py::handle backend, py::handle data) {
    py::object saml_response = kit::get(data, "SAMLResponse"_id);
    if (!PyUnicode_Check(saml_response.ptr())) return py::none();
    // A configuration the library cannot use is its failure, not the response's.
    py::object config = backend.attr("generate_saml_config")(backend.attr("get_idp")(backend.attr("name")));
    return kit::try_except(
        [&]() -> py::object {
            return b.saml_response(b.saml_settings(config), saml_response).attr("get_in_response_to")();
        },
        [](const py::error_already_set &) -> py::object { return py::none(); });
}

// ---- the bridged methods ----------------------------------------------------------------------
// Each reads its arguments by the names of the signature below it is declared with.

using Self = kit::Named<"self">;
using Init = kit::Named<"self", "strategy", "redirect_uri", "args", "kwargs">;
using Complete = kit::Named<"self", "params", "args", "kwargs">;
using UserData = kit::Named<"self", "access_token", "args", "kwargs">;

py::tuple star_args(py::handle args) { return py::reinterpret_borrow<py::tuple>(args); }
py::dict star_kwargs(py::handle kwargs) { return py::reinterpret_borrow<py::dict>(kwargs); }

/// Made with no strategy, the object runs on one of our own; given one, on that one.
py::object init(Init &a) {
    py::handle self = a["self"_arg];
    const bool own = a["strategy"_arg].is_none();
    py::object strategy =
        own ? bridge_of(a).strategy_class() : py::reinterpret_borrow<py::object>(a["strategy"_arg]);
    a.super(self).attr("__init__")(strategy, *star_args(a["args"_arg]),
                                   "redirect_uri"_a = a["redirect_uri"_arg], **star_kwargs(a["kwargs"_arg]));
    if (own) strategy.attr("backend") = self;
    return py::none();
}

/// super().auth_complete([params,] *args, **kwargs): the library's own completion, the
/// callback's parameters passed on where they came.
py::object library_complete(Complete &a) {
    py::list args;
    if (!a["params"_arg].is_none()) args.append(a["params"_arg]);
    for (py::handle x : star_args(a["args"_arg])) args.append(x);
    return a.super(a["self"_arg]).attr("auth_complete"_id)(*py::tuple(args), **star_kwargs(a["kwargs"_arg]));
}

/// super().user_data(access_token, *args, **kwargs)
py::object library_user_data(UserData &a) {
    return a.super(a["self"_arg])
        .attr("user_data"_id)(a["access_token"_arg], *star_args(a["args"_arg]),
                              **star_kwargs(a["kwargs"_arg]));
}

/// The callback's parameters as the step's request data: a new dict (none: empty).
py::dict request_data(Complete &a) {
    return a["params"_arg].is_none() ? py::dict() : kit::dict(a["params"_arg]);
}

py::object saml_auth_url(Self &a) {
    py::handle self = a["self"_arg];
    Bridge &b = bridge_of(a);
    if (!own_strategy(b, self)) return a.super(self).attr("auth_url"_id)();
    py::object name = self.attr("name");
    py::object strategy = self.attr("strategy");
    self.attr("redirect_uri") = b.settings.attr("callback_url")(name);
    strategy.attr("session") = py::dict();
    strategy.attr("data") = py::dict("idp"_a = name);
    self.attr("data") = strategy.attr("data");
    py::object url = a.super(self).attr("auth_url"_id)();
    keep_pending(b, self, begun_request_id(strategy.attr("session")));
    return url;
}

py::object saml_auth_complete(Complete &a) {
    py::handle self = a["self"_arg];
    Bridge &b = bridge_of(a);
    if (!own_strategy(b, self)) return library_complete(a);
    py::object name = self.attr("name");
    py::object strategy = self.attr("strategy");
    self.attr("redirect_uri") = b.settings.attr("callback_url")(name);
    py::dict data = request_data(a);
    // One identity provider per backend: the relay state names it.
    data["RelayState"] = name;
    // Newer library releases first answer a cross-site POST with a page that posts it again from
    // our own site, so that a cookie session comes along. Our sessions live server-side, bound to
    // the browser by the caller: the response is processed as it arrives.
    py::object browser_return = b.library->browser_return_field(self);
    if (PyUnicode_Check(browser_return.ptr())) data[browser_return] = "1";
    strategy.attr("data") = data;
    self.attr("data") = data;
    // Every sign-in begins here: a response that answers no request begun in this browser
    // (unsolicited, unknown, spent, from another browser) is refused.
    return complete_pending(b, a, self, utf8(saml_in_response_to(b, self, data)), true);
}

/// The library's SAML configuration, with what python3-saml wants left out rather than None.
py::object saml_config(kit::Named<"self", "idp"> &a) {
    py::object config = a.super(a["self"_arg]).attr("generate_saml_config"_id)(a["idp"_arg]);
    // A contact person or organisation left unset is left out.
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
        if (kit::contains(sp, py::str(k)) && py::object(sp[k]).is_none()) PyDict_DelItemString(sp.ptr(), k);
    return config;
}

py::object oauth2_auth_url(kit::Named<"self", "redirect_uri"> &a) {
    py::handle self = a["self"_arg];
    Bridge &b = bridge_of(a);
    if (!a["redirect_uri"_arg].is_none()) self.attr("redirect_uri") = a["redirect_uri"_arg];
    if (!own_strategy(b, self)) return a.super(self).attr("auth_url"_id)();
    py::object strategy = self.attr("strategy");
    // A fresh session: the library would reuse a state it finds there.
    strategy.attr("session") = py::dict();
    strategy.attr("data") = py::dict();
    self.attr("data") = strategy.attr("data");
    py::object url = a.super(self).attr("auth_url"_id)();
    keep_pending(b, self, begun_state(strategy.attr("session"), py::str(self.attr("name"))));
    return url;
}

py::object oauth2_auth_complete(Complete &a) {
    py::handle self = a["self"_arg];
    Bridge &b = bridge_of(a);
    if (!own_strategy(b, self)) return library_complete(a);
    py::dict data = request_data(a);
    self.attr("strategy").attr("data") = data;
    self.attr("data") = data;
    // A state that names no sign-in begun in this browser is refused before the library reads
    // anything of the callback (an error text included); a callback without one is the library's
    // to refuse.
    std::optional<std::string> state = utf8(self.attr("get_request_state")());
    return complete_pending(b, a, self, state, state.has_value());
}

// ---- what single backends add -----------------------------------------------------------------

/// Ping Identity: the user info endpoint, with the access token as a bearer token.
py::object ping_user_data(UserData &a) {
    py::handle self = a["self"_arg];
    py::dict headers("Authorization"_a = kit::format("Bearer ", kit::str(a["access_token"_arg])));
    return self.attr("get_json")(self.attr("USERINFO_URL"), "headers"_a = headers);
}

/// Google Workspace: the library's own user data, with its checks, then the domain's.
py::object workspace_user_data(UserData &a) {
    py::handle self = a["self"_arg];
    py::object data = library_user_data(a);
    py::object domain = self.attr("setting")("DOMAIN");
    if (kit::truthy(domain) && (data.is_none() || kit::ne(kit::get(data, "hd"_id), domain)))
        kit::raise(bridge_of(a).library->AuthForbidden(self));
    return data;
}

/// Google Workspace: the domain asked for at the sign-in page.
py::object workspace_extra_arguments(Self &a) {
    py::object extra = a.super(a["self"_arg]).attr("auth_extra_arguments"_id)();
    py::object domain = a["self"_arg].attr("setting")("DOMAIN");
    if (kit::truthy(domain)) extra["hd"] = domain;
    return extra;
}

/// Microsoft Graph: the library's endpoint `which`, at the configured tenant's authority.
py::object graph_tenant_url(Self &a, py::handle which) {
    py::object url = a.super(a["self"_arg]).attr(which)();
    py::object tenant = a["self"_arg].attr("setting")("TENANT");
    if (kit::truthy(tenant))
        url = url.attr("replace")("/common/", kit::format("/", kit::str(tenant), "/"), 1);
    return url;
}
py::object graph_authorization_url(Self &a) { return graph_tenant_url(a, "authorization_url"_id); }
py::object graph_access_token_url(Self &a) { return graph_tenant_url(a, "access_token_url"_id); }

/// Microsoft Graph: with a tenant configured, only a user of that tenant, as the ID token that came
/// with the access token names it (a token that is missing or unreadable names no tenant).
py::object graph_user_data(UserData &a) {
    py::handle self = a["self"_arg];
    py::object tenant = self.attr("setting")("TENANT");
    if (kit::truthy(tenant)) {
        py::object response = kit::get(a["kwargs"_arg], "response"_id);
        py::object id_token =
            PyDict_Check(response.ptr()) ? kit::get(response, "id_token"_id) : py::object(py::none());
        if (!same_tenant(tenant, tenant_of(id_token))) kit::raise(bridge_of(a).library->AuthForbidden(self));
    }
    return library_user_data(a);
}

/// Azure AD: the configured tenant, else the common endpoints.
py::object azure_tenant_id(Self &a) {
    py::object tenant = a["self"_arg].attr("setting")("TENANT_ID");
    return kit::truthy(tenant) ? tenant : py::object(py::str("common"));
}

/// Azure AD: with a tenant configured, only a user of that tenant.
py::object azure_user_data(UserData &a) {
    py::handle self = a["self"_arg];
    py::object data = library_user_data(a);
    py::object tenant = self.attr("setting")("TENANT_ID");
    if (kit::truthy(tenant) && !same_tenant(tenant, kit::get(data, "tid"_id)))
        kit::raise(bridge_of(a).library->AuthForbidden(self));
    return data;
}

/// Made with no arguments, the object runs on a strategy of our own. Made the library's way,
/// with a strategy, it is the library's class with our checks added.
py::object bridge_class(py::module_ m, const signin::Backend &row, py::object base) {
    using P = kit::Param;
    const bool saml = row.kind == signin::Kind::Saml;
    std::vector<py::object> bases{base};
    // Every OAuth2 sign-in proves at its token exchange that it is the one that began (PKCE,
    // S256): a code obtained elsewhere is worth nothing with another sign-in's state. The
    // library's own mechanism, with its verifier kept in the sign-in's session, so with the
    // begun sign-in; services that do not know PKCE ignore its parameters.
    if (!saml) {
        py::object pkce = kit::import_from("social_core.backends.oauth", "BaseOAuth2PKCE");
        if (!PyObject_IsSubclass(base.ptr(), pkce.ptr())) bases.push_back(pkce);
    }
    kit::ClassBuilder cb(m, std::string(py::str(base.attr("__name__"))), bases);
    if (!saml) cb.attr("DEFAULT_USE_PKCE", py::bool_(true));
    py::object base_doc = base.attr("__doc__");
    cb.doc(base_doc.is_none() ? std::string() : std::string(py::str(base_doc)));
    kit::method(cb, "__init__",
                {P("self"), P("strategy", {}, py::none()), P("redirect_uri", {}, py::none()),
                 kit::star_args(), kit::star_kwargs()},
                init);
    // The callback's parameters are the request data of the step; a step on our own strategy
    // starts with an empty session, which the store fills for a callback.
    const kit::Signature complete{P("self"), P("params", {}, py::none()), kit::star_args(),
                                  kit::star_kwargs()};
    if (saml) {
        kit::method(cb, "auth_url", {P("self")}, saml_auth_url);
        kit::method(cb, "auth_complete", complete, saml_auth_complete);
        kit::method(cb, "generate_saml_config", {P("self"), P("idp", {}, py::none())}, saml_config);
        return cb.make();
    }
    kit::method(cb, "auth_url", {P("self"), P("redirect_uri", {}, py::none())}, oauth2_auth_url);
    kit::method(cb, "auth_complete", complete, oauth2_auth_complete);
    const kit::Signature user_data{P("self"), P("access_token"), kit::star_args(), kit::star_kwargs()};
    // Users keyed by the token's "sub", which the identity service never gives to another
    // identity, on every library release: older ones key them by a user name or an e-mail
    // address, which a new identity may carry later.
    switch (row.id) {
    case signin::Id::Google:
    case signin::Id::GoogleWorkspace:
    case signin::Id::AzureOAuth2:
    case signin::Id::OktaOAuth2:
    case signin::Id::Keycloak: cb.attr(kStableIdKey, py::str("sub")); break;
    default: break;
    }
    switch (row.id) {
    case signin::Id::PingIdentity: kit::method(cb, "user_data", user_data, ping_user_data); break;
    case signin::Id::GoogleWorkspace:
        kit::method(cb, "user_data", user_data, workspace_user_data);
        kit::method(cb, "auth_extra_arguments", {P("self")}, workspace_extra_arguments);
        break;
    case signin::Id::MicrosoftGraph:
        kit::method(cb, "authorization_url", {P("self")}, graph_authorization_url);
        kit::method(cb, "access_token_url", {P("self")}, graph_access_token_url);
        kit::method(cb, "user_data", user_data, graph_user_data);
        break;
    case signin::Id::AzureOAuth2:
        cb.property("tenant_id", kit::named_body("tenant_id", {P("self")}, azure_tenant_id));
        kit::method(cb, "user_data", user_data, azure_user_data);
        break;
    default: break;
    }
    return cb.make();
}

}  // namespace

py::dict bridged_backends(py::module_ m) {
    py::dict table;
    for (const signin::Backend &row : signin::backends())
        table[row.key] = bridge_class(m, row, m.attr(row.cls));
    return table;
}

/// Whether the backend object runs on our own strategy (made with no arguments), not
/// on one that its maker handed it, as the library's own way of making backends does.
bool own_strategy(const Bridge &b, py::handle backend) {
    return kit::isinstance(kit::getattr(backend, "strategy"_id, py::none()), b.strategy_class);
}

/// Tie this step to the caller's browser: the value that a begin stores with the
/// pending sign-in and that its callback must bring again; and a begin to the client
/// whose waiting sign-ins are counted.
void bind_to_browser(const Bridge &b, py::handle backend, py::handle binding, py::handle client) {
    if (!own_strategy(b, backend)) return;
    py::object strategy = backend.attr("strategy");
    strategy.attr("binding") = binding;
    strategy.attr("client") = client;
}

}  // namespace social_auth
