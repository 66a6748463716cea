#pragma once
// Graph files and DOT text from Python: `Equation.save`, `verify` and
// `to_dot`, the module function `load`, and the `cache` argument of
// `equation`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/arena.hpp"
#include "py/equation.hpp"

namespace vek::py {

/// Writes the equation's graph file, building its Jacobian pattern and Hessian plans first.
void save(PyEquation& e, std::filesystem::path const& path);

/// Raises unless the file at `path` is intact and describes this equation
/// (same outputs, same model digest). Builds nothing.
void verify(PyEquation const& e, std::filesystem::path const& path);

/// A new equation from a graph file alone.
pybind11::object load(std::filesystem::path const& path, bool remember);

/// The graph-file bytes of the equation, built in memory: what `save` would
/// write (its Jacobian pattern and Hessian plans built first).
pybind11::bytes to_bytes(PyEquation& e);

/// A new equation from graph-file bytes held by any object with the buffer
/// protocol, checked as `load` checks a file.
pybind11::object from_bytes(pybind11::handle data, bool remember);

/// What pickle calls: `_from_bytes` (`from_bytes` under a name pickle stores
/// by reference) with the equation's bytes and `remember`, and the instance's
/// attributes as its state.
pybind11::tuple reduce_equation(pybind11::object self);

/// DOT text of the Jacobian program, or with `derivatives` false of the model
/// alone; `all` also draws nodes no output needs. Outputs are labelled f0, f1,
/// ..., or `lone_name` when there is one output.
std::string to_dot(PyEquation& e, bool all, bool derivatives, std::optional<std::string> const& lone_name);

/// The equation for an arena and its outputs, as a Python object. With a
/// cache path, a graph file there that describes the same model supplies the
/// equation; otherwise the equation is built and the file (re)written, and a
/// failure to read or write the file is not reported.
pybind11::object cached_equation(std::optional<std::filesystem::path> const& cache, rt::ArenaPtr arena,
                                 std::vector<std::uint32_t> outputs, bool remember);

}  // namespace vek::py
