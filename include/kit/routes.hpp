// routes.hpp: the route layer of the modules that serve FastAPI routes (and of handlers written
// the same way as methods): the route table, the parameter kinds, the answers and the catch-all
// that answers 500. Handlers read their arguments by name (named.hpp).
//
//   kit::Task get_deployment(kit::Named<"deployment_id"> a) {
//       py::object found = kit::call_method(a.global("app_service"_id), "get_deployment"_id,
//                                           a["deployment_id"_arg]);
//       ...
//   }
//   kit::add_routes(m, {{"app_router", "get", "/deployment/{deployment_id}", "get_deployment",
//                        {P("deployment_id", UUID)}, kit::response_model(AppDeployment),
//                        get_deployment, "Get details of a specific app deployment."}});
//
// The globals a route module provides: `logger` (logging.Logger) and `HTTPException`, looked up
// at every use as a Python function finds its globals.
#pragma once

#include "kit/kit.hpp"
#include "kit/named.hpp"

#include <vector>

namespace kit {

// ---- the route table ------------------------------------------------------------------------

/// One route: `@<router>.<method>(path, **options)` over `async def <name>(<sig>): """<doc>"""`.
struct Route {
    const char *router;  // the module global holding the APIRouter
    const char *method;  // the router's decorator: "get", "post", ...
    const char *path;
    const char *name;
    Signature sig;
    py::dict options;  // further keywords of the registration (response_model=...)
    Handler<AsyncBody> handler;
    const char *doc;
};

/// {"response_model": model}
py::dict response_model(py::handle model);

/// Defines every route's function on `m` and registers it on its router, in table order.
void add_routes(py::module_ m, std::vector<Route> routes);

/// The parameter kinds of a route beside a plain `name: type [= default]` (kit::Param):
/// `name: type = Depends(provider)`
Param depends(std::string name, py::object type, py::handle provider);
/// `name: type = Path(..., description=description)`
Param path(std::string name, py::object type, const char *description);

// ---- answers and the catch-all -----------------------------------------------------------

/// HTTPException(status_code=status, detail=detail), from the module's globals.
py::object http_error(const Args &a, int status, py::handle detail);

/// An HTTP answer a handler gives itself from inside its catch-all: it reaches the client as it
/// is, where an HTTPException of a host call may be answered 500. A C++ exception that no
/// `catch (py::error_already_set &)` takes; outside a guarded block it is simply raised.
struct Answer : BaseExc {};
/// Throws the Answer HTTPException(status_code=status, detail=detail).
[[noreturn]] void answer(const Args &a, int status, py::handle detail);

/// What a catch-all lets through as it is, beside the handler's own answers and every
/// BaseException that is not an Exception.
enum class Passes { nothing, http_errors };

/// A route's catch-all:
///   except HTTPException: raise                        (Passes::http_errors only)
///   except Exception as e:
///       logger.error(f"{log_prefix}{e}")
///       raise HTTPException(status_code=500, detail=f"{detail_prefix}{e}")
/// (detail str(e) without a detail prefix).
struct CatchAll {
    const char *log_prefix;
    Passes passes = Passes::nothing;
    const char *detail_prefix = nullptr;
};

/// The first step of any catch-all, in `catch (py::error_already_set &e)`: rethrows what passes
/// (a BaseException that is not an Exception, and an HTTPException under Passes::http_errors).
void rethrow_passing(const Args &a, const py::error_already_set &e, Passes passes);

/// The catch-all `c` in `catch (py::error_already_set &e)` of a block that awaits: what passes
/// is rethrown, anything else logged and answered 500 (the error is the 500's __context__).
[[noreturn]] void fail_500(const Args &a, const CatchAll &c, const py::error_already_set &e);

/// work() under the catch-all `c` (a block that does not await); the handler's own answers
/// (kit::answer) pass. An error raised on the C++ side (a failed cast, ...) is the Python
/// error it becomes, logged and answered 500 as any other.
template <class Work>
py::object guarded(const Args &a, const CatchAll &c, Work &&work) {
    try {
        return py::object(detail::with_python_errors(work));
    } catch (Answer &own) {
        raise(own.exc);
    } catch (py::error_already_set &e) {
        fail_500(a, c, e);
    }
}

}  // namespace kit
