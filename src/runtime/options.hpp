#pragma once
// How an equation evaluates: back end, JIT tuning, when an adaptive equation
// starts compiling, and what the runtime library is told about caching and
// devices. Every equation owns one; compilation requests copy it.

#include <cstdint>
#include <string>

namespace vek::jit {

enum class Backend : std::uint8_t { INTERPRET = 0, COMPILE = 1, ADAPT = 2, DEVICE = 3 };
enum class VecLib : std::uint8_t { NONE = 0, AUTO = 1, LIBMVEC = 2, SLEEF = 3 };
enum class Level : std::uint8_t { O0 = 0, O1 = 1, O2 = 2, O3 = 3 };

/// Points one kernel call processes side by side; 0 means not stated.
struct Lanes {
    std::uint32_t width_ = 0;
    bool operator==(Lanes const&) const = default;
};

/// Everything that changes the generated code.
struct CodegenOptions {
    Lanes lanes;
    Level opt_level = Level::O3;
    Level codegen_level = Level::O1;
    bool slp = false;
    bool loop_vectorize = false;
    VecLib veclib = VecLib::NONE;
    bool contract = true;  ///< fuse a multiplication feeding an addition
    bool operator==(CodegenOptions const&) const = default;
};

struct Options {
    Backend backend = Backend::INTERPRET;
    std::uint64_t points = 1;
    CodegenOptions codegen;
    std::uint64_t warm_points = 65536;
    std::uint64_t hot_points = 1048576;
    bool time_passes = false;
    bool retain_object = true;
    std::string cache_dir;
    std::string device;
    bool operator==(Options const&) const = default;
};

/// The options a compilation request carries: with no stated width and fewer
/// than 8 expected points, kernels are built one lane wide.
Options request_options(Options options);

}  // namespace vek::jit
