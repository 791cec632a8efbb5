// kit.hpp: the one prelude of every brindlex module; always the first include.
//
// The kit lets C++ code pass for ordinary Python code in front of FastAPI,
// asyncio, pydantic, SQLAlchemy and the host: native (coroutine) functions with
// real signatures, a C++20 coroutine bridge over Python awaitables, classes and
// pydantic records built through their metaclasses, exact argument checks and
// imports that fail with Python's own messages.
#pragma once

#include <pybind11/pybind11.h>

#include "kit/errors.hpp"
#include "kit/function.hpp"
#include "kit/task.hpp"
#include "kit/classes.hpp"
#include "kit/imports.hpp"
#include "kit/generator.hpp"
#include "kit/context.hpp"
#include "kit/text.hpp"
#include "kit/py.hpp"
#include "kit/ending.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace kit {

template <std::size_t N>
struct Literal {
    char text[N];
    constexpr Literal(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

/// The interned Python string of a literal, made once and kept for the life
/// of the process (an immutable constant, not state). Attribute lookups with
/// it hit the interpreter's caches, which compare names by identity; pybind11's
/// obj.attr("name") makes a new string every time and misses them.
template <Literal L>
py::handle interned() {
    static PyObject *name = nullptr;
    if (!name) {
        name = PyUnicode_InternFromString(L.text);
        if (!name) throw py::error_already_set();
    }
    return name;
}

/// obj.name(*args) as the interpreter calls a method: one vectorcall, no
/// bound-method object. `name` is best an interned literal ("get"_id).
template <class... A>
py::object call_method(py::handle obj, py::handle name, const A &...args) {
    PyObject *argv[] = {nullptr, obj.ptr(), py::handle(args).ptr()...};
    PyObject *r = PyObject_VectorcallMethod(name.ptr(), argv + 1,
                                            (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

namespace literals {
/// obj.attr("status"_id), a.global("app_service"_id) ...
template <Literal L>
py::handle operator""_id() {
    return interned<L>();
}
}  // namespace literals

}  // namespace kit

using namespace kit::literals;

namespace kit::detail {
/// Whether this interpreter may load a kit module: only the main one may
/// (pybind11's state is the main interpreter's; in a subinterpreter the
/// import would wait for ever on the GIL). Otherwise sets ImportError.
bool importable_here(const char *name);
/// A kit module's slots: pybind11's, its creation refused in a subinterpreter.
::pybind11::detail::slots_array module_slots(int (*exec)(PyObject *));
}  // namespace kit::detail

/// KIT_MODULE(velmora, m) { ... }: a module's body, run once per import with
/// multi-phase initialisation (the module is already in sys.modules, with
/// __spec__ and __package__). Unlike PYBIND11_MODULE, an error in the body
/// reaches the importer as itself (the ModuleNotFoundError of a failed import,
/// say), as it would from a Python module's body; a subinterpreter's import
/// fails with ImportError before pybind11 is touched, wherever the interpreter
/// runs each step (3.13 runs the init function in the main interpreter, then
/// makes and runs the module in the importing one); and the init function and
/// the body are native entries like any other (kit/ending.hpp).
#define KIT_MODULE(name, variable)                                                                           \
    static int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject *);                                            \
    PYBIND11_PLUGIN_IMPL(name) {                                                                             \
        ::kit::detail::ThreadGuard guard;                                                                    \
        if (!::kit::detail::importable_here(PYBIND11_TOSTRING(name))) return nullptr;                        \
        PYBIND11_CHECK_PYTHON_VERSION                                                                        \
        try {                                                                                                \
            ::pybind11::detail::ensure_internals();                                                          \
            static ::pybind11::detail::slots_array slots =                                                   \
                ::kit::detail::module_slots(&PYBIND11_CONCAT(pybind11_exec_, name));                         \
            static PyModuleDef def{PyModuleDef_HEAD_INIT,                                                    \
                                   PYBIND11_TOSTRING(name),                                                  \
                                   nullptr,                                                                  \
                                   0,                                                                        \
                                   nullptr,                                                                  \
                                   slots.data(),                                                             \
                                   nullptr,                                                                  \
                                   nullptr,                                                                  \
                                   nullptr};                                                                 \
            return PyModuleDef_Init(&def);                                                                   \
        }                                                                                                    \
        PYBIND11_CATCH_INIT_EXCEPTIONS                                                                       \
        return nullptr;                                                                                      \
    }                                                                                                        \
    static void PYBIND11_CONCAT(kit_body_, name)(::pybind11::module_ &);                                     \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                                               \
        ::kit::detail::ThreadGuard guard;                                                                    \
        if (!::kit::detail::importable_here(PYBIND11_TOSTRING(name))) return -1;                             \
        try {                                                                                                \
            ::pybind11::detail::ensure_internals();                                                          \
            auto m = ::pybind11::reinterpret_borrow<::pybind11::module_>(pm);                                \
            if (!::pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) {                   \
                PYBIND11_CONCAT(kit_body_, name)(m);                                                         \
                ::pybind11::detail::cache_completed_module(m);                                               \
            }                                                                                                \
            return 0;                                                                                        \
        } catch (...) {                                                                                      \
            if (::kit::caught_foreign()) throw;                                                              \
            ::kit::set_python_error(std::current_exception());                                               \
            return -1;                                                                                       \
        }                                                                                                    \
    }                                                                                                        \
    void PYBIND11_CONCAT(kit_body_, name)(::pybind11::module_ & variable)
