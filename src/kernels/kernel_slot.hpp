#pragma once
// One slot per kind of result: the kind's program, built on first use, and
// whatever kernel the back end installs for it.

#include <array>
#include <cstdint>
#include <memory>

#include "eval/compiled.hpp"
#include "graph/equation.hpp"
#include "graph/want.hpp"

namespace vek::rt {

struct KernelSlot {
    std::shared_ptr<CompiledProgram const> current;  ///< empty until first built
    std::uint8_t pending_level = 0;
    std::uint64_t points_seen = 0;                   ///< counted for ADAPT
    bool decided = false;                            ///< ADAPT started compiling, or a kernel was adopted
};

using KernelSlots = std::array<KernelSlot, want_count>;

/// The kind's compiled program, building the slot on first use. `npoints`
/// counts evaluated points for the adaptive back end; 0 counts nothing.
std::shared_ptr<CompiledProgram const> obtain(Equation& eq, KernelSlots& slots, Want want, std::uint64_t npoints = 0);

/// Empties every slot, as after new options.
void reset_slots(KernelSlots& slots);

}  // namespace vek::rt
