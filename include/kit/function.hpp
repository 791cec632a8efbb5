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

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/fast.hpp"

namespace kit {
namespace py = pybind11;

class Task;

namespace detail {
/// A parameter's name as Args finds it: its length and its bytes packed into
/// one word, which tells a name of up to eight bytes exactly (a longer one by
/// its first eight).
struct NameKey {
    size_t size;
    std::uint64_t key;
};

[[gnu::always_inline]] inline std::uint64_t name_key(std::string_view name) {
    const char *p = name.data();
    const size_t n = name.size();
    std::uint32_t lo, hi;
    std::uint64_t k;
    if (n >= 8) {
        std::memcpy(&k, p, 8);
        return k;
    }
    if (n >= 4) {  // two windows that overlap cover every byte
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        return lo | std::uint64_t(hi) << 32;
    }
    if (n == 0) return 0;
    return std::uint64_t(static_cast<unsigned char>(p[0])) |
           std::uint64_t(static_cast<unsigned char>(p[n / 2])) << 8 |
           std::uint64_t(static_cast<unsigned char>(p[n - 1])) << 16;
}

/// Where a parameter name's key is looked for first: one of 64 slots of its
/// function's table, which holds 1 + the index of the parameter found there
/// (0: none; a parameter whose slot is taken is found by a scan). The table
/// fills the first kNameTable entries of the function's keys.
constexpr unsigned kNameSlots = 64, kNameTable = kNameSlots / sizeof(NameKey);
[[gnu::always_inline]] inline unsigned name_slot(std::uint64_t key, size_t size) {
    return unsigned(((key ^ size) * 0x9E3779B97F4A7C15ull) >> 58);
}

/// The coroutine a call of the Python coroutine function `fn` with these `n`
/// positional arguments (borrowed) makes, made without entering the
/// interpreter; null (no error set) where only the interpreter's call does
/// what the call asks. Only on 3.11, and only where the interpreter's private
/// layout that it writes is known to be the one compiled against: the same
/// release, or two of 3.11.2 and 3.11.7, whose headers agree on it (null
/// elsewhere).
PyObject *new_python_coroutine(PyObject *fn, PyObject *const *args, size_t n) noexcept;
/// Whether new_python_coroutine may make coroutines on an interpreter whose
/// Py_Version is `running` (false off 3.11).
bool python_coroutine_layout_matches(unsigned long running);
/// Whether it does on this interpreter.
bool python_coroutines_made_natively();
}  // namespace detail

/// A module global as Args::global answers it: a py::object whose call with
/// positional Python objects goes straight through vectorcall (any other
/// call is pybind11's own). On 3.11 a Python `async def` so called makes its
/// coroutine as a call from Python code does, without entering the
/// interpreter (see pycoro.cpp).
class Global : public py::object {
    template <class A, class T = std::remove_cvref_t<A>>
    static constexpr bool plain_argument =
        std::is_base_of_v<py::handle, T> && !std::is_base_of_v<py::detail::args_proxy, T> &&
        !std::is_base_of_v<py::detail::kwargs_proxy, T>;

public:
    Global() = default;
    Global(py::object o) noexcept : py::object(std::move(o)) {}
    using py::object::operator=;

    template <class... A>
    py::object operator()(A &&...args) const {
        // An object passed as it is; *args and **kwargs (pybind11's proxies,
        // which are handles too) and keywords go through pybind11.
        if constexpr ((plain_argument<A> && ...)) {
            PyObject *argv[sizeof...(A) + 1] = {nullptr, args.ptr()...};
            bool complete = true;
            for (size_t i = 1; i <= sizeof...(A); ++i) complete = complete && argv[i];
            if (complete) {
                return call_vector(argv + 1, sizeof...(A));
            }
        }
        return py::object::operator()(std::forward<A>(args)...);
    }

private:
    /// Call with `n` positional arguments (argv[-1] is free for the callee to
    /// use): straight through the callable's own vectorcall, as the
    /// interpreter's calls reach it, with the interpreter's check of what came
    /// back.
    py::object call_vector(PyObject **argv, size_t n) const {
        PyObject *self = ptr();
        const size_t nargsf = n | PY_VECTORCALL_ARGUMENTS_OFFSET;
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
        // A Python `async def` is called as a call from Python code calls it.
        if (PyFunction_Check(self))
            if (PyObject *made = detail::new_python_coroutine(self, argv, n))
                return py::reinterpret_steal<py::object>(made);
#endif
#if PY_VERSION_HEX < 0x030D0000
        if (vectorcallfunc f = PyVectorcall_Function(self)) {
            PyObject *r = f(self, argv, nargsf, nullptr);
            // A Python function never answers with an error set: the interpreter's
            // own calls of one skip the check, as here.
            if (!r || (!PyFunction_Check(self) && PyErr_Occurred()))
                r = _Py_CheckFunctionResult(PyThreadState_Get(), self, r, nullptr);
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        }
#endif
        PyObject *r = PyObject_Vectorcall(self, argv, nargsf, nullptr);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
};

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
    Param &&keyword_only() && {
        kind = ParamKind::keyword_only;
        return std::move(*this);
    }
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
///
/// A coroutine's Args are moved on their way into its frame: a move copies a
/// few pointers and touches no reference count.
class Args {
public:
    Args() noexcept = default;
    /// Every slot bound in order from `values` (borrowed), for the function `fn`.
    Args(py::handle fn, PyObject *const *values, size_t n) { bind_to(fn, values, n); }
    Args(Args &&o) noexcept { take(o); }
    Args &operator=(Args &&o) noexcept;
    Args(const Args &) = delete;
    ~Args() {
        if (fn_ || n_) reset();
    }

    py::handle operator[](size_t i) const { return slots()[i]; }
    /// The parameter so named (KeyError when there is none). Inline, so that
    /// a literal name's key is worked out where it is written.
    [[gnu::always_inline]] py::handle operator[](std::string_view name) const {
        const size_t size = name.size();
        if (kFastPaths && keys_ && size <= 8) {
            const std::uint64_t key = detail::name_key(name);
            // The table of slots sits just before the keys (see make_function).
            const unsigned at = reinterpret_cast<const std::uint8_t *>(
                keys_ - detail::kNameTable)[detail::name_slot(key, size)];
            if (at && keys_[at - 1].key == key && keys_[at - 1].size == size) return slots()[at - 1];
            for (size_t i = 0; i < n_; ++i)
                if (keys_[i].size == size && keys_[i].key == key) return slots()[i];
        }
        return find(name);
    }
    size_t size() const { return n_; }

    /// The function being called.
    py::handle function() const { return fn_; }
    /// A global of the function's module, looked up at every call as Python does
    /// (NameError when missing); monkeypatching the module is seen at once.
    /// Inline, so that a literal name's key is worked out where it is written.
    [[gnu::always_inline]] Global global(const char *name) const {
        const std::string_view text(name);
        return global(name, detail::NameKey{text.size(), detail::name_key(text)});
    }
    Global global(py::handle name) const;
    /// The class the function was defined in (for classmethods and super()).
    py::object owner() const;
    /// super(owner, obj): the zero-argument super() of the defining class.
    py::object super(py::handle obj) const;

    // used by the binder
    void bind_to(py::handle fn, size_t n);
    /// bind_to, every slot taken in order from `values` (new references).
    void bind_to(py::handle fn, PyObject *const *values, size_t n);
    /// The slot's value (borrowed; null while unbound).
    PyObject *slot(size_t i) const { return slots()[i]; }
    /// Bind slot i, taking the reference `owned` (the slot was unbound).
    void set_slot(size_t i, PyObject *owned) { slots()[i] = owned; }
    /// Visit the references held (for a coroutine's tp_traverse).
    int traverse(visitproc visit, void *arg) const;
    /// Forget every reference without releasing it: the thread is being ended
    /// by a forced unwind and may no longer touch Python objects.
    void abandon() noexcept;

private:
    static constexpr size_t kInline = 6;
    /// operator[] for a name longer than eight bytes, or one not found.
    py::handle find(std::string_view name) const;
    Global global(const char *name, detail::NameKey key) const;
    [[gnu::noinline]] Global look_up_global(const char *name, detail::NameKey key) const;
    [[gnu::noinline]] Global new_global(const char *name, detail::NameKey key) const;
    void reset() noexcept;
    void take(Args &o) noexcept {
        fn_ = std::exchange(o.fn_, nullptr);
        heap_ = std::exchange(o.heap_, nullptr);
        n_ = std::exchange(o.n_, 0);
        keys_ = o.keys_;
        static_assert(kInline == 6);
        inline_[0] = o.inline_[0], inline_[1] = o.inline_[1], inline_[2] = o.inline_[2];
        inline_[3] = o.inline_[3], inline_[4] = o.inline_[4], inline_[5] = o.inline_[5];
    }
    PyObject **slots() const { return heap_ ? heap_ : const_cast<PyObject **>(inline_); }
    PyObject *fn_ = nullptr;
    PyObject *inline_[kInline] = {};
    PyObject **heap_ = nullptr;
    size_t n_ = 0;
    const detail::NameKey *keys_ = nullptr;  // the function's, one per slot, after its table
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
    // Without a module: __globals__, and __module__ from its "__name__" (as for a
    // function a Python function defines).
    py::object globals;
};

/// A native function object.
py::object function(FunctionInfo info, Signature sig, SyncBody body);
/// A native coroutine function object (calling it checks the arguments at once
/// and returns an awaitable native coroutine).
py::object coroutine_function(FunctionInfo info, Signature sig, AsyncBody body);
bool is_native_function(py::handle obj);

/// A direct body for the plainest calls of a native (not coroutine) function: every parameter
/// given by position and none by keyword, each of its exact type where it asks for one. It gets
/// the caller's arguments as they are (borrowed) and `data`, and returns a new reference; or null
/// with an error set; or null with no error set to leave the call to the ordinary body, which then
/// binds and runs as usual (so a fast body that declines must not have changed anything). It
/// counts towards the recursion limit as the ordinary body does.
using FastBody = PyObject *(*)(void *data, PyObject *const *args);
/// Give `fn` a fast body; `data` is kept alive with the function.
void set_fast_body(py::handle fn, FastBody body, std::shared_ptr<void> data);
/// Record the class a function was defined in (ClassBuilder does, for every
/// native function it puts in a class), for Args::owner() and Args::super().
/// The first class is kept: like a method's __class__ cell, it is not rebound
/// when another class statement reuses the function. Names do not change.
void set_owner(py::handle fn, py::handle owner);
/// The same; the attribute name is not needed any more.
inline void set_owner(py::handle fn, py::handle owner, std::string_view) { set_owner(fn, owner); }

/// Define a module-level function and bind it on the module.
py::object def(py::module_ m, std::string name, Signature sig, SyncBody body, std::string doc = {});
py::object def_async(py::module_ m, std::string name, Signature sig, AsyncBody body, std::string doc = {});

/// Make the kit's types ready (idempotent).
void ensure_types();

}  // namespace kit
