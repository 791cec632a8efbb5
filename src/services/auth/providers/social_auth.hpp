// social_auth.hpp: what the parts of the social sign-in module share.
//
// social_auth.cpp            the module body and the provider's handlers
// social_auth_settings.cpp   the settings a backend reads, under the library's names
// social_auth_store.cpp      the begun sign-ins, kept server-side
// social_auth_strategy.cpp   the strategy our backend objects run on
// social_auth_backends.cpp   the bridged backend classes
// social_auth_adapters.cpp   backend classes of our own
// social_auth_library.cpp    what differs between the library's generations
#pragma once

#include "kit/kit.hpp"

#include <memory>
#include <optional>
#include <string>

#include "../backends.hpp"

namespace social_auth {

// The class attribute of a bridged backend that names the response's key of an identifier
// that the identity service never reassigns ("sub"), where the library's older releases key
// the backend's users by something it may reassign (a user name, an e-mail address).
constexpr const char *kStableIdKey = "STABLE_ID_KEY";

// The user-detail key under which a sign-in names the identifiers that older library
// releases keyed this user by; the record passes them on as "previous_external_ids".
constexpr const char *kPreviousIds = "previous_external_ids";

/// The UTF-8 text of a str, or nothing for any other object and for a str without one
/// (a lone surrogate): such a key names no sign-in.
std::optional<std::string> utf8(py::handle v);

// ---- the library's generations (social_auth_library.cpp) --------------------------------

/// The rows of the complete table.
enum class Failure { Token, Forbidden, Missing, State, Canceled, Exchange, General, Value, Other };

/// What differs between social-auth-core 5 and the releases since 6, chosen once at
/// import: how failures are raised and told apart, and what the library keeps in storage.
class Library {
public:
    virtual ~Library() = default;
    /// The row of the complete table for a failure of a sign-in step; `missing` gets the
    /// name of what was missing where the failure says so only apart from its text.
    virtual Failure classify(const kit::Args &a, py::handle error, py::object &missing) const = 0;
    /// The identifier the sign-in keys this user by: what the identity service never gives
    /// to another identity where the backend names one (its class's STABLE_ID_KEY, "sub"),
    /// as social-auth-core 7 keys them; `previous` gets the identifiers other than it that
    /// older keys of this backend stored the user under (the host finds the user by them).
    virtual py::object user_id(py::handle backend, py::handle details, py::handle response,
                               py::list &previous) const = 0;
    /// The field by which a SAML backend tells a response posted again from our own
    /// site (newer releases first answer a cross-site POST with such a page); None where
    /// the library has none.
    virtual py::object browser_return_field(py::handle backend) const = 0;

    // Raisers of our own refusals: (backend[, text]) -> exception. `unbound` refuses a
    // callback that no sign-in begun in its browser answers (unknown, expired, spent, or
    // begun elsewhere), as the library refuses a callback whose session lacks the state,
    // and says so in words an operator reads right.
    py::object AuthFailed, AuthForbidden, unbound;
    /// Refuses a callback whose sign-in was begun in its browser but has run out of time.
    py::object expired;
    /// What counts as the library's own failure when a sign-in step fails.
    py::object library_failure;
    /// What the library's OAuth2 steps and SAML identifiers look up in storage; None
    /// where the library keeps none.
    py::object storage;
};

/// The installed library's generation; binds its exception names on the module.
std::unique_ptr<Library> load_library(py::module_ m);

/// The state of the sign-in that an OAuth2 begin step left in its session.
std::optional<std::string> begun_state(py::handle session, const std::string &name);

// ---- the bridge -------------------------------------------------------------------------

/// What the bridge's parts share: Python objects made once per import.
struct Bridge {
    py::dict library_to_ours;                                       // library setting name -> our key
    py::object strategy_class, time, partial, urlparse, parse_qsl;  // time: looked up per call
    py::object settings;                                            // the host's sign-in settings
    py::object SAMLAuth;
    // python3-saml's response and settings classes: a callback's request ID is read with them.
    py::object saml_response, saml_settings;
    std::unique_ptr<Library> library;
    // The store of begun sign-ins: its table, the databases it has been made in (URL ->
    // manager), its statements, and what it writes with.
    py::object store_metadata;
    py::dict store_prepared, statements;
    py::object sql, json_dumps, json_loads, sha256, token_hex, http_exception;

    /// The statement object of `sql`, made once.
    py::object sql_text(const char *sql) {
        py::str key(sql);
        py::object known = kit::get(statements, key);
        if (known.is_none()) {
            known = this->sql(key);
            statements[key] = known;
        }
        return known;
    }
};

/// The module's bridge, found among the module's globals per call.
inline Bridge &bridge_of(const kit::Args &a) {
    void *bridge = PyCapsule_GetPointer(a.global("_bridge").ptr(), nullptr);
    if (!bridge) throw py::error_already_set();  // `_bridge` replaced by something else
    return *static_cast<Bridge *>(bridge);
}

inline bool is_saml(const Bridge &b, py::handle backend) { return kit::isinstance(backend, b.SAMLAuth); }

/// The refusal of a callback that no sign-in begun in its browser answers.
inline py::object unbound(const Bridge &b, py::handle backend) { return b.library->unbound(backend); }

// social_auth_settings.cpp
/// Fill `library_to_ours` from the backend table.
void read_translations(Bridge &b);
/// The strategy's get_setting(name).
py::object strategy_get_setting(Bridge &b, kit::Args &a);

// social_auth_store.cpp
/// The store's table, on a MetaData of its own.
py::object make_store_table();
/// Keep the sign-in that this begin step made, under `handle` (the OAuth2 state or the SAML
/// request ID), bound to its browser and counted against its client.
void keep_pending(Bridge &b, py::handle backend, const std::optional<std::string> &handle);
/// The library's completion of a callback, on the session of the sign-in that `handle` names;
/// `refuse_unbegun` refuses the callback before the library reads it when there is none.
py::object complete_pending(Bridge &b, kit::Args &a, py::handle self,
                            const std::optional<std::string> &handle, bool refuse_unbegun);

// social_auth_strategy.cpp
py::object make_strategy_class(py::module_ m, Bridge &b);

// social_auth_backends.cpp
/// The provider's backend table: key -> bridged class, in the table's order.
py::dict bridged_backends(py::module_ m);
/// Whether the backend object runs on our own strategy.
bool own_strategy(const Bridge &b, py::handle backend);
/// Tie this step to the caller's browser, and a begin step to its client.
void bind_to_browser(const Bridge &b, py::handle backend, py::handle binding, py::handle client);

// social_auth_adapters.cpp
void define_adapters(py::module_ m);

}  // namespace social_auth
