#pragma once
// A compiled kernel as the runtime library hands it over, and why one could
// not be made. Plain records: no compiler type is visible here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/errc.hpp"

namespace vek::jit {

/// A kernel's entry: input columns, then the column lists of blocks 0, 1 and 2, then the point count.
using KernelEntry = void (*)(double const* const* inputs, double* const* block0, double* const* block1,
                             double* const* block2, std::uint64_t npoints);

struct KernelSymbol {
    std::string text;
};

/// How much work went into a kernel. A quick kernel comes first, in tens of
/// milliseconds for a small program: no optimisation pipeline, LLVM's fast
/// instruction selection and register allocation. A full one is built at the
/// levels the options ask for, once the quick one has proved hot.
enum class Tier : std::uint8_t { quick = 1, full = 2 };

struct Kernel {
    KernelEntry entry = nullptr;             ///< null: unusable
    std::shared_ptr<void const> code_owner;  ///< keeps the code alive
    std::shared_ptr<KernelSymbol const> symbol;
    std::shared_ptr<std::vector<std::byte> const> object;  ///< object code, empty unless retained
    std::uint32_t lanes = 0;                               ///< points per vector step; library data
    /// Full when nothing better would come of compiling again at the options'
    /// levels (a quick request whose levels are O0 anyway gives a full kernel).
    Tier tier = Tier::full;
};

/// The counts of a program a kernel was made for: input columns, then the three block sizes.
struct KernelShape {
    std::uint64_t inputs = 0, block0 = 0, block1 = 0, block2 = 0;
};

struct JitFailure {
    errc code;
    std::string message;
};

}  // namespace vek::jit
