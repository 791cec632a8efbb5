// routes.hpp: the route layer of the modules that serve FastAPI routes (and of handlers written
// the same way as methods): the route table, the parameter kinds, named access to a handler's
// arguments and the catch-all that answers 500.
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
// A handler names its parameters in its type, in declaration order; `a["name"_arg]` is resolved
// while compiling (a name the handler does not have does not compile) and reads a slot as `a[i]`
// would. The names are checked against the declared signature once, when the route is defined.
//
// The globals a route module provides: `logger` (logging.Logger) and `HTTPException`, looked up
// at every use as a Python function finds its globals.
#pragma once

#include "kit/kit.hpp"
#include "kit/offload.hpp"

#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kit {

// ---- named arguments ------------------------------------------------------------------------

/// The name of a parameter, as a type: "deployment_id"_arg.
template <Literal L>
struct ArgName {};

namespace literals {
template <Literal L>
constexpr ArgName<L> operator""_arg() {
    return {};
}
}  // namespace literals

/// The bound arguments of a handler whose parameters are `Names`, in declaration order, read by
/// name: a["deployment_id"_arg]. Owns them as Args does (a coroutine takes it by value).
template <Literal... Names>
class Named : public Args {
public:
    static constexpr std::array<std::string_view, sizeof...(Names)> names{
        std::string_view(Names.text, sizeof(Names.text) - 1)...};

    Named(Args &&a) noexcept : Args(std::move(a)) {}

    template <Literal L>
    py::handle operator[](ArgName<L>) const {
        constexpr std::size_t i = index_of(std::string_view(L.text, sizeof(L.text) - 1));
        static_assert(i < names.size(), "the handler has no parameter of this name");
        return Args::operator[](i);
    }

private:
    static constexpr std::size_t index_of(std::string_view name) {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        return names.size();
    }
};

namespace detail {
/// TypeError unless `names` are the parameters of `sig`, in order.
void check_names(std::string_view function, const Signature &sig, const std::string_view *names,
                 std::size_t n);

/// The one parameter of a handler: a function, a function pointer or a lambda.
template <class F>
struct only_param : only_param<decltype(&F::operator())> {};
template <class R, class A>
struct only_param<R (*)(A)> {
    using type = A;
};
template <class R, class C, class A>
struct only_param<R (C::*)(A) const> {
    using type = A;
};
template <class R, class C, class A>
struct only_param<R (C::*)(A)> {
    using type = A;
};

template <class T>
struct is_named : std::false_type {};
template <Literal... Ns>
struct is_named<Named<Ns...>> : std::true_type {};

/// The Named arguments a handler takes: by value (a coroutine) or by reference (a plain body).
template <class F>
using named_param = std::remove_cvref_t<typename only_param<std::decay_t<F>>::type>;
}  // namespace detail

/// A native coroutine handler that reads its arguments by name:
/// `kit::Task f(kit::Named<...> a)`, or a lambda of that form.
template <class F>
concept CoroutineHandler =
    detail::is_named<detail::named_param<F>>::value &&
    std::is_same_v<typename detail::only_param<std::decay_t<F>>::type, detail::named_param<F>>;
/// A plain handler that reads its arguments by name: `py::object f(kit::Named<...> &a)`, or a lambda.
template <class F>
concept PlainHandler =
    detail::is_named<detail::named_param<F>>::value &&
    std::is_same_v<typename detail::only_param<std::decay_t<F>>::type, detail::named_param<F> &>;

/// A handler with the names it reads, until it becomes the body of a function declared with a
/// signature (checked then).
template <class Body>
class Handler {
public:
    template <CoroutineHandler F>
        requires std::is_same_v<Body, AsyncBody>
    Handler(F fn)
        : body_(std::move(fn)), names_(detail::named_param<F>::names.data()),
          n_(detail::named_param<F>::names.size()) {}

    template <PlainHandler F>
        requires std::is_same_v<Body, SyncBody>
    Handler(F fn)
        : body_([fn = std::move(fn)](Args &a) -> py::object {
              detail::named_param<F> named(std::move(a));
              return py::object(fn(named));
          }),
          names_(detail::named_param<F>::names.data()), n_(detail::named_param<F>::names.size()) {}

    /// The body of a function `function` declared with `sig`; TypeError when the handler's
    /// parameter names are not the signature's.
    Body body_for(std::string_view function, const Signature &sig) && {
        detail::check_names(function, sig, names_, n_);
        return std::move(body_);
    }

private:
    Body body_;
    const std::string_view *names_;
    std::size_t n_;
};

/// The body of a coroutine function or method `function` declared with `sig`, from a handler
/// that reads its arguments by name (checked against `sig` here, once):
///   .async_method("complete_auth", sig, kit::named_body("complete_auth", sig, complete_auth))
inline AsyncBody named_body(std::string_view function, const Signature &sig, Handler<AsyncBody> handler) {
    return std::move(handler).body_for(function, sig);
}
/// The same for a plain function or method.
inline SyncBody named_body(std::string_view function, const Signature &sig, Handler<SyncBody> handler) {
    return std::move(handler).body_for(function, sig);
}

/// kit::to_thread for a handler with named arguments: `work` takes the same Named arguments.
template <Literal... Ns, class Work>
py::object to_thread(const Named<Ns...> &caller, std::string name, Work work) {
    return to_thread(static_cast<const Args &>(caller), std::move(name),
                     SyncBody([work = std::move(work)](Args &w) -> py::object {
                         Named<Ns...> named(std::move(w));
                         return py::object(work(named));
                     }));
}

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
