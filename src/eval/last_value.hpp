#pragma once
// The last single-point evaluation of each kind of result of a remembering
// equation, and the incremental interpreter's dependency tables.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "eval/host_lock.hpp"
#include "eval/interpreter.hpp"
#include "graph/want.hpp"

namespace vek::rt {

struct LastValue {
    std::shared_mutex lock;
    std::uint64_t column_key = 0;
    std::uint64_t output_key = 0;
    std::uint64_t slot_key = 0;          ///< node values kept: 0 when a kernel evaluated
    void const* program_key = nullptr;
    std::vector<std::uint64_t> point;    ///< bit patterns, one per input column
    std::vector<double> outputs;         ///< blocks 0, 1, 2 concatenated
    std::vector<double> values;          ///< one per program node (interpreter only)
    bool valid = false;

    /// Forgets everything; the caller holds the write lock.
    void clear() {
        column_key = output_key = slot_key = 0;
        program_key = nullptr;
        valid = false;
    }
};

/// The per-equation caches: remembered values (only with `remember`) and
/// dependency tables. A copy starts with empty remembered values.
struct Caching {
    std::unique_ptr<std::array<LastValue, kind_count>> remembered;
    std::array<DependencyPlan, kind_count> plans;

    explicit Caching(bool remember = false) {
        if (remember) remembered = std::make_unique<std::array<LastValue, kind_count>>();
    }
    Caching(Caching const& other) : plans(other.plans) {
        if (other.remembered) remembered = std::make_unique<std::array<LastValue, kind_count>>();
    }
    Caching(Caching&&) noexcept = default;
    Caching& operator=(Caching&&) noexcept = default;

    /// Clears every record under its write lock. A sweep may hold a record
    /// while it runs without the host lock and needs that lock back to
    /// finish, so the host lock is released while waiting for the record.
    void forget(HostLock& host) {
        if (!remembered) return;
        for (auto& record : *remembered) {
            std::unique_lock guard(record.lock, std::try_to_lock);
            if (!guard) {
                Unlocked unlocked(host);
                guard.lock();
            }
            record.clear();
        }
    }
};

}  // namespace vek::rt
