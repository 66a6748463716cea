#include "persist/graph_file.hpp"

#include <algorithm>

#include "persist/derived_parts.hpp"
#include "persist/payload.hpp"
#include "persist/validate.hpp"

namespace vek::rt {

using detail::Container;
using detail::FileHeader;

FileHeader graph_header(EquationImage const& image) {
    FileHeader header;
    header.tag = graph_tag;
    header.version = graph_version;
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

Expected<GraphFile> read_graph_payload(std::span<std::byte const> bytes) {
    auto unpacked = Container::unpack(bytes, graph_tag);
    if (!unpacked) return unpacked.code();
    FileHeader header = unpacked->header;
    header.tag = graph_tag;
    if (header.version != graph_version) return errc::bad_archive;
    if (header.schema != layout_fingerprint() || header.scalar_size != graph_scalar_size ||
        header.scalar_kind != graph_scalar_kind)
        return errc::bad_archive;
    auto image = decode_payload(unpacked->payload);
    if (!image) return image.code();
    return GraphFile{header, std::move(image).value()};
}

Expected<GraphFile> check_graph_bytes(std::span<std::byte const> bytes) {
    auto file = read_graph_payload(bytes);
    if (!file) return file.code();
    FileHeader const& header = file->header;
    EquationImage const& image = file->image;
    if (image.model_nodes != header.model_nodes || image.nodes.size() < image.model_nodes ||
        model_digest(image.symbols, image.nodes, image.model_nodes) != header.model_digest)
        return errc::archive_corrupt;
    auto valid = validate_image(std::move(file->image));
    if (!valid) return valid.code();
    auto derived = rederive(std::move(valid).value());
    if (!derived) return derived.code();
    return GraphFile{header, std::move(derived).value()};
}

Expected<GraphFile> read_checked(std::filesystem::path const& path) {
    auto bytes = Container::read(path);
    if (!bytes) return bytes.code();
    return check_graph_bytes(bytes.value());
}

std::uint64_t equation_digest(Equation const& eq) {
    return model_digest(eq.arena->names, eq.arena->nodes, eq.model_nodes);
}

bool describes(GraphFile const& file, std::span<std::uint32_t const> outputs, std::uint64_t digest) {
    return std::ranges::equal(file.image.roots, outputs) && file.header.model_digest == digest;
}

}  // namespace vek::rt
