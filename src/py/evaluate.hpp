#pragma once
// The methods of `Equation` that compute numbers.

#include <pybind11/pybind11.h>

#include "eval/sweep.hpp"
#include "py/equation.hpp"

namespace vek::py {

// `out`, when not None, names the arrays the results are written into (one
// array for one result, a tuple for several) and returned, so that repeated
// calls reuse memory instead of allocating and first-touching fresh arrays.
pybind11::object evaluate(PyEquation& e, pybind11::handle x, pybind11::handle out = {});
pybind11::object gradient(PyEquation& e, pybind11::handle x, pybind11::handle out = {});
pybind11::tuple jacobian(PyEquation& e, pybind11::handle x, pybind11::handle out = {});
pybind11::tuple hessian(PyEquation& e, pybind11::handle x, pybind11::handle out = {});
pybind11::tuple jvp(PyEquation& e, pybind11::handle direction, pybind11::handle point, pybind11::handle out = {});
pybind11::tuple vjp(PyEquation& e, pybind11::handle weights, pybind11::handle point, pybind11::handle out = {});
pybind11::tuple hvp(PyEquation& e, pybind11::handle direction, pybind11::handle point, pybind11::handle out = {});

/// The interpreter lock of this thread, released around numeric work.
class GilLock final : public rt::HostLock {
public:
    void release() noexcept override { state_ = PyEval_SaveThread(); }
    void acquire() noexcept override { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_ = nullptr;
};

}  // namespace vek::py
