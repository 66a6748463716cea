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
    /// At most this many threads per sweep, whatever is asked for.
    static constexpr unsigned max_threads = 1024;

    /// The process's pool, made on first use with `default_threads()`. A
    /// child made by fork() gets a new pool of its own on first use, since the
    /// parent's workers do not exist there, allowed as many threads as the
    /// parent's was at the fork.
    static WorkerPool& process();

    /// The CPUs this process may run on (its affinity mask), at least 1.
    static unsigned default_threads();

    /// How many threads a sweep may use, the caller's included; at least 1.
    /// Lowered to the threads that exist once starting a worker has failed.
    unsigned threads() const;
    /// Allows `threads` (clamped to [1, max_threads]). Starts no thread:
    /// workers are started by the first sweep that can use them.
    void set_threads(unsigned threads);

    /// Runs `body(chunk)` for every chunk in [0, chunks) on the calling thread
    /// and the workers, and returns when all have run. Starts the workers the
    /// allowed count calls for first; if the system refuses one, the pool
    /// keeps those it has and allows no more. The first exception a
    /// chunk throws is rethrown here once every chunk has finished or been
    /// skipped.
    void run(std::size_t chunks, std::function<void(std::size_t)> const& body);

    /// The allowed count, read without the pool's lock: for the fork
    /// handler, where a thread the child lacks may have held that lock.
    unsigned allowed_at_fork() const;

    struct State;

private:
    explicit WorkerPool(unsigned threads);
    State* state_;  ///< never freed: workers may outlive every other static
};

}  // namespace vek::rt
