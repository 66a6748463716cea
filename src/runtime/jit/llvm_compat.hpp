#pragma once
// The few LLVM calls whose spelling changes between releases, written once
// for the release this build uses (19). Code generation and the JIT call
// these instead of the LLVM names, so moving to another release means editing
// this file only. Internal to the runtime library.

#include <llvm/ADT/ArrayRef.h>
#include <llvm/ADT/StringMap.h>
#include <llvm/ADT/StringRef.h>
#include <llvm/Config/llvm-config.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/Module.h>
#include <llvm/Passes/OptimizationLevel.h>
#include <llvm/Support/CodeGen.h>
#include <llvm/Support/CommandLine.h>
#include <llvm/TargetParser/Host.h>
#include <llvm/TargetParser/Triple.h>

#include <string>

#if LLVM_VERSION_MAJOR != 19
#error "llvm_compat.hpp is written for LLVM 19; adapt its wrappers for this release"
#endif

namespace vek::jit::compat {

/// The host processor's features that are switched on, by LLVM name.
inline llvm::StringMap<bool> host_features() { return llvm::sys::getHostCPUFeatures(); }

inline llvm::CodeGenOptLevel codegen_level(unsigned level) {
    switch (level) {
        case 0: return llvm::CodeGenOptLevel::None;
        case 1: return llvm::CodeGenOptLevel::Less;
        case 2: return llvm::CodeGenOptLevel::Default;
        default: return llvm::CodeGenOptLevel::Aggressive;
    }
}

inline llvm::OptimizationLevel optimization_level(unsigned level) {
    switch (level) {
        case 0: return llvm::OptimizationLevel::O0;
        case 1: return llvm::OptimizationLevel::O1;
        case 2: return llvm::OptimizationLevel::O2;
        default: return llvm::OptimizationLevel::O3;
    }
}

/// The declaration of an overloaded intrinsic for the given types.
inline llvm::Function* intrinsic(llvm::Module& module, llvm::Intrinsic::ID id,
                                 llvm::ArrayRef<llvm::Type*> types) {
    return llvm::Intrinsic::getDeclaration(&module, id, types);
}

/// Marks a pointer parameter as only read through and not kept by the function.
inline void read_only_uncaptured(llvm::Function& function, unsigned parameter) {
    function.addParamAttr(parameter, llvm::Attribute::ReadOnly);
    function.addParamAttr(parameter, llvm::Attribute::NoCapture);
}

/// Switches off the machine instruction scheduler before register
/// allocation, for every compilation of the process. Its dependence graph is
/// quadratic in the memory operations of a scheduling region, and a segment
/// of a kernel with many outputs or crossing values is one region of hundreds
/// of loads and stores: it took most of the compile time of such kernels
/// while the out-of-order processors this runs on gained nothing measurable
/// from it. LLVM has this switch only as a process-wide option.
inline void disable_machine_scheduler() {
    auto& options = llvm::cl::getRegisteredOptions();
    auto found = options.find("enable-misched");
    if (found != options.end()) found->second->addOccurrence(0, "enable-misched", "false");
}

inline void set_triple(llvm::Module& module, llvm::Triple const& triple) {
    module.setTargetTriple(triple.str());
}

}  // namespace vek::jit::compat
