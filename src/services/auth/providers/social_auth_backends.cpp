// social_auth_backends.cpp: the bridged subclass of each backend class: made with no
// arguments it runs on our strategy and keeps its begun sign-ins in the store; the
// additions of single backends are named by their row of the backend table.
#include "social_auth.hpp"

namespace social_auth {

py::object HiddenClass::build() {
    py::object saved = kit::getattr(m_, py::str(name_), py::none());
    bool had = kit::has_attr(m_, name_.c_str());
    py::object cls = ClassBuilder::build();
    if (had)
        m_.attr(name_.c_str()) = saved;
    else
        PyObject_DelAttrString(m_.ptr(), name_.c_str());
    return cls;
}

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

/// The library's call with the callback's parameters passed on, where they came.
py::object library_call(kit::Args &a, py::handle self, const char *name) {
    py::list args;
    if (!a[1].is_none()) args.append(a[1]);
    for (py::handle x : py::reinterpret_borrow<py::tuple>(a[2])) args.append(x);
    return a.super(self).attr(name)(*py::tuple(args), **py::reinterpret_borrow<py::dict>(a[3]));
}

/// Made with no arguments, the object runs on a strategy of our own. Made the library's
/// way, with a strategy, it is the library's class with our checks added.
py::object bridge_class(py::module_ m, Bridge &b, const signin::Backend &row, py::object base) {
    using P = kit::Param;
    Bridge *bp = &b;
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
    HiddenClass cb(m, std::string(py::str(base.attr("__name__"))), bases);
    if (!saml) cb.attr("DEFAULT_USE_PKCE", py::bool_(true));
    py::object base_doc = base.attr("__doc__");
    cb.doc(base_doc.is_none() ? std::string() : std::string(py::str(base_doc)));
    cb.method("__init__",
              {P("self"), P("strategy", {}, py::none()), P("redirect_uri", {}, py::none()), kit::star_args(),
               kit::star_kwargs()},
              [bp](kit::Args &a) {
                  const bool own = a[1].is_none();
                  py::object strategy = own ? bp->strategy_class() : py::reinterpret_borrow<py::object>(a[1]);
                  a.super(a[0]).attr("__init__")(strategy, *py::reinterpret_borrow<py::tuple>(a[3]),
                                                 "redirect_uri"_a = a[2],
                                                 **py::reinterpret_borrow<py::dict>(a[4]));
                  if (own) strategy.attr("backend") = a[0];
                  return py::none();
              });
    // The callback's parameters are the request data of the step; a step on our own
    // strategy starts with an empty session, which the store fills for a callback.
    const kit::Signature complete_sig{P("self"), P("params", {}, py::none()), kit::star_args(),
                                      kit::star_kwargs()};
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
            py::dict data = a[1].is_none() ? py::dict() : kit::dict(a[1]);
            // One identity provider per backend: the relay state names it.
            data["RelayState"] = name;
            // Newer library releases first answer a cross-site POST with a page
            // that posts it again from our own site, so that a cookie session
            // comes along. Our sessions live server-side, bound to the browser
            // by the caller: the response is processed as it arrives.
            py::object browser_return = bp->library->browser_return_field(self);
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
                if (kit::contains(sp, py::str(k)) && py::object(sp[k]).is_none())
                    PyDict_DelItemString(sp.ptr(), k);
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
        py::dict data = a[1].is_none() ? py::dict() : kit::dict(a[1]);
        self.attr("strategy").attr("data") = data;
        self.attr("data") = data;
        // A state that names no sign-in begun in this browser is refused before the library
        // reads anything of the callback (an error text included); a callback without one is
        // the library's to refuse.
        std::optional<std::string> state = utf8(self.attr("get_request_state")());
        return complete_pending(*bp, a, self, state, state.has_value());
    });
    // What single backends add.
    switch (row.id) {
    case signin::Id::PingIdentity: {
        cb.method("user_data", {P("self"), P("access_token"), kit::star_args(), kit::star_kwargs()},
                  [](kit::Args &a) {
                      return py::object(a[0].attr("get_json")(
                          a[0].attr("USERINFO_URL"), "headers"_a = py::dict("Authorization"_a = kit::format(
                                                                                "Bearer ", kit::str(a[1])))));
                  });
        break;
    }
    case signin::Id::GoogleWorkspace: {
        // The library's own user data, with its checks, then the domain's.
        cb.method("user_data", {P("self"), P("access_token"), kit::star_args(), kit::star_kwargs()},
                  [bp](kit::Args &a) {
                      py::object data =
                          a.super(a[0]).attr("user_data")(a[1], *py::reinterpret_borrow<py::tuple>(a[2]),
                                                          **py::reinterpret_borrow<py::dict>(a[3]));
                      py::object domain = a[0].attr("setting")("DOMAIN");
                      if (kit::truthy(domain) && (data.is_none() || kit::ne(kit::get(data, "hd"_id), domain)))
                          kit::raise(bp->library->AuthForbidden(a[0]));
                      return data;
                  });
        cb.method("auth_extra_arguments", {P("self")}, [](kit::Args &a) {
            py::object extra = a.super(a[0]).attr("auth_extra_arguments")();
            py::object domain = a[0].attr("setting")("DOMAIN");
            if (kit::truthy(domain)) extra["hd"] = domain;
            return extra;
        });
        break;
    }
    case signin::Id::MicrosoftGraph: {
        auto tenant_url = [](const char *which) {
            return [which](kit::Args &a) {
                py::object url = a.super(a[0]).attr(which)();
                py::object tenant = a[0].attr("setting")("TENANT");
                if (kit::truthy(tenant))
                    url = url.attr("replace")("/common/", kit::format("/", kit::str(tenant), "/"), 1);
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
                          py::object response = kit::get(a[3], "response"_id);
                          py::object id_token = PyDict_Check(response.ptr())
                                                    ? kit::get(response, "id_token"_id)
                                                    : py::object(py::none());
                          if (!same_tenant(tenant, tenant_of(id_token)))
                              kit::raise(bp->library->AuthForbidden(a[0]));
                      }
                      return py::object(
                          a.super(a[0]).attr("user_data")(a[1], *py::reinterpret_borrow<py::tuple>(a[2]),
                                                          **py::reinterpret_borrow<py::dict>(a[3])));
                  });
        break;
    }
    case signin::Id::AzureOAuth2: {
        cb.property("tenant_id", [](kit::Args &a) {
            py::object tenant = a[0].attr("setting")("TENANT_ID");
            return kit::truthy(tenant) ? tenant : py::object(py::str("common"));
        });
        cb.method("user_data", {P("self"), P("access_token"), kit::star_args(), kit::star_kwargs()},
                  [bp](kit::Args &a) {
                      py::object data =
                          a.super(a[0]).attr("user_data")(a[1], *py::reinterpret_borrow<py::tuple>(a[2]),
                                                          **py::reinterpret_borrow<py::dict>(a[3]));
                      py::object tenant = a[0].attr("setting")("TENANT_ID");
                      if (kit::truthy(tenant) && !same_tenant(tenant, kit::get(data, "tid"_id)))
                          kit::raise(bp->library->AuthForbidden(a[0]));
                      return data;
                  });
        break;
    }
    default: break;
    }
    return cb.build();
}

}  // namespace

py::dict bridged_backends(py::module_ m, Bridge &b) {
    py::dict table;
    for (const signin::Backend &row : signin::backends())
        table[row.key] = bridge_class(m, b, row, m.attr(row.cls));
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
