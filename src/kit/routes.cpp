// routes.cpp: the route layer of routes.hpp.
#include "kit/kit.hpp"
#include "kit/routes.hpp"

namespace kit {

py::dict response_model(py::handle model) { return py::dict("response_model"_a = model); }

// Each route's handler becomes an async body, is defined on `m` as an async function, and is then
// registered by calling `m.<router>.<method>(path, **options)` and applying the result to that
// function.
void add_routes(py::module_ m, std::vector<Route> routes) {
    for (Route &r : routes) {
        // `body_for` reads `r.sig` here, before the next line moves it into `def_async`; swapping
        // the two lines would hand it a moved-from signature.
        AsyncBody body = std::move(r.handler).body_for(r.name, r.sig);
        py::object fn = def_async(m, r.name, std::move(r.sig), std::move(body), r.doc);
        m.attr(r.router).attr(r.method)(r.path, **r.options)(fn);
    }
}

Param depends(std::string name, py::object type, py::handle provider) {
    return Param(std::move(name), std::move(type), import_from("fastapi", "Depends")(provider));
}

Param path(std::string name, py::object type, const char *description) {
    // The ellipsis default makes the path parameter required.
    return Param(std::move(name), std::move(type),
                 import_from("fastapi", "Path")(py::ellipsis(), "description"_a = description));
}

py::object http_error(const Args &a, int status, py::handle detail) {
    return a.global("HTTPException"_id)("status_code"_a = status, "detail"_a = detail);
}

void answer(const Args &a, int status, py::handle detail) { throw Answer{{http_error(a, status, detail)}}; }

void rethrow_passing(const Args &a, const py::error_already_set &e, Passes passes) {
    rethrow_unless_exception(e);
    // Otherwise it returns, and the caller handles the error itself.
    if (passes == Passes::http_errors && e.matches(a.global("HTTPException"_id))) throw;
}

// Errors that `rethrow_passing` lets through leave before anything is logged. The rest are logged
// with `log_prefix` and answered with a 500 whose detail is the error's text, prefixed when
// `detail_prefix` is set.
void fail_500(const Args &a, const CatchAll &c, const py::error_already_set &e) {
    rethrow_passing(a, e, c.passes);
    py::str text = exc_text(e);
    log(a.global("logger"_id), "error"_id, format(c.log_prefix, text));
    py::object detail = c.detail_prefix ? py::object(format(c.detail_prefix, text)) : py::object(text);
    raise_during(http_error(a, 500, detail), e);
}

}  // namespace kit
