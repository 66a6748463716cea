/*
 * Runs queued tasks on a fixed set of threads, with one mutex guarding the queue and the stop
 * flag. Destruction lets running tasks finish, then calls those still queued with false.
 */
#include "runtime/jit/pool.hpp"

#include <algorithm>

namespace vek::jit::detail {

CompilePool::CompilePool(unsigned threads) {
    for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
}

CompilePool::~CompilePool() {
    std::deque<Task> abandoned;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        abandoned.swap(queue_);
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    for (auto& task : abandoned) task(false);
}

void CompilePool::submit(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(task));
            // Cleared explicitly, since a moved-from std::function need not be empty and the test
            // below relies on it.
            task = nullptr;
        }
    }
    if (task)
        task(false);
    else
        ready_.notify_one();
}

unsigned CompilePool::threads_for(unsigned hardware) { return std::clamp(hardware / 2, 1u, 4u); }

// With 8 hardware threads and 6 runnable, 5 are others and 3 parts result; with 20 runnable, 1.
unsigned CompilePool::parts_for(unsigned hardware, unsigned runnable) {
    unsigned others = runnable > 0 ? runnable - 1 : 0;
    unsigned free = hardware > others ? hardware - others : 1;
    return std::clamp(free, 1u, std::clamp(hardware, 1u, 4u));
}

void CompilePool::work() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Called without the lock, so other threads can submit and take tasks meanwhile.
        task(true);
    }
}

}  // namespace vek::jit::detail
