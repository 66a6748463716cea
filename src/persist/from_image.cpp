#include "persist/image.hpp"

#include <memory>

namespace vek::rt {

RestoredEquation from_image(EquationImage image) {
    auto arena = std::make_shared<Arena>();
    arena->nodes = std::move(image.nodes);
    arena->names = std::move(image.symbols);
    arena->rebuild_name_nodes();
    arena->rebuild_hash_index();
    arena->sealed = true;

    RestoredEquation restored;
    Equation& eq = restored.equation;
    eq.symbol_names = arena->names;
    eq.arena = std::move(arena);
    eq.outputs = std::move(image.roots);
    eq.jacobian_pattern = std::move(image.jacobian);
    // A plan list that does not cover every output (a file may carry none)
    // is left to be rebuilt, since evaluation reads one plan per output.
    if (image.hessians.size() == eq.outputs.size()) eq.hessian_colours = std::move(image.hessians);
    eq.options = std::move(image.options);
    eq.options.cache_dir.clear();
    eq.options.device.clear();
    eq.model_nodes = image.model_nodes;
    eq.loaded = true;
    restored.kernels = std::move(image.objects);
    return restored;
}

}  // namespace vek::rt
