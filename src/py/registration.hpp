#pragma once
// One function per group of Python names; module.cpp calls them in
// registration order.

#include <pybind11/pybind11.h>

namespace vek::py {

void register_errors(pybind11::module_& m);     // Error, its translator, errc
void register_enums(pybind11::module_& m);      // Backend, VecLib, Level, Want
void register_options(pybind11::module_& m);    // _Options

}  // namespace vek::py
