// The kernel's own function and its padded tail: the chunk loop over the
// points, the last partial chunk, results streamed a cache line at a time,
// and the buffers of a call (codegen_emitter.hpp).

#include <llvm/IR/BasicBlock.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Metadata.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "runtime/jit/codegen_emitter.hpp"
#include "runtime/jit/llvm_compat.hpp"

namespace vek::jit::detail {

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

namespace {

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

}  // namespace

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

namespace {

/// Buffers up to this size live on the kernel's stack; larger ones on the heap.
constexpr std::uint64_t stack_bytes = 64 * 1024;

}  // namespace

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

}  // namespace vek::jit::detail
