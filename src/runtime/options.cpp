/*
 * Narrows an unstated lane width: 7 points give 1, 8 leave 0.
 */
#include "runtime/options.hpp"

namespace vek::jit {

Options request_options(Options options) {
    if (options.codegen.lanes.width_ == 0 && options.points < 8) options.codegen.lanes.width_ = 1;
    return options;
}

}  // namespace vek::jit
