// social_auth_library.cpp: what differs between the library's generations.
#include "social_auth.hpp"

namespace social_auth {
namespace {

// The mark on our own refusal of an unbound callback (social-auth-core 7 and later).
constexpr const char *kUnboundMark = "sign_in";
// What our refusal of an unbound callback says: it is no attack as such, and an operator
// must not take every one for one.
constexpr const char *kNotFound = "this sign-in was not begun here, has expired or was already used";

/// Our refusal of a callback that no begun sign-in answers: the library's class for a session
/// that lacks the sign-in, with a text of its own.
py::object refusal_class(py::module_ m, py::object base) {
    kit::ClassBuilder cb(m, "SignInNotFound", {std::move(base)});
    cb.doc("No sign-in begun in this browser answers the callback.")
        .method("__str__", {kit::Param("self")}, [](kit::Args &) { return py::object(py::str(kNotFound)); });
    return cb.make();
}

// What our refusal of an expired sign-in says.
constexpr const char *kExpired = "This sign-in has expired; please sign in again.";

/// Our refusal of a callback whose sign-in has expired: a failure of the library's own family.
py::object expired_class(py::module_ m, py::object base) {
    kit::ClassBuilder cb(m, "SignInExpired", {std::move(base)});
    cb.doc("The sign-in that the callback answers has run out of time.")
        .method("__str__", {kit::Param("self")}, [](kit::Args &) { return py::object(py::str(kExpired)); });
    return cb.make();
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

constexpr const char *kExceptions = "social_core.exceptions";

/// social-auth-core 5: a class per situation.
class ClassPerSituation : public Library {
public:
    explicit ClassPerSituation(py::module_ m) {
        kit::import_names(m, kExceptions,
                          {"AuthException", "AuthForbidden", "AuthMissingParameter", "AuthStateMissing",
                           "AuthStateForbidden", "AuthTokenError", "AuthCanceled"});
        AuthFailed = kit::import_from(kExceptions, "AuthFailed");
        AuthForbidden = m.attr("AuthForbidden");
        unbound = refusal_class(m, m.attr("AuthStateMissing"));
        library_failure = m.attr("AuthException");
        expired = expired_class(m, m.attr("AuthException"));
        storage = py::none();
    }

    /// The classes are the module's globals, looked up per failure.
    Failure classify(const kit::Args &a, py::handle error, py::object &) const override {
        auto is = [&](const char *name) {
            return PyErr_GivenExceptionMatches(error.ptr(), a.global(name).ptr()) != 0;
        };
        if (is("AuthTokenError")) return Failure::Token;
        if (is("AuthForbidden")) return Failure::Forbidden;
        if (is("AuthMissingParameter")) return Failure::Missing;
        if (is("AuthStateMissing") || is("AuthStateForbidden")) return Failure::State;
        // The library takes any 400 of the identity service for a cancel; one that answers the
        // token request (which it passes on as the failure's response) refused the code.
        if (is("AuthCanceled"))
            return kit::getattr(error, "response"_id, py::none()).is_none() ? Failure::Canceled
                                                                            : Failure::Exchange;
        if (is("AuthException")) return Failure::General;
        if (is("ValueError")) return Failure::Value;
        return Failure::Other;
    }

    /// The library keys some backends' users by what the identity service may give to another
    /// identity later (a user name, an e-mail address): those are keyed by the stable key instead,
    /// and the library's key is the previous one.
    py::object user_id(py::handle backend, py::handle details, py::handle response,
                       py::list &previous) const override {
        py::object uid = backend.attr("get_user_id")(details, response);
        py::object key = kit::getattr(backend, py::str(kStableIdKey), py::none());
        if (!PyUnicode_Check(key.ptr()) || !PyDict_Check(response.ptr())) return uid;
        py::object stable = kit::get(response, key);
        if (!PyUnicode_Check(stable.ptr()) || !PyUnicode_GET_LENGTH(stable.ptr())) return uid;
        if (kit::truthy(uid) && kit::ne(py::str(uid), stable)) previous.append(py::str(uid));
        return stable;
    }
    py::object browser_return_field(py::handle) const override { return py::none(); }
};

/// social-auth-core 7 and later: a class per kind of failure, told apart by a reason code.
class ReasonCodes : public Library {
public:
    explicit ReasonCodes(py::module_ m) : SAMLAuth(m.attr("SAMLAuth")) {
        // Each name of a situation stands for the class its situations are raised as now.
        kit::import_names(m, kExceptions, {"AuthException", "AuthCanceled"});
        const char *stand_ins[][2] = {{"AuthForbidden", "AuthPolicyError"},
                                      {"AuthMissingParameter", "AuthInputError"},
                                      {"AuthStateMissing", "AuthSessionError"},
                                      {"AuthStateForbidden", "AuthSessionError"},
                                      {"AuthTokenError", "AuthCredentialError"}};
        for (auto &s : stand_ins) m.attr(s[0]) = kit::import_from(kExceptions, s[1]);
        auto take = [&](const char *name) { return kit::import_from(kExceptions, name); };
        AuthCanceled = m.attr("AuthCanceled");
        AuthInputError = take("AuthInputError");
        AuthSessionError = take("AuthSessionError");
        AuthResponseError = take("AuthResponseError");
        AuthCredentialError = take("AuthCredentialError");
        AuthPolicyError = take("AuthPolicyError");
        AuthConfigurationError = take("AuthConfigurationError");
        py::object partial = kit::import_from("functools", "partial");
        AuthFailed = partial(AuthConfigurationError, "code"_a = "invalid_setting",
                             "parameter"_a = signin::saml::kMetadataUrl);
        AuthForbidden =
            partial(AuthPolicyError, "code"_a = "authentication_disallowed", "stage"_a = "user_info");
        unbound = partial(refusal_class(m, AuthSessionError), "code"_a = "session_context_missing",
                          "stage"_a = "callback", "context"_a = py::dict(py::arg(kUnboundMark) = kNotFound));
        // A setting missing or wrong was an AuthException before it had a class of its own.
        library_failure = py::make_tuple(m.attr("AuthException"), AuthConfigurationError);
        expired = expired_class(m, m.attr("AuthException"));
        storage = make_storage();
    }

    /// Each situation lands in the row it landed in when it had a class of its own.
    Failure classify(const kit::Args &, py::handle error, py::object &missing) const override {
        auto is = [&](const py::object &cls) {
            return PyErr_GivenExceptionMatches(error.ptr(), cls.ptr()) != 0;
        };
        std::string code;
        py::object code_obj = kit::getattr(error, "code"_id, py::none());
        if (PyUnicode_Check(code_obj.ptr())) code = py::str(code_obj);
        // The SAML request-ID checks were general failures before they were session errors.
        bool saml = kit::isinstance(kit::getattr(error, "backend"_id, py::none()), SAMLAuth);
        if (is(AuthCredentialError)) return Failure::Token;
        if (is(AuthResponseError) && !saml &&
            (code == "invalid_signature" || code == "invalid_claim" || code == "nonce_mismatch" ||
             code == "response_expired" || code == "response_not_yet_valid"))
            return Failure::Token;
        if (is(AuthPolicyError)) return Failure::Forbidden;
        if ((is(AuthInputError) && code == "missing_parameter") ||
            (is(AuthResponseError) && code == "missing_claim") ||
            (is(AuthConfigurationError) && code == "missing_setting")) {
            missing = kit::getattr(error, "parameter"_id, py::none());
            if (missing.is_none()) missing = kit::getattr(error, "claim"_id, py::none());
            return Failure::Missing;
        }
        // Our own refusal of a callback from another browser is a state error for SAML too.
        py::object context = kit::getattr(error, "context"_id, py::none());
        bool ours = PyDict_Check(context.ptr()) && kit::contains(context, py::str(kUnboundMark));
        if (is(AuthSessionError) && (!saml || ours) &&
            (code == "session_context_missing" || code == "state_mismatch"))
            return Failure::State;
        if (is(AuthCanceled)) return Failure::Canceled;
        if (PyErr_GivenExceptionMatches(error.ptr(), library_failure.ptr())) return Failure::General;
        if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_ValueError)) return Failure::Value;
        return Failure::Other;
    }

    /// The library's own key, and the identifiers that the backend says older releases keyed
    /// this user by.
    py::object user_id(py::handle backend, py::handle details, py::handle response,
                       py::list &previous) const override {
        py::object uid = backend.attr("get_user_id")(details, response);
        if (!kit::has_attr(backend, "get_legacy_user_identifiers")) return uid;
        py::str current = py::str(uid);
        for (py::handle pair : backend.attr("get_legacy_user_identifiers")(details, response)) {
            py::str value = py::str(py::reinterpret_borrow<py::tuple>(pair)[1]);
            if (kit::ne(value, current) && !kit::contains(previous, value)) previous.append(value);
        }
        return uid;
    }

    py::object browser_return_field(py::handle backend) const override {
        return kit::getattr(backend, "BROWSER_RETURN_FIELD"_id, py::none());
    }

private:
    py::object SAMLAuth, AuthCanceled, AuthInputError, AuthSessionError, AuthResponseError,
        AuthCredentialError, AuthPolicyError, AuthConfigurationError;
};

}  // namespace

std::unique_ptr<Library> load_library(py::module_ m) {
    // Releases from 7 on have no class of their own for a missing state.
    if (kit::has_attr(kit::import_module(kExceptions), "AuthStateMissing"))
        return std::make_unique<ClassPerSituation>(m);
    return std::make_unique<ReasonCodes>(m);
}

/// The state of the sign-in that an OAuth2 begin step left in its session: one per
/// backend before social-auth-core 7, one transaction per state since.
std::optional<std::string> begun_state(py::handle session, const std::string &name) {
    py::dict s = py::reinterpret_borrow<py::dict>(session);
    py::object state = kit::get(s, py::str(name + "_state"));
    if (PyUnicode_Check(state.ptr())) return utf8(state);
    const std::string prefix = name + "_oauth2_state_";
    for (auto item : s) {
        std::optional<std::string> k = utf8(item.first);
        if (k && k->size() > prefix.size() && k->compare(0, prefix.size(), prefix) == 0)
            return k->substr(prefix.size());
    }
    return std::nullopt;
}

}  // namespace social_auth
