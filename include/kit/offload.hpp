// offload.hpp: a native coroutine's blocking work, run in the event loop's thread pool.
//
//   kit::Task pull(kit::Args a) {
//       co_return co_await kit::to_thread(a, "pull", [](kit::Args &w) { return do_pull(w); });
//   }
//
// The work runs in the running loop's default thread pool (asyncio.to_thread)
// with a copy of the caller's arguments and the current context (contextvars),
// so other requests are served while it blocks; awaiting gives what it returns,
// or raises what it raises. A C++ step in the worker still holds the GIL while
// it runs C++ or calls Python: what frees the loop are the blocking calls
// themselves (subprocesses, sockets, files, sleeps), which release it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "kit/function.hpp"

namespace kit {
namespace py = pybind11;

/// asyncio.to_thread(work, *caller_args): `work` is made a native function named
/// `name`, with the caller's own __globals__ (Args::global finds what the caller
/// finds) and the caller's arguments in the same slots.
py::object to_thread(const Args &caller, std::string name, SyncBody work);

}  // namespace kit
