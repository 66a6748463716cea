// The `_Options` type: every field of the options record as a property.

#include <optional>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include <pybind11/stl.h>

#include "runtime/options.hpp"
#include "py/registration.hpp"

namespace pb = pybind11;

namespace vek::py {
namespace {

// The operating system would read a path only up to a NUL, so the objects
// would go elsewhere. The same TypeError as for the paths of save, verify
// and load.
std::string checked_cache_dir(std::string path) {
    if (path.find('\0') != std::string::npos) throw pb::type_error("cache_dir: a path cannot contain a NUL byte");
    return path;
}

// Every field, in one flat tuple: what pickle stores of a record.
pb::tuple options_state(jit::Options const& o) {
    jit::CodegenOptions const& c = o.codegen;
    return pb::make_tuple(o.backend, o.points, c.lanes.width_, c.opt_level, c.codegen_level, c.slp, c.loop_vectorize,
                          c.veclib, c.contract, o.warm_points, o.hot_points, o.time_passes, o.retain_object,
                          o.cache_dir, o.device);
}

// One field of a pickled record as its C++ type. A wrong type is named in
// the record's terms (which field, what it should be, what came) rather than
// as a failed cast; a bool must be a bool, not anything with a truth value.
template <class T>
T state_field(pb::tuple const& t, std::size_t i, char const* name, char const* expected) {
    pb::handle value = t[i];
    try {
        if (std::is_same_v<T, bool> == static_cast<bool>(PyBool_Check(value.ptr()))) return value.cast<T>();
    } catch (pb::cast_error const&) {
    }
    throw pb::type_error(fmt::format("_Options: the pickled field {} must be {}, got {}", name, expected,
                                     pb::repr(value).cast<std::string>()));
}

jit::Options options_from_state(pb::tuple const& t) {
    if (t.size() != 15) throw pb::type_error("_Options: a pickled record has 15 fields");
    jit::Options o;
    jit::CodegenOptions& c = o.codegen;
    o.backend = state_field<jit::Backend>(t, 0, "backend", "a Backend");
    o.points = state_field<std::uint64_t>(t, 1, "points", "an int of at least 0");
    c.lanes.width_ = state_field<std::uint32_t>(t, 2, "lanes", "a whole number from 0 (no stated width) below 2**32");
    c.opt_level = state_field<jit::Level>(t, 3, "opt_level", "a Level");
    c.codegen_level = state_field<jit::Level>(t, 4, "codegen_level", "a Level");
    c.slp = state_field<bool>(t, 5, "slp", "a bool");
    c.loop_vectorize = state_field<bool>(t, 6, "loop_vectorize", "a bool");
    c.veclib = state_field<jit::VecLib>(t, 7, "veclib", "a VecLib");
    c.contract = state_field<bool>(t, 8, "contract", "a bool");
    o.warm_points = state_field<std::uint64_t>(t, 9, "warm_points", "an int of at least 0");
    o.hot_points = state_field<std::uint64_t>(t, 10, "hot_points", "an int of at least 0");
    o.time_passes = state_field<bool>(t, 11, "time_passes", "a bool");
    o.retain_object = state_field<bool>(t, 12, "retain_object", "a bool");
    o.cache_dir = checked_cache_dir(state_field<std::string>(t, 13, "cache_dir", "a str"));
    o.device = state_field<std::string>(t, 14, "device", "a str");
    return o;
}

}  // namespace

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
            [](Options& o, std::string path) { o.cache_dir = checked_cache_dir(std::move(path)); })
        .def_readwrite("device", &Options::device)
        .def(
            "__eq__", [](Options const& a, Options const& b) { return a == b; }, pb::is_operator())
        .def(pb::pickle(&options_state, &options_from_state))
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
