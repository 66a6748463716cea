#pragma once
// The emitter behind KernelModules::emit: one module's segment functions and,
// in the first module, the kernel that calls them. Internal to the code
// generator, whose files share it:
//   codegen.cpp         the module as a whole, and KernelModules;
//   codegen_kernel.cpp  the kernel: chunk loop, padded tail, streamed
//                       results, buffers;
//   codegen_steps.cpp   a segment: its steps over one chunk;
//   codegen_maths.cpp   calls of the maths libraries: libm per lane or in
//                       helpers, glibc's vector functions, core/vector_maths.

#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Intrinsics.h>

#include <array>
#include <boost/dynamic_bitset.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/jit/codegen.hpp"
#include "runtime/jit/llvm_compat.hpp"
#include "runtime/jit/segments.hpp"
#include "runtime/program.hpp"

namespace vek::jit::detail {

/// No crossing slot, no sine partner (SegmentPlan).
constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

// Hidden: the emitter is shared by the code generator's files, not exported
// from the runtime library.
class [[gnu::visibility("hidden")]] Emitter {
public:
    Emitter(llvm::Module& module, rt::Program const& program, KernelPlan const& plan,
            SegmentPlan const& segments, EmitScratch& scratch)
        : ctx_(module.getContext()),
          module_(module),
          b_(ctx_),
          program_(program),
          plan_(plan),
          lanes_(plan.lanes),
          f64_(llvm::Type::getDoubleTy(ctx_)),
          i64_(llvm::Type::getInt64Ty(ctx_)),
          ptr_(llvm::PointerType::getUnqual(ctx_)),
          lane_type_(lanes_ == 1 ? f64_ : llvm::FixedVectorType::get(f64_, lanes_)),
          layout_(block_layout(program)),
          segments_(segments),
          value_(scratch.values) {}

    /// Segments [first, last) as functions of their own; with `kernel`, also
    /// the kernel, which declares the segments that other parts define.
    void emit(std::uint32_t first, std::uint32_t last, bool kernel);

private:
    // The kernel: the chunk loop, the padded last chunk, the buffers
    // (codegen_kernel.cpp).
    void emit_kernel(std::vector<llvm::Function*> const& segments);
    llvm::Value* buffer(std::uint64_t bytes, char const* name, std::vector<llvm::Value*>& heap);
    void call_segments(std::vector<llvm::Function*> const& segments, llvm::Value* inputs,
                       std::array<llvm::Value*, 3> blocks, llvm::Value* offset, llvm::Value* out_offset,
                       llvm::Value* values);
    llvm::Function* emit_tail(std::vector<llvm::Function*> const& segments);
    void call_tail(llvm::Function* tail, llvm::Value* i, llvm::Value* left, llvm::Value* values);
    bool streaming() const;
    llvm::Value* first_output_address();
    llvm::Value* streams(llvm::Value* npoints);
    llvm::Value* emit_streaming(std::vector<llvm::Function*> const& segments, llvm::Function* tail,
                                llvm::Value* values);
    llvm::Value* chunks_in_place(std::vector<llvm::Function*> const& segments, llvm::Value* start,
                                 llvm::Value* stop, llvm::Value* values);
    template <class Body>
    void counted_loop(llvm::Value* count, Body&& body, bool unrolled = true);
    template <class Body>
    void rolled_loop(llvm::Value* count, Body&& body) {
        counted_loop(count, std::forward<Body>(body), false);
    }

    // A segment: its steps over one chunk (codegen_steps.cpp).
    void begin_segment(std::uint32_t s, bool shared);
    llvm::Function* emit_segment(std::uint32_t s, bool shared);
    llvm::Function* emit_loop(std::uint32_t s, bool shared);
    llvm::Function* declare_segment(std::uint32_t s);
    llvm::FunctionType* segment_type();
    llvm::Value* value_of(std::uint64_t id);
    void prefetch(llvm::Value* rows, bool write);
    llvm::Value* fused(rt::Instruction const& step);
    llvm::Value* plain(std::uint32_t id);
    template <class Steps>
    void pair_sines(Steps const& steps);
    llvm::Value* paired_sine(std::uint32_t id, llvm::Value* a);
    llvm::Value* unary(rt::Op op, llvm::Value* a);
    llvm::Value* binary(rt::Op op, llvm::Value* a, llvm::Value* b);
    llvm::Value* integer_power(llvm::Value* x, int n);
    llvm::Value* python_mod(llvm::Value* a, llvm::Value* b);
    llvm::Value* max_of(llvm::Value* a, llvm::Value* b);
    llvm::Value* min_of(llvm::Value* a, llvm::Value* b);

    // Library calls (codegen_maths.cpp).
    llvm::Value* libm_call(rt::Op op, std::vector<llvm::Value*> const& args);
    llvm::Value* through_lane_helper(rt::Op op, std::vector<llvm::Value*> const& args);
    template <class Piece>
    llvm::Value* by_pieces(std::vector<llvm::Value*> const& args, unsigned widest, Piece&& piece);
    llvm::Value* vector_maths_piece(rt::Op op, std::vector<llvm::Value*> const& args, unsigned width);
    llvm::Value* trigonometric_piece(rt::Op op, llvm::FunctionCallee entry, llvm::Value* x,
                                     llvm::Value* magnitude, unsigned width);
    llvm::Value* branches(llvm::Type* type,
                          std::vector<std::pair<llvm::Value*, std::function<llvm::Value*()>>> const& cases);
    llvm::Value* through_memory(rt::Op op, std::vector<llvm::Value*> const& args, unsigned width);
    llvm::Function* lane_helper(rt::Op op, unsigned arity);
    llvm::Value* lane_slot();
    llvm::Function* sincos_lanes();
    llvm::Value* vector_call(rt::Op op, std::vector<llvm::Value*> const& args, unsigned width);
    llvm::Value* lanes_slice(llvm::Value* v, unsigned from, unsigned count);
    llvm::CallInst* scalar_call(rt::Op op, std::vector<llvm::Value*> const& args);

    llvm::Function* new_function(std::string const& name, llvm::FunctionType* type, bool internal);
    llvm::Value* splat(double v) { return bits(v); }
    llvm::Value* bits(double v);
    llvm::Value* negate(llvm::Value* v);
    llvm::Value* index(std::uint64_t v) { return llvm::ConstantInt::get(i64_, v); }
    llvm::Function* intrinsic(llvm::Intrinsic::ID id) { return compat::intrinsic(module_, id, {lane_type_}); }
    llvm::Value* lanes_at(llvm::Value* base, std::uint64_t slot) {
        return b_.CreateConstInBoundsGEP1_64(f64_, base, slot * lanes_);
    }

    llvm::LLVMContext& ctx_;
    llvm::Module& module_;
    llvm::IRBuilder<> b_;
    rt::Program const& program_;
    KernelPlan const& plan_;
    unsigned lanes_;
    llvm::Type* f64_;
    llvm::Type* i64_;
    llvm::PointerType* ptr_;
    llvm::Type* lane_type_;
    BlockLayout layout_;
    SegmentPlan const& segments_;
    std::vector<llvm::Function*> helpers_ = std::vector<llvm::Function*>(rt::op_count, nullptr);
    llvm::Function* sincos_helper_ = nullptr;
    std::unordered_map<std::uint64_t, llvm::GlobalVariable*> constant_globals_;  ///< by bit pattern

    // Per segment: constants loaded from their globals (quick selection only).
    std::unordered_map<std::uint64_t, llvm::Value*> constant_loads_;

    // Per function being emitted.
    llvm::Function* fn_ = nullptr;
    // The stack slots of through_memory (operands, result), made once per function.
    llvm::Function* maths_slots_of_ = nullptr;
    std::array<llvm::AllocaInst*, 3> maths_slots_{};
    // The stack slot of the libm lane helpers, made once per function.
    llvm::Function* lane_slot_of_ = nullptr;
    llvm::AllocaInst* lane_slot_ = nullptr;
    // Per function: the sin or cos step that shares each such step's operand,
    // and the result of a pair computed at the first of the two, kept for the
    // second.
    std::unordered_map<std::uint32_t, std::uint32_t> partner_;
    std::unordered_map<std::uint32_t, llvm::Value*> pending_;
    boost::dynamic_bitset<> here_;  ///< per step: emitted in the current function (pair_sines only)
    // Per segment: the arguments, and the node values it holds in registers.
    llvm::Value* inputs_ = nullptr;
    llvm::Value* offset_ = nullptr;      ///< the chunk's first row in the input columns
    llvm::Value* out_offset_ = nullptr;  ///< and in the output columns
    llvm::Value* values_ = nullptr;
    /// Per input column the segment reads: the chunk's first row, once
    /// loaded. A map, since a segment reads a few of what may be millions.
    std::unordered_map<std::size_t, llvm::Value*> column_;
    std::vector<llvm::Value*>& value_;    ///< per node: its lanes in this segment (the caller's scratch)
    std::vector<std::uint32_t> touched_;  ///< nodes with an entry in value_
};

/// A loop of `count` turns; `unrolled` false keeps the optimiser from
/// unrolling a loop that runs once per call, which would cost compile time
/// for nothing.
template <class Body>
void Emitter::counted_loop(llvm::Value* count, Body&& body, bool unrolled) {
    llvm::BasicBlock* before = b_.GetInsertBlock();
    auto* loop = llvm::BasicBlock::Create(ctx_, "loop", fn_);
    auto* exit = llvm::BasicBlock::Create(ctx_, "loop.end", fn_);
    b_.CreateCondBr(b_.CreateICmpEQ(count, index(0)), exit, loop);
    b_.SetInsertPoint(loop);
    llvm::PHINode* at = b_.CreatePHI(i64_, 2);
    at->addIncoming(index(0), before);
    body(static_cast<llvm::Value*>(at));
    llvm::Value* step = b_.CreateAdd(at, index(1), "", true, true);
    at->addIncoming(step, b_.GetInsertBlock());
    llvm::BranchInst* back = b_.CreateCondBr(b_.CreateICmpULT(step, count), loop, exit);
    if (!unrolled) {
        llvm::MDNode* disable =
            llvm::MDNode::get(ctx_, llvm::MDString::get(ctx_, "llvm.loop.unroll.disable"));
        llvm::MDNode* id = llvm::MDNode::getDistinct(ctx_, {nullptr, disable});
        id->replaceOperandWith(0, id);
        back->setMetadata(llvm::LLVMContext::MD_loop, id);
    }
    b_.SetInsertPoint(exit);
}

}  // namespace vek::jit::detail
