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

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "../backends.hpp"

namespace social_auth {

// The user-detail key under which a sign-in names the identifiers that older library
// releases keyed this user by; the record passes them on as "previous_external_ids".
constexpr const char *kPreviousIds = "previous_external_ids";

/// A class built like ClassBuilder's but left out of the module namespace (a name the
/// module had keeps its value).
class HiddenClass : public kit::ClassBuilder {
public:
    using ClassBuilder::ClassBuilder;
    py::object build() override;
};

// ---- the pending-sign-in store (social_auth_store.cpp) ----------------------------------

/// One begun sign-in: what its callback needs, and the browser it is bound to.
struct PendingSignIn {
    std::string key;                     // the OAuth2 state or the SAML request ID
    std::string backend;                 // the backend's name
    std::optional<std::string> binding;  // the browser's value; none for a caller that has no browser
    double deadline = 0;
    py::object redirect_uri, session;  // the begin step's redirect URI and library session
    std::uint64_t id = 0;
    bool taken = false;  // a callback is verifying it right now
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
    void add(PendingSignIn entry, std::size_t limit, double now);
    /// The entry for a callback from `binding` at `backend`, marked taken; nothing when
    /// unknown, taken, expired, begun at another backend or in another browser.
    Taken take(const std::string &key, const std::string &backend, const std::optional<std::string> &binding,
               double now);
    /// The response verified: the sign-in has ended and its entry goes.
    void finish(const Taken &t);
    /// The response did not verify: the entry waits for its own callback again.
    void release(const Taken &t);

private:
    void drop(List::iterator it, std::vector<py::object> &released);
    void expire(double now, std::vector<py::object> &released);

    List order_;
    std::unordered_map<std::string, List::iterator> index_;
    std::uint64_t last_id_ = 0;
};

/// The UTF-8 text of a str, or nothing for any other object and for a str without one
/// (a lone surrogate): such a key names no sign-in.
std::optional<std::string> utf8(py::handle v);

// ---- the library's generations (social_auth_library.cpp) --------------------------------

/// The rows of the complete table.
enum class Failure { Token, Forbidden, Missing, State, Canceled, General, Value, Other };

/// What differs between social-auth-core 5 and the releases since 6, chosen once at
/// import: how failures are raised and told apart, and what the library keeps in storage.
class Library {
public:
    virtual ~Library() = default;
    /// The row of the complete table for a failure of a sign-in step; `missing` gets the
    /// name of what was missing where the failure says so only apart from its text.
    virtual Failure sort(const kit::Args &a, py::handle error, py::object &missing) const = 0;
    /// The identifiers other than `uid` that older library releases keyed this user by
    /// (the host finds an existing user by them); none before social-auth-core 7.
    virtual py::list previous_ids(py::handle backend, py::handle details, py::handle response,
                                  py::handle uid) const = 0;
    /// The field by which a SAML backend tells a response posted again from our own
    /// site (newer releases first answer a cross-site POST with such a page); None where
    /// the library has none.
    virtual py::object browser_return_field(py::handle backend) const = 0;

    // Raisers of our own refusals: (backend[, text]) -> exception. `unbound` refuses a
    // callback that no sign-in begun in its browser answers, as the library refuses a
    // callback whose session lacks the state.
    py::object AuthFailed, AuthForbidden, unbound;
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
    py::dict library_to_ours;  // library setting name -> our key
    PendingStore pending;      // begun sign-ins, by state or SAML request ID
    py::object strategy_class, time, partial, urlparse, parse_qsl, deepcopy;  // time: looked up per call
    py::object settings;                                                      // the host's sign-in settings
    py::object SAMLAuth;
    // python3-saml's response and settings classes: a callback's request ID is read with them.
    py::object saml_response, saml_settings;
    std::unique_ptr<Library> library;
};

inline bool is_saml(const Bridge &b, py::handle backend) { return kit::isinstance(backend, b.SAMLAuth); }

/// The refusal of a callback that no sign-in begun in its browser answers.
inline py::object unbound(const Bridge &b, py::handle backend) {
    return b.library->unbound(backend, "state");
}

// social_auth_settings.cpp
/// Fill `library_to_ours` from the backend table.
void read_translations(Bridge &b);
/// The strategy's get_setting(name).
py::object strategy_get_setting(Bridge &b, kit::Args &a);

// social_auth_store.cpp
/// Keep the sign-in that this begin step made, under `key`, bound to its browser.
void keep_pending(Bridge &b, py::handle backend, const std::optional<std::string> &key);
/// The library's completion of a callback, on the session of the sign-in that `key` names.
py::object complete_pending(Bridge &b, kit::Args &a, py::handle self, const std::optional<std::string> &key,
                            bool refuse_unbegun);

// social_auth_strategy.cpp
py::object make_strategy_class(py::module_ m, Bridge &b);

// social_auth_backends.cpp
/// The provider's backend table: key -> bridged class, in the table's order.
py::dict bridged_backends(py::module_ m, Bridge &b);
/// Whether the backend object runs on our own strategy.
bool own_strategy(const Bridge &b, py::handle backend);
/// Tie this step to the caller's browser.
void bind_to_browser(const Bridge &b, py::handle backend, py::handle binding);

// social_auth_adapters.cpp
void define_adapters(py::module_ m);

}  // namespace social_auth
