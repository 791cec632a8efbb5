// social_auth_store.cpp: the begun sign-ins, kept in the platform's database from the begin
// step to its callback and bound to the browser that began them. Every process that serves
// the platform finds them, a restart keeps them, and one callback alone spends each: a
// callback marks the row as its own before the library verifies the response, and only the
// callback whose mark deletes the row signs in.
#include "social_auth.hpp"

#include <cmath>
#include <limits>

namespace social_auth {
namespace {

constexpr double kLifetime = 600.0;  // seconds a begun sign-in may take
// An expired sign-in is kept this much longer, so that its late callback is told so; it counts
// against nobody's bound meanwhile and is the first to make room.
constexpr double kKeptExpired = 600.0;
// The global bound makes room only among sign-ins older than this: however many clients begin
// sign-ins, each one keeps this long to be finished (the login answers 429 meanwhile).
constexpr double kProtected = 300.0;
// A callback still holding a sign-in after this long has died with its process: the sign-in
// is free for its own callback again (and if both finish, the first to delete it wins).
constexpr double kStaleTake = 60.0;
constexpr std::size_t kDefaultPendingLimit = 10000;
constexpr std::size_t kDefaultClientLimit = 50;
// The states and request IDs that the library makes are short printable ASCII; anything else
// names no sign-in and never reaches the database.
constexpr std::size_t kMaxHandle = 255;

const char *const kTable = "pending_sign_ins";

/// The statements of the store, over the table's columns.
const char *const kForget = "DELETE FROM pending_sign_ins WHERE deadline <= :forgotten OR handle = :handle";
const char *const kClientCount =
    "SELECT count(*), min(created) FROM pending_sign_ins WHERE client = :client AND deadline > :now";
const char *const kCount = "SELECT count(*), min(created) FROM pending_sign_ins";
const char *const kEvict = "DELETE FROM pending_sign_ins WHERE handle IN "
                           "(SELECT handle FROM pending_sign_ins WHERE created <= :protected "
                           "ORDER BY created, handle LIMIT :n)";
const char *const kInsert =
    "INSERT INTO pending_sign_ins (handle, backend, binding, client, created, deadline, redirect_uri, "
    "library_session) VALUES (:handle, :backend, :binding, :client, :created, :deadline, :redirect_uri, "
    ":library_session)";
const char *const kTake =
    "UPDATE pending_sign_ins SET taker = :taker, taken_at = :now WHERE handle = :handle "
    "AND backend = :backend AND binding = :binding AND deadline > :now "
    "AND (taker IS NULL OR taken_at <= :stale)";
const char *const kTaken =
    "SELECT redirect_uri, library_session FROM pending_sign_ins WHERE handle = :handle AND taker = :taker";
const char *const kFinish = "DELETE FROM pending_sign_ins WHERE handle = :handle AND taker = :taker";
const char *const kExpired = "SELECT count(*) FROM pending_sign_ins WHERE handle = :handle "
                             "AND backend = :backend AND binding = :binding AND deadline <= :now";
const char *const kRelease =
    "UPDATE pending_sign_ins SET taker = NULL, taken_at = NULL WHERE handle = :handle AND taker = :taker";

/// One transaction on the platform's database (the sign-in settings' database_url, through the
/// host's database manager, as its users are): committed by commit(), else rolled back when it
/// goes. The table is made the first time a manager is seen.
class Transaction {
public:
    explicit Transaction(Bridge &b) : b_(b) {
        py::object managers = kit::import_from("brindlex.db.engine", "DatabaseManager");
        py::object url = b.settings.attr("database_url");
        py::object manager = managers.attr("get_instance")("auth", url);
        session_ = managers.attr("get_session")("auth")();
        try {
            if (!kit::get(b.store_prepared, url).is(manager)) {
                py::object engine = session_.attr("get_bind")();
                // Two processes (or threads) that both find no table both make it, and one
                // of them fails: looked at again, the table is there.
                kit::try_except(
                    [&] { b.store_metadata.attr("create_all")(engine); },
                    [&](const py::error_already_set &) { b.store_metadata.attr("create_all")(engine); });
                b.store_prepared[url] = manager;
            }
        } catch (py::error_already_set &) {
            close();
            throw;
        }
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    ~Transaction() { close(); }

    py::object run(const char *sql, const py::dict &params) {
        return session_.attr("execute")(b_.sql_text(sql), params);
    }

    /// Seconds since the epoch by the database's clock, which every process and machine that
    /// serves the platform reads alike; by this process's clock for a database that has none we
    /// know how to read.
    double now() {
        const char *sql = nullptr;
        std::string dialect = py::str(session_.attr("get_bind")().attr("dialect").attr("name"));
        if (dialect == "sqlite")
            sql = "SELECT (julianday('now') - 2440587.5) * 86400.0";
        else if (dialect == "postgresql")
            sql = "SELECT EXTRACT(EPOCH FROM clock_timestamp())";
        else if (dialect == "mysql" || dialect == "mariadb")
            sql = "SELECT UNIX_TIMESTAMP(NOW(6))";
        if (!sql) return b_.time.attr("time")().cast<double>();
        return py::float_(session_.attr("execute")(b_.sql_text(sql)).attr("scalar_one")()).cast<double>();
    }
    void commit() { session_.attr("commit")(); }

private:
    void close() {
        try {
            session_.attr("close")();
        } catch (py::error_already_set &) {
            // Closing only gives the connection back; what failed before it has been raised.
        }
    }

    Bridge &b_;
    py::object session_;
};

/// A whole-number sign-in setting of at least 1 that bounds the store, read at every begin; a
/// settings object without it gets `fallback`.
std::size_t bound_setting(const Bridge &b, const char *name, std::size_t fallback) {
    py::object v = kit::getattr(b.settings, py::str(name), py::none());
    if (v.is_none()) return fallback;
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr()))
        kit::raise(PyExc_TypeError, std::string(name) + " must be a whole number, not " +
                                        std::string(py::str(py::type::of(v).attr("__name__"))));
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return std::numeric_limits<std::size_t>::max();
    if (overflow < 0 || n < 1) kit::raise(PyExc_ValueError, std::string(name) + " must be at least 1");
    return static_cast<std::size_t>(n);
}

/// The hex SHA-256 of a browser's binding value or a client's name (every code point,
/// surrogates included, so that two different texts never compare equal); "" for None. The
/// database keeps only digests: what is stored there completes no sign-in.
py::str digest(const Bridge &b, py::handle v) {
    if (!v || v.is_none()) return py::str("");
    py::object bytes =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(v.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return py::str(b.sha256(bytes).attr("hexdigest")());
}

bool plausible_handle(const std::string &handle) {
    if (handle.empty() || handle.size() > kMaxHandle) return false;
    for (unsigned char c : handle)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

/// The refusal of a begin that must wait until `free_at` (a client with as many sign-ins waiting
/// as it may have, or a store whose sign-ins are all too young to make room).
[[noreturn]] void too_many(const Bridge &b, const char *detail, double free_at, double at) {
    double wait = std::max(1.0, std::ceil(free_at - at));
    kit::raise(b.http_exception(
        "status_code"_a = 429, "detail"_a = detail,
        "headers"_a = py::dict("Retry-After"_a = std::to_string(static_cast<long long>(wait)))));
}

/// What a callback holds of a begun sign-in while the library verifies the response.
struct Taken {
    std::string handle, taker;  // taker empty: nothing taken
    py::object redirect_uri, session;
    bool expired = false;  // nothing taken because the sign-in's time ran out
    explicit operator bool() const { return !taker.empty(); }
};

/// The sign-in `handle` begun at `backend` in the browser of `binding`, marked as this
/// callback's; nothing when it is unknown, spent, expired, being verified by another callback,
/// or was begun at another backend or in another browser.
Taken take(Bridge &b, const std::string &handle, py::handle backend, py::handle binding) {
    Taken t;
    if (!plausible_handle(handle)) return t;
    py::str taker = b.token_hex(16);
    Transaction tx(b);
    double at = tx.now();
    py::dict params("handle"_a = handle, "backend"_a = backend, "binding"_a = digest(b, binding),
                    "taker"_a = taker, "now"_a = at, "stale"_a = at - kStaleTake);
    if (tx.run(kTake, params).attr("rowcount").cast<long long>() != 1) {
        params.attr("pop")("taker");
        params.attr("pop")("stale");
        t.expired = tx.run(kExpired, params).attr("scalar_one")().cast<long long>() > 0;
        return t;
    }
    py::object row = tx.run(kTaken, py::dict("handle"_a = handle, "taker"_a = taker)).attr("one")();
    tx.commit();
    py::object session = b.json_loads(row[py::int_(1)]);
    if (!PyDict_Check(session.ptr())) return t;
    t.handle = handle;
    t.taker = taker;
    t.redirect_uri = row[py::int_(0)];
    t.session = session;
    return t;
}

/// The response verified: the sign-in ends. False when it was no longer this callback's (a
/// callback that took it over after this one seemed dead has spent it).
bool finish(Bridge &b, const Taken &t) {
    Transaction tx(b);
    bool ours = tx.run(kFinish, py::dict("handle"_a = t.handle, "taker"_a = t.taker))
                    .attr("rowcount")
                    .cast<long long>() == 1;
    tx.commit();
    return ours;
}

/// The response did not verify: the sign-in waits for its own callback again.
void release(Bridge &b, const Taken &t) {
    Transaction tx(b);
    tx.run(kRelease, py::dict("handle"_a = t.handle, "taker"_a = t.taker));
    tx.commit();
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

py::object make_store_table() {
    py::module_ sa = kit::import_module("sqlalchemy");
    py::object metadata = sa.attr("MetaData")();
    py::object String = sa.attr("String"), Float = sa.attr("Float"), Text = sa.attr("Text");
    auto column = [&](const char *name, py::object type, bool nullable) {
        return sa.attr("Column")(name, type, "nullable"_a = nullable);
    };
    sa.attr("Table")(
        kTable, metadata, sa.attr("Column")("handle", String(kMaxHandle), "primary_key"_a = true),
        column("backend", String(64), false), column("binding", String(64), false),
        column("client", String(64), false), column("created", Float(), false),
        column("deadline", Float(), false), column("redirect_uri", Text(), false),
        column("library_session", Text(), false), column("taker", String(32), true),
        column("taken_at", Float(), true), sa.attr("Index")("ix_pending_sign_ins_created", "created"),
        sa.attr("Index")("ix_pending_sign_ins_client", "client"));
    return metadata;
}

void keep_pending(Bridge &b, py::handle backend, const std::optional<std::string> &handle) {
    // Without a handle no callback can name this sign-in: nothing to keep.
    if (!handle) return;
    py::object strategy = backend.attr("strategy");
    std::size_t limit = bound_setting(b, "pending_sign_in_limit", kDefaultPendingLimit);
    std::size_t client_limit = bound_setting(b, "pending_sign_in_client_limit", kDefaultClientLimit);
    py::object client = strategy.attr("client");
    Transaction tx(b);
    double at = tx.now();
    py::dict row("handle"_a = *handle, "backend"_a = py::str(backend.attr("name")),
                 "binding"_a = digest(b, strategy.attr("binding")), "client"_a = digest(b, client),
                 "created"_a = at, "deadline"_a = at + kLifetime,
                 "redirect_uri"_a = py::str(backend.attr("redirect_uri")),
                 "library_session"_a = b.json_dumps(strategy.attr("session")));
    tx.run(kForget, py::dict("forgotten"_a = at - kKeptExpired, "handle"_a = *handle));
    // One client may keep only so many sign-ins waiting, so that no one client turns the
    // store over; callers that name no client (no browser) are the host's own.
    if (!client.is_none()) {
        py::object counted =
            tx.run(kClientCount, py::dict("client"_a = row["client"], "now"_a = at)).attr("one")();
        if (counted[py::int_(0)].cast<std::size_t>() >= client_limit) {
            tx.commit();
            too_many(b, "Too many sign-ins begun from this address; try again later",
                     counted[py::int_(1)].cast<double>() + kLifetime, at);
        }
    }
    py::object counted = tx.run(kCount, py::dict()).attr("one")();
    auto count = counted[py::int_(0)].cast<std::size_t>();
    // The oldest make room, once they have had their time to be finished.
    if (count >= limit) {
        std::size_t n = count - limit + 1;
        auto evicted = tx.run(kEvict, py::dict("n"_a = n, "protected"_a = at - kProtected))
                           .attr("rowcount")
                           .cast<long long>();
        if (evicted < static_cast<long long>(n)) {
            tx.commit();
            too_many(b, "Too many sign-ins are waiting; try again later",
                     counted[py::int_(1)].cast<double>() + kProtected, at);
        }
    }
    tx.run(kInsert, row);
    tx.commit();
}

/// The sign-in is spent only when the response verifies; a callback that fails leaves it for
/// the callback of the browser that began it.
py::object complete_pending(Bridge &b, kit::Args &a, py::handle self,
                            const std::optional<std::string> &handle, bool refuse_unbegun) {
    py::object strategy = self.attr("strategy");
    Taken t;
    if (handle) t = take(b, *handle, py::str(self.attr("name")), strategy.attr("binding"));
    strategy.attr("session") = t ? t.session : py::object(py::dict());
    strategy.attr("begun") = py::bool_(bool(t));
    if (!t && t.expired) kit::raise(b.library->expired(self));
    if (!t && refuse_unbegun) kit::raise(unbound(b, self));
    // The token exchange must name the redirect URI that the sign-in began with.
    if (t && !is_saml(b, self)) self.attr("redirect_uri") = t.redirect_uri;
    py::object user;
    try {
        user = a.super(self).attr("auth_complete")(*py::reinterpret_borrow<py::tuple>(a[2]),
                                                   **py::reinterpret_borrow<py::dict>(a[3]));
    } catch (...) {
        if (t) {
            try {
                release(b, t);
            } catch (py::error_already_set &) {
                // The response's own failure is what the caller learns; the sign-in stays
                // marked until its mark goes stale.
            }
        }
        throw;
    }
    if (t && !finish(b, t)) kit::raise(unbound(b, self));
    return user;
}

}  // namespace social_auth
