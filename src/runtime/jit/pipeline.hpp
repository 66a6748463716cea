#pragma once
// What happens to a kernel's module inside the JIT: the optimisation pipeline
// (run as the transform of LLJIT's IR transform layer) and code generation
// (LLJIT's compile function). One LLJIT serves every compilation, but each
// kernel has its own options, so both steps look up the module's *job* by
// module identifier: the settings it was requested with, the target machine
// built for them, and where its object code goes. Internal to the runtime
// library.

#include <llvm/ExecutionEngine/Orc/IRCompileLayer.h>
#include <llvm/ExecutionEngine/Orc/JITTargetMachineBuilder.h>
#include <llvm/ExecutionEngine/Orc/ThreadSafeModule.h>
#include <llvm/IR/Module.h>
#include <llvm/Target/TargetMachine.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/options.hpp"

namespace vek::jit::detail {

struct Job {
    CodegenOptions codegen;    ///< as requested; veclib already resolved to NONE or LIBMVEC
    bool time_passes = false;  ///< print the pipeline's pass timings to stderr
    bool keep_object = false;  ///< copy the object code into `object`
    std::string symbol;
    std::unique_ptr<llvm::TargetMachine> machine;  ///< codegen level and fusion of this job
    std::vector<std::byte> object;
};

/// Jobs in flight, by module identifier.
class JobTable {
public:
    void add(std::string const& module_id, Job& job);
    void remove(std::string const& module_id);
    Job* find(std::string const& module_id);

private:
    std::mutex mutex_;
    std::unordered_map<std::string, Job*> jobs_;
};

/// A target machine for the host with the job's code generation level and
/// floating-point fusion: only the fused multiply-adds the program states.
llvm::Expected<std::unique_ptr<llvm::TargetMachine>> make_machine(llvm::orc::JITTargetMachineBuilder builder,
                                                                  CodegenOptions const& codegen);

/// LLVM's default pipeline at the job's level over one module, in place.
void run_pipeline(llvm::Module& module, Job& job);

/// Machine code for one module from the job's target machine, its object
/// bytes kept in the job when it wants them.
llvm::Expected<std::unique_ptr<llvm::MemoryBuffer>> generate(llvm::Module& module, Job& job);

/// The IR transform: LLVM's default pipeline at the job's level, with its
/// vectorisers switched as asked and glibc's vector functions made known
/// when the job uses them.
llvm::Expected<llvm::orc::ThreadSafeModule> optimize(JobTable& jobs, llvm::orc::ThreadSafeModule module);

/// The compile function: machine code from the job's target machine, its
/// object bytes kept when the job wants them.
class KernelCompiler : public llvm::orc::IRCompileLayer::IRCompiler {
public:
    KernelCompiler(JobTable& jobs, llvm::orc::JITTargetMachineBuilder const& host);
    llvm::Expected<std::unique_ptr<llvm::MemoryBuffer>> operator()(llvm::Module& module) override;

private:
    JobTable& jobs_;
};

}  // namespace vek::jit::detail
