// social_auth.cpp: sign-in at outside OAuth2 and SAML identity services through social-auth-core.
//
// The library's backends want a strategy (settings, session, request data) and
// finish a sign-in with a stored user. This module's backend table holds a
// bridged subclass of each backend class: made with no arguments, it carries a
// strategy of our own that reads the object's `settings`, keeps the OAuth2
// state and the SAML request ID server-side, and hands back user details.
//
// This file holds the module's body and the provider's handlers; the parts they
// use are listed in social_auth.hpp.
#include "social_auth.hpp"

#include "kit/routes.hpp"

namespace social_auth {
namespace {

// What one log line, and one answer's text taken from outside, may hold.
constexpr Py_ssize_t kLogChars = 2000;
constexpr Py_ssize_t kAnswerChars = 200;

bool bidi_control(Py_UCS4 c) {
    return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

/// Outside text for a log line or an answer: as kit::escape_controls makes it, with its own
/// backslashes doubled (so that "\\n" in the text never reads as an escaped newline) and the
/// bidirectional controls escaped too (U+202E and its kin would reorder what follows them).
py::str escape(py::handle text, Py_ssize_t max_chars) {
    py::str s = py::reinterpret_borrow<py::str>(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    const int kind = PyUnicode_KIND(s.ptr());
    const void *data = PyUnicode_DATA(s.ptr());
    bool plain = true;
    for (Py_ssize_t i = 0; plain && i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        plain = c != '\\' && !bidi_control(c);
    }
    if (!plain) {
        std::u32string out;
        out.reserve(static_cast<std::size_t>(n));
        static const char hex[] = "0123456789abcdef";
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c == '\\') {
                out += U"\\\\";
            } else if (bidi_control(c)) {
                out += U"\\u";
                for (int shift = 12; shift >= 0; shift -= 4)
                    out += static_cast<char32_t>(hex[(c >> shift) & 0xf]);
            } else {
                out += static_cast<char32_t>(c);
            }
        }
        PyObject *r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), Py_ssize_t(out.size()));
        if (!r) throw py::error_already_set();
        s = py::reinterpret_steal<py::str>(r);
    }
    return kit::escape_controls(s, max_chars);
}

/// A log line of the module. Its text carries what came from outside (the backend key of the
/// path, callback parameter names, the identity service's error texts): escaped, so that none
/// of it starts a line of its own.
void log(const kit::Args &a, py::handle level, py::handle message) {
    kit::log(a.global("logger"), level, escape(message, kLogChars));
}

/// "Authentication failed: " and an error's text, for an answer: bounded and escaped, and
/// without the prefix twice where the library's text begins with it already.
py::str failed_detail(py::handle message) {
    static const char *const prefix = "Authentication failed: ";
    py::str text = escape(message, kAnswerChars);
    if (kit::truthy(text.attr("startswith")(prefix))) return text;
    return kit::format(prefix, text);
}

/// The names of a mapping's keys, joined for log lines that must carry names and
/// never values; a key that is not text is shown in its text form.
py::str names_of(py::handle mapping) {
    py::list names;
    for (py::handle k : py::reinterpret_borrow<py::object>(mapping)) names.append(py::str(k));
    return kit::join(py::str(", "), names);
}

kit::Task get_backend(kit::Named<"self", "provider_name"> a) {
    py::handle self = a["self"_arg], key = a["provider_name"_arg];
    py::object backends = self.attr("backends");
    if (!kit::contains(backends, key))
        co_return kit::Raise{a.global("ValueError")(kit::format("Provider ", key, " not supported"))};
    py::object backend = backends[key]();
    py::object configs = self.attr("backend_configs");
    if (kit::contains(configs, key)) {
        log(a, "debug"_id, kit::format("Configuring backend for ", key));
        for (py::handle pair : configs[key].attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
            if (!kit::has_attr(backend, "settings")) backend.attr("settings") = py::dict();
            backend.attr("settings")[kv[0]] = kv[1];
        }
    }
    co_return backend;
}

kit::Task begin_auth(kit::Named<"self", "provider_name", "redirect_uri", "binding", "client"> a) {
    py::handle self = a["self"_arg], key = a["provider_name"_arg], redirect_uri = a["redirect_uri"_arg];
    log(a, "info"_id, kit::format("Beginning auth flow for provider: ", key));
    py::object backend = co_await kit::call_method(self, "get_backend"_id, key);
    py::object url;
    bool failed = false;
    py::object error;
    try {
        py::object run_sync = a.global("run_sync");
        bind_to_browser(bridge_of(a), backend, a["binding"_arg], a["client"_arg]);
        py::object pending;
        if (kit::isinstance(backend, a.global("SAMLAuth"))) {
            log(a, "debug"_id, py::str("Using SAML auth flow"));
            pending = run_sync(backend.attr("auth_url"));
        } else {
            log(a, "debug"_id, kit::format("Using OAuth flow with redirect_uri: ", redirect_uri));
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
        kit::rethrow_passing(a, e, kit::Passes::http_errors);
        failed = true;
        error = e.value();
    }
    if (failed) {
        // The store's own answer (too many sign-ins begun from one client) reaches the caller.
        if (kit::isinstance(error, a.global("HTTPException"))) co_return kit::Raise{error};
        py::str msg = py::str(error);
        if (PyErr_GivenExceptionMatches(error.ptr(), bridge_of(a).library->library_failure.ptr())) {
            log(a, "error"_id,
                kit::format("Social auth error beginning authentication with ", key, ": ", msg));
            co_return kit::raise_during(kit::http_error(a, 401, failed_detail(msg)), error);
        }
        log(a, "error"_id, kit::format("Error beginning authentication with ", key, ": ", msg));
        co_return kit::raise_during(
            kit::http_error(a, 500,
                            kit::format("Authentication initialization failed: ", escape(msg, kAnswerChars))),
            error);
    }
    co_return url;
}

/// The complete table: the HTTPException for a failure of complete_auth.
py::object completion_failure(const kit::Args &a, py::handle key, py::handle error) {
    py::object missing = py::none();
    Failure row = bridge_of(a).library->classify(a, error, missing);
    py::str k = py::str(key), msg = py::str(error);
    // A reason code's text says that something is missing but not what: name it.
    if (row == Failure::Missing && !missing.is_none())
        msg = kit::format("Missing needed parameter ", kit::str(missing));
    auto log = [&](py::handle level, const char *prefix) {
        social_auth::log(a, level, kit::format(prefix, k, ": ", msg));
    };
    switch (row) {
    case Failure::Token:
        log("error"_id, "Social auth token error with ");
        return kit::http_error(a, 401, py::str("Authentication failed: Invalid token or token error."));
    case Failure::Forbidden:
        log("error"_id, "Social auth forbidden error with ");
        return kit::http_error(a, 403, py::str("Authentication failed: Access denied by provider."));
    case Failure::Missing:
        log("error"_id, "Social auth missing parameter error with ");
        return kit::http_error(a, 400,
                               kit::format("Authentication failed: Missing required parameter - ",
                                           escape(msg, kAnswerChars), "."));
    case Failure::State:
        log("error"_id, "Social auth state error with ");
        return kit::http_error(
            a, 401, py::str("Authentication failed: Invalid or missing state parameter (potential CSRF)."));
    case Failure::Canceled:
        log("warning"_id, "Social auth canceled by user for ");
        return kit::http_error(a, 400, py::str("Authentication canceled."));
    case Failure::Exchange:
        log("error"_id, "Social auth request refused by the identity service for ");
        return kit::http_error(
            a, 401,
            py::str(
                "Authentication failed: The identity service refused the request to finish the sign-in."));
    case Failure::General:
        log("error"_id, "General social auth error completing authentication with ");
        return kit::http_error(a, 401, failed_detail(msg));
    case Failure::Value:
        log("error"_id, "Validation error completing authentication with ");
        return kit::http_error(a, 400, escape(msg, kAnswerChars));
    case Failure::Other: break;
    }
    // The traceback with the error: what it quotes (an identity service's values in a
    // failed statement's parameters, say) escaped like the line itself, chunk by chunk, so
    // that every line of it starts as the traceback starts it.
    py::list chunks;
    py::object formatted =
        kit::import_from("traceback", "TracebackException").attr("from_exception")(error).attr("format")();
    for (py::handle chunk : formatted) chunks.append(escape(py::str(chunk).attr("rstrip")("\n"), kLogChars));
    a.global("logger").attr("error")(kit::format(
        escape(kit::format("Unexpected error completing authentication with ", k, ": ", msg), kLogChars),
        "\n", kit::join(py::str("\n"), chunks)));
    return kit::http_error(a, 500, py::str("Authentication failed due to an internal server error."));
}

/// The attribute `name` of the request, or None where the request object (only its
/// query_params is required of it) has none or cannot say.
py::object request_part(py::handle request, const char *name) {
    return kit::try_except([&]() -> py::object { return request.attr(name); },
                           [](const py::error_already_set &) -> py::object { return py::none(); });
}

/// Fields of an url-encoded form body (a SAML response comes POSTed).
kit::Task form_fields(py::object request, py::object parse_qsl) {
    py::dict fields;
    py::object method = request_part(request, "method");
    if (!PyUnicode_Check(method.ptr()) || !method.equal(py::str("POST"))) co_return fields;
    py::object headers = request_part(request, "headers");
    if (headers.is_none()) co_return fields;
    py::object ctype = kit::get(headers, "content-type"_id, py::str(""));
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
    py::object v = kit::get(d, py::str(first));
    return kit::truthy(v) ? v : kit::get(d, py::str(second));
}

kit::Task complete_auth(kit::Named<"self", "provider_name", "request", "response", "binding"> a) {
    py::handle self = a["self"_arg], key = a["provider_name"_arg], request = a["request"_arg],
               response = a["response"_arg];
    py::object failure, failed;  // the answer to a failure, and the failure
    py::object user;
    try {
        py::object backend = co_await kit::call_method(self, "get_backend"_id, key);
        bind_to_browser(bridge_of(a), backend, a["binding"_arg], py::none());
        py::dict params = kit::dict(request.attr("query_params"));
        py::object form =
            co_await form_fields(py::reinterpret_borrow<py::object>(request), bridge_of(a).parse_qsl);
        params.attr("update")(form);
        log(a, "debug"_id, kit::format("Completing auth for ", key, " with params: ", names_of(params)));
        if (kit::isinstance(backend, a.global("SAMLAuth"))) {
            if (!kit::truthy(kit::get(params, "SAMLResponse"_id)))
                kit::raise(kit::http_error(a, 400, py::str("Missing SAML Response")));
            log(a, "debug"_id, py::str("Processing SAML response"));
        } else {
            log(a, "debug"_id, py::str("Processing OAuth response"));
        }
        py::object user_data = co_await a.global("run_sync")(backend.attr("auth_complete"), params);
        if (!kit::truthy(user_data))
            kit::raise(
                kit::http_error(a, 401, failed_detail(kit::format("No user data received from ", key))));
        log(a, "debug"_id, kit::format("Received user data from ", key, ": ", names_of(user_data)));
        py::object groups = kit::get(user_data, "groups"_id, py::list());
        py::object department = kit::get(user_data, "department"_id);
        py::object job_title = kit::get(user_data, "job_title"_id);
        py::dict info;
        info["provider"] = key;
        info["external_id"] = first_or(user_data, "id", "sub");
        info["email"] = kit::get(user_data, "email"_id);
        info["username"] = first_or(user_data, "username", "email");
        info["full_name"] = first_or(user_data, "name", "full_name");
        info["first_name"] = first_or(user_data, "first_name", "given_name");
        info["last_name"] = first_or(user_data, "last_name", "family_name");
        info["groups"] = groups;
        info["department"] = department;
        info["job_title"] = job_title;
        info["custom_attributes"] = kit::get(user_data, "custom_attributes"_id, py::dict());
        // Where an older library release keyed this user otherwise, the host finds
        // the user by those identifiers of this provider and moves them to the new one.
        py::object previous = kit::get(user_data, py::str(kPreviousIds));
        if (kit::truthy(previous)) info[kPreviousIds] = previous;
        py::object service = self.attr("auth_service");
        user = co_await kit::call_method(service, "create_or_update_oauth_user"_id, info);
        py::object token = co_await service.attr("create_access_token")(
            "data"_a = py::dict("sub"_a = user.attr("username")));
        kit::call_method(service, "set_access_token_cookie"_id, response, token);
    } catch (py::error_already_set &e) {
        kit::rethrow_passing(a, e, kit::Passes::http_errors);
        failed = e.value();
        failure = completion_failure(a, key, failed);
    }
    if (failure) co_return kit::raise_during(failure, failed);
    co_return user;
}

kit::Task authenticate(kit::Named<"self", "credentials"> a) {
    py::handle self = a["self"_arg], credentials = a["credentials"_arg];
    if (!kit::truthy(credentials) || !PyDict_Check(credentials.ptr()))
        co_return kit::Raise{a.global("ValueError")("Invalid credentials format")};
    py::object provider = kit::get(credentials, "provider"_id);
    py::object username = kit::get(credentials, "username"_id);
    py::object password = kit::get(credentials, "password"_id);
    if (!kit::truthy(provider) || !kit::truthy(username) || !kit::truthy(password))
        co_return kit::Raise{a.global("ValueError")("Missing required credentials")};
    py::object result = py::none();
    try {
        py::object user =
            co_await kit::call_method(self.attr("auth_service"), "get_user_by_username"_id, username);
        // The user record checks the password against its own hash, in constant time.
        if (kit::truthy(user) && kit::truthy(kit::call_method(user, "verify_password"_id, password)))
            result = user;
    } catch (py::error_already_set &e) {
        kit::rethrow_passing(a, e, kit::Passes::nothing);
        log(a, "error"_id, kit::format("Authentication failed: ", kit::exc_text(e)));
        result = py::none();
    }
    co_return result;
}

kit::Task validate_token(kit::Named<"self", "token"> a) {
    py::handle self = a["self"_arg], token = a["token"_arg];
    if (!PyUnicode_GET_LENGTH(token.ptr())) co_return py::bool_(false);
    bool valid = false;
    try {
        py::object user = co_await kit::call_method(self.attr("auth_service"), "get_user_by_token"_id, token);
        valid = !user.is_none();
    } catch (py::error_already_set &e) {
        kit::rethrow_passing(a, e, kit::Passes::nothing);
        log(a, "error"_id, kit::format("Token validation failed: ", kit::exc_text(e)));
        valid = false;
    }
    co_return py::bool_(valid);
}

kit::Task get_user_info(kit::Named<"self", "token", "provider_name"> a) {
    py::handle self = a["self"_arg], token = a["token"_arg];
    if (!PyUnicode_GET_LENGTH(token.ptr())) co_return py::none();
    py::object result = py::none();
    try {
        py::object user = co_await kit::call_method(self.attr("auth_service"), "get_user_by_token"_id, token);
        if (kit::truthy(user)) {
            py::dict d;
            d["id"] = py::str(user.attr("id"));
            for (const char *f : {"username", "email", "full_name", "is_active", "is_superuser"})
                d[f] = user.attr(f);
            result = d;
        }
    } catch (py::error_already_set &e) {
        kit::rethrow_passing(a, e, kit::Passes::nothing);
        log(a, "error"_id, kit::format("Failed to get user info from token: ", kit::exc_text(e)));
        result = py::none();
    }
    co_return result;
}

kit::Task run_sync(kit::Named<"func", "args", "kwargs"> a) {
    py::object loop = a.global("asyncio").attr("get_event_loop")();
    // partial keeps its own copy of the keyword arguments.
    py::object call = bridge_of(a).partial(a["func"_arg], *py::reinterpret_borrow<py::tuple>(a["args"_arg]),
                                           **py::reinterpret_borrow<py::dict>(a["kwargs"_arg]));
    py::object result = co_await loop.attr("run_in_executor")(py::none(), call);
    co_return result;
}

}  // namespace
}  // namespace social_auth

KIT_MODULE(social_auth, m) {
    using namespace social_auth;
    kit::import_names(m, "fastapi", {"Request", "Response", "HTTPException"});
    kit::import_names(m, "social_core.backends.oauth", {"BaseOAuth2"});
    for (const signin::Backend &row : signin::backends())
        if (row.module) kit::import_names(m, row.module, {row.cls});
    kit::import_names(m, "social_core.backends.saml", {"SAMLAuth"});
    kit::import_names(m, "social_core.backends.open_id_connect", {"OpenIdConnectAuth"});
    std::unique_ptr<Library> library = load_library(m);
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
    kit::import_names(m, "datetime", {"datetime", "timezone"});

    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

    using P = kit::Param;
    kit::Signature run_sync_sig({P("func"), kit::star_args(), kit::star_kwargs()});
    kit::def_async(m, "run_sync", run_sync_sig, kit::named_body("run_sync", run_sync_sig, run_sync));
    define_adapters(m);

    // The bridge lives as long as the module: every backend class and strategy refers to it.
    auto *bridge = new Bridge();
    m.attr("_bridge") = py::capsule(bridge, [](void *p) { delete static_cast<Bridge *>(p); });
    read_translations(*bridge);
    bridge->time = kit::import_module("time");
    bridge->store_metadata = make_store_table();
    bridge->sql = kit::import_from("sqlalchemy", "text");
    bridge->json_dumps = m.attr("json").attr("dumps");
    bridge->json_loads = m.attr("json").attr("loads");
    bridge->sha256 = kit::import_from("hashlib", "sha256");
    bridge->token_hex = kit::import_from("secrets", "token_hex");
    bridge->http_exception = m.attr("HTTPException");
    bridge->saml_response = kit::import_from("onelogin.saml2.response", "OneLogin_Saml2_Response");
    bridge->saml_settings = kit::import_from("onelogin.saml2.settings", "OneLogin_Saml2_Settings");
    bridge->partial = kit::import_from("functools", "partial");
    bridge->parse_qsl = kit::import_from("urllib.parse", "parse_qsl");
    bridge->urlparse = kit::import_from("urllib.parse", "urlparse");
    bridge->settings = m.attr("settings");
    bridge->library = std::move(library);
    bridge->SAMLAuth = m.attr("SAMLAuth");
    bridge->strategy_class = make_strategy_class(m, *bridge);
    py::dict table = bridged_backends(m);

    py::object str_ = kit::str_type();
    // The browser's binding value (the host keeps it in a short-lived cookie): a
    // callback completes only the sign-in begun with the same value. The client (its
    // address, as the host names it) is whose waiting sign-ins a begin counts.
    auto optional_text = [&](const char *name) {
        return P(name, kit::Optional(str_), py::none()).exact(str_, true).keyword_only();
    };
    kit::ClassBuilder provider(m, "SocialAuthProvider", {m.attr("AuthProvider")});
    // Each handler reads its arguments by the names it is declared with here.
    kit::method(provider, "__init__", {P("self")}, [table](kit::Named<"self"> &a) -> py::object {
        py::handle self = a["self"_arg];
        self.attr("auth_service") = a.global("AuthService")();
        self.attr("backend_configs") = py::dict();
        // A table of its own for each provider (py::dict(table) would be the same object).
        PyObject *own = PyDict_Copy(table.ptr());
        if (!own) throw py::error_already_set();
        self.attr("backends") = py::reinterpret_steal<py::dict>(own);
        return py::none();
    });
    kit::async_method(provider, "authenticate", {P("self"), P("credentials")}, authenticate);
    kit::async_method(provider, "validate_token", {P("self"), P("token", str_).exact(str_)}, validate_token);
    kit::async_method(provider, "get_user_info",
                      {P("self"), P("token", str_).exact(str_),
                       P("provider_name", kit::Optional(str_), py::none()).exact(str_, true)},
                      get_user_info);
    kit::async_method(provider, "get_backend", {P("self"), P("provider_name", str_).exact(str_)},
                      get_backend);
    kit::async_method(
        provider, "begin_auth",
        kit::Signature({P("self"), P("provider_name", str_).exact(str_), P("redirect_uri", str_).exact(str_),
                        optional_text("binding"), optional_text("client")},
                       str_),
        begin_auth);
    kit::async_method(provider, "complete_auth",
                      {P("self"), P("provider_name", str_).exact(str_), P("request", m.attr("Request")),
                       P("response", m.attr("Response")), optional_text("binding")},
                      complete_auth);
    provider.build();
}
