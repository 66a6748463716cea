#pragma once
// The methods of `Equation` that concern kernel slots and options.

#include <cstddef>

#include <pybind11/pybind11.h>

#include "graph/want.hpp"
#include "runtime/options.hpp"
#include "py/equation.hpp"

namespace vek::py {

/// Steps of the kind's program, building it on first use.
std::size_t nodes(PyEquation& e, rt::Want want);
/// Whether the Jacobian slot holds a usable kernel; never waits.
bool uses_kernel(PyEquation& e);
/// None, or raises no_device for the device back end.
pybind11::object device_status(PyEquation const& e);
/// Waits, without the interpreter lock, for a pending compilation of the kind.
bool wait_for_kernel(PyEquation& e, rt::Want want);
/// New options reset the kernel slots and the remembered values.
void assign_options(PyEquation& e, jit::Options const& options);

}  // namespace vek::py
