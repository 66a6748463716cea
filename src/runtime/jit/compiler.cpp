// The compiler: one LLJIT for the process, fed by a few compile threads
// (jit.cpp). Here the engine is set up, and kernels are compiled, loaded and
// adopted.
//
// A compilation (on a compile thread, in an LLVM context of its own):
//   1. resolve the options: the lane count, the vector library (planning.cpp);
//   2. name the kernel by a SHA-256 over everything that shapes its code;
//   3. with a cache directory, load the cached object if its seal verifies;
//   4. otherwise plan the kernel (planning.cpp), emit the module (codegen),
//      register its job, add it to a JITDylib of its own and look the kernel
//      up: LLJIT then runs the optimisation transform and the compile
//      function (pipeline) on this thread;
//   5. seal the object code, keep it when asked, write it to the cache.
// A large program is emitted in parts that compile side by side, outside
// LLJIT's layers (compile_parts.cpp); their objects are bundled into one
// (bundle.hpp) and loaded like a cached object.
// A kernel's code lives as long as some Kernel holds its code owner, which
// removes the kernel's JITDylib when the last holder lets go.

#include <fmt/format.h>
#include <llvm/ExecutionEngine/Orc/ExecutionUtils.h>
#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/ExecutionEngine/Orc/Mangling.h>
#include <llvm/ExecutionEngine/Orc/ThreadSafeModule.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/SHA256.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/Timer.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <optional>

#include "core/vector_maths.hpp"
#include "runtime/program.hpp"
#include "runtime/jit/bundle.hpp"
#include "runtime/jit/cache.hpp"
#include "runtime/jit/codegen.hpp"
#include "runtime/jit/engine.hpp"
#include "runtime/jit/memory.hpp"
#include "runtime/jit/pipeline.hpp"
#include "runtime/jit/planning.hpp"
#include "runtime/jit/seal.hpp"
#include "runtime/jit/llvm_compat.hpp"

namespace vek::jit::detail {

namespace {

/// Changes whenever the code this library generates for a program changes,
/// so that cached objects of an older generator are never reused.
constexpr std::string_view codegen_revision = "vek kernel codegen 6";

// What kernels call for core/vector_maths (Emitter::through_memory, codegen_maths.cpp).
void vector_unary_entry(std::uint32_t op, double const* a, double* out, std::uint64_t lanes) {
    rt::vector_unary(static_cast<rt::Op>(op), a, out, lanes);
}

void vector_binary_entry(std::uint32_t op, double const* a, double const* b, double* out, std::uint64_t lanes) {
    rt::vector_binary(static_cast<rt::Op>(op), a, b, out, lanes);
}

std::string hex(std::span<std::uint8_t const> bytes) {
    std::string text;
    for (auto b : bytes) text += fmt::format("{:02x}", b);
    return text;
}

/// Feeds integers as little-endian bytes.
class Digest {
public:
    void add(std::uint64_t v) {
        std::array<std::uint8_t, 8> le;
        for (unsigned i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
        sha_.update(le);
    }
    void add(std::string_view text) {
        add(text.size());
        sha_.update(llvm::StringRef(text.data(), text.size()));
    }
    std::array<std::uint8_t, 32> final() { return sha_.final(); }

private:
    llvm::SHA256 sha_;
};

}  // namespace

namespace {

/// Removes a kernel's code when the last Kernel holding it goes.
struct LoadedCode {
    std::shared_ptr<Engine> engine;
    std::function<void()> release;
    ~LoadedCode() { release(); }
};

std::variant<Host, JitFailure> detect_host() {
    auto builder = llvm::orc::JITTargetMachineBuilder::detectHost();
    if (!builder) return failure(errc::jit_target, builder.takeError());
    Host host{std::move(*builder)};
    host.cpu = host.builder.getCPU();
    host.features = host.builder.getFeatures().getString();
    std::vector<std::string> on;
    auto features = compat::host_features();
    for (auto const& f : features)
        if (f.second) on.push_back(f.first().str());
    std::sort(on.begin(), on.end());
    auto has = [&](char const* name) { return features.lookup(name); };
    host.natural_lanes = has("avx512f") ? 8 : has("avx") ? 4 : 2;
    host.libmvec_width = has("avx512f") ? 8 : has("avx2") ? 4 : 2;
    host.identity =
        fmt::format("{};{};{}", host.builder.getTargetTriple().str(), host.cpu, fmt::join(on, ","));
    return host;
}

}  // namespace

std::variant<std::shared_ptr<Engine>, JitFailure> Engine::create() {
    static bool const target_ready = [] {
        compat::disable_machine_scheduler();
        // LLVM makes the lock of its pass timers when the first timer group
        // is made, and publishes it through an atomic of its own. Made here,
        // before any compiling thread exists, it is visible to all of them
        // by their creation, not only by that atomic (which the thread
        // checker cannot see in the uninstrumented library).
        { llvm::TimerGroup made_early("vek", "timer lock made before the compiling threads"); }
        return !llvm::InitializeNativeTarget() && !llvm::InitializeNativeTargetAsmPrinter();
    }();
    if (!target_ready) return JitFailure{errc::jit_target, "LLVM has no target for this host"};
    auto detected = detect_host();
    if (auto* f = std::get_if<JitFailure>(&detected)) return *f;
    std::shared_ptr<Engine> engine(new Engine(std::get<Host>(std::move(detected))));

    JobTable* jobs = &engine->jobs_;
    auto jit = llvm::orc::LLJITBuilder()
                   .setJITTargetMachineBuilder(engine->host_.builder)
                   .setCompileFunctionCreator(
                       [jobs](llvm::orc::JITTargetMachineBuilder host)
                           -> llvm::Expected<std::unique_ptr<llvm::orc::IRCompileLayer::IRCompiler>> {
                           return std::make_unique<KernelCompiler>(*jobs, host);
                       })
                   .setPlatformSetUp(llvm::orc::setUpInactivePlatform)
                   .create();
    if (!jit) return failure(errc::jit_target, jit.takeError());
    engine->jit_ = std::move(*jit);
    // Failures come back from lookup as values; the session has nothing to report besides.
    engine->jit_->getExecutionSession().setErrorReporter(
        [](llvm::Error e) { llvm::consumeError(std::move(e)); });
    engine->jit_->getIRTransformLayer().setTransform(
        [jobs](llvm::orc::ThreadSafeModule module, llvm::orc::MaterializationResponsibility&) {
            return optimize(*jobs, std::move(module));
        });

    auto libraries = engine->jit_->createJITDylib("vek.libraries");
    if (!libraries) return failure(errc::jit_target, libraries.takeError());
    engine->libraries_ = &*libraries;
    char prefix = engine->jit_->getDataLayout().getGlobalPrefix();
    // The same libm as the interpreter's: there is one in the process.
    if (auto libm = llvm::orc::DynamicLibrarySearchGenerator::Load("libm.so.6", prefix))
        engine->libraries_->addGenerator(std::move(*libm));
    else
        llvm::consumeError(libm.takeError());
    llvm::orc::MangleAndInterner mangle(engine->jit_->getExecutionSession(), engine->jit_->getDataLayout());
    auto callable = llvm::JITSymbolFlags::Exported | llvm::JITSymbolFlags::Callable;
    llvm::orc::SymbolMap vector_maths{
        {mangle(vector_unary_symbol), {llvm::orc::ExecutorAddr::fromPtr(&vector_unary_entry), callable}},
        {mangle(vector_binary_symbol), {llvm::orc::ExecutorAddr::fromPtr(&vector_binary_entry), callable}},
    };
    for (unsigned i = 0; i < rt::op_count; ++i) {
        auto op = static_cast<rt::Op>(i);
        if (!rt::has_vector_maths(op)) continue;
        for (unsigned width : {1u, 2u, 4u, 8u})
            if (void const* entry = rt::vector_maths_entry(op, width))
                vector_maths[mangle(vector_maths_symbol(op, width))] = {llvm::orc::ExecutorAddr::fromPtr(entry),
                                                                        callable};
    }
    if (auto defined = engine->libraries_->define(llvm::orc::absoluteSymbols(std::move(vector_maths))))
        return failure(errc::jit_target, std::move(defined));
    if (auto libmvec = llvm::orc::DynamicLibrarySearchGenerator::Load("libmvec.so.1", prefix)) {
        engine->libraries_->addGenerator(std::move(*libmvec));
        engine->host_.libmvec = true;
        engine->host_.identity += ";libmvec";
    } else {
        llvm::consumeError(libmvec.takeError());
    }
    return engine;
}

std::array<std::uint8_t, 32> computation_digest(rt::Program const& program, CodegenOptions const& codegen) {
    Digest d;
    d.add(codegen.lanes.width_);
    d.add(codegen.contract);
    d.add(static_cast<unsigned>(codegen.veclib));
    d.add(program.vector_maths);
    KernelShape shape = shape_of(program);
    d.add(program.symbols.size());
    for (auto count : {shape.inputs, shape.block0, shape.block1, shape.block2}) d.add(count);
    d.add(program.step_count());
    for (rt::Instruction const& step : program.steps()) {
        for (auto field : {step.target, step.mul_a, step.mul_b, step.addend}) d.add(field);
        d.add(step.negate);
        if (step.target >= program.nodes.size()) continue;
        rt::GraphNode const& node = program.nodes[step.target];
        d.add(static_cast<unsigned>(node.op));
        d.add(std::bit_cast<std::uint64_t>(node.value));
        d.add(node.slot);
        auto operands = program.operands(step.target);
        for (std::size_t p = 0; p < 3; ++p) d.add(p < operands.size() ? operands[p] : rt::no_node);
    }
    d.add(program.outputs.size());
    for (auto id : program.outputs) d.add(id);
    return d.final();
}

namespace {

/// Everything that shapes a kernel's code: the generator, LLVM, the host, the
/// resolved options, and what the kernel computes.
std::array<std::uint8_t, 32> code_digest(std::span<std::uint8_t const, 32> computation,
                                         CodegenOptions const& codegen, std::string_view host,
                                         std::uint64_t stream_bytes) {
    Digest d;
    d.add(codegen_revision);
    d.add(stream_bytes);
    d.add(LLVM_VERSION_STRING);
    d.add(host);
    for (auto level : {codegen.opt_level, codegen.codegen_level}) d.add(static_cast<unsigned>(level));
    for (bool flag : {codegen.slp, codegen.loop_vectorize}) d.add(flag);
    d.add(std::string_view(reinterpret_cast<char const*>(computation.data()), computation.size()));
    return d.final();
}

/// The kernel's symbol: the digest's first 8 bytes, the resolved levels and
/// the lanes, `vek_<16 hex digits>_o<opt><codegen>_l<lanes>`. The levels
/// tell a stored kernel's tier without running it.
std::string symbol_of(std::span<std::uint8_t const, 32> digest, CodegenOptions const& resolved) {
    return fmt::format("vek_{}_o{}{}_l{}", hex(digest.first(8)), static_cast<unsigned>(resolved.opt_level),
                       static_cast<unsigned>(resolved.codegen_level), resolved.lanes.width_);
}

/// Quick when built at O0 throughout for a request that asks for more;
/// symbols of an older generator, without levels, count as full.
Tier tier_of(std::string_view symbol, CodegenOptions const& requested) {
    bool all_o0 = symbol.find("_o00_l") != std::string_view::npos;
    bool asks_more = requested.opt_level != Level::O0 || requested.codegen_level != Level::O0;
    return all_o0 && asks_more ? Tier::quick : Tier::full;
}

std::shared_ptr<std::vector<std::byte> const> no_object() {
    static auto const empty = std::make_shared<std::vector<std::byte> const>();
    return empty;
}

/// The lane count a kernel's symbol ends with ("..._l8"); 0 if it has none.
unsigned lanes_of_symbol(std::string_view symbol) {
    auto at = symbol.rfind("_l");
    if (at == std::string_view::npos) return 0;
    unsigned lanes = 0;
    for (char c : symbol.substr(at + 2)) {
        if (c < '0' || c > '9' || lanes > max_lanes) return 0;
        lanes = lanes * 10 + static_cast<unsigned>(c - '0');
    }
    return lanes <= max_lanes ? lanes : 0;
}

}  // namespace

llvm::Expected<llvm::orc::JITDylib&> Engine::new_dylib() {
    auto dylib = jit_->createJITDylib(fmt::format("vek.kernel.{}", counter_++));
    if (dylib) dylib->addToLinkOrder(*libraries_);
    return dylib;
}

void Engine::unload(llvm::orc::JITDylib& dylib) {
    llvm::consumeError(jit_->getExecutionSession().removeJITDylib(dylib));
}

Kernel Engine::make_kernel(llvm::orc::JITDylib& dylib, llvm::orc::ExecutorAddr entry,
                           std::string const& symbol, unsigned lanes, Tier tier,
                           std::shared_ptr<std::vector<std::byte> const> kept) {
    auto owner = std::make_shared<LoadedCode>();
    owner->engine = shared_from_this();
    owner->release = [engine = owner->engine.get(), dylib = &dylib] { engine->unload(*dylib); };
    return Kernel{entry.toPtr<KernelEntry>(), std::move(owner), std::make_shared<KernelSymbol const>(symbol),
                  kept ? std::move(kept) : no_object(), lanes, tier};
}

KernelResult Engine::load(std::span<std::byte const> object, std::string const& symbol, unsigned lanes, Tier tier,
                          std::shared_ptr<std::vector<std::byte> const> kept) {
    auto pieces = unbundle_objects(object);
    if (!pieces) return JitFailure{errc::jit_object, "a malformed bundle of object code"};
    auto dylib = new_dylib();
    if (!dylib) return failure(errc::jit_object, dylib.takeError());
    for (std::size_t p = 0; p < pieces->size(); ++p) {
        auto piece = (*pieces)[p];
        llvm::StringRef bytes(reinterpret_cast<char const*>(piece.data()), piece.size());
        auto name = fmt::format("{}.{}", symbol, p);
        // Not copied: the lookup below links every piece (the kernel calls
        // into each) before it returns, while the caller still holds the
        // bytes, and the linked code is copied out of them.
        if (auto error = jit_->addObjectFile(*dylib, llvm::MemoryBuffer::getMemBuffer(bytes, name, false))) {
            unload(*dylib);
            return failure(errc::jit_object, std::move(error));
        }
    }
    auto entry = jit_->lookup(*dylib, symbol);
    if (!entry) {
        unload(*dylib);
        return failure(errc::jit_lookup, entry.takeError());
    }
    return make_kernel(*dylib, *entry, symbol, lanes, tier, std::move(kept));
}

KernelResult Engine::compile(rt::Program const& program, Options const& options, Tier requested) {
    CodegenOptions codegen = resolve(options.codegen, program, requested);
    unsigned lanes = codegen.lanes.width_;
    KernelShape shape = shape_of(program);
    auto computation = computation_digest(program, codegen);
    std::uint64_t const stream = stream_bytes(codegen);
    auto digest = code_digest(computation, codegen, host_.identity, stream);
    std::string symbol = symbol_of(digest, codegen);
    Tier tier = tier_of(symbol, options.codegen);
    SealContext context{host_.identity, symbol, shape, computation};

    std::optional<std::filesystem::path> cached;
    if (!options.cache_dir.empty())
        cached = std::filesystem::path(options.cache_dir) / (hex(digest) + ".vko");
    if (cached)
        if (auto bytes = read_cached(*cached))
            if (auto object = ObjectSeal::user().open(*bytes, context)) {
                auto kept =
                    options.retain_object ? std::make_shared<std::vector<std::byte> const>(*bytes) : nullptr;
                KernelResult loaded = load(*object, symbol, lanes, tier, std::move(kept));
                if (std::holds_alternative<Kernel>(loaded)) return loaded;
            }

    std::string module_id = fmt::format("vek.module.{}", counter_++);
    KernelPlan plan = plan_kernel(program, codegen, symbol, stream);
    // Memory is claimed before it is taken: first what planning takes, then
    // (planning's memory now counted as used) what the modules take, with as
    // many threads as fit.
    std::uint64_t const planning_needs = planning_bytes(program);
    auto planning = MemoryClaim::take(planning_needs);
    if (!planning) return too_large(program, planning_needs);
    auto planned =
        KernelModules::plan(program, plan, jit_->getDataLayout(), host_.builder.getTargetTriple(), module_id);
    if (auto* f = std::get_if<JitFailure>(&planned)) return *f;
    auto const& modules = std::get<KernelModules>(planned);
    planning.reset();
    std::size_t threads = std::min(plan.parts, modules.size());
    std::optional<MemoryClaim> compiling;
    for (; threads > 0; --threads)
        if ((compiling = MemoryClaim::take(compiling_bytes(program, modules, threads)))) break;
    if (!compiling) return too_large(program, compiling_bytes(program, modules, 1));
    if (modules.size() > 1) return compile_parts(modules, threads, codegen, options, symbol, tier, context, cached);
    EmitScratch scratch;
    auto emitted = modules.emit(0, scratch);
    if (auto* f = std::get_if<JitFailure>(&emitted)) return *f;
    auto& part = std::get<KernelPart>(emitted);

    Job job;
    job.codegen = codegen;
    job.time_passes = options.time_passes;
    job.keep_object = options.retain_object || cached;
    job.symbol = symbol;
    auto machine = make_machine(host_.builder, codegen);
    if (!machine) return failure(errc::jit_target, machine.takeError());
    job.machine = std::move(*machine);

    std::string part_id = part.module->getModuleIdentifier();
    jobs_.add(part_id, job);
    struct Forget {
        JobTable& jobs;
        std::string const& id;
        ~Forget() { jobs.remove(id); }
    } forget{jobs_, part_id};

    auto dylib = new_dylib();
    if (!dylib) return failure(errc::jit_module, dylib.takeError());
    llvm::orc::ThreadSafeModule module(std::move(part.module), std::move(part.context));
    if (auto error = jit_->addIRModule(*dylib, std::move(module))) {
        unload(*dylib);
        return failure(errc::jit_module, std::move(error));
    }
    auto entry = jit_->lookup(*dylib, symbol);
    if (!entry) {
        unload(*dylib);
        return failure(errc::jit_lookup, entry.takeError());
    }

    std::shared_ptr<std::vector<std::byte> const> kept;
    if (!job.object.empty())
        if (auto sealed = ObjectSeal::user().seal(job.object, context)) {
            if (cached) write_cached(*cached, *sealed);
            if (options.retain_object)
                kept = std::make_shared<std::vector<std::byte> const>(std::move(*sealed));
        }
    return make_kernel(*dylib, *entry, symbol, lanes, tier, std::move(kept));
}

namespace {

/// x and y through one step of each kind the code generator emits: a libm
/// call of one and of two operands, a fused step, the blended comparisons,
/// select, division and square root.
rt::Program warm_up_program() {
    using rt::Op;
    struct Node {
        Op op;
        std::vector<std::uint32_t> operands;
        double value = 0.0;
        std::uint32_t slot = 0;
    };
    std::vector<Node> const nodes = {
        {Op::var, {}, 0.0, 0},   {Op::var, {}, 0.0, 1}, {Op::constant, {}, 0.5}, {Op::sin, {0}},
        {Op::mul, {0, 1}},       {Op::add, {4, 3}},     {Op::max, {3, 1}},       {Op::lt, {0, 1}},
        {Op::select, {7, 6, 2}}, {Op::sqrt, {0}},       {Op::div, {8, 9}},       {Op::pow, {0, 1}},
        {Op::min, {10, 11}},     {Op::sign, {12}},      {Op::abs, {13}},
    };
    rt::Program p;
    std::vector<rt::Instruction> steps;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    std::vector<std::uint32_t> positions;
    for (std::uint32_t id = 0; id < nodes.size(); ++id) {
        p.nodes.push_back({nodes[id].op, nodes[id].value, nodes[id].slot});
        for (std::uint32_t k = 0; k < nodes[id].operands.size(); ++k) {
            edges.emplace_back(id, nodes[id].operands[k]);
            positions.push_back(k);
        }
        rt::Instruction step;
        step.target = id;
        if (id == 5) {  // x * y + sin(x) as one fused step
            step.mul_a = 0;
            step.mul_b = 1;
            step.addend = 3;
        }
        if (id != 4) steps.push_back(step);
    }
    p.operand_graph = rt::OperandGraph(boost::edges_are_sorted, edges.begin(), edges.end(), positions.begin(),
                                       nodes.size());
    p.set_steps(std::move(steps));
    p.outputs = {5, 14, 11};
    p.block_sizes = {2, 1, 0};
    p.symbols = {"x", "y"};
    return p;
}

}  // namespace

/// Compiles a small program at the default levels and at the lowest ones.
/// This proves that the JIT works on this host before anything relies on it,
/// and it makes LLVM create the global state that code generation creates on
/// first use. That state is destroyed at process exit in the reverse order of
/// its creation, so it must exist before the compiler does: the compiler,
/// destroyed first, then waits for a compilation still running at exit while
/// everything LLVM needs is still there.
std::optional<JitFailure> Engine::warm_up() {
    rt::Program const program = warm_up_program();
    struct Levels {
        Level opt, codegen;
        VecLib veclib;
    };
    for (Levels levels :
         {Levels{Level::O3, Level::O1, VecLib::AUTO}, Levels{Level::O0, Level::O0, VecLib::NONE}}) {
        Options options;
        options.retain_object = false;
        options.codegen.opt_level = levels.opt;
        options.codegen.codegen_level = levels.codegen;
        options.codegen.veclib = levels.veclib;
        KernelResult result = compile(program, options, Tier::full);
        if (auto* f = std::get_if<JitFailure>(&result)) return *f;
    }
    return std::nullopt;
}

KernelResult Engine::adopt(std::span<std::byte const> sealed, std::string_view symbol, rt::Program const& program,
                           CodegenOptions const& codegen) {
    // The seal binds what the kernel computes, so the object opens only for
    // the program being adopted for, whatever a file says about it.
    // Lanes, contraction and vector maths shape what a kernel computes; the
    // levels (and so the tier) do not.
    auto computation = computation_digest(program, resolve(codegen, program, Tier::full));
    auto object = ObjectSeal::user().open(sealed, SealContext{host_.identity, symbol, shape_of(program), computation});
    if (!object)
        return JitFailure{errc::jit_object,
                          "object code not sealed by this user's key for this host, symbol and program"};
    auto kept = std::make_shared<std::vector<std::byte> const>(sealed.begin(), sealed.end());
    std::string name(symbol);
    return load(*object, name, lanes_of_symbol(name), tier_of(name, codegen), std::move(kept));
}

}  // namespace vek::jit::detail
