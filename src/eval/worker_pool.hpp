#pragma once
// The process's worker threads for batch sweeps. A sweep splits its points
// into chunks; the calling thread and the workers claim chunks until none is
// left. Several sweeps at once (from several Python threads) queue their jobs
// in one pool, so the machine is never given more sweeping threads than the
// pool allows plus the callers themselves, which would run anyway.

#include <cstddef>
#include <functional>

namespace vek::rt {

class WorkerPool {
public:
    /// The process's pool, made on first use with `default_threads()`. A
    /// child made by fork() gets a new pool of its own on first use: the
    /// parent's workers do not exist there.
    static WorkerPool& process();

    /// The CPUs this process may run on (its affinity mask), at least 1.
    static unsigned default_threads();

    /// How many threads a sweep may use, the caller's included; at least 1.
    unsigned threads() const;
    void set_threads(unsigned threads);

    /// Runs `body(chunk)` for every chunk in [0, chunks) on the calling thread
    /// and the workers, and returns when all have run. The first exception a
    /// chunk throws is rethrown here once every chunk has finished or been
    /// skipped.
    void run(std::size_t chunks, std::function<void(std::size_t)> const& body);

    struct State;

private:
    explicit WorkerPool(unsigned threads);
    State* state_;  ///< never freed: workers may outlive every other static
};

}  // namespace vek::rt
