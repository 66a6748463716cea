#pragma once
// The object behind a Python `Equation`: the engine's equation plus the
// Python-side symbol table used as dictionary keys for points.

#include <vector>

#include <pybind11/pybind11.h>

#include "eval/last_value.hpp"
#include "graph/equation.hpp"
#include "kernels/kernel_slot.hpp"
#include "py/constructed_caster.hpp"

namespace vek::py {

struct PyEquation {
    rt::Caching cache;  ///< remembered last values (with `remember`) and dependency tables
    rt::Equation eq;
    rt::KernelSlots slots;
    std::vector<pybind11::object> symbol_keys;  ///< interned names, one per symbol
    pybind11::tuple symbol_tuple;
};

/// Wraps an engine equation, building its symbol table (a name that is not
/// UTF-8 raises the decoding error).
PyEquation wrap_equation(rt::Equation eq, bool remember);

}  // namespace vek::py
