// offloadprobe.cpp: native coroutines that hand their work to the loop's thread pool, for tests.
#include "kit/kit.hpp"
#include "kit/offload.hpp"

namespace {

/// fn(*args) in a worker thread.
kit::Task call_in_thread(kit::Args a) {
    co_return co_await kit::to_thread(a, "call_in_thread_work",
                                      [](kit::Args &w) -> py::object { return w[0](*w[1]); });
}

/// The module global `name`, as the worker finds it.
kit::Task global_in_thread(kit::Args a) {
    co_return co_await kit::to_thread(a, "global_in_thread_work",
                                      [](kit::Args &w) -> py::object { return w.global(py::str(w[0])); });
}

/// A catch-all inside the worker: an Exception becomes ("caught", str(e)); anything else passes.
kit::Task guarded_in_thread(kit::Args a) {
    co_return co_await kit::to_thread(a, "guarded_in_thread_work", [](kit::Args &w) -> py::object {
        try {
            return w[0]();
        } catch (py::error_already_set &e) {
            kit::rethrow_unless_exception(e);
            return py::make_tuple("caught", kit::exc_text(e));
        }
    });
}

/// fn(*args), handed to runner(work, runner, fn, args) instead of the loop's pool.
kit::Task call_with_runner(kit::Args a) {
    co_return co_await kit::to_thread(
        a, "call_with_runner_work", [](kit::Args &w) -> py::object { return w[1](*w[2]); }, a[0]);
}

}  // namespace

KIT_MODULE(_offloadprobe, m) {
    kit::def_async(m, "call_in_thread", {kit::Param("fn"), kit::star_args()}, call_in_thread);
    kit::def_async(m, "global_in_thread", {kit::Param("name")}, global_in_thread);
    kit::def_async(m, "guarded_in_thread", {kit::Param("fn")}, guarded_in_thread);
    kit::def_async(m, "call_with_runner", {kit::Param("runner"), kit::Param("fn"), kit::star_args()},
                   call_with_runner);
    m.attr("marker") = "module global";
}
