// `equation` from source text, a list of texts or a model callable, and `var`.

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "front/outputs.hpp"
#include "py/equation.hpp"
#include "py/persist.hpp"
#include "py/registration.hpp"

namespace pb = pybind11;

namespace vek::py {
namespace {

using CachePath = std::optional<std::filesystem::path>;

// An output must be an Expression or a number; anything else is a cast error
// naming its type.
PyExpression output_item(pb::handle item) {
    if (pb::isinstance<PyExpression>(item)) return item.cast<PyExpression>();
    if (PyFloat_Check(item.ptr()) || PyLong_Check(item.ptr())) return PyExpression::literal(item.cast<double>());
    throw pb::cast_error("Unable to cast Python instance of type " +
                         pb::str(pb::type::handle_of(item)).cast<std::string>() + " to C++ type 'Expression'");
}

std::vector<PyExpression> model_results(pb::handle result) {
    std::vector<PyExpression> items;
    if (pb::isinstance<pb::list>(result) || pb::isinstance<pb::tuple>(result)) {
        for (auto item : result) items.push_back(output_item(item));
    } else {
        items.push_back(output_item(result));
    }
    return items;
}

pb::object equation_from_model(pb::object model, CachePath const& cache, bool remember) {
    auto arena = std::make_shared<rt::Arena>();
    pb::object result;
    {
        rt::ArenaScope scope(arena);
        result = model();
    }
    auto outputs = collect_outputs(model_results(result), arena);
    pb::object equation = cached_equation(cache, std::move(arena), std::move(outputs), remember);
    for (char const* name : {"__name__", "__qualname__", "__doc__", "__module__"}) {
        PyObject* value = PyObject_GetAttrString(model.ptr(), name);
        if (!value) {
            PyErr_Clear();
            continue;
        }
        equation.attr(name) = pb::reinterpret_steal<pb::object>(value);
    }
    return equation;
}

pb::object equation_from_text(std::vector<std::string> const& sources, CachePath const& cache, bool remember) {
    auto arena = std::make_shared<rt::Arena>();
    auto roots = expressions_from_texts(sources, arena);
    auto outputs = collect_outputs(roots, arena);
    return cached_equation(cache, std::move(arena), std::move(outputs), remember);
}

}  // namespace

void register_front(pb::module_& m) {
    auto cache = pb::arg("cache") = pb::none();
    auto remember = pb::arg("remember") = false;
    m.def(
        "equation",
        [](std::string const& source, CachePath const& c, bool r) {
            return equation_from_text(std::vector<std::string>{source}, c, r);
        },
        pb::arg("source"), cache, remember);
    m.def("equation", &equation_from_text, pb::arg("source"), cache, remember);
    m.def("equation", &equation_from_model, pb::arg("model"), cache, remember);
    m.def("load", &load, pb::arg("path"), remember);
    m.def("var", [](std::string const& name) { return var(name); }, pb::arg("name"));
}

}  // namespace vek::py
