#pragma once
// The object behind a Python `Equation`: the engine's equation plus the
// Python-side symbol table used as dictionary keys for points.

#include <cstdint>
#include <memory>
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

/// What a call of `npoints` points reads of its program: one point that is
/// not remembered is evaluated by the slot form alone (see rt::Reach).
inline rt::Reach reach_for(PyEquation const& e, std::uint64_t npoints) {
    return npoints == 1 && !e.cache.remembered ? rt::Reach::one_point : rt::Reach::any;
}

/// The kind's program for a call of `npoints` points, counting them.
inline std::shared_ptr<rt::CompiledProgram const> program_for(PyEquation& e, rt::Want want, std::uint64_t npoints) {
    return rt::obtain(e.eq, e.slots, want, npoints, reach_for(e, npoints));
}

/// Wraps an engine equation, building its symbol table (a name that is not
/// UTF-8 raises the decoding error).
PyEquation wrap_equation(rt::Equation eq, bool remember);

}  // namespace vek::py
