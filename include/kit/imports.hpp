// imports.hpp: imports that fail the way the interpreter's import statements do.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kit {
namespace py = pybind11;

/// import a.b.c (ModuleNotFoundError "No module named 'a.b'").
py::object import_module(const std::string &name);
/// from a.b import name: a submodule or an attribute; otherwise
/// ImportError("cannot import name 'name' from 'a.b' (<file>)").
py::object import_from(const std::string &module, const std::string &name);
/// from .sibling import name / from ..pkg.mod import name, relative to the
/// package of module `m` (its __package__).
py::object import_relative(py::handle m, const std::string &relative, const std::string &name);
/// The absolute name of `relative` seen from the package of module `m`.
std::string resolve_relative(py::handle m, const std::string &relative);

}  // namespace kit
