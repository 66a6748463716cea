// Backend, VecLib, Level and Want as enum.IntEnum subclasses.

#include <pybind11/native_enum.h>

#include "graph/want.hpp"
#include "runtime/options.hpp"
#include "py/registration.hpp"

namespace pb = pybind11;

namespace vek::py {

// Python's enum type is built by finalize(), from the values gathered before it, so a new
// enumerator has to be added ahead of that call.
void register_enums(pb::module_& m) {
    using jit::Backend, jit::VecLib, jit::Level, rt::Want;

    pb::native_enum<Backend>(m, "Backend", "enum.IntEnum", "Whether an equation compiles its graph.")
        .value("INTERPRET", Backend::INTERPRET)
        .value("COMPILE", Backend::COMPILE)
        .value("ADAPT", Backend::ADAPT)
        .value("DEVICE", Backend::DEVICE)
        .finalize();

    pb::native_enum<VecLib>(m, "VecLib", "enum.IntEnum", "Which vector math library a lane may call.")
        .value("NONE", VecLib::NONE)
        .value("AUTO", VecLib::AUTO)
        .value("LIBMVEC", VecLib::LIBMVEC)
        .value("SLEEF", VecLib::SLEEF)
        .finalize();

    pb::native_enum<Level>(m, "Level", "enum.IntEnum",
                           "LLVM's -O0 to -O3, for the IR pipeline and for codegen.")
        .value("O0", Level::O0)
        .value("O1", Level::O1)
        .value("O2", Level::O2)
        .value("O3", Level::O3)
        .finalize();

    pb::native_enum<Want> wants(m, "Want", "enum.IntEnum", "Which blocks a bound call fills.");
    // Each index doubles as the enumerator's value, so the order of want_names must follow that of
    // Want: the name at index 0 is bound to static_cast<Want>(0). The name goes in as a bare char
    // pointer, without its length, and so must be null-terminated.
    for (unsigned i = 0; i < rt::want_count; ++i)
        wants.value(rt::want_names[i].data(), static_cast<Want>(i));
    wants.finalize();
}

}  // namespace vek::py
