// saml.cpp: the SAML service placeholder.
#include "kit/kit.hpp"

// Registers SAMLService with validate_assertion and login, each taking self plus one argument and
// bound to kit::pass.
KIT_MODULE(saml, m) {
    using P = kit::Param;
    kit::ClassBuilder(m, "SAMLService")
        .method("validate_assertion", {P("self"), P("assertion")}, kit::pass)
        .method("login", {P("self"), P("credentials")}, kit::pass)
        .build();
}
