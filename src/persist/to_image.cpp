#include "persist/image.hpp"

#include "graph/derivatives.hpp"
#include "graph/hessian.hpp"

namespace vek::rt {

EquationImage to_image(Equation& eq, KernelSlots const& slots) {
    EquationImage image;
    // Both structures append nodes, so they are built before the arena is copied.
    image.jacobian = jacobian_pattern(eq);
    image.hessians = hessian_plans(eq);
    image.symbols = eq.arena->names;
    image.nodes = eq.arena->nodes;
    image.roots = eq.outputs;
    image.options = eq.options;
    image.options.cache_dir.clear();
    image.options.device.clear();
    image.model_nodes = eq.model_nodes;
    image.objects = collect_kernels(eq, slots);
    return image;
}

}  // namespace vek::rt
