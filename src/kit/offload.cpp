// offload.cpp: a native coroutine's blocking work, run in the event loop's thread pool.
#include "internal.hpp"
#include "kit/offload.hpp"

#include <utility>
#include <vector>

namespace kit {

py::object to_thread(const Args &caller, std::string name, SyncBody work) {
    std::vector<Param> params;
    py::tuple args(caller.size());
    for (size_t i = 0; i < caller.size(); ++i) {
        params.emplace_back("arg" + std::to_string(i));
        args[i] = caller[i];
    }
    // The caller's own globals, as a nested Python function has its definer's: the
    // worker finds what the caller finds, whatever its __module__ says and whether
    // or not its module is still in sys.modules (a module patched meanwhile is seen).
    FunctionInfo info{std::move(name), {}, {}, {}};
    info.globals = py::reinterpret_steal<py::object>(detail::function_globals(caller.function().ptr()));
    if (!info.globals) throw py::error_already_set();
    py::object worker = function(std::move(info), Signature(std::move(params)), std::move(work));
    return import_from("asyncio", "to_thread")(worker, *args);
}

}  // namespace kit
