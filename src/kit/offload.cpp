// offload.cpp: a native coroutine's blocking work, run in the event loop's thread pool.
#include "kit/kit.hpp"
#include "kit/offload.hpp"

#include <utility>
#include <vector>

namespace kit {

py::object to_thread(const Args &caller, std::string name, SyncBody work) {
    return to_thread(caller, std::move(name), std::move(work), import_from("asyncio", "to_thread"));
}

py::object to_thread(const Args &caller, std::string name, SyncBody work, py::handle runner) {
    std::vector<Param> params;
    py::tuple args(caller.size());
    for (size_t i = 0; i < caller.size(); ++i) {
        params.emplace_back("arg" + std::to_string(i));
        args[i] = caller[i];
    }
    // The caller's module, so that the worker reads the same globals at each call
    // (a module patched meanwhile is seen, as by the caller itself).
    py::object module;
    py::object module_name = py::getattr(caller.function(), "__module__", py::none());
    if (PyUnicode_Check(module_name.ptr())) {
        PyObject *found = PyImport_GetModule(module_name.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        module = py::reinterpret_steal<py::object>(found);
    }
    FunctionInfo info{std::move(name), {}, {}, module};
    py::object worker = function(std::move(info), Signature(std::move(params)), std::move(work));
    return runner(worker, *args);
}

}  // namespace kit
