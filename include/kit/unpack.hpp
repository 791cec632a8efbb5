// unpack.hpp: `a, b, c = value` for native code, with the interpreter's errors.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>

namespace kit {
namespace py = pybind11;

namespace detail {
/// Fills out[0:n] with the values of `value`, as an assignment to n names takes them.
void unpack_into(py::handle value, py::object *out, std::size_t n);
}  // namespace detail

/// `first, second, ... = value` for N names: its N values, with the interpreter's errors for a
/// value that is not iterable or does not hold exactly N values.
template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
    std::array<py::object, N> out;
    detail::unpack_into(value, out.data(), N);
    return out;
}

}  // namespace kit
