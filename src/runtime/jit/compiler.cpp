// The compiler: one LLJIT for the process, fed by a few compile threads.
//
// A compilation (on a compile thread, in an LLVM context of its own):
//   1. resolve the options: the lane count, the vector library;
//   2. name the kernel by a SHA-256 over everything that shapes its code;
//   3. with a cache directory, load the cached object if its seal verifies;
//   4. otherwise emit the module (codegen), register its job, add it to a
//      JITDylib of its own and look the kernel up: LLJIT then runs the
//      optimisation transform and the compile function (pipeline) on
//      this thread;
//   5. seal the object code, keep it when asked, write it to the cache.
// A large program is emitted in parts that compile side by side, outside
// LLJIT's layers; their objects are bundled into one and loaded like a
// cached object.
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
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <bit>
#include <mutex>
#include <optional>
#include <thread>

#include "core/vector_maths.hpp"
#include "runtime/program.hpp"
#include "runtime/jit/jit.hpp"
#include "runtime/jit/cache.hpp"
#include "runtime/jit/codegen.hpp"
#include "runtime/jit/memory.hpp"
#include "runtime/jit/pipeline.hpp"
#include "runtime/jit/pool.hpp"
#include "runtime/jit/seal.hpp"
#include "runtime/jit/llvm_compat.hpp"

namespace vek::jit {
namespace detail {
namespace {

/// Changes whenever the code this library generates for a program changes,
/// so that cached objects of an older generator are never reused.
constexpr std::string_view codegen_revision = "vek kernel codegen 6";

JitFailure failure(errc code, llvm::Error error) {
    return JitFailure{code, llvm::toString(std::move(error))};
}

// What kernels call for core/vector_maths (codegen's vector_maths_call).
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

struct Host {
    llvm::orc::JITTargetMachineBuilder builder;
    std::string cpu, features, identity;
    unsigned natural_lanes = 2;
    unsigned libmvec_width = 0;  ///< widest glibc vector variant this processor runs
    bool libmvec = false;        ///< glibc's vector maths library is loaded
};

}  // namespace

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

namespace {

/// Steps per step on the longest dependency path: how many steps of one chunk
/// the processor can work on at once.
double parallelism(rt::Program const& program) {
    std::vector<std::uint32_t> depth(program.nodes.size(), 0);
    std::uint32_t deepest = 1;
    for (rt::Instruction const& step : program.steps()) {
        if (step.target >= depth.size()) continue;
        std::uint32_t d = 0;
        auto after = [&](std::uint64_t id) {
            if (id < depth.size()) d = std::max(d, depth[id]);
        };
        if (step.fused()) {
            for (std::uint64_t id : {step.mul_a, step.mul_b, step.addend}) after(id);
        } else {
            for (std::uint64_t id : program.operands(step.target)) after(id);
        }
        depth[step.target] = d + 1;
        deepest = std::max(deepest, d + 1);
    }
    return static_cast<double>(program.step_count()) / deepest;
}

}  // namespace

namespace {

/// Parts for a large kernel: one per hardware thread that nothing else wants
/// now, from the count of runnable threads the system reports (which
/// includes this one), at most four. VEK_COMPILE_PARTS fixes the number
/// (still at most the hardware threads), for tests and measurements that
/// must not depend on the machine's load.
unsigned free_threads() {
    unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    if (char const* fixed = std::getenv("VEK_COMPILE_PARTS"))
        return std::clamp(static_cast<unsigned>(std::strtoul(fixed, nullptr, 10)), 1u, hardware);
    unsigned runnable = 1;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        double averages[3];
        unsigned total = 0;
        if (std::fscanf(f, "%lf %lf %lf %u/%u", &averages[0], &averages[1], &averages[2], &runnable, &total) != 5)
            runnable = 1;
        std::fclose(f);
    }
    return CompilePool::parts_for(hardware, runnable);
}

}  // namespace

/// Most steps in one segment of a full kernel. The full code generator's
/// cost per step grows with the segment (the register allocator above all,
/// around the libm helper calls): an arrowhead gradient of 7,000 steps took
/// 270 us per step in segments of 1,024 steps, 113 in segments of 256, and
/// ran no slower. The fast one of quick kernels is linear in the segment,
/// which stays at 1,024 steps there (fewer calls between segments).
constexpr std::size_t full_segment_steps = 256;

/// Programs up to this many steps keep straight-line code wherever a loop
/// would run slower.
constexpr std::size_t straight_steps = 131072;

/// Which repeated shapes become loops (find_repeats). A loop compiles a
/// shape once (0.7 to 7 us per step instead of 9 to 36), but its body passes
/// every value that crosses to other code through memory, where
/// straight-line code keeps most in registers: a chained gradient's quick
/// kernel ran 2.8 to 3.7 times slower looped. Closed shapes (n outputs
/// sin(x[i])) cross nothing and ran 0.7 to 1.4 times straight-line's time.
/// So a quick kernel, whose compile time is what the first compiled result
/// waits for, loops closed shapes at every size and every shape past
/// `straight_steps`; a full kernel, built in the background once hot, stays
/// straight-line up to `straight_steps` (up to 130 us per step) and loops
/// every shape past it, where straight-line compilation would take minutes.
/// VEK_KERNEL_LOOPS=0 keeps every kernel straight-line, for measurements
/// that compare the two; VEK_KERNEL_LOOPS=1 loops every shape in every kernel.
void choose_loops(rt::Program const& program, KernelPlan& plan) {
    std::string_view setting = std::getenv("VEK_KERNEL_LOOPS") ? std::getenv("VEK_KERNEL_LOOPS") : "";
    bool const big = program.step_count() > straight_steps;
    plan.repeat_crossing = setting == "1" || big;
    plan.repeat_steps = setting == "0" || (setting != "1" && !plan.quick && !big) ? 0 : loop_min_steps;
}

/// Results of one call from which a full kernel streams them (non-temporal
/// stores, emit_streaming): past what the caches keep of a batch, where every
/// result line would otherwise be read from memory before it is written.
/// Below it the results are left in the caches for whoever reads them next.
/// On the Rosenbrock-100 gradient (100 outputs, one thread) streaming took up
/// to a fifth longer at 8 MB of results, about as long at 16 to 24 MB and far
/// less from 40 MB on. A threaded sweep hands each worker chunks of a quarter
/// of its share, so the threshold per call sits at the low end of the range.
constexpr std::uint64_t stream_bytes_default = std::uint64_t{16} << 20;

/// The streaming threshold of a kernel: none for quick kernels (the fast
/// instruction selector has no non-temporal store). VEK_STREAM_STORES=0 never
/// streams and VEK_STREAM_STORES=1 streams calls of any size, for tests and
/// measurements that compare the two.
std::uint64_t stream_bytes(CodegenOptions const& codegen) {
    if (codegen.codegen_level == Level::O0) return 0;
    std::string_view setting = std::getenv("VEK_STREAM_STORES") ? std::getenv("VEK_STREAM_STORES") : "";
    if (setting == "0") return 0;
    if (setting == "1") return 1;
    return stream_bytes_default;
}

/// See module_steps().
constexpr std::size_t module_steps_default = std::size_t{1} << 16;

// What a compilation holds, in bytes: rough figures from the chained
// Rosenbrock and arrowhead kernels of 10^5 and 10^6 symbols (programs of 1 to
// 21 million steps). Planning (checks, repeats, emission order, segments and
// crossing slots) keeps several arrays of 4 to 8 bytes per step and node; a
// module's IR took about 640 bytes per emitted step, and its machine code in
// the making takes more; object code came to 30 to 40 bytes per emitted
// step, held three times over (the objects or their bundle, the sealed copy
// a kernel keeps by default, and the linked code).
constexpr std::uint64_t planning_bytes_per_step = 64;
constexpr std::uint64_t module_bytes_per_step = 1024;
constexpr std::uint64_t object_bytes_per_step = 3 * 40;

std::uint64_t planning_bytes(rt::Program const& program) {
    return planning_bytes_per_step * std::max<std::uint64_t>(program.step_count(), program.nodes.size());
}

/// The modules' share: the objects, and on each thread the per-node scratch
/// of its emitter and the largest module.
std::uint64_t compiling_bytes(rt::Program const& program, KernelModules const& modules, std::size_t threads) {
    std::uint64_t per_thread = sizeof(void*) * program.nodes.size() + module_bytes_per_step * modules.largest_module();
    return object_bytes_per_step * modules.emitted_steps() + threads * per_thread;
}

JitFailure too_large(rt::Program const& program, std::uint64_t needs) {
    constexpr std::uint64_t mib = 1 << 20;
    return JitFailure{errc::jit_module,
                      fmt::format("compiling {} steps would take about {} MiB, and {} MiB are left to this process",
                                  program.step_count(), needs / mib, memory_left() / mib)};
}

/// Programs up to this many steps may be built four registers wide.
constexpr std::size_t widest_steps = 4096;

/// Programs of more steps are spread over parts that compile side by side.
constexpr std::size_t parts_steps = 16384;

/// Most emitted steps in one module of a large kernel (KernelModules): what
/// one compile thread holds as IR, machine code in the making and object at
/// any time. VEK_MODULE_STEPS sets another bound, for tests and measurements.
std::size_t module_steps() {
    if (char const* set = std::getenv("VEK_MODULE_STEPS"))
        return std::max<std::size_t>(1, std::strtoull(set, nullptr, 10));
    return module_steps_default;
}

/// Unstated lanes: one vector register of the host, or four when the program
/// is nearly one long chain of dependent steps. A chain waits for each
/// step's result; four registers per value give the processor four
/// independent chains to interleave. Four registers also make four times the
/// machine code, so larger programs stay one register wide and compile in
/// time linear in their size.
///
/// A quick kernel is built at O0 throughout: no optimisation pipeline (the
/// program is straight-line code that lowering already simplified, so the
/// pipeline finds little in it) and LLVM's fast instruction selection and
/// register allocation, several times cheaper per step than the full code
/// generator.
CodegenOptions Engine::resolve(CodegenOptions codegen, rt::Program const& program, Tier tier) const {
    unsigned lanes = codegen.lanes.width_;
    if (lanes == 0) {
        bool chain = program.step_count() <= widest_steps && parallelism(program) < 2.0;
        lanes = chain ? 4 * host_.natural_lanes : host_.natural_lanes;
    }
    codegen.lanes.width_ = std::min(lanes, max_lanes);
    if (tier == Tier::quick) {
        codegen.opt_level = Level::O0;
        codegen.codegen_level = Level::O0;
    }
    // SLEEF stays as asked: whether the program's functions go through
    // core/vector_maths is the program's own record.
    if (codegen.veclib == VecLib::SLEEF) return codegen;
    bool vector_maths = codegen.veclib != VecLib::NONE && host_.libmvec;
    codegen.veclib = vector_maths ? VecLib::LIBMVEC : VecLib::NONE;
    return codegen;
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

/// Several objects as one: "vekparts", their number and sizes (64-bit little
/// endian), then their bytes. A single object is kept as it is, so object
/// code of one part reads as before.
constexpr std::string_view bundle_magic = "vekparts";

/// Each object is freed once copied, so that the objects and the bundle are
/// not held twice over.
std::vector<std::byte> bundle_objects(std::vector<std::vector<std::byte>> objects) {
    if (objects.size() == 1) return std::move(objects.front());
    std::vector<std::byte> out;
    std::size_t total = bundle_magic.size() + 8 * (objects.size() + 1);
    for (auto const& o : objects) total += o.size();
    out.reserve(total);
    auto put = [&](std::uint64_t v) {
        for (unsigned i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
    };
    for (char c : bundle_magic) out.push_back(static_cast<std::byte>(c));
    put(objects.size());
    for (auto const& o : objects) put(o.size());
    for (auto& o : objects) {
        out.insert(out.end(), o.begin(), o.end());
        std::vector<std::byte>().swap(o);
    }
    return out;
}

/// The objects of a bundle, or the bytes as one object when they are not a
/// bundle; nothing when a bundle's sizes do not add up.
std::optional<std::vector<std::span<std::byte const>>> unbundle_objects(std::span<std::byte const> bytes) {
    auto starts_with_magic = bytes.size() >= bundle_magic.size() &&
                             std::equal(bundle_magic.begin(), bundle_magic.end(), bytes.begin(),
                                        [](char c, std::byte b) { return static_cast<std::byte>(c) == b; });
    if (!starts_with_magic) return std::vector{bytes};
    std::size_t at = bundle_magic.size();
    auto get = [&](std::uint64_t& v) {
        if (bytes.size() - at < 8) return false;
        v = 0;
        for (unsigned i = 0; i < 8; ++i) v |= std::uint64_t(std::to_integer<std::uint8_t>(bytes[at + i])) << (8 * i);
        at += 8;
        return true;
    };
    std::uint64_t count = 0;
    if (!get(count) || count == 0 || count > (bytes.size() - at) / 8) return std::nullopt;
    std::vector<std::uint64_t> sizes(count);
    for (auto& size : sizes)
        if (!get(size)) return std::nullopt;
    std::vector<std::span<std::byte const>> pieces;
    for (auto size : sizes) {
        if (size == 0 || size > bytes.size() - at) return std::nullopt;
        pieces.push_back(bytes.subspan(at, size));
        at += size;
    }
    if (at != bytes.size()) return std::nullopt;
    return pieces;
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
    KernelPlan plan{symbol,    lanes,         codegen.veclib == VecLib::LIBMVEC, host_.libmvec_width,
                    host_.cpu, host_.features};
    plan.vector_maths = program.vector_maths;
    plan.quick = codegen.codegen_level == Level::O0;
    plan.stream_bytes = stream;
    choose_loops(program, plan);
    if (!plan.quick) plan.segment_steps = full_segment_steps;
    if (program.step_count() > parts_steps) plan.parts = free_threads();
    plan.module_steps = module_steps();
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

/// A kernel spread over several modules, compiled by up to `threads` threads
/// at once (this one and helpers started for the others), each with a
/// target machine of its own (they are not safe to share between threads).
/// A thread takes the next module not yet taken, emits it, runs the pipeline
/// and code generation over it and frees it before it takes another, so the
/// IR held at any time is that of `threads` modules, whatever the program's
/// size. The objects are bundled into one, which is sealed, cached and loaded
/// exactly as a single object would be.
KernelResult Engine::compile_parts(KernelModules const& modules, std::size_t threads,
                                   CodegenOptions const& codegen, Options const& options,
                                   std::string const& symbol, Tier tier, SealContext const& context,
                                   std::optional<std::filesystem::path> const& cached) {
    std::vector<std::vector<std::byte>> objects(modules.size());
    std::vector<std::optional<JitFailure>> failures(modules.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        Job job;
        job.codegen = codegen;
        job.time_passes = options.time_passes;
        job.keep_object = true;
        job.symbol = symbol;
        EmitScratch scratch;
        for (std::size_t m; !failed.load() && (m = next.fetch_add(1)) < modules.size();) {
            auto fail = [&](JitFailure f) {
                failures[m] = std::move(f);
                failed = true;
            };
            // An exception must not leave a helper thread (that would
            // terminate the process): it becomes the module's failure.
            try {
                if (!job.machine) {
                    auto machine = make_machine(host_.builder, codegen);
                    if (!machine) return fail(failure(errc::jit_target, machine.takeError()));
                    job.machine = std::move(*machine);
                }
                auto emitted = modules.emit(m, scratch);
                if (auto* f = std::get_if<JitFailure>(&emitted)) return fail(*f);
                auto& part = std::get<KernelPart>(emitted);
                run_pipeline(*part.module, job);
                auto object = generate(*part.module, job);
                if (!object) return fail(failure(errc::jit_object, object.takeError()));
                objects[m] = std::move(job.object);
                job.object = {};
            } catch (std::exception const& e) {
                return fail(JitFailure{errc::jit_object, e.what()});
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < std::min(threads, modules.size()); ++t) helpers.emplace_back(work);
        work();
    }
    for (auto& f : failures)
        if (f) return *f;

    std::vector<std::byte> bundle = bundle_objects(std::move(objects));
    std::shared_ptr<std::vector<std::byte> const> kept;
    if (options.retain_object || cached)
        if (auto sealed = ObjectSeal::user().seal(bundle, context)) {
            if (cached) write_cached(*cached, *sealed);
            if (options.retain_object) kept = std::make_shared<std::vector<std::byte> const>(std::move(*sealed));
        }
    return load(bundle, symbol, codegen.lanes.width_, tier, std::move(kept));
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

}  // namespace detail

// ---------------------------------------------------------------------------

struct Compiler::Impl {
    std::shared_ptr<detail::Engine> engine;
    pid_t owner = getpid();
    std::unique_ptr<detail::CompilePool> pool = std::make_unique<detail::CompilePool>(
        detail::CompilePool::threads_for(std::thread::hardware_concurrency()));

    bool forked() const { return getpid() != owner; }

    ~Impl() {
        // A forked child has none of the compile threads and may have copied
        // locks that threads of the parent held: leave everything as it is.
        if (forked()) {
            (void)pool.release();
            new std::shared_ptr<detail::Engine>(std::move(engine));
        }
    }
};

std::variant<Compiler, JitFailure> Compiler::create() {
    auto engine = detail::Engine::create();
    if (auto* f = std::get_if<JitFailure>(&engine)) return *f;
    if (auto failed = std::get<0>(engine)->warm_up()) return *failed;
    auto impl = std::make_unique<Impl>();
    impl->engine = std::get<0>(std::move(engine));
    return Compiler(std::move(impl));
}

Compiler::Compiler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Compiler::Compiler(Compiler&&) noexcept = default;
Compiler& Compiler::operator=(Compiler&&) noexcept = default;
Compiler::~Compiler() = default;

std::string const& Compiler::host_identity() const { return impl_->engine->identity(); }

PendingKernel Compiler::compile_async(std::shared_ptr<rt::Program const> program, Options options,
                                      Tier tier) const {
    auto promise = std::make_shared<std::promise<KernelResult>>();
    PendingKernel pending = promise->get_future().share();
    if (impl_->forked()) {
        promise->set_value(JitFailure{errc::jit_target, "no compile threads in a forked process"});
        return pending;
    }
    impl_->pool->submit([engine = impl_->engine, program = std::move(program), options = std::move(options), tier,
                         promise](bool run) {
        if (!run) {
            promise->set_value(
                JitFailure{errc::jit_target, "the compiler stopped before this compilation started"});
            return;
        }
        try {
            promise->set_value(engine->compile(*program, options, tier));
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return pending;
}

KernelResult Compiler::adopt(std::span<std::byte const> code, std::string_view symbol,
                             rt::Graph<double> const& program, CodegenOptions const& codegen) const {
    if (impl_->forked()) return JitFailure{errc::jit_object, "no adoption in a forked process"};
    return impl_->engine->adopt(code, symbol, program, codegen);
}

}  // namespace vek::jit
