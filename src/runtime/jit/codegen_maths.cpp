// Calls of the maths libraries from a step: libm once per lane (in a helper
// per function, or as glibc's vector functions of 2, 4 or 8 lanes), and
// core/vector_maths, the interpreter's own functions, in pieces of the widths
// it has (codegen_emitter.hpp).

#include <fmt/format.h>
#include <llvm/IR/BasicBlock.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Intrinsics.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/vector_maths.hpp"
#include "runtime/jit/codegen_emitter.hpp"
#include "runtime/jit/llvm_compat.hpp"

namespace vek::jit::detail {

using rt::Op;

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

}  // namespace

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

std::string vector_maths_symbol(Op op, unsigned width) { return fmt::format("vek.maths.{}.{}", libm_name(op), width); }

}  // namespace vek::jit::detail
