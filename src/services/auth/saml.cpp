// saml.cpp: the SAML service placeholder.
#include "kit/kit.hpp"

KIT_MODULE(saml, m) {
    using P = kit::Param;
    auto none = [](kit::Args &) { return py::object(py::none()); };
    kit::ClassBuilder(m, "SAMLService")
        .method("validate_assertion", {P("self"), P("assertion")}, none)
        .method("login", {P("self"), P("credentials")}, none)
        .build();
}
