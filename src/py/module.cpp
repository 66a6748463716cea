// The module's entry point. pybind11 checks the interpreter version, uses
// multi-phase initialisation, keeps one module per interpreter and, with the
// declaration below, refuses sub-interpreters.

#include "py/registration.hpp"

namespace pb = pybind11;

PYBIND11_MODULE(_vek, m, pybind11::multiple_interpreters::not_supported()) {
    using namespace vek::py;

    m.doc() =
        "vek's runtime expression graph, LLVM JIT and OpenCL device\n\n"
        "Build an Equation from source text or a model, then evaluate it and its derivatives at points:\n"
        "n values in the order of Equation.symbols, a mapping of symbol values, or an (n, N) array.\n\n"
        ">>> from _vek import equation\n"
        ">>> f = equation(\"x**2 * y\")\n"
        ">>> f.jacobian([1.0, 2.0])\n"
        "(2.0, array([4., 1.]))";
    m.attr("__version__") = "1.3.4";
    m.attr("has_jit") = true;
    m.attr("has_opencl") = false;

    // The order of the Python surface. Each group registers its names in
    // the order they are listed within it.
    register_errors(m);
    register_expression(m);
    register_front(m);
    register_functions(m);
    register_enums(m);
    register_call(m);
    register_options(m);
    register_equation(m);
    register_threads(m);
    register_sparse(m);
    register_array_ops(m);
}
