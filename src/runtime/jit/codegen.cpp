#include "runtime/jit/codegen.hpp"

#include <fmt/format.h>
#include <llvm/ADT/APFloat.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/Verifier.h>

#include <algorithm>
#include <bit>
#include <boost/dynamic_bitset.hpp>
#include <functional>
#include <limits>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/vector_maths.hpp"
#include "runtime/jit/llvm_compat.hpp"
#include "runtime/jit/repeats.hpp"
#include "runtime/jit/segments.hpp"
#include "runtime/sine_pairs.hpp"

namespace vek::jit::detail {

using rt::GraphNode;
using rt::Instruction;
using rt::Op;
using rt::Program;

BlockLayout block_layout(Program const& program) {
    // Same reading as the program's own block(): sizes are clipped to what is
    // left, and all ones means the rest of the list.
    BlockLayout layout;
    std::size_t total = program.outputs.size(), start = 0;
    for (unsigned k = 0; k < 3; ++k) {
        std::uint64_t size = program.block_sizes[k];
        std::size_t left = total - start;
        layout.start[k] = start;
        layout.size[k] = size == rt::rest_of_outputs
                             ? left
                             : static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
        start += layout.size[k];
    }
    return layout;
}

KernelShape shape_of(Program const& program) {
    BlockLayout layout = block_layout(program);
    return {program.input_columns(), layout.size[0], layout.size[1], layout.size[2]};
}

namespace {

/// The libm name of an operation that calls libm.
char const* libm_name(Op op) {
    switch (op) {
        case Op::sin: return "sin";
        case Op::cos: return "cos";
        case Op::exp: return "exp";
        case Op::tan: return "tan";
        case Op::log: return "log";
        case Op::log10: return "log10";
        case Op::cbrt: return "cbrt";
        case Op::asin: return "asin";
        case Op::acos: return "acos";
        case Op::atan: return "atan";
        case Op::sinh: return "sinh";
        case Op::cosh: return "cosh";
        case Op::tanh: return "tanh";
        case Op::asinh: return "asinh";
        case Op::acosh: return "acosh";
        case Op::atanh: return "atanh";
        case Op::erf: return "erf";
        case Op::log2: return "log2";
        case Op::exp2: return "exp2";
        case Op::log1p: return "log1p";
        case Op::expm1: return "expm1";
        case Op::pow: return "pow";
        case Op::atan2: return "atan2";
        case Op::hypot: return "hypot";
        default: return nullptr;
    }
}

constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

/// Whether each lane's sin and cos are libm's scalar functions, so that a
/// sin and a cos of one operand may share one sincos (runtime/sine_pairs).
/// glibc's vector variants and core/vector_maths have no pair form of the
/// same bits.
bool pairs_sines(KernelPlan const& plan) { return !plan.vector_maths && (plan.lanes == 1 || !plan.libmvec); }

/// Buffers up to this size live on the kernel's stack; larger ones on the heap.
constexpr std::uint64_t stack_bytes = 64 * 1024;

class Emitter {
public:
    Emitter(llvm::Module& module, Program const& program, KernelPlan const& plan, SegmentPlan const& segments,
            EmitScratch& scratch)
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
    // The kernel: the chunk loop, the padded last chunk, the buffers.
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

    // A segment: its steps over one chunk.
    void begin_segment(std::uint32_t s, bool shared);
    llvm::Function* emit_segment(std::uint32_t s, bool shared);
    llvm::Function* emit_loop(std::uint32_t s, bool shared);
    llvm::Function* declare_segment(std::uint32_t s);
    llvm::FunctionType* segment_type();
    llvm::Value* value_of(std::uint64_t id);
    void prefetch(llvm::Value* rows, bool write);
    llvm::Value* fused(Instruction const& step);
    llvm::Value* plain(std::uint32_t id);
    template <class Steps>
    void pair_sines(Steps const& steps);
    llvm::Value* paired_sine(std::uint32_t id, llvm::Value* a);
    llvm::Value* unary(Op op, llvm::Value* a);
    llvm::Value* binary(Op op, llvm::Value* a, llvm::Value* b);
    llvm::Value* integer_power(llvm::Value* x, int n);
    llvm::Value* python_mod(llvm::Value* a, llvm::Value* b);
    llvm::Value* max_of(llvm::Value* a, llvm::Value* b);
    llvm::Value* min_of(llvm::Value* a, llvm::Value* b);
    llvm::Value* libm_call(Op op, std::vector<llvm::Value*> const& args);
    llvm::Value* through_lane_helper(Op op, std::vector<llvm::Value*> const& args);
    template <class Piece>
    llvm::Value* by_pieces(std::vector<llvm::Value*> const& args, unsigned widest, Piece&& piece);
    llvm::Value* vector_maths_piece(Op op, std::vector<llvm::Value*> const& args, unsigned width);
    llvm::Value* trigonometric_piece(Op op, llvm::FunctionCallee entry, llvm::Value* x, llvm::Value* magnitude,
                                     unsigned width);
    llvm::Value* branches(llvm::Type* type,
                          std::vector<std::pair<llvm::Value*, std::function<llvm::Value*()>>> const& cases);
    llvm::Value* through_memory(Op op, std::vector<llvm::Value*> const& args, unsigned width);
    llvm::Function* lane_helper(Op op, unsigned arity);
    llvm::Value* lane_slot();
    llvm::Function* sincos_lanes();
    llvm::Value* vector_call(Op op, std::vector<llvm::Value*> const& args, unsigned width);
    llvm::Value* lanes_slice(llvm::Value* v, unsigned from, unsigned count);
    llvm::CallInst* scalar_call(Op op, std::vector<llvm::Value*> const& args);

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
    Program const& program_;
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

void Emitter::emit(std::uint32_t first, std::uint32_t last, bool kernel) {
    // The scratch comes back as it was lent, all null, so that a thread
    // emitting many modules clears only what each of them touched.
    if (value_.size() != program_.nodes.size()) value_.assign(program_.nodes.size(), nullptr);
    struct Clear {
        Emitter& e;
        ~Clear() {
            for (auto id : e.touched_) e.value_[id] = nullptr;
            e.touched_.clear();
        }
    } clear{*this};
    // A segment that a kernel in another part calls is external; alone in
    // one module it stays internal, so that nothing else is exported.
    bool shared = !kernel || first != 0 || last != segments_.ranges.size();
    std::vector<llvm::Function*> segments;
    for (std::uint32_t s = first; s < last; ++s)
        segments.push_back(segments_.loop_of[s] != Repeats::none ? emit_loop(s, shared) : emit_segment(s, shared));
    if (!kernel) return;
    std::vector<llvm::Function*> all;
    for (std::uint32_t s = 0; s < segments_.ranges.size(); ++s)
        all.push_back(s >= first && s < last ? segments[s - first] : declare_segment(s));
    emit_kernel(all);
}

llvm::FunctionType* Emitter::segment_type() {
    return llvm::FunctionType::get(llvm::Type::getVoidTy(ctx_), {ptr_, ptr_, ptr_, ptr_, i64_, i64_, ptr_},
                                   false);
}

std::string segment_name(std::string const& symbol, std::uint32_t s) { return fmt::format("{}.segment{}", symbol, s); }

llvm::Function* Emitter::declare_segment(std::uint32_t s) {
    auto* f = llvm::Function::Create(segment_type(), llvm::Function::ExternalLinkage,
                                     segment_name(plan_.symbol, s), module_);
    f->setCallingConv(llvm::CallingConv::Fast);
    f->addFnAttr(llvm::Attribute::NoUnwind);
    return f;
}

llvm::Function* Emitter::new_function(std::string const& name, llvm::FunctionType* type, bool internal) {
    auto* f = llvm::Function::Create(
        type, internal ? llvm::Function::InternalLinkage : llvm::Function::ExternalLinkage, name, module_);
    f->addFnAttr(llvm::Attribute::NoUnwind);
    if (!plan_.cpu.empty()) f->addFnAttr("target-cpu", plan_.cpu);
    if (!plan_.features.empty()) f->addFnAttr("target-features", plan_.features);
    // Without this, x86 splits vectors wider than its preferred 256 bits even
    // where the processor has 512-bit registers.
    f->addFnAttr("min-legal-vector-width", std::to_string(64 * lanes_));
    if (internal) f->addFnAttr(llvm::Attribute::NoInline);
    return f;
}

// ---------------------------------------------------------------------------
// The kernel
//
// entry:  buffers for the crossing values; nothing to do for 0 points.
// pick:   (full kernels) a call whose results are large and whose output
//         columns share one alignment streams them (below), then goes on
//         from where the streamed lines stop; others go on from the first point.
// chunk:  while a whole chunk is left, call the segments on it in place.
// tail:   a function of its own: copy the live rows of every input column
//         into a padded scratch chunk (the padding repeats the last row),
//         call the segments on it through scratch column arrays, copy the
//         live lanes out.

void Emitter::emit_kernel(std::vector<llvm::Function*> const& segments) {
    llvm::Function* tail = lanes_ == 1 ? nullptr : emit_tail(segments);
    auto* type = llvm::FunctionType::get(llvm::Type::getVoidTy(ctx_), {ptr_, ptr_, ptr_, ptr_, i64_}, false);
    fn_ = new_function(plan_.symbol, type, false);
    for (unsigned a = 0; a < 4; ++a) compat::read_only_uncaptured(*fn_, a);
    llvm::Value* npoints = fn_->getArg(4);

    auto* entry = llvm::BasicBlock::Create(ctx_, "entry", fn_);
    auto* check = llvm::BasicBlock::Create(ctx_, "check", fn_);
    auto* done = llvm::BasicBlock::Create(ctx_, "done", fn_);
    b_.SetInsertPoint(entry);
    std::vector<llvm::Value*> heap;
    llvm::Value* values = segments_.slots == 0
                              ? static_cast<llvm::Value*>(llvm::ConstantPointerNull::get(ptr_))
                              : buffer(std::uint64_t{segments_.slots} * lanes_ * 8, "values", heap);
    llvm::BasicBlock* plain = nullptr;
    llvm::BasicBlock* streamed = nullptr;
    llvm::Value* streamed_end = nullptr;
    if (streaming()) {
        auto* pick = llvm::BasicBlock::Create(ctx_, "pick", fn_, check);
        b_.CreateCondBr(b_.CreateICmpEQ(npoints, index(0)), done, pick);
        b_.SetInsertPoint(pick);
        auto* stream = llvm::BasicBlock::Create(ctx_, "stream", fn_, check);
        llvm::Value* go = streams(npoints);
        plain = b_.GetInsertBlock();
        b_.CreateCondBr(go, stream, check);
        b_.SetInsertPoint(stream);
        streamed_end = emit_streaming(segments, tail, values);
        streamed = b_.GetInsertBlock();
        b_.CreateBr(check);
    } else {
        plain = b_.GetInsertBlock();
        b_.CreateCondBr(b_.CreateICmpEQ(npoints, index(0)), done, check);
    }

    // Whole chunks in place, from the first point or from where the streamed
    // lines stopped; then the tail.
    b_.SetInsertPoint(check);
    llvm::PHINode* start = b_.CreatePHI(i64_, 2, "start");
    start->addIncoming(index(0), plain);
    if (streamed) start->addIncoming(streamed_end, streamed);
    llvm::Value* end = chunks_in_place(segments, start, npoints, values);
    if (lanes_ == 1) {
        b_.CreateBr(done);
    } else {
        auto* rest = llvm::BasicBlock::Create(ctx_, "tail", fn_, done);
        b_.CreateCondBr(b_.CreateICmpEQ(end, npoints), done, rest);
        b_.SetInsertPoint(rest);
        call_tail(tail, end, b_.CreateSub(npoints, end, "left"), values);
        b_.CreateBr(done);
    }

    b_.SetInsertPoint(done);
    if (!heap.empty()) {
        llvm::FunctionCallee release = module_.getOrInsertFunction(
            "free", llvm::FunctionType::get(llvm::Type::getVoidTy(ctx_), {ptr_}, false));
        for (auto* p : heap) b_.CreateCall(release, {p});
    }
    b_.CreateRetVoid();
}

// ---------------------------------------------------------------------------
// Streamed results
//
// Ordinary stores read every line of a result column in before writing it
// (write-allocate): a chunk of a large batch moves its results twice. The
// processor's non-temporal stores write whole lines without reading them and
// leave the caches to the inputs, but only as aligned vector stores. So a
// streaming call computes a head of points (fewer than a line) that brings
// the output columns to a line boundary the ordinary way; then the segments
// of a line's chunks (one chunk, or several when a chunk is shorter than a
// line) write the outputs into small scratch lines, from which every output
// goes to its column with one non-temporal store of the line; the rest of
// the points are whole chunks in place and the usual tail. A call
// streams only when every output column has the same alignment (else no head
// aligns them all) and its results are at least `stream_bytes` (results that
// fit the caches are better left there for whoever reads them next). Every
// point runs the same segments in either case, so the results are the same
// bits.

/// Streamed stores write whole cache lines: a store of part of a line leaves
/// the processor to combine it with the line's other stores, which come a
/// chunk later, after a store to every other output, and on some processors
/// it goes to memory as a partial write instead: on a 2-core host whose
/// kernels have four lanes, streaming half lines took 1.5 to 1.8 times as
/// long as ordinary stores on the 298 outputs of a Rosenbrock-100 Hessian,
/// and whole lines 0.95 to 1.1 times.
constexpr unsigned line_bytes = 64;

/// Chunks whose outputs make one whole line of each column.
unsigned line_chunks(unsigned lanes) { return std::max(1u, line_bytes / (8 * lanes)); }

bool Emitter::streaming() const {
    // A chunk of a power of two lanes is a whole number of aligned stores.
    return plan_.stream_bytes > 0 && !plan_.quick && lanes_ >= 2 && std::has_single_bit(lanes_) &&
           layout_.size[0] + layout_.size[1] + layout_.size[2] > 0;
}

/// The first output column, as an integer address.
llvm::Value* Emitter::first_output_address() {
    unsigned k = 0;
    while (layout_.size[k] == 0) ++k;
    return b_.CreatePtrToInt(b_.CreateLoad(ptr_, fn_->getArg(1 + k)), i64_);
}

/// Whether this call streams: enough results, and every output column at the
/// same distance from a line boundary, a whole number of points from it.
llvm::Value* Emitter::streams(llvm::Value* npoints) {
    std::uint64_t noutputs = layout_.size[0] + layout_.size[1] + layout_.size[2];
    std::uint64_t const align = line_bytes;
    // At least two lines of points, so that one whole line follows the head.
    std::uint64_t least = std::max<std::uint64_t>(2 * line_chunks(lanes_) * lanes_,
                                                  (plan_.stream_bytes + 8 * noutputs - 1) / (8 * noutputs));
    auto* aligned = llvm::BasicBlock::Create(ctx_, "stream.aligned", fn_);
    auto* decided = llvm::BasicBlock::Create(ctx_, "stream.decided", fn_);
    llvm::BasicBlock* small = b_.GetInsertBlock();
    b_.CreateCondBr(b_.CreateICmpUGE(npoints, index(least)), aligned, decided);

    b_.SetInsertPoint(aligned);
    llvm::Value* first = first_output_address();
    llvm::AllocaInst* spread = nullptr;
    {
        llvm::IRBuilder<> at_entry(&fn_->getEntryBlock(), fn_->getEntryBlock().begin());
        spread = at_entry.CreateAlloca(i64_, nullptr, "spread");
    }
    // Low bits that differ from the first column's, and the first column's own below a double.
    b_.CreateStore(b_.CreateAnd(first, index(7)), spread);
    for (unsigned k = 0; k < 3; ++k) {
        if (layout_.size[k] == 0) continue;
        rolled_loop(index(layout_.size[k]), [&](llvm::Value* j) {
            llvm::Value* column = b_.CreatePtrToInt(
                b_.CreateLoad(ptr_, b_.CreateInBoundsGEP(ptr_, fn_->getArg(1 + k), j)), i64_);
            llvm::Value* differs = b_.CreateAnd(b_.CreateXor(column, first), index(align - 1));
            b_.CreateStore(b_.CreateOr(b_.CreateLoad(i64_, spread), differs), spread);
        });
    }
    llvm::Value* same = b_.CreateICmpEQ(b_.CreateLoad(i64_, spread), index(0));
    llvm::BasicBlock* checked = b_.GetInsertBlock();
    b_.CreateBr(decided);

    b_.SetInsertPoint(decided);
    llvm::PHINode* result = b_.CreatePHI(b_.getInt1Ty(), 2, "streams");
    result->addIncoming(b_.getFalse(), small);
    result->addIncoming(same, checked);
    return result;
}

/// The head, the streamed lines and the fence; returns the first point left
/// for the chunks in place and the tail.
llvm::Value* Emitter::emit_streaming(std::vector<llvm::Function*> const& segments, llvm::Function* tail,
                                     llvm::Value* values) {
    std::uint64_t const noutputs = layout_.size[0] + layout_.size[1] + layout_.size[2];
    std::uint64_t const chunks = line_chunks(lanes_);
    std::uint64_t const width = chunks * lanes_;  // points of one streamed store
    llvm::Value* inputs = fn_->getArg(0);
    llvm::Value* npoints = fn_->getArg(4);

    // Points before the first column's next line boundary (fewer than a line),
    // whole chunks in place and the rest through the padded chunk.
    llvm::Value* misfit = b_.CreateAnd(first_output_address(), index(line_bytes - 1));
    llvm::Value* head = b_.CreateLShr(b_.CreateAnd(b_.CreateSub(index(line_bytes), misfit), index(line_bytes - 1)),
                                      index(3), "head");
    llvm::Value* head_end = chunks_in_place(segments, index(0), head, values);
    auto* head_block = llvm::BasicBlock::Create(ctx_, "stream.head", fn_);
    auto* setup = llvm::BasicBlock::Create(ctx_, "stream.setup", fn_);
    b_.CreateCondBr(b_.CreateICmpEQ(head_end, head), setup, head_block);
    b_.SetInsertPoint(head_block);
    call_tail(tail, head_end, b_.CreateSub(head, head_end), values);
    b_.CreateBr(setup);

    // The scratch lines: one aligned run of `width` points per output, and
    // the column arrays that point into it.
    b_.SetInsertPoint(setup);
    std::vector<llvm::Value*> heap;
    llvm::Value* out_lanes = buffer(noutputs * width * 8 + noutputs * 8, "streamed", heap);
    llvm::Value* out_columns = b_.CreateConstInBoundsGEP1_64(f64_, out_lanes, noutputs * width);
    rolled_loop(index(noutputs), [&](llvm::Value* j) {
        b_.CreateStore(b_.CreateInBoundsGEP(f64_, out_lanes, b_.CreateMul(j, index(width))),
                       b_.CreateInBoundsGEP(ptr_, out_columns, j));
    });
    std::array<llvm::Value*, 3> scratch_blocks;
    for (unsigned k = 0; k < 3; ++k)
        scratch_blocks[k] = b_.CreateConstInBoundsGEP1_64(ptr_, out_columns, layout_.start[k]);
    llvm::BasicBlock* before = b_.GetInsertBlock();
    auto* loop = llvm::BasicBlock::Create(ctx_, "stream.line", fn_);
    auto* exit = llvm::BasicBlock::Create(ctx_, "stream.end", fn_);
    b_.CreateBr(loop);

    // Each turn: the segments of a line's chunks into the scratch lines, then
    // every output's line to its column with one non-temporal store.
    b_.SetInsertPoint(loop);
    llvm::PHINode* i = b_.CreatePHI(i64_, 2, "s");
    i->addIncoming(head, before);
    for (std::uint64_t c = 0; c < chunks; ++c)
        call_segments(segments, inputs, scratch_blocks, b_.CreateAdd(i, index(c * lanes_), "", true, true),
                      index(c * lanes_), values);
    llvm::MDNode* nontemporal = llvm::MDNode::get(ctx_, llvm::ConstantAsMetadata::get(b_.getInt32(1)));
    llvm::Type* line_type = llvm::FixedVectorType::get(f64_, static_cast<unsigned>(width));
    for (unsigned k = 0; k < 3; ++k) {
        if (layout_.size[k] == 0) continue;
        rolled_loop(index(layout_.size[k]), [&](llvm::Value* j) {
            llvm::Value* column = b_.CreateLoad(ptr_, b_.CreateInBoundsGEP(ptr_, fn_->getArg(1 + k), j));
            llvm::Value* v = b_.CreateAlignedLoad(
                line_type,
                b_.CreateInBoundsGEP(f64_, out_lanes,
                                     b_.CreateMul(b_.CreateAdd(j, index(layout_.start[k])), index(width))),
                llvm::Align(8));
            llvm::StoreInst* store =
                b_.CreateAlignedStore(v, b_.CreateInBoundsGEP(f64_, column, i), llvm::Align(line_bytes));
            store->setMetadata(llvm::LLVMContext::MD_nontemporal, nontemporal);
        });
    }
    llvm::Value* next = b_.CreateAdd(i, index(width), "s.next", true, true);
    i->addIncoming(next, b_.GetInsertBlock());
    b_.CreateCondBr(b_.CreateICmpUGE(b_.CreateSub(npoints, next), index(width)), loop, exit);

    // Non-temporal stores are weakly ordered: fenced before the call returns,
    // so that whoever is told the results are done (the caller, or the sweep
    // waiting for its workers) sees them.
    b_.SetInsertPoint(exit);
    b_.CreateFence(llvm::AtomicOrdering::SequentiallyConsistent);
    if (!heap.empty()) {
        llvm::FunctionCallee release = module_.getOrInsertFunction(
            "free", llvm::FunctionType::get(llvm::Type::getVoidTy(ctx_), {ptr_}, false));
        b_.CreateCall(release, {heap.front()});
    }
    return next;
}

/// Whole chunks computed in place from `start` while a chunk is left before
/// `stop`; returns the first point not computed.
llvm::Value* Emitter::chunks_in_place(std::vector<llvm::Function*> const& segments, llvm::Value* start,
                                      llvm::Value* stop, llvm::Value* values) {
    std::array<llvm::Value*, 3> blocks{fn_->getArg(1), fn_->getArg(2), fn_->getArg(3)};
    llvm::BasicBlock* before = b_.GetInsertBlock();
    auto* chunk = llvm::BasicBlock::Create(ctx_, "chunk", fn_);
    auto* after = llvm::BasicBlock::Create(ctx_, "after", fn_);
    b_.CreateCondBr(b_.CreateICmpUGE(b_.CreateSub(stop, start), index(lanes_)), chunk, after);

    b_.SetInsertPoint(chunk);
    llvm::PHINode* i = b_.CreatePHI(i64_, 2, "i");
    i->addIncoming(start, before);
    call_segments(segments, fn_->getArg(0), blocks, i, i, values);
    llvm::Value* next = b_.CreateAdd(i, index(lanes_), "i.next", true, true);
    i->addIncoming(next, chunk);
    b_.CreateCondBr(b_.CreateICmpUGE(b_.CreateSub(stop, next), index(lanes_)), chunk, after);

    b_.SetInsertPoint(after);
    llvm::PHINode* end = b_.CreatePHI(i64_, 2, "end");
    end->addIncoming(start, before);
    end->addIncoming(next, chunk);
    return end;
}

/// A buffer for the rest of the call: on the stack when small, otherwise from
/// malloc (freed in `done`; a failed allocation aborts, as nothing can be
/// reported through the kernel's signature).
llvm::Value* Emitter::buffer(std::uint64_t bytes, char const* name, std::vector<llvm::Value*>& heap) {
    if (bytes <= stack_bytes) {
        auto* a = b_.CreateAlloca(f64_, index(std::max<std::uint64_t>(1, bytes / 8)), name);
        a->setAlignment(llvm::Align(64));
        return a;
    }
    llvm::FunctionCallee allocate =
        module_.getOrInsertFunction("malloc", llvm::FunctionType::get(ptr_, {i64_}, false));
    llvm::FunctionCallee abort =
        module_.getOrInsertFunction("abort", llvm::FunctionType::get(llvm::Type::getVoidTy(ctx_), false));
    llvm::Value* p = b_.CreateCall(allocate, {index(bytes)}, name);
    auto* failed = llvm::BasicBlock::Create(ctx_, "no_memory", fn_);
    auto* ok = llvm::BasicBlock::Create(ctx_, "allocated", fn_);
    b_.CreateCondBr(b_.CreateIsNull(p), failed, ok);
    b_.SetInsertPoint(failed);
    b_.CreateCall(abort);
    b_.CreateUnreachable();
    b_.SetInsertPoint(ok);
    heap.push_back(p);
    return p;
}

void Emitter::call_segments(std::vector<llvm::Function*> const& segments, llvm::Value* inputs,
                            std::array<llvm::Value*, 3> blocks, llvm::Value* offset, llvm::Value* out_offset,
                            llvm::Value* values) {
    for (auto* segment : segments) {
        llvm::CallInst* call =
            b_.CreateCall(segment, {inputs, blocks[0], blocks[1], blocks[2], offset, out_offset, values});
        call->setCallingConv(llvm::CallingConv::Fast);
    }
}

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

/// The partial chunk as a function of its own, (inputs, blocks, first row,
/// rows, crossing values): the kernel calls it for the last points and a
/// streaming call for its head, with one copy of its code.
llvm::Function* Emitter::emit_tail(std::vector<llvm::Function*> const& segments) {
    auto* type = llvm::FunctionType::get(llvm::Type::getVoidTy(ctx_),
                                         {ptr_, ptr_, ptr_, ptr_, i64_, i64_, ptr_}, false);
    fn_ = new_function(plan_.symbol + ".tail", type, true);
    fn_->setCallingConv(llvm::CallingConv::Fast);
    b_.SetInsertPoint(llvm::BasicBlock::Create(ctx_, "tail", fn_));
    llvm::Value* i = fn_->getArg(4);
    llvm::Value* left = fn_->getArg(5);
    llvm::Value* values = fn_->getArg(6);
    std::uint64_t ncolumns = program_.input_columns();
    std::uint64_t noutputs = layout_.size[0] + layout_.size[1] + layout_.size[2];
    std::vector<llvm::Value*> heap;
    // Scratch lanes for inputs and outputs, then the column arrays that point into them.
    llvm::Value* scratch =
        buffer((ncolumns + noutputs) * lanes_ * 8 + (ncolumns + noutputs) * 8, "tail", heap);
    llvm::Value* in_lanes = scratch;
    llvm::Value* out_lanes = lanes_at(scratch, ncolumns);
    llvm::Value* in_columns = lanes_at(scratch, ncolumns + noutputs);
    llvm::Value* out_columns = b_.CreateConstInBoundsGEP1_64(ptr_, in_columns, ncolumns);
    llvm::Value* last = b_.CreateSub(left, index(1));
    llvm::Value* inputs = fn_->getArg(0);

    // for k < columns: in_columns[k] = lanes of k; lane l = inputs[k][i + min(l, left - 1)]
    counted_loop(index(ncolumns), [&](llvm::Value* k) {
        llvm::Value* lanes = b_.CreateInBoundsGEP(f64_, in_lanes, b_.CreateMul(k, index(lanes_)));
        b_.CreateStore(lanes, b_.CreateInBoundsGEP(ptr_, in_columns, k));
        llvm::Value* rows =
            b_.CreateInBoundsGEP(f64_, b_.CreateLoad(ptr_, b_.CreateInBoundsGEP(ptr_, inputs, k)), i);
        counted_loop(index(lanes_), [&](llvm::Value* l) {
            llvm::Value* row = b_.CreateSelect(b_.CreateICmpULT(l, last), l, last);
            llvm::Value* v = b_.CreateLoad(f64_, b_.CreateInBoundsGEP(f64_, rows, row));
            b_.CreateStore(v, b_.CreateInBoundsGEP(f64_, lanes, l));
        });
    });
    counted_loop(index(noutputs), [&](llvm::Value* j) {
        llvm::Value* lanes = b_.CreateInBoundsGEP(f64_, out_lanes, b_.CreateMul(j, index(lanes_)));
        b_.CreateStore(lanes, b_.CreateInBoundsGEP(ptr_, out_columns, j));
    });
    std::array<llvm::Value*, 3> blocks;
    for (unsigned k = 0; k < 3; ++k)
        blocks[k] = b_.CreateConstInBoundsGEP1_64(ptr_, out_columns, layout_.start[k]);
    call_segments(segments, in_columns, blocks, index(0), index(0), values);

    // for each block k, output j: for l < left: block_k[j][i + l] = its lane l
    for (unsigned k = 0; k < 3; ++k) {
        if (layout_.size[k] == 0) continue;
        counted_loop(index(layout_.size[k]), [&](llvm::Value* j) {
            llvm::Value* column = b_.CreateLoad(ptr_, b_.CreateInBoundsGEP(ptr_, fn_->getArg(1 + k), j));
            llvm::Value* rows = b_.CreateInBoundsGEP(f64_, column, i);
            llvm::Value* lanes = b_.CreateInBoundsGEP(
                f64_, out_lanes, b_.CreateMul(b_.CreateAdd(j, index(layout_.start[k])), index(lanes_)));
            counted_loop(left, [&](llvm::Value* l) {
                llvm::Value* v = b_.CreateLoad(f64_, b_.CreateInBoundsGEP(f64_, lanes, l));
                b_.CreateStore(v, b_.CreateInBoundsGEP(f64_, rows, l));
            });
        });
    }
    if (!heap.empty()) {
        llvm::FunctionCallee release = module_.getOrInsertFunction(
            "free", llvm::FunctionType::get(llvm::Type::getVoidTy(ctx_), {ptr_}, false));
        b_.CreateCall(release, {heap.front()});
    }
    b_.CreateRetVoid();
    return fn_;
}

void Emitter::call_tail(llvm::Function* tail, llvm::Value* i, llvm::Value* left, llvm::Value* values) {
    llvm::CallInst* call = b_.CreateCall(
        tail, {fn_->getArg(0), fn_->getArg(1), fn_->getArg(2), fn_->getArg(3), i, left, values});
    call->setCallingConv(llvm::CallingConv::Fast);
}

// ---------------------------------------------------------------------------
// Segments

void Emitter::begin_segment(std::uint32_t s, bool shared) {
    fn_ = new_function(segment_name(plan_.symbol, s), segment_type(), true);
    if (shared) fn_->setLinkage(llvm::Function::ExternalLinkage);
    fn_->setCallingConv(llvm::CallingConv::Fast);
    inputs_ = fn_->getArg(0);
    offset_ = fn_->getArg(4);
    out_offset_ = fn_->getArg(5);
    values_ = fn_->getArg(6);
    b_.SetInsertPoint(llvm::BasicBlock::Create(ctx_, "steps", fn_));
    column_.clear();
    constant_loads_.clear();
    for (auto id : touched_) value_[id] = nullptr;
    touched_.clear();
    partner_.clear();
    pending_.clear();
}

llvm::Function* Emitter::emit_segment(std::uint32_t s, bool shared) {
    begin_segment(s, shared);
    auto [first, last] = segments_.ranges[s];
    pair_sines(std::span(segments_.order).subspan(first, last - first));
    std::size_t symbols = program_.symbols.size();
    // Where each output of this segment goes: stored as soon as it is
    // computed, so that no output stays live (in a register, or spilled to
    // the stack and read back) until the end of the segment.
    std::unordered_multimap<std::uint32_t, std::pair<unsigned, std::size_t>> places;
    for (unsigned k = 0; k < 3; ++k)
        for (std::size_t e = 0; e < layout_.size[k]; ++e) {
            std::uint32_t id = program_.outputs[layout_.start[k] + e];
            if (segments_.segment_of[id] == s) places.emplace(id, std::pair{k, e});
        }
    for (std::size_t at = first; at < last; ++at) {
        Instruction const& step = program_.steps()[segments_.order[at]];
        llvm::Value* v;
        if (step.fused()) {
            v = fused(step);
        } else {
            GraphNode const& node = program_.nodes[step.target];
            if (node.op == Op::var || node.op == Op::seed) {
                std::size_t k = node.op == Op::var ? node.slot : symbols + node.slot;
                llvm::Value*& rows = column_[k];
                if (!rows) {
                    llvm::Value* column =
                        b_.CreateLoad(ptr_, b_.CreateConstInBoundsGEP1_64(ptr_, inputs_, k));
                    rows = b_.CreateInBoundsGEP(f64_, column, offset_);
                    prefetch(rows, false);
                }
                v = b_.CreateAlignedLoad(lane_type_, rows, llvm::Align(8));
            } else {
                v = plain(step.target);
            }
        }
        value_[step.target] = v;
        touched_.push_back(step.target);
        if (segments_.slot_of[step.target] != none)
            b_.CreateAlignedStore(v, lanes_at(values_, segments_.slot_of[step.target]), llvm::Align(8));
        // Its output places, one store each, lanes at a time. A step that
        // computes the same node again (none should) stores nothing twice.
        auto [place, end] = places.equal_range(step.target);
        for (; place != end; ++place) {
            auto [k, e] = place->second;
            llvm::Value* column =
                b_.CreateLoad(ptr_, b_.CreateConstInBoundsGEP1_64(ptr_, fn_->getArg(1 + k), e));
            llvm::Value* rows = b_.CreateInBoundsGEP(f64_, column, out_offset_);
            prefetch(rows, true);
            b_.CreateAlignedStore(v, rows, llvm::Align(8));
        }
        places.erase(step.target);
    }
    b_.CreateRetVoid();
    return fn_;
}

/// A repeat as one loop over its instances. A private table holds a row per
/// instance: the column or crossing slot of each leaf, the crossing slot of
/// the root when other steps read it, and the entry of each output place.
/// The body is the first instance's steps with its leaves loaded through the
/// row, so every instance runs exactly the operations its straight-line
/// copy would.
llvm::Function* Emitter::emit_loop(std::uint32_t s, bool shared) {
    begin_segment(s, shared);
    Repeat const& repeat = segments_.repeats.repeats[segments_.loop_of[s]];
    pair_sines(std::span(repeat.steps).first(repeat.cone));
    std::size_t count = repeat.instances(), leaves = repeat.leaf_count, places = repeat.blocks.size();
    std::size_t width = leaves + (repeat.read ? 1 : 0) + places;
    std::size_t symbols = program_.symbols.size();
    auto slot = [&](std::uint32_t id) {
        if (segments_.slot_of[id] == none) throw Malformed{fmt::format("node {} crosses into a loop unstored", id)};
        return segments_.slot_of[id];
    };
    std::vector<std::uint32_t> table;
    table.reserve(count * width);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t l = 0; l < leaves; ++l) {
            std::uint32_t leaf = repeat.leaves[i * leaves + l];
            GraphNode const& node = program_.nodes[leaf];
            table.push_back(node.op == Op::var    ? node.slot
                            : node.op == Op::seed ? static_cast<std::uint32_t>(symbols + node.slot)
                                                  : slot(leaf));
        }
        if (repeat.read) table.push_back(slot(program_.steps()[repeat.root_step(i)].target));
        table.insert(table.end(), repeat.places.begin() + i * places, repeat.places.begin() + (i + 1) * places);
    }
    llvm::Type* i32 = b_.getInt32Ty();
    auto* rows = new llvm::GlobalVariable(module_, llvm::ArrayType::get(i32, table.size()), true,
                                          llvm::GlobalValue::PrivateLinkage,
                                          llvm::ConstantDataArray::get(ctx_, table), "table");
    counted_loop(index(count), [&](llvm::Value* j) {
        llvm::Value* row = b_.CreateInBoundsGEP(i32, rows, b_.CreateMul(j, index(width)));
        auto entry = [&](std::size_t at) {
            return b_.CreateZExt(b_.CreateLoad(i32, b_.CreateConstInBoundsGEP1_64(i32, row, at)), i64_);
        };
        auto crossing = [&](std::size_t at) {
            return b_.CreateInBoundsGEP(f64_, values_, b_.CreateMul(entry(at), index(lanes_)));
        };
        for (std::size_t l = 0; l < leaves; ++l) {
            std::uint32_t leaf = repeat.leaves[l];
            Op op = program_.nodes[leaf].op;
            llvm::Value* at;
            if (op == Op::var || op == Op::seed) {
                llvm::Value* column = b_.CreateLoad(ptr_, b_.CreateInBoundsGEP(ptr_, inputs_, entry(l)));
                at = b_.CreateInBoundsGEP(f64_, column, offset_);
                prefetch(at, false);
            } else {
                at = crossing(l);
            }
            value_[leaf] = b_.CreateAlignedLoad(lane_type_, at, llvm::Align(8));
            touched_.push_back(leaf);
        }
        for (std::size_t t = 0; t < repeat.cone; ++t) {
            Instruction const& step = program_.steps()[repeat.steps[t]];
            value_[step.target] = step.fused() ? fused(step) : plain(step.target);
            touched_.push_back(step.target);
        }
        llvm::Value* v = value_[program_.steps()[repeat.root_step(0)].target];
        if (repeat.read) b_.CreateAlignedStore(v, crossing(leaves), llvm::Align(8));
        for (std::size_t p = 0; p < places; ++p) {
            llvm::Value* column = b_.CreateLoad(
                ptr_, b_.CreateInBoundsGEP(ptr_, fn_->getArg(1 + repeat.blocks[p]), entry(width - places + p)));
            llvm::Value* rows = b_.CreateInBoundsGEP(f64_, column, out_offset_);
            prefetch(rows, true);
            b_.CreateAlignedStore(v, rows, llvm::Align(8));
        }
    });
    b_.CreateRetVoid();
    return fn_;
}

/// Asks for the rows three chunks ahead (at least a cache line). A chunk
/// reads a short run of every input column and writes one of every output
/// column: far more streams than the processor's own prefetcher follows, and
/// the writes would otherwise stall on reading their lines in. One-lane
/// kernels serve a few points at a time and prefetch nothing. Prefetching
/// past the end of a column is harmless. Quick kernels prefetch nothing
/// either: the fast instruction selector has no prefetch and hands each one
/// to the full selector, which costs more than an arithmetic step's whole
/// compilation, twice per input and output column.
///
/// Input rows go to the second-level cache, not the first: a prefetch into
/// the first level holds one of its few fill buffers until the line arrives,
/// and streaming stores need those buffers too. The streamed Rosenbrock-100
/// gradient at 2*10^5 points took 98 ns a point instead of 107; with
/// ordinary stores the two were within the noise (118 against 120, 115
/// against 121), in cache alike. Output rows are fetched for writing.
void Emitter::prefetch(llvm::Value* rows, bool write) {
    if (lanes_ == 1 || plan_.quick) return;
    llvm::Value* ahead = b_.CreateGEP(f64_, rows, index(std::max(8u, 3 * lanes_)));
    b_.CreateCall(compat::intrinsic(module_, llvm::Intrinsic::prefetch, {ptr_}),
                  {ahead, b_.getInt32(write ? 1 : 0), b_.getInt32(write ? 3 : 2), b_.getInt32(1)});
}

/// A node's lanes: computed in this segment, a constant made again, or read
/// back from the crossing slot an earlier segment stored.
llvm::Value* Emitter::value_of(std::uint64_t id) {
    if (value_[id]) return value_[id];
    llvm::Value* v =
        program_.nodes[id].op == Op::constant
            ? static_cast<llvm::Value*>(bits(program_.nodes[id].value))
            : b_.CreateAlignedLoad(lane_type_, lanes_at(values_, segments_.slot_of[id]), llvm::Align(8));
    value_[id] = v;
    touched_.push_back(static_cast<std::uint32_t>(id));
    return v;
}

/// A constant's lanes. For the fast instruction selector a vector constant is
/// a load from a global of its own, read once per segment: that selector
/// materialises no vector constant, and one it cannot select hands the rest
/// of the whole segment to the full selector, which costs several times as
/// much per step. Scalars and the full code generator take the constant as
/// it is (the optimiser folds such loads back anyway).
llvm::Value* Emitter::bits(double v) {
    auto pattern = std::bit_cast<std::uint64_t>(v);
    auto* constant = llvm::ConstantFP::get(
        lane_type_, llvm::APFloat(llvm::APFloat::IEEEdouble(), llvm::APInt(64, pattern)));
    if (!plan_.quick || lanes_ == 1) return constant;
    if (auto found = constant_loads_.find(pattern); found != constant_loads_.end()) return found->second;
    llvm::GlobalVariable*& global = constant_globals_[pattern];
    if (!global) {
        global = new llvm::GlobalVariable(module_, lane_type_, true, llvm::GlobalValue::PrivateLinkage, constant,
                                          fmt::format("k{:016x}", pattern));
        global->setAlignment(llvm::Align(64));
    }
    // At the segment's start, so that every step of the segment may use it.
    llvm::IRBuilder<>::InsertPointGuard guard(b_);
    llvm::BasicBlock& entry = fn_->getEntryBlock();
    b_.SetInsertPoint(&entry, entry.getFirstInsertionPt());
    llvm::Value* loaded = b_.CreateAlignedLoad(lane_type_, global, llvm::Align(64));
    constant_loads_.emplace(pattern, loaded);
    return loaded;
}

/// -v: the sign bit flipped, NaN included. For the fast selector, which has no
/// vector negation, as an exclusive or of the integer lanes with -0's.
llvm::Value* Emitter::negate(llvm::Value* v) {
    if (!plan_.quick || lanes_ == 1) return b_.CreateFNeg(v);
    auto* integers = llvm::FixedVectorType::get(i64_, lanes_);
    llvm::Value* sign = b_.CreateBitCast(bits(-0.0), integers);
    return b_.CreateBitCast(b_.CreateXor(b_.CreateBitCast(v, integers), sign), lane_type_);
}

llvm::Value* Emitter::fused(Instruction const& step) {
    llvm::Value* a = value_of(step.mul_a);
    if (step.negate) a = negate(a);
    return b_.CreateCall(intrinsic(llvm::Intrinsic::fma), {a, value_of(step.mul_b), value_of(step.addend)});
}

llvm::Value* Emitter::plain(std::uint32_t id) {
    GraphNode const& node = program_.nodes[id];
    if (node.op == Op::constant) return bits(node.value);
    auto operands = program_.operands(id);
    switch (operands.size()) {
        case 1:
            if (partner_.contains(id)) return paired_sine(id, value_of(operands[0]));
            return unary(node.op, value_of(operands[0]));
        case 2: {
            // The interpreter's rule: a constant small integer exponent makes products.
            GraphNode const& exponent = program_.nodes[operands[1]];
            int n =
                node.op == Op::pow && exponent.op == Op::constant ? rt::product_exponent(exponent.value) : 0;
            if (n != 0) return integer_power(value_of(operands[0]), n);
            return binary(node.op, value_of(operands[0]), value_of(operands[1]));
        }
        default: {
            // A NaN condition is unordered, so `une` takes the true branch for it.
            llvm::Value* c = value_of(operands[0]);
            return b_.CreateSelect(b_.CreateFCmpUNE(c, splat(0.0)), value_of(operands[1]),
                                   value_of(operands[2]));
        }
    }
}

/// Pairs each sin with the cos of the same operand (rt::sine_partners) when
/// both are among `steps`, the steps of the function being emitted; a pair
/// split over two functions stays two calls.
template <class Steps>
void Emitter::pair_sines(Steps const& steps) {
    if (segments_.partners.empty()) return;
    here_.resize(program_.step_count());
    for (auto i : steps) here_.set(i);
    for (auto i : steps)
        if (std::uint32_t p = segments_.partners[i]; p != none && here_.test(p))
            partner_[program_.steps()[i].target] = program_.steps()[p].target;
    for (auto i : steps) here_.reset(i);
}

/// The sin or cos `id` of `a` with its partner: one sincos per lane at
/// whichever of the two steps comes first, its other result kept for the
/// second (both read the same operand, so it is ready at the first).
llvm::Value* Emitter::paired_sine(std::uint32_t id, llvm::Value* a) {
    if (auto kept = pending_.find(id); kept != pending_.end()) {
        llvm::Value* v = kept->second;
        pending_.erase(kept);
        return v;
    }
    // The slot holds the operand's lanes, then the sines, then the cosines.
    llvm::Value* slot = lane_slot();
    if (lanes_ == 1) {
        b_.CreateCall(sincos_lanes(), {a, lanes_at(slot, 1), lanes_at(slot, 2)})
            ->addFnAttr(llvm::Attribute::NoBuiltin);
    } else {
        b_.CreateAlignedStore(a, slot, llvm::Align(8));
        b_.CreateCall(sincos_lanes(), {slot})->setCallingConv(llvm::CallingConv::Fast);
    }
    llvm::Value* sine = b_.CreateAlignedLoad(lane_type_, lanes_at(slot, 1), llvm::Align(8));
    llvm::Value* cosine = b_.CreateAlignedLoad(lane_type_, lanes_at(slot, 2), llvm::Align(8));
    bool is_sine = program_.nodes[id].op == Op::sin;
    pending_[partner_.at(id)] = is_sine ? cosine : sine;
    return is_sine ? sine : cosine;
}

// The products of rt::integer_power, in its order.
llvm::Value* Emitter::integer_power(llvm::Value* x, int n) {
    struct Lanes {
        llvm::IRBuilder<>* b;
        llvm::Value* v;
        Lanes operator*(Lanes const& o) const { return {b, b->CreateFMul(v, o.v)}; }
        Lanes operator/(Lanes const& o) const { return {b, b->CreateFDiv(v, o.v)}; }
    };
    return rt::integer_power(Lanes{&b_, x}, n, Lanes{&b_, splat(1.0)}).v;
}

// Python's remainder (rt::python_mod) from the exact frem, with its branches as selects.
llvm::Value* Emitter::python_mod(llvm::Value* a, llvm::Value* b) {
    llvm::Value* r = b_.CreateFRem(a, b);
    llvm::Value* signs_differ =
        b_.CreateXor(b_.CreateFCmpOLT(b, splat(0.0)), b_.CreateFCmpOLT(r, splat(0.0)));
    llvm::Value* moved = b_.CreateSelect(signs_differ, b_.CreateFAdd(r, b), r);
    llvm::Value* signed_zero = b_.CreateCall(intrinsic(llvm::Intrinsic::copysign), {splat(0.0), b});
    return b_.CreateSelect(b_.CreateFCmpUNE(r, splat(0.0)), moved, signed_zero);  // NaN is not zero
}

llvm::Value* Emitter::unary(Op op, llvm::Value* a) {
    switch (op) {
        case Op::neg: return negate(a);
        case Op::floor: return b_.CreateCall(intrinsic(llvm::Intrinsic::floor), {a});
        case Op::ceil: return b_.CreateCall(intrinsic(llvm::Intrinsic::ceil), {a});
        case Op::trunc: return b_.CreateCall(intrinsic(llvm::Intrinsic::trunc), {a});
        case Op::round: return b_.CreateCall(intrinsic(llvm::Intrinsic::roundeven), {a});
        case Op::abs: return b_.CreateCall(intrinsic(llvm::Intrinsic::fabs), {a});
        case Op::sqrt: return b_.CreateCall(intrinsic(llvm::Intrinsic::sqrt), {a});
        case Op::sign: {
            llvm::Value* r = b_.CreateFSub(a, a);  // +0 for both zeros, NaN for NaN
            r = b_.CreateSelect(b_.CreateFCmpOLT(a, splat(0.0)), splat(-1.0), r);
            return b_.CreateSelect(b_.CreateFCmpOGT(a, splat(0.0)), splat(1.0), r);
        }
        default: return libm_call(op, {a});
    }
}

llvm::Value* Emitter::binary(Op op, llvm::Value* a, llvm::Value* b) {
    switch (op) {
        case Op::add: return b_.CreateFAdd(a, b);
        case Op::mul: return b_.CreateFMul(a, b);
        case Op::div: return b_.CreateFDiv(a, b);
        case Op::max: return max_of(a, b);
        case Op::min: return min_of(a, b);
        case Op::lt: return b_.CreateSelect(b_.CreateFCmpOLT(a, b), splat(1.0), splat(0.0));
        case Op::le: return b_.CreateSelect(b_.CreateFCmpOLE(a, b), splat(1.0), splat(0.0));
        case Op::fmod: return b_.CreateFRem(a, b);  // exact, as fmod is
        case Op::mod: return python_mod(a, b);
        default: return libm_call(op, {a, b});
    }
}

// max and min are IEEE 754-2019 maximum and minimum: NaN when either operand
// is, the larger (smaller) otherwise, with +0 above -0 — exactly the scalar
// rule, which orders the two zeros and computes NaN as (a - b) * 0.
llvm::Value* Emitter::max_of(llvm::Value* a, llvm::Value* b) {
    return b_.CreateCall(intrinsic(llvm::Intrinsic::maximum), {a, b});
}

llvm::Value* Emitter::min_of(llvm::Value* a, llvm::Value* b) {
    return b_.CreateCall(intrinsic(llvm::Intrinsic::minimum), {a, b});
}

// ---------------------------------------------------------------------------
// Library calls

/// A declaration with the attributes that let LLVM drop an unused call and
/// treat it as a plain computation. The functions set errno, which nothing
/// here reads.
llvm::FunctionCallee declare(llvm::Module& module, std::string const& name, llvm::Type* result,
                             std::vector<llvm::Type*> const& params) {
    llvm::FunctionCallee callee =
        module.getOrInsertFunction(name, llvm::FunctionType::get(result, params, false));
    if (auto* f = llvm::dyn_cast<llvm::Function>(callee.getCallee())) {
        f->addFnAttr(llvm::Attribute::NoUnwind);
        f->addFnAttr(llvm::Attribute::WillReturn);
        f->setDoesNotAccessMemory();
    }
    return callee;
}

llvm::CallInst* Emitter::scalar_call(Op op, std::vector<llvm::Value*> const& args) {
    llvm::FunctionCallee callee =
        declare(module_, libm_name(op), f64_, std::vector<llvm::Type*>(args.size(), f64_));
    llvm::CallInst* call = b_.CreateCall(callee, args);
    // nobuiltin: LLVM must neither fold nor rewrite the call (pow(x, 0.5)
    // into sqrt, pow(2, x) into exp2, ...); the result is libm's.
    call->addFnAttr(llvm::Attribute::NoBuiltin);
    return call;
}

llvm::Value* Emitter::libm_call(Op op, std::vector<llvm::Value*> const& args) {
    if (plan_.vector_maths) return by_pieces(args, rt::vector_maths_width(), [&](auto const& slice, unsigned width) {
        return vector_maths_piece(op, slice, width);
    });
    if (lanes_ == 1) return scalar_call(op, args);
    if (!plan_.libmvec) return through_lane_helper(op, args);
    return by_pieces(args, plan_.libmvec_width, [&](auto const& slice, unsigned width) -> llvm::Value* {
        return width == 1 ? scalar_call(op, slice) : vector_call(op, slice, width);
    });
}

/// Pieces as wide as `widest` allows (8, 4, 2 lanes), lanes that no piece
/// covers one at a time as scalars; `piece(args, width)` computes one piece.
template <class Piece>
llvm::Value* Emitter::by_pieces(std::vector<llvm::Value*> const& args, unsigned widest, Piece&& piece) {
    std::vector<llvm::Value*> parts;
    std::vector<unsigned> widths;
    for (unsigned at = 0; at < lanes_;) {
        unsigned width = 1;
        for (unsigned w : {8u, 4u, 2u})
            if (w <= widest && at + w <= lanes_) {
                width = w;
                break;
            }
        std::vector<llvm::Value*> slice;
        for (auto* a : args) slice.push_back(lanes_slice(a, at, width));
        parts.push_back(piece(slice, width));
        widths.push_back(width);
        at += width;
    }
    if (parts.size() == 1) return parts.front();
    llvm::Value* r = llvm::PoisonValue::get(lane_type_);
    for (std::size_t p = 0, at = 0; p < parts.size(); at += widths[p], ++p)
        for (unsigned l = 0; l < widths[p]; ++l) {
            llvm::Value* lane = widths[p] == 1 ? parts[p] : b_.CreateExtractElement(parts[p], l);
            r = b_.CreateInsertElement(r, lane, at + l);
        }
    return r;
}

llvm::Value* Emitter::lanes_slice(llvm::Value* v, unsigned from, unsigned count) {
    if (count == lanes_) return v;
    if (count == 1) return b_.CreateExtractElement(v, from);
    std::vector<int> mask(count);
    for (unsigned l = 0; l < count; ++l) mask[l] = static_cast<int>(from + l);
    return b_.CreateShuffleVector(v, mask);
}

/// One piece of core/vector_maths, the interpreter's own functions: the
/// library function itself, with its operands in registers, whenever no lane
/// needs one of the mends that core/vector_maths makes (vector_maths_entry);
/// otherwise, rarely, the whole piece through core/vector_maths in memory.
/// Either way each lane gets the bits it gets alone, so kernels of every
/// width agree with the interpreter.
llvm::Value* Emitter::vector_maths_piece(Op op, std::vector<llvm::Value*> const& args, unsigned width) {
    llvm::Type* type = width == 1 ? f64_ : llvm::FixedVectorType::get(f64_, width);
    llvm::FunctionCallee entry = declare(module_, vector_maths_symbol(op, width), type,
                                         std::vector<llvm::Type*>(args.size(), type));
    if (args.size() == 2) return b_.CreateCall(entry, args);

    llvm::Value* x = args[0];
    auto constant = [&](double v) { return llvm::ConstantFP::get(type, v); };
    auto any = [&](llvm::Value* lanes) { return width == 1 ? lanes : b_.CreateOrReduce(lanes); };
    llvm::Value* magnitude = b_.CreateCall(compat::intrinsic(module_, llvm::Intrinsic::fabs, {type}), {x});
    llvm::Value* mend = nullptr;  // whether some lane needs core/vector_maths itself
    switch (op) {
        case Op::sin:
        case Op::cos:
        case Op::tan:
            if (width > 1) return trigonometric_piece(op, entry, x, magnitude, width);
            break;
        case Op::asinh: mend = any(b_.CreateFCmpOGE(magnitude, constant(rt::mend_huge))); break;
        case Op::acosh: mend = any(b_.CreateFCmpOGE(x, constant(rt::mend_huge))); break;
        case Op::log1p: mend = any(b_.CreateFCmpOGE(x, constant(rt::mend_log1p_huge))); break;
        case Op::tanh: {
            llvm::Value* r = b_.CreateCall(entry, {x});
            return b_.CreateSelect(b_.CreateFCmpOLT(magnitude, constant(rt::mend_tanh_tiny)), x, r);
        }
        default: break;
    }
    if (!mend) return b_.CreateCall(entry, {x});
    return branches(type, {{mend, [&] { return through_memory(op, {x}, width); }},
                           {nullptr, [&] { return b_.CreateCall(entry, {x}); }}});
}

/// sin, cos and tan reduce their argument by the class of every lane at
/// once (vector_maths_entry). One call when the lanes are of one class; two
/// when they are small and medium, each with the other class's lanes stood
/// in for (0 and 16); through core/vector_maths when some lane is large (at
/// least 1e14, or NaN) and others are not.
llvm::Value* Emitter::trigonometric_piece(Op op, llvm::FunctionCallee entry, llvm::Value* x,
                                          llvm::Value* magnitude, unsigned width) {
    llvm::Type* type = x->getType();
    auto constant = [&](double v) { return llvm::ConstantFP::get(type, v); };
    llvm::Value* small = b_.CreateFCmpOLT(magnitude, constant(rt::reduction_small));
    llvm::Value* medium = b_.CreateFCmpOLT(magnitude, constant(rt::reduction_medium));
    llvm::Value* all_small = b_.CreateAndReduce(small);
    llvm::Value* all_medium = b_.CreateAndReduce(medium);
    llvm::Value* uniform = b_.CreateAnd(b_.CreateICmpEQ(b_.CreateOrReduce(small), all_small),
                                        b_.CreateICmpEQ(b_.CreateOrReduce(medium), all_medium));
    return branches(type, {{uniform, [&] { return b_.CreateCall(entry, {x}); }},
                           {all_medium,
                            [&]() -> llvm::Value* {
                                llvm::Value* lo = b_.CreateCall(entry, {b_.CreateSelect(small, x, constant(0.0))});
                                llvm::Value* hi = b_.CreateCall(entry, {b_.CreateSelect(small, constant(16.0), x)});
                                return b_.CreateSelect(small, lo, hi);
                            }},
                           {nullptr, [&] { return through_memory(op, {x}, width); }}});
}

/// if (conditions[0]) values[0]() else if (conditions[1]) ... else the last
/// (whose condition is null), joined by a phi of `type`.
llvm::Value* Emitter::branches(llvm::Type* type,
                               std::vector<std::pair<llvm::Value*, std::function<llvm::Value*()>>> const& cases) {
    llvm::Function* function = b_.GetInsertBlock()->getParent();
    auto* join = llvm::BasicBlock::Create(ctx_, "maths.done", function);
    std::vector<std::pair<llvm::Value*, llvm::BasicBlock*>> incoming;
    for (auto const& [condition, value] : cases) {
        auto* body = llvm::BasicBlock::Create(ctx_, "maths", function, join);
        if (condition) {
            auto* next = llvm::BasicBlock::Create(ctx_, "maths.else", function, join);
            b_.CreateCondBr(condition, body, next);
            b_.SetInsertPoint(body);
            incoming.emplace_back(value(), b_.GetInsertBlock());
            b_.CreateBr(join);
            b_.SetInsertPoint(next);
        } else {
            b_.CreateBr(body);
            b_.SetInsertPoint(body);
            incoming.emplace_back(value(), b_.GetInsertBlock());
            b_.CreateBr(join);
        }
    }
    b_.SetInsertPoint(join);
    llvm::PHINode* r = b_.CreatePHI(type, static_cast<unsigned>(incoming.size()));
    for (auto [v, from] : incoming) r->addIncoming(v, from);
    return r;
}

/// core/vector_maths over `width` lanes through three stack slots per
/// function (made in its entry block, shared by all its calls, so neither a
/// loop nor a long segment grows the stack).
llvm::Value* Emitter::through_memory(Op op, std::vector<llvm::Value*> const& args, unsigned width) {
    llvm::Function* function = b_.GetInsertBlock()->getParent();
    if (maths_slots_of_ != function) {
        llvm::IRBuilder<> entry(&function->getEntryBlock(), function->getEntryBlock().begin());
        for (auto& slot : maths_slots_) slot = entry.CreateAlloca(lane_type_);
        maths_slots_of_ = function;
    }
    std::vector<llvm::Type*> params{b_.getInt32Ty()};
    std::vector<llvm::Value*> call_args{b_.getInt32(static_cast<unsigned>(op))};
    for (std::size_t k = 0; k < args.size(); ++k) {
        b_.CreateStore(args[k], maths_slots_[k]);
        params.push_back(b_.getPtrTy());
        call_args.push_back(maths_slots_[k]);
    }
    llvm::AllocaInst* result = maths_slots_[2];
    params.push_back(b_.getPtrTy());
    call_args.push_back(result);
    params.push_back(b_.getInt64Ty());
    call_args.push_back(b_.getInt64(width));
    llvm::FunctionCallee callee = module_.getOrInsertFunction(
        args.size() == 1 ? vector_unary_symbol : vector_binary_symbol,
        llvm::FunctionType::get(b_.getVoidTy(), params, false));
    if (auto* f = llvm::dyn_cast<llvm::Function>(callee.getCallee())) {
        f->addFnAttr(llvm::Attribute::NoUnwind);
        f->addFnAttr(llvm::Attribute::WillReturn);
        f->setOnlyAccessesArgMemory();
    }
    b_.CreateCall(callee, call_args);
    return b_.CreateLoad(args[0]->getType(), result);
}

/// libm once per lane, in a small helper per function: one call per step
/// instead of one per lane keeps the segment, and the work of the register
/// allocator on it, small. The operands and the result pass through the
/// function's lane slot, a run of lanes each, so that the helper reads each
/// lane with a scalar load: a vector argument is spilled and its lanes
/// extracted again around every call, and each such call clears the upper
/// halves of the vector registers anew.
llvm::Value* Emitter::through_lane_helper(Op op, std::vector<llvm::Value*> const& args) {
    llvm::Value* slot = lane_slot();
    for (std::size_t p = 0; p < args.size(); ++p) b_.CreateAlignedStore(args[p], lanes_at(slot, p), llvm::Align(8));
    llvm::CallInst* call = b_.CreateCall(lane_helper(op, static_cast<unsigned>(args.size())), {slot});
    call->setCallingConv(llvm::CallingConv::Fast);
    return b_.CreateAlignedLoad(lane_type_, lanes_at(slot, args.size()), llvm::Align(8));
}

llvm::Function* Emitter::lane_helper(Op op, unsigned arity) {
    llvm::Function*& helper = helpers_[static_cast<unsigned>(op)];
    if (helper) return helper;
    llvm::IRBuilder<>::InsertPointGuard guard(b_);
    auto* type = llvm::FunctionType::get(b_.getVoidTy(), {ptr_}, false);
    helper = new_function(fmt::format("{}.{}_lanes", plan_.symbol, libm_name(op)), type, true);
    helper->setCallingConv(llvm::CallingConv::Fast);
    b_.SetInsertPoint(llvm::BasicBlock::Create(ctx_, "lanes", helper));
    llvm::Value* slot = helper->getArg(0);
    auto lane = [&](unsigned run, unsigned l) { return b_.CreateConstInBoundsGEP1_64(f64_, slot, run * lanes_ + l); };
    for (unsigned l = 0; l < lanes_; ++l) {
        std::vector<llvm::Value*> scalars;
        for (unsigned p = 0; p < arity; ++p) scalars.push_back(b_.CreateLoad(f64_, lane(p, l)));
        b_.CreateStore(scalar_call(op, scalars), lane(arity, l));
    }
    b_.CreateRetVoid();
    return helper;
}

/// Three runs of lanes on the stack of the function being emitted (made in
/// its entry block, shared by all its libm helper calls): a helper's
/// operands and results.
llvm::Value* Emitter::lane_slot() {
    llvm::Function* function = b_.GetInsertBlock()->getParent();
    if (lane_slot_of_ != function) {
        llvm::IRBuilder<> entry(&function->getEntryBlock(), function->getEntryBlock().begin());
        lane_slot_ = entry.CreateAlloca(llvm::ArrayType::get(f64_, 3 * lanes_));
        lane_slot_->setAlignment(llvm::Align(64));
        lane_slot_of_ = function;
    }
    return lane_slot_;
}

/// libm's sincos(x, &sin, &cos); with several lanes, a helper that calls it
/// once per lane on the lane slot (through_lane_helper): the operand's
/// lanes, then the sines, then the cosines.
llvm::Function* Emitter::sincos_lanes() {
    llvm::FunctionCallee sincos =
        module_.getOrInsertFunction("sincos", llvm::FunctionType::get(b_.getVoidTy(), {f64_, ptr_, ptr_}, false));
    auto* library = llvm::cast<llvm::Function>(sincos.getCallee());
    library->addFnAttr(llvm::Attribute::NoUnwind);
    library->addFnAttr(llvm::Attribute::WillReturn);
    library->setOnlyAccessesArgMemory();
    library->setOnlyWritesMemory();
    if (lanes_ == 1) return library;
    if (sincos_helper_) return sincos_helper_;
    llvm::IRBuilder<>::InsertPointGuard guard(b_);
    auto* type = llvm::FunctionType::get(b_.getVoidTy(), {ptr_}, false);
    sincos_helper_ = new_function(fmt::format("{}.sincos_lanes", plan_.symbol), type, true);
    sincos_helper_->setCallingConv(llvm::CallingConv::Fast);
    b_.SetInsertPoint(llvm::BasicBlock::Create(ctx_, "lanes", sincos_helper_));
    llvm::Value* slot = sincos_helper_->getArg(0);
    for (unsigned l = 0; l < lanes_; ++l) {
        llvm::Value* x = b_.CreateLoad(f64_, b_.CreateConstInBoundsGEP1_64(f64_, slot, l));
        b_.CreateCall(library, {x, b_.CreateConstInBoundsGEP1_64(f64_, slot, lanes_ + l),
                                b_.CreateConstInBoundsGEP1_64(f64_, slot, 2 * lanes_ + l)})
            ->addFnAttr(llvm::Attribute::NoBuiltin);
    }
    b_.CreateRetVoid();
    return sincos_helper_;
}

llvm::Value* Emitter::vector_call(Op op, std::vector<llvm::Value*> const& args, unsigned width) {
    // glibc's names: _ZGV, the instruction set (b SSE, d AVX2, e AVX-512), N
    // for unmasked, the width, one v per argument, then the scalar name.
    char isa = width == 8 ? 'e' : width == 4 ? 'd' : 'b';
    std::string name =
        fmt::format("_ZGV{}N{}{}_{}", isa, width, std::string(args.size(), 'v'), libm_name(op));
    auto* type = llvm::FixedVectorType::get(f64_, width);
    llvm::FunctionCallee callee = declare(module_, name, type, std::vector<llvm::Type*>(args.size(), type));
    llvm::CallInst* c = b_.CreateCall(callee, args);
    c->addFnAttr(llvm::Attribute::NoBuiltin);
    return c;
}

}  // namespace

std::string vector_maths_symbol(Op op, unsigned width) { return fmt::format("vek.maths.{}.{}", libm_name(op), width); }

namespace {

/// What a segment costs to emit and compile, in steps: a straight run each
/// of its steps, a loop its body once and its table (a few words a row,
/// where a step is dozens of instructions' worth of IR and machine code).
std::size_t emitted_weight(SegmentPlan const& segments, std::uint32_t s) {
    auto [first, last] = segments.ranges[s];
    if (segments.loop_of[s] == Repeats::none) return last - first;
    Repeat const& repeat = segments.repeats.repeats[segments.loop_of[s]];
    return repeat.cone + repeat.instances() / 16;
}

}  // namespace

std::variant<KernelModules, JitFailure> KernelModules::plan(Program const& program, KernelPlan const& plan,
                                                            llvm::DataLayout const& layout,
                                                            llvm::Triple const& triple, std::string module_id) {
    auto segments = std::make_shared<SegmentPlan>();
    try {
        *segments = plan_segments(program, std::max<std::size_t>(1, plan.segment_steps), plan.repeat_steps,
                                  plan.repeat_crossing, pairs_sines(plan));
    } catch (Malformed const& m) {
        return JitFailure{errc::jit_module, m.what};
    }
    KernelModules modules;
    modules.program_ = &program;
    modules.plan_ = plan;
    modules.layout_.emplace(layout);
    modules.triple_ = triple;
    modules.module_id_ = std::move(module_id);

    // Modules of about equal weight: as many as the plan's parts, or more
    // when that would put more than `module_steps` steps in one.
    auto count = static_cast<std::uint32_t>(segments->ranges.size());
    std::vector<std::size_t> weights(count);
    for (std::uint32_t s = 0; s < count; ++s) {
        weights[s] = emitted_weight(*segments, s);
        modules.emitted_steps_ += weights[s];
    }
    std::size_t bound = std::max<std::size_t>(1, plan.module_steps);
    std::size_t wanted = std::max<std::size_t>({1, plan.parts, (modules.emitted_steps_ + bound - 1) / bound});
    wanted = std::min<std::size_t>(wanted, std::max(1u, count));
    modules.first_.push_back(0);
    std::size_t done = 0, in_module = 0;
    for (std::uint32_t s = 0; s < count; ++s) {
        // Module k ends where the running weight reaches k / wanted of the
        // total; with equal weights, that is an even share of the segments.
        std::size_t k = modules.first_.size();
        if (in_module > 0 && k < wanted && done * wanted >= modules.emitted_steps_ * k) {
            modules.first_.push_back(s);
            modules.largest_module_ = std::max(modules.largest_module_, in_module);
            in_module = 0;
        }
        done += weights[s];
        in_module += weights[s];
    }
    modules.largest_module_ = std::max(modules.largest_module_, in_module);
    modules.first_.push_back(count);
    modules.segments_ = std::move(segments);
    return modules;
}

std::variant<KernelPart, JitFailure> KernelModules::emit(std::size_t m, EmitScratch& scratch) const {
    KernelPart part{std::make_unique<llvm::LLVMContext>(), nullptr};
    part.module = std::make_unique<llvm::Module>(fmt::format("{}.{}", module_id_, m), *part.context);
    part.module->setDataLayout(*layout_);
    compat::set_triple(*part.module, triple_);
    try {
        Emitter(*part.module, *program_, plan_, *segments_, scratch).emit(first_[m], first_[m + 1], m == 0);
    } catch (Malformed const& e) {
        return JitFailure{errc::jit_module, e.what};
    }
    std::string problems;
    llvm::raw_string_ostream out(problems);
    if (llvm::verifyModule(*part.module, &out)) return JitFailure{errc::jit_verify, out.str()};
    return part;
}

}  // namespace vek::jit::detail
