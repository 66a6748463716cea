// Compiler, the JIT's one door (jit.hpp): the engine behind it and the
// compile threads that run its compilations one after the other. A forked
// child has neither and compiles nothing.

#include "runtime/jit/jit.hpp"

#include <unistd.h>

#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "runtime/jit/engine.hpp"
#include "runtime/jit/pool.hpp"
#include "runtime/program.hpp"

namespace vek::jit {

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
