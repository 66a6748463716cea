/*
 * Turns an equation image into the bytes of a graph file and back. Writing encodes the payload,
 * builds a header from the same image and hands both to the container. Reading runs the other way
 * in two stages: decoding, which settles version, layout and scalar type before the payload is
 * parsed, then checking, which ties the payload to the header, validates it and derives its
 * derivative structures again. The in-memory and on-disk readers share both stages, and the first
 * errc met is passed through unchanged.
 */
#include "persist/graph_file.hpp"

#include <algorithm>

#include "persist/derived_parts.hpp"
#include "persist/payload.hpp"
#include "persist/validate.hpp"

namespace vek::rt {

using detail::Container;
using detail::FileHeader;

namespace {

// Scans the whole arena, derivative nodes included, so a model of original operations still counts
// as extended if deriving it appended a newer one.
bool uses_extended_ops(EquationImage const& image) {
    return std::ranges::any_of(image.nodes, [](ArenaNode const& n) { return n.op >= first_extended_op; });
}

}  // namespace

FileHeader graph_header(EquationImage const& image) {
    FileHeader header;
    header.tag = graph_tag;
    // Must agree with decode_graph, which refuses a version 4 file holding an extended operation.
    header.version = uses_extended_ops(image) ? graph_version_extended : graph_version;
    header.schema = layout_fingerprint();
    header.scalar_size = graph_scalar_size;
    header.scalar_kind = graph_scalar_kind;
    header.model_nodes = image.model_nodes;
    header.model_digest = model_digest(image.symbols, image.nodes, image.model_nodes);
    return header;
}

std::vector<std::byte> pack_graph_file(EquationImage const& image) {
    std::vector<std::byte> payload = encode_payload(image);
    return Container::pack(graph_tag, graph_header(image), payload);
}

Expected<std::size_t> write_graph_file(EquationImage const& image, std::filesystem::path const& path) {
    return Container::write(path, pack_graph_file(image));
}

namespace {

// The checks of a graph file's header fields beyond the container's, then the
// payload's decoding.
Expected<GraphFile> decode_graph(FileHeader header, std::span<std::byte const> payload) {
    header.tag = graph_tag;
    if (header.version < oldest_graph_version || header.version > graph_version_extended) return errc::bad_archive;
    // Tested before decoding because the decoder walks this build's field lists and would misread
    // another layout.
    if (header.schema != layout_fingerprint() || header.scalar_size != graph_scalar_size ||
        header.scalar_kind != graph_scalar_kind)
        return errc::bad_archive;
    auto image = decode_payload(payload);
    if (!image) return image.code();
    // Only the extended version may hold the newer operations.
    if (header.version != graph_version_extended && uses_extended_ops(image.value())) return errc::bad_archive;
    return GraphFile{header, std::move(image).value()};
}

// The integrity check and the validation of a decoded file.
Expected<GraphFile> check_decoded(Expected<GraphFile> file) {
    if (!file) return file.code();
    FileHeader const& header = file->header;
    EquationImage const& image = file->image;
    // The node count is compared separately because model_digest stops at the end of a short list
    // instead of failing.
    if (image.model_nodes != header.model_nodes || image.nodes.size() < image.model_nodes ||
        model_digest(image.symbols, image.nodes, image.model_nodes) != header.model_digest)
        return errc::archive_corrupt;
    // Only the image is moved out, so `header` stays readable below. Validation comes first
    // because rederive requires a validated image.
    auto valid = validate_image(std::move(file->image));
    if (!valid) return valid.code();
    bool const current = is_current_graph_version(header.version);
    if (!current) valid->objects.clear();
    auto derived = rederive(std::move(valid).value(), current ? StoredParts::compared : StoredParts::replaced);
    if (!derived) return derived.code();
    // The header is returned as read: a version 3 file still reports 3 after its parts are
    // replaced.
    return GraphFile{header, std::move(derived).value()};
}

}  // namespace

Expected<GraphFile> read_graph_payload(std::span<std::byte const> bytes) {
    auto unpacked = Container::unpack(bytes, graph_tag);
    if (!unpacked) return unpacked.code();
    return decode_graph(unpacked->header, unpacked->payload);
}

Expected<GraphFile> check_graph_bytes(std::span<std::byte const> bytes) {
    return check_decoded(read_graph_payload(bytes));
}

Expected<GraphFile> read_checked(std::filesystem::path const& path) {
    // Loaded header first, so a file that is not a graph file is refused
    // after 68 bytes, whatever its size.
    auto contents = Container::load(path, graph_tag);
    if (!contents) return contents.code();
    return check_decoded(decode_graph(contents->header, contents->payload));
}

std::uint64_t equation_digest(Equation const& eq) {
    return model_digest(eq.arena->names, eq.arena->nodes, eq.model_nodes);
}

// The digest does not cover the outputs, so they are compared too, in order: roots {4, 7} do not
// match outputs {7, 4}.
bool describes(GraphFile const& file, std::span<std::uint32_t const> outputs, std::uint64_t digest) {
    return std::ranges::equal(file.image.roots, outputs) && file.header.model_digest == digest;
}

}  // namespace vek::rt
