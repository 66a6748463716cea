#pragma once
// The compile engine behind Compiler: one LLJIT for the process, the host it
// compiles for, and the jobs in flight. Internal to the runtime library. Its
// members live in compiler.cpp (setting up, compiling a kernel of one module,
// loading, adopting), planning.cpp (what a compilation chooses before it
// emits anything) and compile_parts.cpp (a large kernel compiled in parts).

#include <llvm/ExecutionEngine/Orc/JITTargetMachineBuilder.h>
#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/Support/Error.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/jit/codegen.hpp"
#include "runtime/jit/jit.hpp"
#include "runtime/jit/pipeline.hpp"
#include "runtime/jit/seal.hpp"
#include "runtime/program.hpp"

namespace vek::jit::detail {

inline JitFailure failure(errc code, llvm::Error error) {
    return JitFailure{code, llvm::toString(std::move(error))};
}

struct Host {
    llvm::orc::JITTargetMachineBuilder builder;
    std::string cpu, features, identity;
    unsigned natural_lanes = 2;
    unsigned libmvec_width = 0;  ///< widest glibc vector variant this processor runs
    bool libmvec = false;        ///< glibc's vector maths library is loaded
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
    static std::variant<std::shared_ptr<Engine>, JitFailure> create();

    std::string const& identity() const { return host_.identity; }
    KernelResult compile(rt::Program const& program, Options const& options, Tier tier);
    KernelResult adopt(std::span<std::byte const> sealed, std::string_view symbol, rt::Program const& program,
                       CodegenOptions const& codegen);
    std::optional<JitFailure> warm_up();

private:
    explicit Engine(Host host) : host_(std::move(host)) {}
    CodegenOptions resolve(CodegenOptions codegen, rt::Program const& program, Tier tier) const;
    KernelPlan plan_kernel(rt::Program const& program, CodegenOptions const& codegen,
                           std::string const& symbol, std::uint64_t stream) const;
    KernelResult load(std::span<std::byte const> object, std::string const& symbol, unsigned lanes, Tier tier,
                      std::shared_ptr<std::vector<std::byte> const> kept);
    KernelResult compile_parts(KernelModules const& modules, std::size_t threads, CodegenOptions const& codegen,
                               Options const& options, std::string const& symbol, Tier tier,
                               SealContext const& context, std::optional<std::filesystem::path> const& cached);
    llvm::Expected<llvm::orc::JITDylib&> new_dylib();
    Kernel make_kernel(llvm::orc::JITDylib& dylib, llvm::orc::ExecutorAddr entry, std::string const& symbol,
                       unsigned lanes, Tier tier, std::shared_ptr<std::vector<std::byte> const> kept);
    void unload(llvm::orc::JITDylib& dylib);

    Host host_;
    JobTable jobs_;  ///< before jit_: the JIT's compile function refers to it
    std::unique_ptr<llvm::orc::LLJIT> jit_;
    llvm::orc::JITDylib* libraries_ = nullptr;  ///< libm and libmvec, linked by every kernel
    std::atomic<std::uint64_t> counter_{0};
};

}  // namespace vek::jit::detail
