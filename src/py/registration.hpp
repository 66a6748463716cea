#pragma once
// One function per group of Python names; module.cpp calls them in
// registration order.

#include <pybind11/pybind11.h>

#include "py/constructed_caster.hpp"

namespace vek::py {

void register_errors(pybind11::module_& m);      // Error, its translator, errc
void register_expression(pybind11::module_& m);  // Expression, conversion from numbers
void register_front(pybind11::module_& m);       // equation, var
void register_functions(pybind11::module_& m);   // one per operation, select
void register_enums(pybind11::module_& m);       // Backend, VecLib, Level, Want
void register_call(pybind11::module_& m);        // Call
void register_options(pybind11::module_& m);     // _Options
void register_equation(pybind11::module_& m);    // Equation
void register_threads(pybind11::module_& m);     // set_num_threads, get_num_threads
void register_sparse(pybind11::module_& m);      // SparseCall, the sparse-derivative members of Equation
void register_array_ops(pybind11::module_& m);   // _nodes_apply and the other node-id array operations

}  // namespace vek::py
