// A segment's function: its steps over one chunk, straight-line or as a loop
// over the instances of a repeated shape, each step exactly the
// interpreter's scalar rule (codegen_emitter.hpp).

#include <fmt/format.h>
#include <llvm/ADT/APFloat.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Intrinsics.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ops.hpp"
#include "runtime/jit/codegen_emitter.hpp"
#include "runtime/jit/llvm_compat.hpp"
#include "runtime/jit/repeats.hpp"
#include "runtime/jit/segments.hpp"

namespace vek::jit::detail {

using rt::GraphNode;
using rt::Instruction;
using rt::Op;

llvm::FunctionType* Emitter::segment_type() {
    return llvm::FunctionType::get(llvm::Type::getVoidTy(ctx_), {ptr_, ptr_, ptr_, ptr_, i64_, i64_, ptr_},
                                   false);
}

namespace {

std::string segment_name(std::string const& symbol, std::uint32_t s) { return fmt::format("{}.segment{}", symbol, s); }

}  // namespace

llvm::Function* Emitter::declare_segment(std::uint32_t s) {
    auto* f = llvm::Function::Create(segment_type(), llvm::Function::ExternalLinkage,
                                     segment_name(plan_.symbol, s), module_);
    f->setCallingConv(llvm::CallingConv::Fast);
    f->addFnAttr(llvm::Attribute::NoUnwind);
    return f;
}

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

}  // namespace vek::jit::detail
