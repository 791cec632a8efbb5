// oauth.cpp: the OAuth callback chain, and the SAML and token service placeholders.
#include "kit/kit.hpp"

namespace {

// Runs the sign-in chain in a fixed order. The code becomes a provider token, the token becomes
// user details, and the details become a stored user. Then an access token whose sub is that
// user's username is written as a cookie on the given response. An exception from any awaited step
// stops the chain there, so no cookie is set.
kit::Task handle_oauth_callback(kit::Args a) {
    py::handle self = a[0], code = a[1], response = a[2];
    // Both provider steps are looked up on the object: a provider class replaces them.
    py::object oauth_token = co_await kit::call_method(self, "exchange_code_for_token"_id, code);
    py::object user_info = co_await kit::call_method(self, "validate_oauth_token"_id, oauth_token);
    py::object service = self.attr("auth_service");
    py::object user = co_await kit::call_method(service, "create_or_update_oauth_user"_id, user_info);
    py::object access_token =
        co_await service.attr("create_access_token")("data"_a = py::dict("sub"_a = user.attr("username")));
    kit::call_method(service, "set_access_token_cookie"_id, response, access_token);
    co_return user;
}

}  // namespace

// AuthService and Response are stored as module attributes. __init__ reads AuthService through
// a.global when an instance is made, so each OAuthService gets its own auth_service, which
// handle_oauth_callback then uses.
KIT_MODULE(oauth, m) {
    m.attr("Response") = kit::import_from("fastapi", "Response");
    m.attr("AuthService") = kit::import_relative(m, ".services", "AuthService");

    using P = kit::Param;
    py::object str_ = kit::str_type();
    kit::ClassBuilder(m, "OAuthService")
        .method("__init__", {P("self")},
                [](kit::Args &a) {
                    a[0].attr("auth_service") = a.global("AuthService")();
                    return py::none();
                })
        .async_method("handle_oauth_callback",
                      {P("self"), P("code", str_).exact(str_), P("response", m.attr("Response"))},
                      handle_oauth_callback)
        .async_method("exchange_code_for_token", {P("self"), P("code", str_).exact(str_)}, kit::pass_async)
        .async_method("validate_oauth_token", {P("self"), P("token", str_).exact(str_)}, kit::pass_async)
        .build();
    // SAMLService and TokenService carry only methods whose bodies are kit::pass.
    kit::ClassBuilder(m, "SAMLService")
        .method("validate_assertion", {P("self"), P("assertion")}, kit::pass)
        .method("login", {P("self"), P("credentials")}, kit::pass)
        .build();
    kit::ClassBuilder(m, "TokenService").method("validate_token", {P("self"), P("token")}, kit::pass).build();
}
