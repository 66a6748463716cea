#include "py/kernel_methods.hpp"

#include "py/evaluate.hpp"

#include "core/py_error.hpp"

namespace pb = pybind11;

namespace vek::py {

std::size_t nodes(PyEquation& e, rt::Want want) {
    return rt::obtain(e.eq, e.slots, want, 0, rt::Reach::one_point)->graph->step_count();
}

bool uses_kernel(PyEquation& e) { return rt::obtain(e.eq, e.slots, rt::Want::Jacobian)->usable(); }

pb::object device_status(PyEquation const& e) {
    if (e.eq.options.backend == jit::Backend::DEVICE) raise(errc::no_device);
    return pb::none();
}

bool wait_for_kernel(PyEquation& e, rt::Want want) {
    rt::obtain(e.eq, e.slots, want);
    // Our own copy: the slot may be reset or harvested by another thread
    // while this one waits without the interpreter lock.
    jit::PendingKernel pending = e.slots[static_cast<unsigned>(want)].pending;
    if (pending.valid()) {
        pb::gil_scoped_release unlocked;
        pending.wait();
    }
    return rt::obtain(e.eq, e.slots, want)->usable();
}

void assign_options(PyEquation& e, jit::Options const& options) {
    // The record read from `_options` is the equation's own, so a record
    // changed in place and assigned back equals the live one: it is the last
    // assigned record that the slots were prepared under.
    bool const same = options == e.slots.assigned;
    e.eq.options = options;
    if (same) return;
    e.slots.assigned = options;
    rt::reset_slots(e.slots);
    GilLock gil;
    e.cache.forget(gil);
    // A back end other than the interpreter prepares the Jacobian at once.
    if (options.backend != jit::Backend::INTERPRET) rt::obtain(e.eq, e.slots, rt::Want::Jacobian);
}

}  // namespace vek::py
