// function.hpp: native functions that Python tooling takes for ordinary ones.
//
// A native function has the attributes of a Python function: __name__,
// __qualname__, __module__, __doc__, __globals__, __builtins__, __closure__
// (None), __annotations__, __defaults__, __kwdefaults__, an empty __dict__,
// a __code__ whose arguments and flags are the function's (CO_COROUTINE for a
// coroutine function, CO_GENERATOR for a generator function; it holds no
// instructions), and an inspect.Signature as __signature__. It binds as a
// method, and binds its arguments the way the interpreter does, with its
// messages, before any code runs. Calling a coroutine function returns a
// native coroutine object.
//
// Tooling decides by type, so the function answers as one: its type is named
// "function" and its __class__ is types.FunctionType, which makes
// inspect.isfunction(), inspect.iscoroutinefunction() (3.10 and 3.11 read the
// code flag), asyncio's and Starlette's tests and pydantic's namespace
// inspection (a method, never a field or a private attribute) answer as for
// a Python function; type() still tells it apart. As type.__new__ does for a
// Python function, a class statement makes it a classmethod under
// __init_subclass__ or __class_getitem__ and a staticmethod under __new__;
// any other name leaves it as it is (its name and owner do not change).
//
// What stays apart from a Python function: the code object cannot run
// (types.FunctionType(fn.__code__, ...) makes a function that does nothing
// useful), and assigning __code__, __defaults__ or __kwdefaults__ does not
// change how arguments bind.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kit {
namespace py = pybind11;

class Task;

enum class ParamKind { positional_or_keyword, var_positional, keyword_only, var_keyword };

/// One declared parameter. Build it like a Python parameter:
///   kit::Param("deployment_id", uuid_type)
///   kit::Param("q", Optional[str], py::none()).exact(kit::str_type())
///   kit::Param("user", User, Depends(get_user)).keyword_only()
struct Param {
    std::string name;
    py::object annotation;  // null: no annotation
    py::object default_;    // null: required
    ParamKind kind = ParamKind::positional_or_keyword;
    py::object exact_type;  // null: not checked
    bool allow_none = false;

    Param(std::string n, py::object ann = {}, py::object dflt = {})
        : name(std::move(n)), annotation(std::move(ann)), default_(std::move(dflt)) {}
    /// Accept exactly `type`; None passes when the default is None or `or_none`.
    Param &&exact(py::handle type, bool or_none = false) &&;
    Param &&keyword_only() && { kind = ParamKind::keyword_only; return std::move(*this); }
};

/// *args / **kwargs.
Param star_args(std::string name = "args");
Param star_kwargs(std::string name = "kwargs");

struct Signature {
    std::vector<Param> params;
    py::object returns;  // null: no return annotation
    Signature() = default;
    Signature(std::initializer_list<Param> p, py::object r = {}) : params(p), returns(std::move(r)) {}
    Signature(std::vector<Param> p, py::object r = {}) : params(std::move(p)), returns(std::move(r)) {}
};

/// The bound arguments of one call, in declaration order; *args is a tuple,
/// **kwargs a dict. Owned values: safe to keep across co_await.
class Args {
public:
    Args() = default;
    Args(Args &&o) noexcept { take(std::move(o)); }
    Args &operator=(Args &&o) noexcept;
    Args(const Args &) = delete;
    ~Args() { reset(); }

    py::handle operator[](size_t i) const { return slots_[i]; }
    py::handle operator[](std::string_view name) const;
    size_t size() const { return n_; }

    /// The function being called.
    py::handle function() const { return fn_; }
    /// A global of the function's module, looked up at every call as Python does
    /// (NameError when missing); monkeypatching the module is seen at once.
    py::object global(const char *name) const;
    py::object global(py::handle name) const;
    /// The class the function was defined in (for classmethods and super()).
    py::object owner() const;
    /// super(owner, obj): the zero-argument super() of the defining class.
    py::object super(py::handle obj) const;

    // used by the binder
    void bind_to(py::handle fn, size_t n);
    py::object &slot(size_t i) { return slots_[i]; }
    /// Visit the references held (for a coroutine's tp_traverse).
    int traverse(visitproc visit, void *arg) const;
    /// Forget every reference without releasing it: the thread is being ended
    /// by a forced unwind and may no longer touch Python objects.
    void abandon() noexcept;

private:
    static constexpr size_t kInline = 6;
    void reset() noexcept;
    void take(Args &&o) noexcept;
    py::object fn_;
    py::object inline_[kInline];
    py::object *heap_ = nullptr;
    py::object *slots_ = inline_;
    size_t n_ = 0;
};

using SyncBody = std::function<py::object(Args &)>;
/// Coroutine bodies take their arguments by value; a capturing lambda is safe
/// because every coroutine keeps its function object alive.
using AsyncBody = std::function<Task(Args)>;

struct FunctionInfo {
    std::string name;
    std::string qualname;  // empty: the name
    std::string doc;       // empty: no docstring
    py::object module;     // sets __module__ and __globals__
};

/// A native function object.
py::object function(FunctionInfo info, Signature sig, SyncBody body);
/// A native coroutine function object (calling it checks the arguments at once
/// and returns an awaitable native coroutine).
py::object coroutine_function(FunctionInfo info, Signature sig, AsyncBody body);
bool is_native_function(py::handle obj);
/// Record the class a function was defined in (ClassBuilder does, for every
/// native function it puts in a class), for Args::owner() and Args::super().
/// The first class is kept: like a method's __class__ cell, it is not rebound
/// when another class statement reuses the function. Names do not change.
void set_owner(py::handle fn, py::handle owner);
/// The same; the attribute name is not needed any more.
inline void set_owner(py::handle fn, py::handle owner, std::string_view) { set_owner(fn, owner); }

/// Define a module-level function and bind it on the module.
py::object def(py::module_ m, std::string name, Signature sig, SyncBody body, std::string doc = {});
py::object def_async(py::module_ m, std::string name, Signature sig, AsyncBody body,
                     std::string doc = {});

/// Make the kit's types ready (idempotent).
void ensure_types();

}  // namespace kit
