// routeprobe.cpp: handlers on the kit's route layer (kit/routes.hpp), for tests.
#include "kit/kit.hpp"
#include "kit/routes.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

/// {"item_id": ..., "user": ..., "q": ...}: every argument by its name, in another order than declared.
kit::Task show_item(kit::Named<"item_id", "user", "q"> a) {
    py::dict shown;
    shown["q"] = a["q"_arg];
    shown["user"] = a["user"_arg];
    shown["item_id"] = a["item_id"_arg];
    co_return shown;
}

using Call = kit::Named<"fn">;

/// fn() under the plain catch-all: every Exception, HTTPException included, is answered 500.
kit::Task call_guarded(Call a) {
    co_return kit::guarded(a, {"Call failed: "}, [&] { return a["fn"_arg](); });
}

/// fn() under the catch-all that lets HTTPException pass.
kit::Task call_passing(Call a) {
    co_return kit::guarded(a, {"Call failed: ", kit::Passes::http_errors}, [&] { return a["fn"_arg](); });
}

/// fn() under the catch-all whose 500 detail has a prefix of its own.
kit::Task call_detailed(Call a) {
    co_return kit::guarded(a, {"Call failed: ", kit::Passes::nothing, "Could not call: "},
                           [&] { return a["fn"_arg](); });
}

/// await fn() under the plain catch-all.
kit::Task await_guarded(Call a) {
    py::object result;
    try {
        result = co_await a["fn"_arg]();
    } catch (py::error_already_set &e) {
        kit::fail_500(a, {"Await failed: "}, e);
    }
    co_return result;
}

/// The handler's own answer from inside the plain catch-all, after fn() (which may raise).
kit::Task answer_inside(kit::Named<"fn", "status"> a) {
    co_return kit::guarded(a, {"Call failed: "}, [&]() -> py::object {
        a["fn"_arg]();
        kit::answer(a, a["status"_arg].cast<int>(), py::str("answered by the handler"));
    });
}

/// An error raised on the C++ side, of the kind named: a failed cast, a parameter the handler
/// does not have, a std::runtime_error.
py::object fail_in_cpp(const kit::Args &a, const std::string &kind) {
    if (kind == "cast") return py::int_(a[0].cast<int>());
    if (kind == "key") return py::reinterpret_borrow<py::object>(a["no_such_parameter"]);
    throw std::runtime_error("failed in C++");
}

/// A C++-side error inside the plain catch-all.
kit::Task guarded_cpp_error(kit::Named<"kind"> a) {
    co_return kit::guarded(a, {"Call failed: "},
                           [&] { return fail_in_cpp(a, a["kind"_arg].cast<std::string>()); });
}

/// try: <a C++-side error> except Exception as e: ("caught", type(e).__name__)
kit::Task try_except_cpp_error(kit::Named<"kind"> a) {
    co_return kit::try_except([&] { return fail_in_cpp(a, a["kind"_arg].cast<std::string>()); },
                              [](const py::error_already_set &e) {
                                  return py::object(py::make_tuple("caught", e.type().attr("__name__")));
                              });
}

/// try: fn() except Exception as e: ("caught", str(e))
kit::Task try_except_call(Call a) {
    co_return kit::try_except([&] { return py::object(a["fn"_arg]()); },
                              [](const py::error_already_set &e) {
                                  return py::object(py::make_tuple("caught", kit::exc_text(e)));
                              });
}

/// (fn(), the work's thread): the work reads the caller's arguments by name in the worker thread.
kit::Task call_in_thread(Call a) {
    co_return co_await kit::to_thread(a, "call_in_thread_work", [](Call &w) {
        return py::make_tuple(w["fn"_arg](), kit::import_from("threading", "get_ident")());
    });
}

kit::Task pair(kit::Named<"first", "second"> a) { co_return py::make_tuple(a["first"_arg], a["second"_arg]); }

/// (second, first), read by name in a plain function.
py::object swap(kit::Named<"first", "second"> &a) { return py::make_tuple(a["second"_arg], a["first"_arg]); }

py::object current_user(kit::Args &) { return py::str("alice"); }

}  // namespace

KIT_MODULE(_routeprobe, m) {
    m.attr("HTTPException"_id) = kit::import_from("fastapi", "HTTPException");
    m.attr("logger"_id) = kit::import_from("logging", "getLogger")("routeprobe");
    m.attr("router"_id) = kit::import_from("fastapi", "APIRouter")();
    m.attr("calls"_id) =
        kit::import_from("fastapi", "APIRouter")();  // never mounted: its handlers are awaited
    py::object str_ = kit::str_type(), int_ = kit::int_type();
    kit::def(m, "current_user", kit::Signature(std::vector<kit::Param>{}, str_), current_user);

    using P = kit::Param;
    std::vector<kit::Route> routes;
    routes.push_back({"router",
                      "get",
                      "/items/{item_id}",
                      "show_item",
                      {kit::path("item_id", int_, "The item to show"),
                       kit::depends("user", str_, m.attr("current_user"_id)), P("q", str_, py::none())},
                      kit::response_model(kit::dict_type()),
                      show_item,
                      "Show an item."});
    using CallHandler = kit::Task (*)(Call);
    const std::pair<const char *, CallHandler> calls[] = {
        {"call_guarded", call_guarded},       {"call_passing", call_passing},
        {"call_detailed", call_detailed},     {"await_guarded", await_guarded},
        {"try_except_call", try_except_call}, {"call_in_thread", call_in_thread}};
    for (auto [name, handler] : calls)
        routes.push_back({"calls", "post", "/call", name, {P("fn")}, py::dict(), handler, ""});
    routes.push_back({"calls",
                      "post",
                      "/call",
                      "answer_inside",
                      {P("fn"), P("status", int_)},
                      py::dict(),
                      answer_inside,
                      ""});
    routes.push_back({"calls", "post", "/call", "pair", {P("first"), P("second")}, py::dict(), pair, ""});
    routes.push_back(
        {"calls", "post", "/call", "guarded_cpp_error", {P("kind")}, py::dict(), guarded_cpp_error, ""});
    routes.push_back({"calls",
                      "post",
                      "/call",
                      "try_except_cpp_error",
                      {P("kind")},
                      py::dict(),
                      try_except_cpp_error,
                      ""});
    kit::add_routes(m, std::move(routes));

    // A plain function whose body reads its arguments by name.
    kit::Signature swap_sig{P("first"), P("second")};
    kit::def(m, "swap", swap_sig, kit::named_body("swap", swap_sig, swap));

    // The names a handler reads by are checked against its declared signature, once: as a route
    // (the coroutine `pair`) or as a plain function (`swap`).
    m.def("define_mismatched", [](py::module_ target, py::list declared, bool plain) {
        std::vector<kit::Param> params;
        for (py::handle name : declared) params.emplace_back(name.cast<std::string>());
        kit::Signature sig(std::move(params));
        if (plain) {
            kit::def(target, "mismatched", sig, kit::named_body("mismatched", sig, swap));
            return;
        }
        std::vector<kit::Route> routes;
        routes.push_back(
            {"router", "post", "/mismatched", "mismatched", std::move(sig), py::dict(), pair, ""});
        kit::add_routes(target, std::move(routes));
    });
}
