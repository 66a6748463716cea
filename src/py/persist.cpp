#include "py/persist.hpp"

#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include <boost/dynamic_bitset.hpp>
#include <fmt/format.h>

#include "core/number_text.hpp"
#include "core/py_error.hpp"
#include "graph/derivatives.hpp"
#include "persist/graph_file.hpp"
#include "persist/payload.hpp"
#include "runtime/dot.hpp"

namespace pb = pybind11;

namespace vek::py {
namespace {

static_assert(std::is_same_v<rt::OperandGraph, rt::DotGraph>,
              "programs hand their operand graph to the DOT writer as it is");

pb::object wrap_restored(rt::EquationImage image, bool remember) {
    rt::RestoredEquation restored = rt::from_image(std::move(image));
    PyEquation e = wrap_equation(std::move(restored.equation), remember);
    e.slots.loaded = std::move(restored.kernels);
    return pb::cast(std::move(e));
}

std::string dot_label(rt::Program const& program, std::uint32_t id) {
    rt::GraphNode const& node = program.nodes[id];
    switch (node.op) {
        case rt::Op::var: return fmt::format("{}: {}", id, program.symbols[node.slot]);
        case rt::Op::seed: return fmt::format("{}: v[{}]", id, node.slot);
        case rt::Op::constant: return fmt::format("{}: {}", id, shortest_text(node.value));
        default: return fmt::format("{}: {}", id, rt::info(node.op).display);
    }
}

// What the program's results are called, per node: the outputs f0, f1, ...
// (or `lone_name` for an equation of one output) and, with the derivative
// block, the Jacobian entries ∂f0/∂x in the order of the Jacobian pattern,
// which is the order of block 1. A node that is several results has them all.
std::vector<std::vector<std::string>> result_names(rt::Program const& program, PyEquation& e, bool derivatives,
                                                   std::optional<std::string> const& lone_name) {
    std::vector<std::vector<std::string>> names(program.nodes.size());
    auto output_name = [&](std::size_t k) { return lone_name ? *lone_name : fmt::format("f{}", k); };
    auto [values, m] = program.block(0);
    for (std::size_t k = 0; k < m; ++k) names[program.outputs[values + k]].push_back(output_name(k));
    if (!derivatives) return names;
    auto const& pattern = rt::jacobian_pattern(e.eq).pattern;
    std::size_t const entries = program.block(1).first;
    for (std::size_t r = 0; r + 1 < pattern.rowptr.size(); ++r)
        for (auto k = pattern.rowptr[r]; k < pattern.rowptr[r + 1]; ++k)
            names[program.outputs[entries + k]].push_back(
                fmt::format("∂{}/∂{}", output_name(r), e.eq.symbol_names[pattern.col[k]]));
    return names;
}

// What each node of a program looks like: outputs (the equation's outputs and
// the Jacobian entries) stand out whatever they are, with what they are called
// on a second line; other leaves are boxes.
std::vector<rt::DotNode> dot_nodes(rt::Program const& program, std::vector<std::vector<std::string>> const& names) {
    auto const count = static_cast<std::uint32_t>(program.nodes.size());
    boost::dynamic_bitset<> is_output(count);
    for (auto id : program.outputs) is_output.set(id);

    std::vector<rt::DotNode> nodes;
    nodes.reserve(count);
    for (std::uint32_t id = 0; id < count; ++id) {
        rt::Op const op = program.nodes[id].op;
        rt::DotNode node;
        node.label = dot_label(program, id);
        if (!names[id].empty()) node.label += fmt::format("\n{}", fmt::join(names[id], ", "));
        node.shape = is_output.test(id) ? "doubleoctagon" : rt::arity(op) == 0 ? "box" : "ellipse";
        node.live = program.live.test(id);
        node.ordered = rt::arity(op) >= 2 && !rt::is_commutative(op);
        nodes.push_back(std::move(node));
    }
    return nodes;
}

// The note of a file refusal: the path as the caller gave it.
std::string path_note(std::filesystem::path const& path) { return fmt::format("path: {}", path.string()); }

}  // namespace

void save(PyEquation& e, std::filesystem::path const& path) {
    auto written = rt::write_graph_file(rt::to_image(e.eq, e.slots), path);
    if (!written) raise(written.code(), path_note(path));
}

void verify(PyEquation const& e, std::filesystem::path const& path) {
    auto file = rt::read_checked(path);
    if (!file) raise(file.code(), path_note(path));
    if (!rt::describes(file.value(), e.eq.outputs, rt::equation_digest(e.eq)))
        raise(errc::archive_mismatch, path_note(path));
}

pb::object load(std::filesystem::path const& path, bool remember) {
    auto file = rt::read_checked(path);
    if (!file) raise(file.code(), path_note(path));
    return wrap_restored(std::move(file).value().image, remember);
}

pb::bytes to_bytes(PyEquation& e) {
    std::vector<std::byte> file = rt::pack_graph_file(rt::to_image(e.eq, e.slots));
    return pb::bytes(reinterpret_cast<char const*>(file.data()), file.size());
}

pb::object from_bytes(pb::handle data, bool remember) {
    // Any bytes-like object is read where it lies; text is not bytes.
    if (PyUnicode_Check(data.ptr()) || !PyObject_CheckBuffer(data.ptr()))
        throw pb::type_error(fmt::format("from_bytes: expected a bytes-like object, got {}",
                                         pb::str(pb::type::handle_of(data).attr("__name__")).cast<std::string>()));
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw pb::error_already_set();
    struct Release {
        Py_buffer& view;
        ~Release() { PyBuffer_Release(&view); }
    } release{view};
    auto file = rt::check_graph_bytes(
        std::span(static_cast<std::byte const*>(view.buf), static_cast<std::size_t>(view.len)));
    if (!file) raise(file.code());
    return wrap_restored(std::move(file).value().image, remember);
}

pb::tuple reduce_equation(pb::object self) {
    PyEquation& e = self.cast<PyEquation&>();
    pb::object rebuild = pb::module_::import("_vek").attr("_from_bytes");
    pb::object state = pb::none();
    if (pb::hasattr(self, "__dict__") && pb::len(self.attr("__dict__")) > 0) state = self.attr("__dict__");
    return pb::make_tuple(rebuild, pb::make_tuple(to_bytes(e), static_cast<bool>(e.cache.remembered)), state);
}

std::string to_dot(PyEquation& e, bool all, bool derivatives, std::optional<std::string> const& lone_name) {
    // Lowered whole, not taken from the kind's slot: the picture shows every
    // node of the arena under its own id, those no output reads included.
    rt::Program const program =
        rt::build_program(e.eq, derivatives ? rt::Want::Jacobian : rt::Want::Value, rt::NodeIds::arena);
    auto names = result_names(program, e, derivatives, e.eq.outputs.size() == 1 ? lone_name : std::nullopt);
    return rt::to_dot(program.operand_graph, dot_nodes(program, names), all ? rt::Scope::all : rt::Scope::live);
}

pb::object cached_equation(std::optional<std::filesystem::path> const& cache, rt::ArenaPtr arena,
                           std::vector<std::uint32_t> outputs, bool remember) {
    if (cache) {
        // A fresh arena's model nodes are all of its nodes.
        std::uint64_t const digest = rt::model_digest(arena->names, arena->nodes, arena->size());
        auto file = rt::read_checked(*cache);
        if (file && rt::describes(file.value(), outputs, digest))
            return wrap_restored(std::move(file).value().image, remember);
    }
    PyEquation fresh = wrap_equation(rt::make_equation(std::move(arena), std::move(outputs)), remember);
    if (cache) {
        // The cache only saves work: a file that cannot be written leaves the
        // equation as good as one made without a cache.
        auto written = rt::write_graph_file(rt::to_image(fresh.eq, fresh.slots), *cache);
        static_cast<void>(written);
    }
    return pb::cast(std::move(fresh));
}

}  // namespace vek::py
