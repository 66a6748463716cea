#pragma once
// The compile threads: a few threads of the runtime library's own that run
// compilations one after the other from a queue. Internal to the runtime
// library.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vek::jit::detail {

class CompilePool {
public:
    /// A task is called once: with true to run, or with false when the pool
    /// stops before it started (it must then resolve whatever waits on it).
    using Task = std::function<void(bool run)>;

    explicit CompilePool(unsigned threads);
    ~CompilePool();
    CompilePool(CompilePool const&) = delete;
    CompilePool& operator=(CompilePool const&) = delete;

    void submit(Task task);

    /// Threads for a host with this many hardware threads: half of them, at
    /// least one and at most four, so compiling never takes the whole machine.
    static unsigned threads_for(unsigned hardware);

    /// Threads one large compilation may spread over: the hardware threads
    /// that the `runnable` threads of the whole system (the asking one among
    /// them) leave free, plus the asking one; at least one, at most four.
    static unsigned parts_for(unsigned hardware, unsigned runnable);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vek::jit::detail
