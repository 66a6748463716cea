/*
 * Each round trip packs an equation image into bytes or a file and reads it back through the
 * checks, and each refusal expects a stated error code. Refusal tests mostly alter the image or
 * header first and pack it afterwards, so the checksums agree and a later check has to answer. The
 * bit-flip test alters finished bytes instead. The Image tests cover the conversion between
 * Equation and EquationImage without going through bytes. to_image also builds derivative
 * structures on the equation it is given, so that equation's arena grows and counts have to be
 * taken with this in mind.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "graph/derivatives.hpp"
#include "graph/hessian.hpp"
#include "persist/graph_file.hpp"
#include "persist/payload.hpp"
#include "persist/validate.hpp"
#include "sample_equation.hpp"

namespace vek::rt {
namespace {

namespace fs = std::filesystem;
using detail::Container;
using detail::FileHeader;

// The header is derived from the image, altered, and only then packed, so the container itself is
// sound and a refusal comes from reading the header's fields. The change is a plain function
// pointer, which accepts only lambdas without captures.
std::vector<std::byte> repacked(EquationImage const& image, void (*change)(FileHeader&)) {
    FileHeader header = graph_header(image);
    change(header);
    return Container::pack(graph_tag, header, encode_payload(image));
}

TEST(GraphFile, WrittenFileReadsBackCheckedWithItsHeader) {
    EquationImage image = sample::image();
    image.objects = {sample::kernel_record()};
    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's file.
    fs::path const path = fs::temp_directory_path() / fmt::format("vek-graph-{}.vek", ::getpid());
    ASSERT_TRUE(write_graph_file(image, path));
    auto file = read_checked(path);
    // Removal comes before the assertion because a failed ASSERT returns from the test at once and
    // would leave the file behind.
    fs::remove(path);
    ASSERT_TRUE(file) << errc_name(file.code());
    EXPECT_EQ(file->header.tag, graph_tag);
    // A literal instead of graph_version, so that changing the constant by accident fails here.
    EXPECT_EQ(file->header.version, 4u);
    EXPECT_EQ(file->header.schema, layout_fingerprint());
    EXPECT_EQ(file->header.scalar_size, 8);
    EXPECT_EQ(file->header.scalar_kind, 1);
    EXPECT_EQ(file->header.model_nodes, image.model_nodes);
    EXPECT_EQ(file->header.model_digest, model_digest(image.symbols, image.nodes, image.model_nodes));
    // Comparing encodings checks whatever the payload stores in one step. Fields that are not
    // stored, such as cache_dir and device, are outside this comparison.
    EXPECT_EQ(encode_payload(file->image), encode_payload(image)) << "kernel records included";
}

// A file that uses an operation added after the first 35 carries version 5,
// which builds from before those operations refuse as a format they do not
// read; any other file is version 4. A file stated as an older version that
// holds one of them is refused as well.
TEST(GraphFile, NewerOperationsRaiseTheVersion) {
    auto arena = std::make_shared<Arena>();
    std::uint32_t x = arena->symbol("x"), y = arena->symbol("y");
    // The graph is floor(x) + mod(x, y). Its node ids are taken before the arena is moved into
    // make_equation, since the local pointer is empty afterwards.
    std::uint32_t out = arena->apply(Op::add, arena->apply(Op::floor, x), arena->apply(Op::mod, x, y));
    Equation eq = make_equation(std::move(arena), {out});
    EquationImage const image = to_image(eq, KernelSlots{});
    EXPECT_EQ(graph_header(image).version, graph_version_extended);
    EXPECT_EQ(graph_header(sample::image()).version, graph_version);
    auto file = check_graph_bytes(pack_graph_file(image));
    ASSERT_TRUE(file) << errc_name(file.code());
    EXPECT_EQ(encode_payload(file->image), encode_payload(image));
    // The unary plus turns each lambda into a function pointer. Without it the two elements would
    // have different closure types and the list would have no common type to deduce.
    for (auto older : {+[](FileHeader& h) { h.version = 3; }, +[](FileHeader& h) { h.version = 4; }}) {
        auto stated = check_graph_bytes(repacked(image, older));
        ASSERT_FALSE(stated);
        EXPECT_EQ(stated.code(), errc::bad_archive);
    }
}

TEST(GraphFile, HeaderChecksInTheirOrder) {
    EquationImage const image = sample::image();
    struct Case {
        char const* what;
        void (*change)(FileHeader&);
        errc code;
    };
    // Each entry changes one field. A version, layout or scalar format that does not fit gives
    // bad_archive, while a node count or digest that disagrees with the payload gives
    // archive_corrupt. The intact entry shows that repacking alone is accepted, so the other
    // results come from the change.
    Case const cases[] = {
        {"version 2", [](FileHeader& h) { h.version = 2; }, errc::bad_archive},
        {"version 6", [](FileHeader& h) { h.version = 6; }, errc::bad_archive},
        {"other layout", [](FileHeader& h) { h.schema ^= 1; }, errc::bad_archive},
        {"float scalars", [](FileHeader& h) { h.scalar_size = 4; }, errc::bad_archive},
        {"other scalar kind", [](FileHeader& h) { h.scalar_kind = 2; }, errc::bad_archive},
        {"model node count", [](FileHeader& h) { h.model_nodes += 1; }, errc::archive_corrupt},
        {"model digest", [](FileHeader& h) { h.model_digest ^= 1; }, errc::archive_corrupt},
        {"intact", [](FileHeader&) {}, errc{}},
    };
    for (auto const& c : cases) {
        auto file = check_graph_bytes(repacked(image, c.change));
        // A default errc marks the case that must succeed. It leaves the loop body here because
        // the checks below read an error code, which an accepted file does not have.
        if (c.code == errc{}) {
            EXPECT_TRUE(file) << c.what;
            continue;
        }
        ASSERT_FALSE(file) << c.what;
        // Names are compared instead of raw codes so that a failure prints readable text.
        EXPECT_EQ(errc_name(file.code()), errc_name(c.code)) << c.what;
    }
    // A sound container with another tag is not a graph file.
    auto other = Container::pack("vekother", graph_header(image), encode_payload(image));
    EXPECT_EQ(check_graph_bytes(other).code(), errc::bad_archive);
}

TEST(GraphFile, AFileWithSoundChecksumsButBrokenContentIsCorrupt) {
    EquationImage image = sample::image();
    std::vector<std::byte> payload = encode_payload(image);
    // The byte is dropped before packing, so the checksums cover the shortened payload and the
    // decoder is what notices the missing end.
    payload.pop_back();
    EXPECT_EQ(check_graph_bytes(Container::pack(graph_tag, graph_header(image), payload)).code(),
              errc::archive_corrupt);

    // Node ids run from 0 to size - 1, so the size itself is the smallest id that names no node.
    // The image still decodes, which leaves the refusal to validation.
    image.roots.push_back(static_cast<std::uint32_t>(image.nodes.size()));
    EXPECT_EQ(check_graph_bytes(pack_graph_file(image)).code(), errc::archive_corrupt) << "validation runs";
}

// Checksums and the model digest are recomputed after each change, as anyone
// can: only deriving the parts again from the model shows the change.
TEST(GraphFile, DerivedPartsThatTheModelDoesNotDeriveAreCorrupt) {
    // The search starts at model_nodes, so it finds a node that the derivatives added and leaves
    // the model alone. ADD_FAILURE records the failure without returning, and an ASSERT is not
    // allowed in a function with a result, so 0 is returned to let the case finish.
    auto derivative_node = [](EquationImage const& im, Op op) {
        for (std::uint32_t i = im.model_nodes; i < im.nodes.size(); ++i)
            if (im.nodes[i].op == op) return i;
        ADD_FAILURE() << "the sample's derivatives have a node of each operation the cases change";
        return std::uint32_t{0};
    };
    // Appending at the end leaves the existing ids as they are. The new node's id is the size
    // after the push minus one.
    auto seed = [](EquationImage& im) {
        im.nodes.push_back(ArenaNode{Op::seed, no_node, no_node, no_node, 0.0, 0});
        return static_cast<std::uint32_t>(im.nodes.size() - 1);
    };
    // std::function is needed here because some changes capture the helper lambdas above, which a
    // plain function pointer cannot hold.
    struct Case {
        char const* what;
        std::function<void(EquationImage&)> change;
    };
    Case const cases[] = {
        {"a derivative cos made sin", [&](EquationImage& im) { im.nodes[derivative_node(im, Op::cos)].op = Op::sin; }},
        {"two Jacobian entries swapped",
         [](EquationImage& im) { std::swap(im.jacobian.partial[0], im.jacobian.partial[1]); }},
        {"a Jacobian entry naming another derivative node",
         [](EquationImage& im) { im.jacobian.partial[0] = im.hessians[0].compressed.back(); }},
        {"a seed as a Jacobian entry", [&](EquationImage& im) { im.jacobian.partial[0] = seed(im); }},
        {"a seed as a Hessian entry", [&](EquationImage& im) { im.hessians[0].compressed[0] = seed(im); }},
        {"a Hessian gradient node changed",
         [](EquationImage& im) { im.hessians[1].partial[0] = im.hessians[1].partial[1]; }},
    };
    for (Case const& c : cases) {
        EquationImage image = sample::image();
        c.change(image);
        // Cases with "seed" in their text are exempt, so for them either validation or the second
        // derivation may refuse the file. The other cases must pass validation, or they would not
        // test the derivation at all. Renaming a case can therefore change what is asserted.
        ASSERT_TRUE(validate_image(image) || std::string_view(c.what).find("seed") != std::string_view::npos)
            << c.what << ": the change passes validation, so only deriving again can show it";
        EXPECT_EQ(check_graph_bytes(pack_graph_file(image)).code(), errc::archive_corrupt) << c.what;
    }
}

// A sound file's derived parts are found again whatever else its arena holds,
// and the checked image carries the parts as this build derives them.
TEST(GraphFile, SoundDerivedPartsAreFoundAgain) {
    auto nan_model = [] {
        auto arena = std::make_shared<Arena>();
        std::uint32_t x = arena->symbol("x");
        // The derivative of x^NaN builds a NaN constant, which equals no node.
        std::uint32_t f = arena->apply(Op::pow, x, arena->constant_node(std::nan("")));
        return make_equation(std::move(arena), {f});
    };
    // make gives a fresh equation for each case, and before_saving runs on it before to_image adds
    // the derivative structures, so it can influence the order in which nodes enter the arena.
    struct Case {
        char const* what;
        std::function<Equation()> make;
        std::function<void(Equation&)> before_saving;
    };
    Case const cases[] = {
        {"derivatives in the usual order", sample::equation, [](Equation&) {}},
        {"product programs built first",
         sample::equation,
         [](Equation& eq) {
             // Building these programs first puts their nodes into the arena early, so the
             // Jacobian and Hessian nodes may get other ids than in the first case. The check must
             // not rely on one fixed order.
             for (Want w : {Want::Vjp, Want::Jvp}) build_program(eq, w);
         }},
        {"a NaN constant in a derivative", nan_model, [](Equation&) {}},
    };
    for (Case const& c : cases) {
        Equation eq = c.make();
        c.before_saving(eq);
        EquationImage image = to_image(eq, KernelSlots{});
        auto file = check_graph_bytes(pack_graph_file(image));
        ASSERT_TRUE(file) << c.what;
        EXPECT_EQ(file->image.jacobian.pattern, image.jacobian.pattern) << c.what;
        EXPECT_EQ(file->image.hessians.size(), image.hessians.size()) << c.what;
        // The pattern and the number of Hessians must match in each case. Node ids and the node
        // count are compared only without a NaN: deriving again cannot find the old NaN constant,
        // so it may append a new node and name that one instead.
        if (std::string_view(c.what).find("NaN") == std::string_view::npos) {
            EXPECT_EQ(file->image.jacobian, image.jacobian) << c.what << ": the file's own node ids";
            EXPECT_EQ(file->image.hessians, image.hessians) << c.what;
            EXPECT_EQ(file->image.nodes.size(), image.nodes.size()) << c.what << ": no node appended";
        }
    }
}

TEST(GraphFile, EveryFlippedBitAndEveryTruncationIsRefused) {
    std::vector<std::byte> const good = pack_graph_file(sample::image());
    ASSERT_TRUE(check_graph_bytes(good));
    for (std::size_t at = 0; at < good.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            // A fresh copy for each flip, so exactly one bit differs from the good file. The work
            // grows with the square of the file size, which is bearable because the sample is
            // small.
            std::vector<std::byte> b = good;
            b[at] ^= std::byte(1 << bit);
            auto file = check_graph_bytes(b);
            ASSERT_FALSE(file) << "bit " << bit << " of byte " << at;
            // Either code is accepted, since the one reported depends on where the flipped bit
            // lies.
            ASSERT_TRUE(file.code() == errc::bad_archive || file.code() == errc::archive_corrupt) << at;
        }
    }
    // The lengths run from the empty input up to one byte short of the whole file.
    for (std::size_t length = 0; length < good.size(); ++length)
        ASSERT_FALSE(check_graph_bytes(std::span(good).first(length))) << length;
}

TEST(Image, SavingBuildsTheDerivativeStructuresFirst) {
    Equation eq = sample::equation();
    // Taken before to_image appends nodes, to show below that the model's count stays put while
    // the arena grows.
    std::uint32_t const model = eq.model_nodes;
    // Both are set so that the check for empty strings below proves that to_image drops them.
    eq.options.cache_dir = "/cache";
    eq.options.device = "gpu";
    EXPECT_FALSE(eq.jacobian_pattern);
    EquationImage image = to_image(eq, KernelSlots{});
    ASSERT_TRUE(eq.jacobian_pattern && eq.hessian_colours);
    EXPECT_EQ(image.jacobian, *eq.jacobian_pattern);
    EXPECT_EQ(image.hessians, *eq.hessian_colours);
    EXPECT_EQ(image.nodes.size(), eq.arena->size()) << "every appended node is in the image";
    EXPECT_GT(image.nodes.size(), model);
    EXPECT_EQ(image.model_nodes, model);
    EXPECT_TRUE(image.options.cache_dir.empty() && image.options.device.empty());
    // No product program was built, so these parts stay empty. Saving builds the Jacobian and
    // Hessian structures, not the programs.
    EXPECT_EQ(image.hvp.value, no_node);
    EXPECT_TRUE(image.vjp.value.empty() && image.jvp.product.empty());
    EXPECT_TRUE(image.objects.empty()) << "no slot holds a kernel";
}

TEST(Image, ModelDigestOfAnEquationIgnoresDerivativeNodes) {
    Equation eq = sample::equation();
    std::uint64_t const digest = equation_digest(eq);
    // Both builds may append nodes, but these come after the first model_nodes nodes, which are
    // the ones the digest covers.
    build_program(eq, Want::Hessian);
    build_program(eq, Want::Vjp);
    EXPECT_EQ(equation_digest(eq), digest);
    // A braced list is evaluated from left to right, so the first to_image adds any structure
    // still to be built and the second finds it there. The header and the image thus describe the
    // same arena.
    GraphFile file{graph_header(to_image(eq, KernelSlots{})), to_image(eq, KernelSlots{})};
    EXPECT_TRUE(describes(file, eq.outputs, digest));
    // The same outputs in another order must not match, because results are told apart by
    // position.
    std::vector<std::uint32_t> swapped{eq.outputs[1], eq.outputs[0]};
    EXPECT_FALSE(describes(file, swapped, digest));
    EXPECT_FALSE(describes(file, eq.outputs, digest ^ 1));
}

TEST(Image, RestoredEquationTakesItsStructuresFromTheImage) {
    Equation original = sample::equation();
    EquationImage image = to_image(original, KernelSlots{});
    image.objects = {sample::kernel_record()};
    // Set on the image and not on the original, so the restored value can only have come from the
    // image.
    image.options.backend = jit::Backend::ADAPT;
    RestoredEquation restored = from_image(image);
    Equation& eq = restored.equation;

    EXPECT_TRUE(eq.loaded);
    EXPECT_TRUE(eq.arena->sealed);
    EXPECT_EQ(eq.symbol_names, original.symbol_names);
    EXPECT_EQ(eq.outputs, original.outputs);
    EXPECT_EQ(eq.model_nodes, original.model_nodes);
    EXPECT_EQ(eq.options.backend, jit::Backend::ADAPT);
    EXPECT_EQ(restored.kernels, image.objects);
    ASSERT_TRUE(eq.jacobian_pattern && eq.hessian_colours);
    // The original's pattern can be dereferenced because to_image built it above.
    EXPECT_EQ(*eq.jacobian_pattern, *original.jacobian_pattern);
    EXPECT_FALSE(eq.hvp_parts || eq.vjp_parts || eq.jvp_parts);

    // Taken before the calls below, which would append nodes if they derived the structures again.
    std::uint32_t const size = eq.arena->size();
    EXPECT_EQ(hessian_colors(eq), hessian_colors(original));
    build_program(eq, Want::Jacobian);
    EXPECT_EQ(eq.arena->size(), size) << "the Jacobian and Hessian structures are not rebuilt";

    // The symbol table and the node hash table work as in the original arena.
    Arena& arena = *eq.arena;
    EXPECT_EQ(arena.symbol("y"), original.arena->symbol("y"));
    // The restored arena is sealed, so an unknown name gives no_node instead of a new symbol.
    EXPECT_EQ(arena.symbol("new"), no_node);
    std::uint32_t x = arena.symbol("x"), y = arena.symbol("y");
    EXPECT_EQ(arena.apply(Op::mul, x, y), original.arena->apply(Op::mul, x, y));
    EXPECT_EQ(arena.size(), size) << "an existing node is found, not appended";
}

TEST(Image, PlansThatDoNotCoverEveryOutputAreRebuilt) {
    EquationImage image = sample::image();
    // An empty list cannot match the number of outputs, so from_image leaves hessian_colours
    // unset. hessian_plans then has to build one plan for each output.
    image.hessians.clear();
    Equation eq = from_image(image).equation;
    EXPECT_FALSE(eq.hessian_colours);
    EXPECT_EQ(hessian_plans(eq).size(), eq.outputs.size());
}

}  // namespace
}  // namespace vek::rt
