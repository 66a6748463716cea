// The `_Options` type: every field of the options record as a property.

#include <optional>
#include <string>

#include <pybind11/stl.h>

#include "runtime/options.hpp"
#include "py/registration.hpp"

namespace pb = pybind11;

namespace vek::py {

void register_options(pb::module_& m) {
    using jit::Options;
    pb::class_<Options>(m, "_Options")
        .def(pb::init<>())
        .def_readwrite("backend", &Options::backend)
        .def_readwrite("points", &Options::points)
        .def_property(
            "lanes",
            [](Options const& o) -> std::optional<std::uint32_t> {
                if (o.codegen.lanes.width_ == 0) return std::nullopt;
                return o.codegen.lanes.width_;
            },
            [](Options& o, std::optional<std::uint32_t> width) {
                if (width && *width == 0) throw pb::value_error("lanes: a stated width is at least 1");
                o.codegen.lanes.width_ = width.value_or(0);
            })
        .def_readwrite("warm_points", &Options::warm_points)
        .def_readwrite("hot_points", &Options::hot_points)
        .def_readwrite("time_passes", &Options::time_passes)
        .def_readwrite("retain_object", &Options::retain_object)
        .def_property(
            "cache_dir", [](Options const& o) { return o.cache_dir; },
            [](Options& o, std::string path) {
                // The operating system would read the path only up to the NUL,
                // so the objects would go elsewhere. The same TypeError as for
                // the paths of save, verify and load.
                if (path.find('\0') != std::string::npos)
                    throw pb::type_error("cache_dir: a path cannot contain a NUL byte");
                o.cache_dir = std::move(path);
            })
        .def_readwrite("device", &Options::device)
        .def(
            "__eq__", [](Options const& a, Options const& b) { return a == b; }, pb::is_operator())
        .def_property(
            "opt_level", [](Options const& o) { return o.codegen.opt_level; },
            [](Options& o, jit::Level v) { o.codegen.opt_level = v; })
        .def_property(
            "codegen_level", [](Options const& o) { return o.codegen.codegen_level; },
            [](Options& o, jit::Level v) { o.codegen.codegen_level = v; })
        .def_property(
            "slp", [](Options const& o) { return o.codegen.slp; },
            [](Options& o, bool v) { o.codegen.slp = v; })
        .def_property(
            "loop_vectorize", [](Options const& o) { return o.codegen.loop_vectorize; },
            [](Options& o, bool v) { o.codegen.loop_vectorize = v; })
        .def_property(
            "veclib", [](Options const& o) { return o.codegen.veclib; },
            [](Options& o, jit::VecLib v) { o.codegen.veclib = v; })
        .def_property(
            "contract", [](Options const& o) { return o.codegen.contract; },
            [](Options& o, bool v) { o.codegen.contract = v; });
}

}  // namespace vek::py
