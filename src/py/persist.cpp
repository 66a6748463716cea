#include "py/persist.hpp"

#include <span>
#include <type_traits>

#include <boost/dynamic_bitset.hpp>
#include <fmt/format.h>

#include "core/number_text.hpp"
#include "core/py_error.hpp"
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

// What each node of a program looks like: outputs (the equation's outputs and
// the Jacobian entries) stand out whatever they are; other leaves are boxes.
std::vector<rt::DotNode> dot_nodes(rt::Program const& program) {
    auto const count = static_cast<std::uint32_t>(program.nodes.size());
    boost::dynamic_bitset<> is_output(count);
    for (auto id : program.outputs) is_output.set(id);

    std::vector<rt::DotNode> nodes;
    nodes.reserve(count);
    for (std::uint32_t id = 0; id < count; ++id) {
        rt::Op const op = program.nodes[id].op;
        rt::DotNode node;
        node.label = dot_label(program, id);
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
    pb::object rebuild = pb::module_::import("_vek").attr("from_bytes");
    pb::object state = pb::none();
    if (pb::hasattr(self, "__dict__") && pb::len(self.attr("__dict__")) > 0) state = self.attr("__dict__");
    return pb::make_tuple(rebuild, pb::make_tuple(to_bytes(e), static_cast<bool>(e.cache.remembered)), state);
}

std::string to_dot(PyEquation& e, bool all) {
    auto compiled = rt::obtain(e.eq, e.slots, rt::Want::Jacobian);
    rt::Program const& program = *compiled->graph;
    return rt::to_dot(program.operand_graph, dot_nodes(program), all ? rt::Scope::all : rt::Scope::live);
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
