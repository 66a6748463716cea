/*
 * Images are encoded to bytes, decoded and compared, often by encoding the result again, and
 * damaged bytes must give archive_corrupt. The payload opens with the operation names, then the
 * symbols, then the nodes; counts and name lengths take eight bytes, lowest byte first. Several
 * tests patch bytes at offsets worked out from this layout, so a change of field order or width
 * has to be carried into them. The last test covers the model digest, which must depend on the
 * symbols and the model's nodes alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "persist/payload.hpp"
#include "sample_equation.hpp"

namespace vek::rt {
namespace {

// The image with every field away from its default, product parts filled.
EquationImage full_image() {
    EquationImage image = sample::image();
    // The ids need not form a real program, because the tests here encode and decode the image
    // without running it.
    image.hvp = HvpParts{image.roots[0], {1, 2}, {3, 4}};
    image.vjp = ProductParts{image.roots, {0, 1}};
    image.jvp = ProductParts{image.roots, {2, 3}};
    image.options.backend = jit::Backend::ADAPT;
    image.options.points = 1000;
    image.options.codegen = {jit::Lanes{8}, jit::Level::O2, jit::Level::O3, true, true, jit::VecLib::LIBMVEC, false};
    image.options.warm_points = 10;
    image.options.hot_points = 20;
    image.options.time_passes = true;
    image.options.retain_object = false;
    image.objects = {sample::kernel_record(), sample::kernel_record()};
    // The second record differs from the first and has empty code, so a decoder that repeats a
    // record or mishandles a zero length is noticed.
    image.objects[1].want = 6;
    image.objects[1].code.clear();
    return image;
}

// Only the operations are compared. The other node fields are covered where a test also compares
// encodings.
std::vector<Op> ops_of(std::vector<ArenaNode> const& nodes) {
    std::vector<Op> ops;
    for (auto const& n : nodes) ops.push_back(n.op);
    return ops;
}

// Offset of the symbol count: right after the operation-name table.
std::size_t name_table_size() {
    // The table's own count takes 8 bytes, and each name takes 8 for its length plus its
    // characters, so "sin" adds 11.
    std::size_t size = 8;
    for (auto const& op : op_table) size += 8 + op.display.size();
    return size;
}

TEST(Payload, DecodingMirrorsEncodingForEveryField) {
    EquationImage image = full_image();
    image.options.cache_dir = "/somewhere";
    image.options.device = "gpu:0";
    std::vector<std::byte> bytes = encode_payload(image);

    auto decoded = decode_payload(bytes);
    ASSERT_TRUE(decoded) << errc_name(decoded.code());
    // Encoding again compares all stored fields at once. The separate checks below show which
    // field differs when it fails.
    EXPECT_EQ(encode_payload(decoded.value()), bytes);
    EXPECT_EQ(decoded->symbols, image.symbols);
    EXPECT_EQ(ops_of(decoded->nodes), ops_of(image.nodes));
    EXPECT_EQ(decoded->roots, image.roots);
    EXPECT_EQ(decoded->jacobian, image.jacobian);
    EXPECT_EQ(decoded->hessians, image.hessians);
    EXPECT_EQ(decoded->hvp.product, image.hvp.product);
    EXPECT_EQ(decoded->jvp.product, image.jvp.product);
    EXPECT_EQ(decoded->objects, image.objects);
    EXPECT_EQ(decoded->model_nodes, image.model_nodes);
    jit::Options expected = image.options;
    expected.cache_dir.clear();
    expected.device.clear();
    EXPECT_EQ(decoded->options, expected) << "cache_dir and device are not stored";
}

TEST(Payload, NodesAreMappedThroughTheStoredOperationNames) {
    EquationImage image = sample::image();
    // Another build's order: reversed, with a name this build does not know in front.
    std::vector<std::string_view> names{"frobnicate"};
    // With n operations, the one at position i of op_table lands at n - i in names: the last at 1,
    // the first at n. A decoder that took stored positions as its own would get other operations.
    for (auto it = op_table.rbegin(); it != op_table.rend(); ++it) names.push_back(it->display);
    std::vector<std::byte> bytes = encode_payload(image, names);
    // Makes sure the other order really changes the bytes, or the test would prove nothing.
    ASSERT_NE(bytes, encode_payload(image));

    auto decoded = decode_payload(bytes);
    ASSERT_TRUE(decoded) << errc_name(decoded.code());
    EXPECT_EQ(ops_of(decoded->nodes), ops_of(image.nodes));
    EXPECT_EQ(encode_payload(decoded.value()), encode_payload(image));
}

// Changes one stored operation name, keeping its length.
std::vector<std::byte> rename_operation(std::vector<std::byte> bytes, std::string_view from, std::string_view to) {
    // The pattern is the length in eight bytes followed by the name, so "tan" becomes 3, seven
    // zeros and the letters. With the length included, a longer name that ends in the same letters
    // does not match. One byte holds the length, so names must be shorter than 256 characters.
    std::string pattern(8, '\0');
    pattern[0] = static_cast<char>(from.size());
    pattern += from;
    auto const* p = reinterpret_cast<std::byte const*>(pattern.data());
    auto at = std::search(bytes.begin(), bytes.end(), p, p + pattern.size());
    EXPECT_NE(at, bytes.end());
    // The write skips the eight length bytes and leaves them as they are, so the new name must be
    // as long as the old one.
    std::memcpy(&*(at + 8), to.data(), to.size());
    return bytes;
}

TEST(Payload, AnUnknownOperationNameIsRefusedOnlyWhenANodeUsesIt) {
    std::vector<std::byte> bytes = encode_payload(sample::image());
    EXPECT_TRUE(decode_payload(rename_operation(bytes, "tan", "tAn"))) << "tan is not used";
    EXPECT_EQ(decode_payload(rename_operation(bytes, "sin", "sIn")).code(), errc::archive_corrupt);
}

TEST(Payload, EveryTruncationAndAnAppendedByteAreCorrupt) {
    // The full image has its lists filled, so the cuts also fall inside product parts and kernel
    // records.
    std::vector<std::byte> bytes = encode_payload(full_image());
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        auto decoded = decode_payload(std::span(bytes).first(length));
        ASSERT_FALSE(decoded) << length;
        ASSERT_EQ(decoded.code(), errc::archive_corrupt) << length;
    }
    // Decoding must use up the input exactly; a single byte left over is refused even though all
    // fields were read.
    bytes.push_back(std::byte{0});
    EXPECT_EQ(decode_payload(bytes).code(), errc::archive_corrupt);
}

TEST(Payload, HugeCountsAreRefusedBeforeAnythingIsAllocated) {
    std::vector<std::byte> const bytes = encode_payload(sample::image());
    std::size_t const symbols_at = name_table_size();
    // The symbol count takes 8 bytes and the two names 9 each, so the node count lies 26 bytes
    // after symbols_at. Another set of symbols in the sample would move it.
    std::size_t const nodes_at = symbols_at + 8 + (8 + 1) * 2;  // two one-letter names
    for (std::size_t at : {std::size_t{0}, symbols_at, nodes_at}) {
        // The largest value, one that wraps when multiplied (2^62 times 4 is 0 in 64 bits), and
        // one that looks modest but exceeds the bytes that remain. A check that multiplies before
        // comparing would let the second through.
        for (std::uint64_t count : {~std::uint64_t{0}, std::uint64_t{1} << 62, std::uint64_t{bytes.size()}}) {
            std::vector<std::byte> b = bytes;
            // Writes the count lowest byte first, the order in which the payload stores it.
            for (int i = 0; i < 8; ++i) b[at + i] = std::byte(count >> (8 * i));
            EXPECT_EQ(decode_payload(b).code(), errc::archive_corrupt) << at << " " << count;
        }
    }
}

TEST(Payload, FlagBytesReadAnyNonZeroValueAsTrue) {
    EquationImage image = sample::image();
    // Both flags start false, so only the patched bytes can make them true.
    image.options.time_passes = false;
    image.options.retain_object = false;
    std::vector<std::byte> bytes = encode_payload(image);
    // The payload ends with time_passes, retain_object, model_nodes (4) and an empty object list (8).
    bytes[bytes.size() - 14] = std::byte{2};
    // Counted from the end: 8 for the object list, 4 for model_nodes and 1 for this flag make 13.
    // Neither 2 nor 0x80 has its lowest bit set, so reading that bit alone would give false.
    bytes[bytes.size() - 13] = std::byte{0x80};
    auto decoded = decode_payload(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->options.time_passes);
    EXPECT_TRUE(decoded->options.retain_object);
}

TEST(Payload, EnumerationBytesOutsideTheirRangeAreCorrupt) {
    // The encoder has to write these values as they are, so that the decoder is the one to refuse
    // them.
    std::vector<void (*)(EquationImage&)> const breakages{
        [](EquationImage& im) { im.options.backend = static_cast<jit::Backend>(4); },
        [](EquationImage& im) { im.options.codegen.opt_level = static_cast<jit::Level>(4); },
        [](EquationImage& im) { im.options.codegen.codegen_level = static_cast<jit::Level>(200); },
        [](EquationImage& im) { im.options.codegen.veclib = static_cast<jit::VecLib>(4); },
        [](EquationImage& im) {
            im.objects = {sample::kernel_record()};
            // A kernel record carries codegen options of its own, which need the same range check
            // as the image's.
            im.objects[0].codegen.veclib = static_cast<jit::VecLib>(9);
        },
    };
    for (auto const& breakage : breakages) {
        EquationImage image = sample::image();
        breakage(image);
        EXPECT_EQ(decode_payload(encode_payload(image)).code(), errc::archive_corrupt);
    }
}

TEST(ModelDigest, CoversSymbolsAndModelNodesOnly) {
    EquationImage image = sample::image();
    auto const& symbols = image.symbols;
    std::vector<ArenaNode> nodes = image.nodes;
    std::uint32_t const model = 7;
    // At least eight nodes are needed, because the digest is also taken over model + 1 nodes
    // below.
    ASSERT_GT(nodes.size(), model);
    std::uint64_t const digest = model_digest(symbols, nodes, model);

    std::vector<ArenaNode> longer = nodes;
    longer.push_back(ArenaNode{Op::constant, no_node, no_node, no_node, 3.0, 0});
    EXPECT_EQ(model_digest(symbols, longer, model), digest) << "appended derivative nodes do not count";
    EXPECT_EQ(model_digest(symbols, std::span(nodes).first(model), model), digest);

    EXPECT_NE(model_digest(symbols, nodes, model + 1), digest);
    std::vector<ArenaNode> changed = nodes;
    // Index model - 1 is the last node that counts, so a loop that stops one node early is caught.
    changed[model - 1].value += 1.0;
    EXPECT_NE(model_digest(symbols, changed, model), digest);
    // Starts again from the unchanged nodes, so that the slot is the only difference.
    changed = nodes;
    changed[model - 1].slot ^= 1;
    EXPECT_NE(model_digest(symbols, changed, model), digest);

    // Both lists join to "abc", so only the boundary between the names tells them apart.
    std::vector<std::string> const ab_c{"ab", "c"}, a_bc{"a", "bc"};
    EXPECT_NE(model_digest(ab_c, nodes, model), model_digest(a_bc, nodes, model)) << "name lengths count";
    EXPECT_NE(model_digest(std::vector<std::string>{"x", "z"}, nodes, model), digest);
}

}  // namespace
}  // namespace vek::rt
