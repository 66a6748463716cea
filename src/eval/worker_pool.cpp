#include "eval/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vek::rt {

namespace {

// One sweep's chunks. Lives on the caller's stack: the caller returns only
// once no worker holds it (`holders` is 0) and it has left the queue.
struct Job {
    std::function<void(std::size_t)> const* body = nullptr;
    std::size_t chunks = 0;
    std::atomic<std::size_t> next{0};
    std::size_t finished = 0;  ///< under the pool's mutex
    unsigned holders = 0;      ///< workers inside run_chunks; under the pool's mutex
    std::exception_ptr failure;

    /// Claims and runs chunks until none is left; returns how many it ran.
    std::size_t run_chunks() {
        std::size_t ran = 0;
        for (std::size_t chunk; (chunk = next.fetch_add(1)) < chunks; ++ran) {
            // After a failure the rest are claimed and skipped, so the sweep
            // ends as soon as the running chunks do.
            if (failure_seen.load(std::memory_order_relaxed)) continue;
            try {
                (*body)(chunk);
            } catch (...) {
                std::lock_guard hold(failure_lock);
                if (!failure) failure = std::current_exception();
                failure_seen = true;
            }
        }
        return ran;
    }

    std::atomic<bool> failure_seen{false};
    std::mutex failure_lock;
};

}  // namespace

struct WorkerPool::State {
    std::mutex lock;
    std::condition_variable work;  ///< workers wait here for jobs or a larger pool
    std::condition_variable done;  ///< callers wait here for their jobs
    std::deque<Job*> queue;
    std::vector<std::thread> workers;
    std::atomic<unsigned> allowed{1};  ///< threads a sweep may use, the caller's included; written under `lock`

    void serve(unsigned index) {
        std::unique_lock hold(lock);
        for (;;) {
            work.wait(hold, [&] { return index + 1 < allowed && !queue.empty(); });
            Job* job = queue.front();
            ++job->holders;
            hold.unlock();
            std::size_t ran = job->run_chunks();
            hold.lock();
            --job->holders;
            job->finished += ran;
            // Every chunk is claimed: the job leaves the queue for the next one.
            if (!queue.empty() && queue.front() == job) queue.pop_front();
            done.notify_all();
        }
    }

    // Under `lock`. One worker fewer than the threads allowed: the caller is
    // the other. A refused thread (too many threads, no memory for a stack)
    // lowers `allowed` to what runs, so the count reported is the count used.
    void grow() {
        while (workers.size() + 1 < allowed) {
            auto index = static_cast<unsigned>(workers.size());
            try {
                workers.emplace_back([this, index] { serve(index); });
            } catch (std::system_error const&) {
                allowed = index + 1;
            }
        }
    }
};

namespace {

std::mutex made_lock;
WorkerPool* made = nullptr;
unsigned inherited = 0;  ///< the parent's allowed count in a forked child; 0 elsewhere

// fork() copies only the forking thread: the child must not wait for workers
// it does not have, nor for locks they held. It gets a pool of its own on
// first use, allowed what the parent's was; the parent's (and its threads'
// handles) are left untouched.
void before_fork() { made_lock.lock(); }
void after_fork_parent() { made_lock.unlock(); }
void after_fork_child() {
    if (made) inherited = made->allowed_at_fork();
    made = nullptr;
    made_lock.unlock();  // taken by this very thread in before_fork
}

}  // namespace

WorkerPool::WorkerPool(unsigned threads) : state_(new State) { set_threads(threads); }

unsigned WorkerPool::allowed_at_fork() const {
    return state_->allowed.load(std::memory_order_relaxed);
}

WorkerPool& WorkerPool::process() {
    static bool const registered = pthread_atfork(before_fork, after_fork_parent, after_fork_child) == 0;
    static_cast<void>(registered);
    std::lock_guard hold(made_lock);
    // Never destroyed: a worker may still be waiting when the process exits.
    if (!made) made = new WorkerPool(inherited ? inherited : default_threads());
    return *made;
}

unsigned WorkerPool::default_threads() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned WorkerPool::threads() const {
    std::lock_guard hold(state_->lock);
    return state_->allowed;
}

void WorkerPool::set_threads(unsigned threads) {
    std::lock_guard hold(state_->lock);
    state_->allowed = std::clamp(threads, 1u, max_threads);
    state_->work.notify_all();
}

void WorkerPool::run(std::size_t chunks, std::function<void(std::size_t)> const& body) {
    Job job;
    job.body = &body;
    job.chunks = chunks;
    {
        std::lock_guard hold(state_->lock);
        state_->grow();
        state_->queue.push_back(&job);
    }
    state_->work.notify_all();
    std::size_t ran = job.run_chunks();

    std::unique_lock hold(state_->lock);
    job.finished += ran;
    // Every chunk is claimed by now; take the job out of the queue if no
    // worker has, then wait for the chunks the workers are still running.
    if (auto at = std::find(state_->queue.begin(), state_->queue.end(), &job); at != state_->queue.end())
        state_->queue.erase(at);
    state_->done.wait(hold, [&] { return job.finished == job.chunks && job.holders == 0; });
    hold.unlock();
    if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace vek::rt
