// context.hpp: the `with` statement for native code.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace kit {
namespace py = pybind11;

/// with cm as value: body(value)
/// __enter__ and __exit__ are looked up on the type, as the statement does.
/// Whatever the body raises is handed to __exit__ (with the error marked as the
/// one being handled, so an error of __exit__ chains to it); a true answer
/// swallows it. A clean body ends with __exit__(None, None, None).
void with_context(py::handle cm, const std::function<void(py::handle)> &body);

/// type(obj).<name> bound to obj, as the interpreter looks up special methods
/// (`async with` included); null when the type has no such attribute.
py::object special_method(py::handle obj, const char *name);

}  // namespace kit
