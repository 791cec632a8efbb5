// social_auth_strategy.cpp: the strategy our backend objects run on: settings from the
// backend object, request data and session of one sign-in step, and the user details
// that a sign-in ends with.
#include "social_auth.hpp"

namespace social_auth {
namespace {

/// The first value of a SAML attribute (attributes come as lists).
py::object first_value(py::handle v) {
    if (PyList_Check(v.ptr())) {
        py::list l = py::reinterpret_borrow<py::list>(v);
        return l.size() ? py::object(l[0]) : py::object(py::none());
    }
    return py::reinterpret_borrow<py::object>(v);
}

/// What the library's sign-in ends with: the user details, merged over the
/// identity service's response, with "id" the library's user id. Only a sign-in
/// that a begun one answers ends here (the library accepts some it cannot tie to one).
py::object strategy_authenticate(Bridge &b, kit::Args &a) {
    py::handle self = a[0], backend = a[1];
    if (!kit::truthy(self.attr("begun"))) kit::raise(unbound(b, backend));
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[3]);
    py::object response = kwargs["response"];
    py::dict plain, mapped;
    py::object source = response;
    const bool saml = is_saml(b, backend);
    if (saml) {
        // SAML attributes come by their assertion names, as lists: offer their
        // first values, also under our keys, to the details.
        py::object attributes = response["attributes"];
        for (auto item : py::reinterpret_borrow<py::dict>(attributes))
            plain[item.first] = first_value(item.second);
        py::object mapping = backend.attr("attribute_mapping");
        for (auto item : py::reinterpret_borrow<py::dict>(mapping))
            if (kit::contains(attributes, item.second)) {
                py::object v = attributes[item.second];
                mapped[item.first] = kit::eq(py::str(item.first), "groups"_id) ? v : first_value(v);
            }
        plain.attr("update")(mapped);
        for (auto item : py::reinterpret_borrow<py::dict>(response)) plain[item.first] = item.second;
        source = plain;
    } else {
        for (auto item : py::reinterpret_borrow<py::dict>(response)) plain[item.first] = item.second;
    }
    py::object details = backend.attr("get_user_details")(source);
    py::list previous;
    py::object uid = b.library->user_id(backend, details, response, previous);
    plain.attr("update")(details);
    // The adapter's attributes win over the library's defaults for the same keys.
    if (saml) plain.attr("update")(mapped);
    plain["id"] = uid;
    // Never taken from the identity service's response: only the library names them.
    plain.attr("pop")(kPreviousIds, py::none());
    if (previous.size()) plain[kPreviousIds] = previous;
    return plain;
}

}  // namespace

py::object make_strategy_class(py::module_ m, Bridge &b) {
    using P = kit::Param;
    py::object base = kit::import_from("social_core.strategy", "BaseStrategy");
    Bridge *bp = &b;
    auto self_attr = [](const char *attr) {
        return [attr](kit::Args &a) { return py::object(a[0].attr(attr)); };
    };
    kit::ClassBuilder cb(m, "SignInStrategy", {base});
    cb.doc("One sign-in step's strategy: settings from the backend object, and the library's session "
           "of one sign-in, kept server-side between its two steps.")
        .method("__init__", {P("self")},
                [bp](kit::Args &a) {
                    py::object storage = bp->library->storage;
                    if (storage.is_none())
                        a.super(a[0]).attr("__init__")();
                    else
                        a.super(a[0]).attr("__init__")("storage"_a = storage);
                    a[0].attr("backend") = py::none();
                    a[0].attr("data") = py::dict();
                    a[0].attr("session") = py::dict();
                    a[0].attr("idps") = py::none();
                    // The browser this step belongs to, the client that began it, and
                    // whether a callback took the sign-in that its browser began.
                    a[0].attr("binding") = py::none();
                    a[0].attr("client") = py::none();
                    a[0].attr("begun") = py::bool_(false);
                    return py::none();
                })
        .method("get_setting", {P("self"), P("name")},
                [bp](kit::Args &a) { return strategy_get_setting(*bp, a); })
        .method("request_data", {P("self"), P("merge", {}, py::bool_(true))}, self_attr("data"))
        .method("request_get", {P("self")}, self_attr("data"))
        .method("request_post", {P("self")}, self_attr("data"))
        .method("build_absolute_uri", {P("self"), P("path", {}, py::none())},
                [](kit::Args &a) { return py::reinterpret_borrow<py::object>(a[1]); })
        .method("request_is_secure", {P("self")},
                [bp](kit::Args &a) {
                    py::object u = bp->urlparse(a[0].attr("backend").attr("redirect_uri"));
                    return py::object(py::bool_(kit::eq(py::str(u.attr("scheme")), "https"_id)));
                })
        .method("request_host", {P("self")},
                [bp](kit::Args &a) {
                    return py::object(bp->urlparse(a[0].attr("backend").attr("redirect_uri")).attr("netloc"));
                })
        .method("request_path", {P("self")},
                [bp](kit::Args &a) {
                    return py::object(bp->urlparse(a[0].attr("backend").attr("redirect_uri")).attr("path"));
                })
        .method("session_get", {P("self"), P("name"), P("default", {}, py::none())},
                [](kit::Args &a) { return kit::get(a[0].attr("session"), a[1], a[2]); })
        .method("session_set", {P("self"), P("name"), P("value")},
                [](kit::Args &a) {
                    a[0].attr("session")[a[1]] = a[2];
                    return py::none();
                })
        .method("session_pop", {P("self"), P("name")},
                [](kit::Args &a) { return py::object(a[0].attr("session").attr("pop")(a[1], py::none())); })
        .method("authenticate", {P("self"), P("backend"), kit::star_args(), kit::star_kwargs()},
                [bp](kit::Args &a) { return strategy_authenticate(*bp, a); });
    return cb.make();
}

}  // namespace social_auth
