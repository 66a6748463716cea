// Fuzz target for the graph-file reader. Every input is tried twice:
//
// 1. as a whole file: the container, the header checks, the payload decoder,
//    the integrity check and the validation must refuse it with one of the
//    reader's codes or accept it;
// 2. as a payload, framed with a header that fits it, so that inputs get past
//    the checksums and exercise the decoder and the validation in depth.
//
// An accepted image must encode to a file that is accepted again, and the
// equation rebuilt from it must build and evaluate every kind of result
// without reading outside any table (AddressSanitizer watches). Anything
// else aborts.
//
// Run with `make fuzz`; inputs that crash are kept as crash-* files.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "eval/interpreter.hpp"
#include "graph/derivatives.hpp"
#include "graph/hessian.hpp"
#include "persist/graph_file.hpp"
#include "persist/payload.hpp"

namespace {

using namespace vek;
using namespace vek::rt;

[[noreturn]] void violated(char const* invariant) {
    std::fprintf(stderr, "read_graph: invariant violated: %s\n", invariant);
    std::abort();
}

void require(bool holds, char const* invariant) {
    if (!holds) violated(invariant);
}

void check_refusal(errc code) {
    require(code == errc::bad_archive || code == errc::archive_corrupt,
            "a refusal of bytes is bad_archive or archive_corrupt");
}

// Builds and runs the program of one kind at one point of ones.
void evaluate(Equation& eq, Want want) {
    Program const program = build_program(eq, want);
    std::vector<double> point(program.input_columns(), 1.0);
    std::vector<double> values(program.nodes.size());
    evaluate_point(program, values, point);
    std::vector<double> outputs(program.outputs.size());
    gather_outputs(program, values, outputs);
}

void exercise(EquationImage const& image) {
    std::vector<std::byte> again = pack_graph_file(image);
    auto reread = check_graph_bytes(again);
    require(reread.has_value(), "an accepted image encodes to an accepted file");
    require(encode_payload(reread->image) == encode_payload(image), "decoding mirrors encoding");

    Equation eq = from_image(image).equation;
    require(eq.loaded && eq.arena->sealed, "a restored equation is loaded and sealed");
    evaluate(eq, Want::Value);
    evaluate(eq, Want::Jacobian);
    evaluate(eq, Want::Gradient);
    evaluate(eq, Want::Hessian);
    evaluate(eq, Want::Vjp);
    evaluate(eq, Want::Jvp);
    if (eq.outputs.size() == 1) evaluate(eq, Want::Hvp);

    // The fused tape reads every plan's scatter and cell vectors.
    std::vector<HessianPlan> const& plans = hessian_plans(eq);
    Program const& tape = hessian_tape(eq);
    std::size_t const n = eq.symbol_names.size(), m = plans.size();
    std::vector<double> inputs(tape.input_columns(), 0.5);
    std::vector<double> value(m), gradient(m * n), hessian(m * n * n);
    evaluate_hessian_tape(tape, plans, inputs, {value, gradient, hessian});
}

void read_file(std::span<std::byte const> bytes) {
    auto file = check_graph_bytes(bytes);
    if (!file) return check_refusal(file.code());
    exercise(file->image);
}

void read_payload(std::span<std::byte const> payload) {
    auto decoded = decode_payload(payload);
    if (!decoded) return check_refusal(decoded.code());
    EquationImage const& image = decoded.value();
    detail::FileHeader header = graph_header(image);
    // The stored digest covers min(model_nodes, node count) nodes; the
    // integrity check must refuse a count beyond the nodes.
    auto file = check_graph_bytes(detail::Container::pack(graph_tag, header, payload));
    if (!file) return check_refusal(file.code());
    require(image.model_nodes <= image.nodes.size(), "an accepted file has its model nodes");
    exercise(file->image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::span<std::byte const> const bytes(reinterpret_cast<std::byte const*>(data), size);
    read_file(bytes);
    read_payload(bytes);
    return 0;
}
