#pragma once
// The host's interpreter lock, released around numeric work and around any
// wait for a lock that a thread running without it may hold.

namespace vek::rt {

/// The host's interpreter lock, released around numeric work. The engine
/// knows nothing of the host; the binding layer supplies this.
class HostLock {
public:
    virtual void release() noexcept = 0;
    virtual void acquire() noexcept = 0;

protected:
    ~HostLock() = default;
};

/// A host with no lock to release (C++ callers and tests).
class NoHostLock final : public HostLock {
public:
    void release() noexcept override {}
    void acquire() noexcept override {}
};

/// Releases the host lock for its lifetime, and takes it back also when an
/// exception leaves the scope.
class Unlocked {
public:
    explicit Unlocked(HostLock& host) : host_(host) { host_.release(); }
    ~Unlocked() { host_.acquire(); }
    Unlocked(Unlocked const&) = delete;
    Unlocked& operator=(Unlocked const&) = delete;

private:
    HostLock& host_;
};

}  // namespace vek::rt
