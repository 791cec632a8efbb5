// named.hpp: a native function's arguments read by their names, checked once against the
// signature it is declared with.
//
//   kit::Task get_deployment(kit::Named<"deployment_id"> a) {
//       py::object found = kit::call_method(a.global("app_service"_id), "get_deployment"_id,
//                                           a["deployment_id"_arg]);
//       ...
//   }
//
// A handler names its parameters in its type, in declaration order; `a["name"_arg]` is resolved
// while compiling (a name the handler does not have does not compile) and reads a slot as `a[i]`
// would. The names are checked against the declared signature once, when the function is made
// (kit::named_body, kit::method, the route table of routes.hpp).
#pragma once

#include "kit/kit.hpp"
#include "kit/offload.hpp"

#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kit {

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

/// A worker body that reads the same Named arguments as the handler that hands it off.
template <Literal... Ns, class Work>
SyncBody named_work(Work work) {
    return SyncBody([work = std::move(work)](Args &w) -> py::object {
        Named<Ns...> named(std::move(w));
        return py::object(work(named));
    });
}
/// kit::to_thread for a handler with named arguments: `work` takes the same Named arguments.
template <Literal... Ns, class Work>
py::object to_thread(const Named<Ns...> &caller, std::string name, Work work) {
    return to_thread(static_cast<const Args &>(caller), std::move(name), named_work<Ns...>(std::move(work)));
}
/// The same, handed to `runner` (see offload.hpp).
template <Literal... Ns, class Work>
py::object to_thread(const Named<Ns...> &caller, std::string name, Work work, py::handle runner) {
    return to_thread(static_cast<const Args &>(caller), std::move(name), named_work<Ns...>(std::move(work)),
                     runner);
}

/// cb.method(name, sig, body) with a body that reads its arguments by name (checked against `sig`).
inline ClassBuilder &method(ClassBuilder &cb, const std::string &name, Signature sig,
                            Handler<SyncBody> handler) {
    SyncBody body = std::move(handler).body_for(name, sig);
    return cb.method(name, std::move(sig), std::move(body));
}
/// The same for a coroutine method.
inline ClassBuilder &async_method(ClassBuilder &cb, const std::string &name, Signature sig,
                                  Handler<AsyncBody> handler) {
    AsyncBody body = std::move(handler).body_for(name, sig);
    return cb.async_method(name, std::move(sig), std::move(body));
}

}  // namespace kit
