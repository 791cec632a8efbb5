// offload.cpp: a native coroutine's blocking work, run in the event loop's thread pool.
#include "internal.hpp"
#include "kit/offload.hpp"

#include <utility>
#include <vector>

namespace kit {

py::object to_thread(const Args &caller, std::string name, SyncBody work) {
    return to_thread(caller, std::move(name), std::move(work), import_from("asyncio", "to_thread"));
}

namespace {

/// The native function that runs `work` with the caller's arguments, named `name`.
py::object make_worker(const Args &caller, std::string name, SyncBody work) {
    std::vector<Param> params;
    for (size_t i = 0; i < caller.size(); ++i) params.emplace_back("arg" + std::to_string(i));
    // The caller's own globals, as a nested Python function has its definer's: the
    // worker finds what the caller finds, whatever its __module__ says and whether
    // or not its module is still in sys.modules (a module patched meanwhile is seen).
    FunctionInfo info{std::move(name), {}, {}, {}};
    info.globals = py::reinterpret_steal<py::object>(detail::function_globals(caller.function().ptr()));
    if (!info.globals) throw py::error_already_set();
    return function(std::move(info), Signature(std::move(params)), std::move(work));
}

/// The worker of `caller` named `name`, made on its first hand-off and kept in the calling
/// function (a table of its own, not its __dict__): making one (its signature, its code object)
/// costs more than a short piece of work. One name stands for one body wherever a function hands
/// work off. Making a worker runs Python code (and collections): the table is held meanwhile.
py::object worker_of(const Args &caller, std::string name, SyncBody work) {
    py::handle fn = caller.function();
    if (!fn || !is_native_function(fn)) return make_worker(caller, std::move(name), std::move(work));
    auto workers = py::reinterpret_steal<py::object>(detail::function_workers(fn.ptr()));
    if (!workers) throw py::error_already_set();
    py::str key(name);
    PyObject *kept = PyDict_GetItemWithError(workers.ptr(), key.ptr());
    if (kept) return py::reinterpret_borrow<py::object>(kept);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object worker = make_worker(caller, std::move(name), std::move(work));
    if (PyDict_SetItem(workers.ptr(), key.ptr(), worker.ptr()) < 0) throw py::error_already_set();
    return worker;
}

}  // namespace

py::object to_thread(const Args &caller, std::string name, SyncBody work, py::handle runner) {
    py::object worker = worker_of(caller, std::move(name), std::move(work));
    std::vector<PyObject *> call(caller.size() + 1);
    call[0] = worker.ptr();
    for (size_t i = 0; i < caller.size(); ++i) call[i + 1] = caller.slot(i);
    PyObject *awaitable = PyObject_Vectorcall(runner.ptr(), call.data(), call.size(), nullptr);
    if (!awaitable) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(awaitable);
}

}  // namespace kit
