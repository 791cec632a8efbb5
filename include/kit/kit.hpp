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

namespace py = pybind11;
using namespace pybind11::literals;
