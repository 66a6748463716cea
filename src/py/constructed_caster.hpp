#pragma once
// The caster of every bound type: it refuses an instance whose C++ object was
// never constructed. Python makes such an instance when `__new__` is called
// without `__init__` (`Equation.__new__(Equation)`), and pybind11's own caster
// would hand the method fresh, uninitialised memory for it.
//
// A caster specialisation must be the same in every file that converts the
// type, or the program breaks the one-definition rule: equation.hpp and
// registration.hpp include this header, and every binding file includes one
// of them.

#include <string>

#include <pybind11/pybind11.h>

namespace vek::jit {
struct Options;
}
namespace vek::py {
struct PyCall;
struct PyEquation;
struct PyExpression;
struct PySparseCall;
}  // namespace vek::py

namespace pybind11::detail {

template <class T>
class constructed_caster : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        refuse_unconstructed(src);
        return type_caster_base<T>::load(src, convert);
    }

private:
    // Runs before the base caster, which would allocate the missing object.
    // An instance that owns its object gets a holder when the object is
    // constructed; one that refers to an object owned elsewhere (a property
    // returning a reference) never has a holder and is always initialised.
    void refuse_unconstructed(handle src) const {
        type_info const* bound = this->typeinfo;
        if (!PyObject_TypeCheck(src.ptr(), bound->type)) return;
        auto* self = reinterpret_cast<instance*>(src.ptr());
        if (!self->owned || self->get_value_and_holder(bound).holder_constructed()) return;
        throw type_error(get_fully_qualified_tp_name(Py_TYPE(src.ptr())) +
                         " object was made by __new__ and never initialised");
    }
};

template <>
class type_caster<vek::jit::Options> : public constructed_caster<vek::jit::Options> {};
template <>
class type_caster<vek::py::PyCall> : public constructed_caster<vek::py::PyCall> {};
template <>
class type_caster<vek::py::PyEquation> : public constructed_caster<vek::py::PyEquation> {};
template <>
class type_caster<vek::py::PyExpression> : public constructed_caster<vek::py::PyExpression> {};
template <>
class type_caster<vek::py::PySparseCall> : public constructed_caster<vek::py::PySparseCall> {};

}  // namespace pybind11::detail
