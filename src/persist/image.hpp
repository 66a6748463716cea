#pragma once
// The flat record an equation is saved as and rebuilt from; the graph-file
// payload stores its fields in this order, under the same names.

#include <cstdint>
#include <string>
#include <vector>

#include "core/arena.hpp"
#include "graph/equation.hpp"
#include "graph/hessian_plan.hpp"
#include "graph/jacobian_pattern.hpp"
#include "kernels/kernel_record.hpp"
#include "runtime/options.hpp"

namespace vek::rt {

struct EquationImage {
    std::vector<std::string> symbols;
    std::vector<ArenaNode> nodes;          ///< the whole arena, derivative nodes included
    std::vector<std::uint32_t> roots;      ///< the outputs
    JacobianPattern jacobian;
    std::vector<HessianPlan> hessians;     ///< one per output
    HvpParts hvp;                          ///< written empty; rebuilt on demand when loaded
    ProductParts vjp, jvp;                 ///< written empty; rebuilt on demand when loaded
    jit::Options options;                  ///< cache_dir and device are not stored
    std::uint32_t model_nodes = 0;
    std::vector<KernelRecord> objects;
};

/// The image of an equation. Builds the Jacobian pattern and the Hessian plans
/// first when they are missing, so the image always carries both and every
/// node they appended.
EquationImage to_image(Equation& eq, KernelSlots const& slots);

/// An equation rebuilt from a validated image, and the kernel records the image held.
struct RestoredEquation {
    Equation equation;
    std::vector<KernelRecord> kernels;
};

/// Rebuilds an equation from a validated image: a sealed arena holding the
/// image's nodes, its Jacobian pattern and Hessian plans taken over as built,
/// its options (cache_dir and device empty), and `loaded` set. The per-kind
/// product structures are left to be rebuilt on demand.
RestoredEquation from_image(EquationImage image);

}  // namespace vek::rt
