#include "kernels/kernel_slot.hpp"

#include "graph/derivatives.hpp"

namespace vek::rt {

// This build has no compiler yet, so every back end evaluates with the
// interpreter: a slot is built once and then only read. Points are counted
// for the adaptive back end only while a compiler exists, so none are.
std::shared_ptr<CompiledProgram const> obtain(Equation& eq, KernelSlots& slots, Want want, std::uint64_t /*npoints*/) {
    KernelSlot& slot = slots[static_cast<unsigned>(want)];
    if (!slot.current) {
        auto program = std::make_shared<Program const>(build_program(eq, want));
        slot.current = std::make_shared<CompiledProgram const>(CompiledProgram{program, program, std::nullopt, 0});
    }
    return slot.current;
}

void reset_slots(KernelSlots& slots) { slots = KernelSlots{}; }

}  // namespace vek::rt
