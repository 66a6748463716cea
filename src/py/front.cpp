// `equation` from source text, a list of texts or a model callable, and `var`.

#include <fmt/format.h>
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

// An output must be an Expression or a number (a float or an int); anything
// else is a TypeError that says what a model may return. `which` tells the
// output apart in a list ("" for a lone result).
PyExpression output_item(pb::handle item, std::string const& which) {
    if (pb::isinstance<PyExpression>(item)) return item.cast<PyExpression>();
    if (PyFloat_Check(item.ptr()) || PyLong_Check(item.ptr())) return PyExpression::literal(item.cast<double>());
    throw pb::type_error(fmt::format(
        "a model must return an Expression, a float or an int, or a list or tuple of them; {}got {}", which,
        Py_TYPE(item.ptr())->tp_name));
}

std::vector<PyExpression> model_results(pb::handle result) {
    std::vector<PyExpression> items;
    if (pb::isinstance<pb::list>(result) || pb::isinstance<pb::tuple>(result)) {
        for (auto item : result) items.push_back(output_item(item, fmt::format("for output {}, ", items.size())));
    } else {
        items.push_back(output_item(result, ""));
    }
    return items;
}

// A text reaches the model overload only when the text overloads refused it,
// which a str (or a list of them) that UTF-8 cannot encode makes them do: a
// lone surrogate. Its encoding error says what is wrong; calling it would not.
void refuse_unencodable_text(pb::handle source) {
    auto encode = [](pb::handle text) {
        if (PyUnicode_Check(text.ptr()) && !PyUnicode_AsUTF8AndSize(text.ptr(), nullptr)) throw pb::error_already_set();
    };
    encode(source);
    if (pb::isinstance<pb::list>(source) || pb::isinstance<pb::tuple>(source))
        for (auto item : source) encode(item);
}

pb::object equation_from_model(pb::object model, CachePath const& cache, bool remember) {
    refuse_unencodable_text(model);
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

constexpr char const* text_doc = R"~(An Equation from source text: one output, symbols in name order.

The grammar is Python's for arithmetic: + - * / ** (or ^), comparisons
(giving 1.0 or 0.0), the module's functions by name and select(c, t, f).
With `cache`, a graph file at that path is read if it holds this very
equation and written otherwise; `remember` keeps the last single-point
results to skip repeated work.

>>> f = equation("x**2 * y + sin(y)")
>>> f.symbols, f([1.0, 0.0])
(['x', 'y'], 0.0)
)~";

constexpr char const* texts_doc = R"~(An Equation from a list of source texts: one output per text, symbols
in name order across all of them.

>>> f = equation(["x*y", "x + y"])
>>> f([2.0, 3.0])
array([6., 5.])
)~";

constexpr char const* model_doc = R"~(An Equation from a model: a callable of no arguments that builds its
outputs from var() and the module's functions and returns an Expression, a
number, or a list or tuple of them (one output each). The equation takes the
model's __name__, __qualname__, __doc__ and __module__.

>>> def area():
...     return var("w") * var("h")
>>> f = equation(area)
>>> f({"w": 2.0, "h": 3.0})
6.0
)~";

constexpr char const* load_doc = R"~(An Equation read from the graph file `path` (written by Equation.save).

Everything read is checked: a file that cannot be read or is not a sound
equation is refused with Error (archive_io, bad_archive, archive_corrupt).
Object code inside is run only if this user's key sealed it for this very
program. `remember` is as for equation().

>>> import pathlib, tempfile
>>> path = pathlib.Path(tempfile.mkdtemp()) / "pair.vek"
>>> equation(["x*y", "x"]).save(path)
>>> g = load(path)
>>> g.loaded, g.outputs
(True, 2)
)~";

constexpr char const* var_doc = R"~(The symbol named `name`, inside a model passed to equation().

Outside a model there is no equation to hold it: Error(no_arena).

>>> f = equation(lambda: var("x") * 2)
>>> f([1.5])
3.0
)~";

// Pickle names the function that rebuilds an equation by module and name,
// and it can name a builtin function that way only when the function's
// `__self__` is its module. A pybind11 function's is not, so pickle would store
// code for `eval` to run instead, which an unpickler that admits only this
// module's names must refuse. `_from_bytes` is such a plain module function:
// it forwards to the `from_bytes` registered here (held, so that rebinding the
// module attribute does not change what pickles load).
PyObject* from_bytes_function = nullptr;

PyObject* rebuild_from_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
    return PyObject_Call(from_bytes_function, args, kwargs);
}

PyMethodDef rebuild_definition{
    "_from_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&rebuild_from_bytes)),
    METH_VARARGS | METH_KEYWORDS,
    "_from_bytes(data: bytes, remember: bool = False) -> Equation\n\n"
    "from_bytes under the name that pickles of Equation call; the same checks."};

void register_rebuild(pb::module_& m) {
    // A reference of its own, never released: the module lives as long as
    // the interpreter.
    from_bytes_function = pb::object(m.attr("from_bytes")).release().ptr();
    auto function =
        pb::reinterpret_steal<pb::object>(PyCFunction_NewEx(&rebuild_definition, m.ptr(), m.attr("__name__").ptr()));
    if (!function) throw pb::error_already_set();
    m.add_object("_from_bytes", function);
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
        pb::arg("source"), cache, remember, text_doc);
    m.def("equation", &equation_from_text, pb::arg("source"), cache, remember, texts_doc);
    m.def("equation", &equation_from_model, pb::arg("model"), cache, remember, model_doc);
    m.def("load", &load, pb::arg("path"), remember, load_doc);
    m.def("from_bytes", &from_bytes, pb::arg("data"), remember,
          "An Equation from graph-file bytes, as Equation.to_bytes gives them: the same checks as load,\n"
          "so bytes from anywhere are refused with Error (archive_*) unless they hold a sound equation.\n"
          "Object code inside is run only if this user's key sealed it for this very program.");
    register_rebuild(m);
    m.def("var", [](std::string const& name) { return var(name); }, pb::arg("name"), var_doc);
}

}  // namespace vek::py
