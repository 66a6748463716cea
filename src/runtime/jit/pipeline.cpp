/*
 * Optimises a module's IR and turns it into object code, each under settings that belong to that
 * module alone. optimize and KernelCompiler reach those settings through the JobTable, so a job
 * has to be entered, with its machine built, before its module gets to either of them; a module
 * without one yields an error. run_pipeline and generate do the actual work on a Job passed in
 * directly and never consult the table. The pipeline rewrites the module in place, while code
 * generation returns a new buffer.
 */
#include "runtime/jit/pipeline.hpp"

#include <fmt/format.h>
#include <llvm/Analysis/TargetLibraryInfo.h>
#include <llvm/ExecutionEngine/Orc/CompileUtils.h>
#include <llvm/IR/PassInstrumentation.h>
#include <llvm/IR/PassTimingInfo.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/raw_ostream.h>

#include <chrono>

#include "runtime/jit/llvm_compat.hpp"

namespace vek::jit::detail {

void JobTable::add(std::string const& module_id, Job& job) {
    std::lock_guard lock(mutex_);
    // The table borrows the job, so the job must stay alive until its entry is removed. A second
    // add under the same identifier replaces the first.
    jobs_[module_id] = &job;
}

void JobTable::remove(std::string const& module_id) {
    std::lock_guard lock(mutex_);
    jobs_.erase(module_id);
}

Job* JobTable::find(std::string const& module_id) {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(module_id);
    // The lock ends with this call: it guards the map, not the job that the returned pointer leads
    // to.
    return it == jobs_.end() ? nullptr : it->second;
}

llvm::Expected<std::unique_ptr<llvm::TargetMachine>> make_machine(llvm::orc::JITTargetMachineBuilder builder,
                                                                  CodegenOptions const& codegen) {
    // The builder came in by value, so these settings stay out of the caller's copy.
    builder.setCodeGenOptLevel(compat::codegen_level(static_cast<unsigned>(codegen.codegen_level)));
    // Fusion is decided when the program is lowered: a contracted program
    // states each fused multiply-add as an fma, which every setting keeps.
    // `Standard` fuses nothing else (only what IR marks as fusable, which
    // the kernels never do); without contraction nothing may fuse at all.
    builder.getOptions().AllowFPOpFusion =
        codegen.contract ? llvm::FPOpFusion::Standard : llvm::FPOpFusion::Strict;
    return builder.createTargetMachine();
}

namespace {

llvm::Error missing_job(llvm::Module const& module) {
    return llvm::make_error<llvm::StringError>("no job for module " + module.getModuleIdentifier(),
                                               llvm::inconvertibleErrorCode());
}

}  // namespace

void run_pipeline(llvm::Module& module, Job& job) {
    unsigned level = static_cast<unsigned>(job.codegen.opt_level);
    // LLVM's O0 pipeline only inlines functions marked always-inline, of which
    // a kernel has none, yet it looks at every instruction of every segment
    // to find that out: a quick kernel skips it (unless its timings are asked
    // for).
    if (level == 0 && !job.time_passes) return;
    llvm::PipelineTuningOptions tuning;
    tuning.SLPVectorization = job.codegen.slp;
    tuning.LoopVectorization = job.codegen.loop_vectorize;

    llvm::PassInstrumentationCallbacks instrumentation;
    std::optional<llvm::TimePassesHandler> timing;
    if (job.time_passes) {
        // Passing true enables timing whatever LLVM's global pass timing flag says. The callbacks
        // refer back to this handler, which therefore has to outlive the run below.
        timing.emplace(true);
        timing->registerCallbacks(instrumentation);
    }

    // Declared from the innermost level outwards, so that destruction runs the other way: results
    // cached in an outer manager may refer to the inner ones.
    llvm::LoopAnalysisManager loops;
    llvm::FunctionAnalysisManager functions;
    llvm::CGSCCAnalysisManager cgscc;
    llvm::ModuleAnalysisManager modules;
    llvm::PassBuilder builder(job.machine.get(), tuning, std::nullopt, &instrumentation);

    llvm::TargetLibraryInfoImpl library(llvm::Triple(module.getTargetTriple()));
    if (job.codegen.veclib == VecLib::LIBMVEC)
        library.addVectorizableFunctionsFromVecLib(llvm::TargetLibraryInfoImpl::LIBMVEC_X86,
                                                   llvm::Triple(module.getTargetTriple()));
    // Must come before registerFunctionAnalyses: the first registration of an analysis wins, and
    // the default one would not know the functions added to `library`.
    functions.registerPass([&] { return llvm::TargetLibraryAnalysis(library); });

    builder.registerModuleAnalyses(modules);
    builder.registerCGSCCAnalyses(cgscc);
    builder.registerFunctionAnalyses(functions);
    builder.registerLoopAnalyses(loops);
    // Lets a pass at one level reach analyses cached at another, and needs all four managers
    // registered first.
    builder.crossRegisterProxies(loops, functions, cgscc, modules);

    // Level 0 gets this far only when pass timings were asked for.
    llvm::ModulePassManager passes =
        level == 0 ? builder.buildO0DefaultPipeline(llvm::OptimizationLevel::O0)
                   : builder.buildPerModuleDefaultPipeline(compat::optimization_level(level));
    passes.run(module, modules);
    if (timing) timing->print();
}

llvm::Expected<llvm::orc::ThreadSafeModule> optimize(JobTable& jobs, llvm::orc::ThreadSafeModule module) {
    llvm::Error failure = llvm::Error::success();
    // withModuleDo holds the lock of the module's context while the pipeline changes the IR.
    module.withModuleDo([&](llvm::Module& m) {
        Job* job = jobs.find(m.getModuleIdentifier());
        if (!job) {
            failure = missing_job(m);
            return;
        }
        run_pipeline(m, *job);
    });
    if (failure) return failure;
    return module;
}

// The base class wants its mangling options at construction, before any job is known, so they come
// from the host's builder.
KernelCompiler::KernelCompiler(JobTable& jobs, llvm::orc::JITTargetMachineBuilder const& host)
    : IRCompiler(llvm::orc::irManglingOptionsFromTargetOptions(host.getOptions())), jobs_(jobs) {}

llvm::Expected<std::unique_ptr<llvm::MemoryBuffer>> KernelCompiler::operator()(llvm::Module& module) {
    Job* job = jobs_.find(module.getModuleIdentifier());
    if (!job) return missing_job(module);
    return generate(module, *job);
}

llvm::Expected<std::unique_ptr<llvm::MemoryBuffer>> generate(llvm::Module& module, Job& job) {
    auto start = std::chrono::steady_clock::now();
    auto object = llvm::orc::SimpleCompiler(*job.machine)(module);
    if (!object) return object.takeError();
    if (job.time_passes) {
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        llvm::errs() << fmt::format("vek: machine code for {} ({}) in {:.3f} ms (codegen level O{})\n",
                                    job.symbol, module.getModuleIdentifier(), took.count(),
                                    static_cast<unsigned>(job.codegen.codegen_level));
    }
    // The buffer itself goes to the caller, so the job needs its own copy of the bytes. It is
    // taken after the clock was read and does not count in the printed time.
    if (job.keep_object) {
        auto const* bytes = reinterpret_cast<std::byte const*>((*object)->getBufferStart());
        job.object.assign(bytes, bytes + (*object)->getBufferSize());
    }
    return object;
}

}  // namespace vek::jit::detail
