// auth0.cpp: the Auth0 provider, which keeps its three settings and signs nobody in.
#include "kit/kit.hpp"

KIT_MODULE(auth0, m) {
    m.attr("OAuthService") = kit::import_relative(m, "..oauth", "OAuthService");
    m.attr("Response") = kit::import_from("fastapi", "Response");

    using P = kit::Param;
    py::object str_ = kit::str_type();
    // Subclasses OAuthService, but its own handle_oauth_callback replaces the inherited chain with
    // a kit::pass_async body. A callback through this class therefore never reaches the token
    // exchange.
    kit::ClassBuilder(m, "Auth0Provider", {m.attr("OAuthService")})
        .method("__init__", {P("self"), P("domain"), P("client_id"), P("client_secret")},
                [](kit::Args &a) {
                    // The base __init__ runs first and sets auth_service. The three settings are
                    // then stored as plain attributes, with no further checks.
                    a.super(a[0]).attr("__init__")();
                    a[0].attr("domain") = a[1];
                    a[0].attr("client_id") = a[2];
                    a[0].attr("client_secret") = a[3];
                    return py::none();
                })
        .async_method("exchange_code_for_token", {P("self"), P("code", str_).exact(str_)}, kit::pass_async)
        .async_method("validate_oauth_token", {P("self"), P("token", str_).exact(str_)}, kit::pass_async)
        .async_method("get_user_info", {P("self"), P("token", str_).exact(str_)}, kit::pass_async)
        .async_method("handle_oauth_callback",
                      {P("self"), P("code", str_).exact(str_), P("response", m.attr("Response"))},
                      kit::pass_async)
        .build();
}
