// social_auth_store.cpp: the begun sign-ins, kept server-side from the begin step to its
// callback and bound to the browser that began them.
#include "social_auth.hpp"

#include <limits>

namespace social_auth {
namespace {

constexpr double kStateLifetime = 600.0;  // seconds a begun sign-in may take
constexpr std::size_t kDefaultPendingLimit = 10000;

/// A browser's binding value: none for None, else every code point of the text
/// (surrogates included), so that two different texts never compare equal.
std::optional<std::string> binding_of(py::handle v) {
    if (!v || v.is_none()) return std::nullopt;
    py::object bytes =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(v.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

/// Equality of two optional secrets in time that depends on their lengths only.
bool same_secret(const std::optional<std::string> &a, const std::optional<std::string> &b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->size() != b->size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a->size(); ++i) diff |= static_cast<unsigned char>((*a)[i] ^ (*b)[i]);
    return diff == 0;
}

}  // namespace

std::optional<std::string> utf8(py::handle v) {
    if (!v || !PyUnicode_Check(v.ptr())) return std::nullopt;
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
    if (!s) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(s, static_cast<std::size_t>(n));
}

void PendingStore::add(PendingSignIn entry, std::size_t limit, double now) {
    std::vector<py::object> released;
    expire(now, released);
    auto same = index_.find(entry.key);
    if (same != index_.end()) drop(same->second, released);
    while (!order_.empty() && order_.size() >= limit) drop(order_.begin(), released);
    entry.id = ++last_id_;
    order_.push_back(std::move(entry));
    auto it = std::prev(order_.end());
    index_.emplace(it->key, it);
}

Taken PendingStore::take(const std::string &key, const std::string &backend,
                         const std::optional<std::string> &binding, double now) {
    std::vector<py::object> released;
    expire(now, released);
    Taken t;
    auto found = index_.find(key);
    if (found == index_.end()) return t;
    PendingSignIn &e = *found->second;
    if (e.taken || e.backend != backend || e.deadline <= now || !same_secret(e.binding, binding)) return t;
    e.taken = true;
    t.id = e.id;
    t.key = e.key;
    t.redirect_uri = e.redirect_uri;
    t.session = e.session;
    return t;
}

void PendingStore::finish(const Taken &t) {
    std::vector<py::object> released;
    auto found = index_.find(t.key);
    if (found != index_.end() && found->second->id == t.id) drop(found->second, released);
}

void PendingStore::release(const Taken &t) {
    auto found = index_.find(t.key);
    if (found != index_.end() && found->second->id == t.id) found->second->taken = false;
}

void PendingStore::drop(List::iterator it, std::vector<py::object> &released) {
    released.push_back(std::move(it->redirect_uri));
    released.push_back(std::move(it->session));
    index_.erase(it->key);
    order_.erase(it);
}

void PendingStore::expire(double now, std::vector<py::object> &released) {
    while (!order_.empty() && order_.front().deadline <= now) drop(order_.begin(), released);
}

namespace {

double monotonic(const Bridge &b) { return b.time.attr("monotonic")().cast<double>(); }

/// The bound of the store: the sign-in setting `pending_sign_in_limit`, read at every
/// begin; a settings object without it gets the default.
std::size_t pending_limit(const Bridge &b) {
    py::object v;
    try {
        v = b.settings.attr("pending_sign_in_limit");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return kDefaultPendingLimit;
    }
    if (v.is_none()) return kDefaultPendingLimit;
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr()))
        kit::raise(PyExc_TypeError, "pending_sign_in_limit must be a whole number, not " +
                                        std::string(py::str(py::type::of(v).attr("__name__"))));
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return std::numeric_limits<std::size_t>::max();
    if (overflow < 0 || n < 1) kit::raise(PyExc_ValueError, "pending_sign_in_limit must be at least 1");
    return static_cast<std::size_t>(n);
}

}  // namespace

void keep_pending(Bridge &b, py::handle backend, const std::optional<std::string> &key) {
    // Without a key no callback can name this sign-in: nothing to keep.
    if (!key) return;
    py::object strategy = backend.attr("strategy");
    PendingSignIn e;
    e.key = *key;
    e.backend = py::str(backend.attr("name"));
    e.binding = binding_of(strategy.attr("binding"));
    e.redirect_uri = backend.attr("redirect_uri");
    e.session = b.deepcopy(strategy.attr("session"));
    std::size_t limit = pending_limit(b);
    double now = monotonic(b);
    e.deadline = now + kStateLifetime;
    b.pending.add(std::move(e), limit, now);
}

/// The entry is spent only when the response verifies; a
/// callback that fails leaves it for the callback of the browser that began it.
py::object complete_pending(Bridge &b, kit::Args &a, py::handle self, const std::optional<std::string> &key,
                            bool refuse_unbegun) {
    py::object strategy = self.attr("strategy");
    std::optional<std::string> binding = binding_of(strategy.attr("binding"));
    Taken t;
    if (key) t = b.pending.take(*key, py::str(self.attr("name")), binding, monotonic(b));
    strategy.attr("session") = t.id ? b.deepcopy(t.session) : py::object(py::dict());
    strategy.attr("begun") = py::bool_(t.id != 0);
    if (!t.id && refuse_unbegun) kit::raise(unbound(b, self));
    // The token exchange must name the redirect URI that the sign-in began with.
    if (t.id && !is_saml(b, self)) self.attr("redirect_uri") = t.redirect_uri;
    try {
        py::object user = a.super(self).attr("auth_complete")(*py::reinterpret_borrow<py::tuple>(a[2]),
                                                              **py::reinterpret_borrow<py::dict>(a[3]));
        if (t.id) b.pending.finish(t);
        return user;
    } catch (...) {
        if (t.id) b.pending.release(t);
        throw;
    }
}

}  // namespace social_auth
