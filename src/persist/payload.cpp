// The graph-file payload. All integers little-endian, no padding, no alignment.
//
//   u1, u4, u8   unsigned integers of 1, 4 and 8 bytes; bool and enumerations are u1
//   f8           IEEE-754 double, its bit pattern
//   str, blob    u8 length, then that many bytes
//   vec<T>       u8 count, then the elements back to back
//
//   ops          vec<str>   display text of each operation; a node's op indexes this table
//   symbols      vec<str>   symbol names, in symbol order
//   nodes        vec<node>  node = op u1, a u4, b u4, c u4, value f8, slot u4 (25 bytes)
//   roots        vec<u4>
//   jacobian     value vec<u4>, partial vec<u4>,
//                pattern {rowptr vec<u8>, col vec<u4>, columns u8}, zero u4
//   hessians     vec<hessian>  hessian = value u4, partial vec<u4>, compressed vec<u4>,
//                              coloring {color vec<u8>, scatter vec<u8>, cell vec<u8>}, zero u4
//   hvp          value u4, partial vec<u4>, product vec<u4>
//   vjp          value vec<u4>, product vec<u4>
//   jvp          value vec<u4>, product vec<u4>
//   options      backend u1, points u8, codegen, warm_points u8, hot_points u8,
//                time_passes u1, retain_object u1
//                codegen = lanes {width_ u4}, opt_level u1, codegen_level u1, slp u1,
//                          loop_vectorize u1, veclib u1, contract u1
//   model_nodes  u4
//   objects      vec<object>   object = want u1, symbol str, host str, digest u8, codegen, code blob
//
// The field lists below (`fields`) are the single description of this layout:
// the encoder, the decoder, the size count and the layout fingerprint all walk
// them, so they cannot drift apart.

#include "persist/payload.hpp"

#include <array>
#include <bit>
#include <cassert>
#include <concepts>
#include <optional>
#include <type_traits>

#include "persist/byte_reader.hpp"

namespace vek::rt {
namespace {

template <class T, class Record>
concept Is = std::same_as<std::remove_const_t<T>, Record>;

template <class V, Is<EquationImage> T>
void fields(V& v, T& x) {
    v("symbols", x.symbols);
    v("nodes", x.nodes);
    v("roots", x.roots);
    v("jacobian", x.jacobian);
    v("hessians", x.hessians);
    v("hvp", x.hvp);
    v("vjp", x.vjp);
    v("jvp", x.jvp);
    v("options", x.options);
    v("model_nodes", x.model_nodes);
    v("objects", x.objects);
}

template <class V, Is<ArenaNode> T>
void fields(V& v, T& x) {
    v("op", x.op);
    v("a", x.a);
    v("b", x.b);
    v("c", x.c);
    v("value", x.value);
    v("slot", x.slot);
}

template <class V, Is<JacobianPattern> T>
void fields(V& v, T& x) {
    v("value", x.value);
    v("partial", x.partial);
    v("pattern", x.pattern);
    v("zero", x.zero);
}

template <class V, Is<SparsePattern> T>
void fields(V& v, T& x) {
    v("rowptr", x.rowptr);
    v("col", x.col);
    v("columns", x.columns);
}

template <class V, Is<HessianPlan> T>
void fields(V& v, T& x) {
    v("value", x.value);
    v("partial", x.partial);
    v("compressed", x.compressed);
    v("coloring", x.coloring);
    v("zero", x.zero);
}

template <class V, Is<Coloring> T>
void fields(V& v, T& x) {
    v("color", x.color);
    v("scatter", x.scatter);
    v("cell", x.cell);
}

template <class V, Is<HvpParts> T>
void fields(V& v, T& x) {
    v("value", x.value);
    v("partial", x.partial);
    v("product", x.product);
}

template <class V, Is<ProductParts> T>
void fields(V& v, T& x) {
    v("value", x.value);
    v("product", x.product);
}

template <class V, Is<jit::Options> T>
void fields(V& v, T& x) {
    v("backend", x.backend);
    v("points", x.points);
    v("codegen", x.codegen);
    v("warm_points", x.warm_points);
    v("hot_points", x.hot_points);
    v("time_passes", x.time_passes);
    v("retain_object", x.retain_object);
}

template <class V, Is<jit::CodegenOptions> T>
void fields(V& v, T& x) {
    v("lanes", x.lanes);
    v("opt_level", x.opt_level);
    v("codegen_level", x.codegen_level);
    v("slp", x.slp);
    v("loop_vectorize", x.loop_vectorize);
    v("veclib", x.veclib);
    v("contract", x.contract);
}

template <class V, Is<jit::Lanes> T>
void fields(V& v, T& x) {
    v("width_", x.width_);
}

template <class V, Is<KernelRecord> T>
void fields(V& v, T& x) {
    v("want", x.want);
    v("symbol", x.symbol);
    v("host", x.host);
    v("digest", x.digest);
    v("codegen", x.codegen);
    v("code", x.code);
}

// How each C++ type is encoded.
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
constexpr bool is_sized = std::same_as<T, std::string> || std::same_as<T, std::vector<std::byte>>;
template <class T>
constexpr bool is_list = is_vector<T>::value && !is_sized<T>;
template <class T>
constexpr bool is_scalar = std::is_arithmetic_v<T> || std::is_enum_v<T>;

/// Bytes a scalar takes: bool and enumerations one, the others their size.
template <class T>
constexpr std::size_t scalar_size() {
    if constexpr (std::is_enum_v<T>) static_assert(sizeof(T) == 1, "enumerations are stored as one byte");
    return std::same_as<T, bool> ? 1 : sizeof(T);
}

/// The largest stored value of each enumeration.
template <class T>
constexpr unsigned enum_limit() {
    if constexpr (std::same_as<T, jit::Backend>) return unsigned(jit::Backend::DEVICE);
    else if constexpr (std::same_as<T, jit::Level>) return unsigned(jit::Level::O3);
    else if constexpr (std::same_as<T, jit::VecLib>) return unsigned(jit::VecLib::SLEEF);
    else return op_count - 1;
}

// Appends the encoding of a record, or, without a buffer, only counts its bytes.
class Encoder {
public:
    Encoder(std::vector<std::byte>* out, std::span<std::uint16_t const> op_index) : out_(out), op_index_(op_index) {}

    template <class T>
    void operator()(std::string_view, T const& x) {
        put(x);
    }

    template <class T>
    void put(T const& x) {
        if constexpr (std::same_as<T, Op>) {
            std::uint16_t const index = op_index_[static_cast<unsigned>(x)];
            assert(index < 256 && "the name table holds every operation the nodes use");
            integer(index, 1);
        } else if constexpr (std::same_as<T, double>) {
            integer(std::bit_cast<std::uint64_t>(x), 8);
        } else if constexpr (std::is_enum_v<T>) {
            integer(static_cast<std::uint8_t>(x), 1);
        } else if constexpr (is_scalar<T>) {
            integer(static_cast<std::uint64_t>(x), scalar_size<T>());
        } else if constexpr (is_sized<T>) {
            integer(x.size(), 8);
            raw(x.data(), x.size());
        } else if constexpr (is_list<T>) {
            integer(x.size(), 8);
            for (auto const& element : x) put(element);
        } else {
            fields(*this, x);
        }
    }

    std::size_t size() const { return size_; }

private:
    void integer(std::uint64_t value, std::size_t bytes) {
        std::array<std::byte, 8> le;
        for (std::size_t i = 0; i < bytes; ++i) le[i] = std::byte(value >> (8 * i));
        raw(le.data(), bytes);
    }
    void raw(void const* data, std::size_t bytes) {
        size_ += bytes;
        if (out_ && bytes) {
            auto const* p = static_cast<std::byte const*>(data);
            out_->insert(out_->end(), p, p + bytes);
        }
    }

    std::vector<std::byte>* out_;
    std::span<std::uint16_t const> op_index_;  // position of each operation code in the name table
    std::size_t size_ = 0;
};

// The fewest bytes an element of a type can take; bounds a count before it is allocated.
class MinimumSize {
public:
    template <class T>
    void operator()(std::string_view, T const& x) {
        add(x);
    }
    template <class T>
    void add(T const& x) {
        if constexpr (is_scalar<T>) size += scalar_size<T>();
        else if constexpr (is_sized<T> || is_list<T>) size += 8;
        else fields(*this, x);
    }
    std::size_t size = 0;
};

template <class T>
std::size_t minimum_size() {
    MinimumSize m;
    m.add(T{});
    return m.size;
}

class Decoder {
public:
    Decoder(ByteReader& in, std::span<std::optional<Op> const> ops) : in_(in), ops_(ops) {}

    template <class T>
    void operator()(std::string_view, T& x) {
        get(x);
    }

    template <class T>
    void get(T& x) {
        if constexpr (std::same_as<T, Op>) {
            auto const index = in_.read<std::uint8_t>();
            if (!in_.ok()) return;
            if (index >= ops_.size() || !ops_[index]) return in_.fail();
            x = *ops_[index];
        } else if constexpr (std::same_as<T, double>) {
            x = std::bit_cast<double>(in_.read<std::uint64_t>());
        } else if constexpr (std::same_as<T, bool>) {
            x = in_.read<std::uint8_t>() != 0;
        } else if constexpr (std::is_enum_v<T>) {
            auto const value = in_.read<std::uint8_t>();
            if (value > enum_limit<T>()) return in_.fail();
            x = static_cast<T>(value);
        } else if constexpr (is_scalar<T>) {
            x = in_.read<T>();
        } else if constexpr (is_sized<T>) {
            auto const bytes = in_.take(in_.read<std::uint64_t>());
            auto const* p = reinterpret_cast<typename T::value_type const*>(bytes.data());
            x.assign(p, p + bytes.size());
        } else if constexpr (is_list<T>) {
            using Element = typename T::value_type;
            auto const count = in_.read<std::uint64_t>();
            x.clear();
            if (!in_.fits(count, minimum_size<Element>())) return in_.fail();
            x.reserve(static_cast<std::size_t>(count));
            for (std::uint64_t i = 0; i < count && in_.ok(); ++i) get(x.emplace_back());
        } else {
            fields(*this, x);
        }
    }

private:
    ByteReader& in_;
    std::span<std::optional<Op> const> ops_;
};

// FNV-1a (32 bits) over names and type words, with a multiplicative mix
// after each name, type word and number, so that moving bytes from one name
// to the next changes the result.
class Fingerprint {
public:
    template <class T>
    void operator()(std::string_view name, T const& x) {
        number(position_++);
        word(name);
        type(x);
    }

    void word(std::string_view text) {
        for (char c : text) step(static_cast<std::uint8_t>(c));
        mix();
    }
    void number(std::uint64_t n) {
        for (int i = 0; i < 8; ++i) step(static_cast<std::uint8_t>(n >> (8 * i)));
        mix();
    }
    template <class T>
    void type(T const& x) {
        if constexpr (std::same_as<T, std::string>) word("str");
        else if constexpr (std::same_as<T, std::vector<std::byte>>) word("blob");
        else if constexpr (is_list<T>) {
            word("vec");
            type(typename T::value_type{});
        } else if constexpr (is_scalar<T>) {
            word(std::same_as<T, double> ? "f8" : scalar_size<T>() == 1 ? "u1" : scalar_size<T>() == 4 ? "u4" : "u8");
        } else {
            word("{");
            std::uint64_t outer = position_;
            position_ = 0;
            fields(*this, x);
            position_ = outer;
            word("}");
        }
    }
    std::uint32_t value() const { return hash_; }

private:
    void step(std::uint8_t byte) {
        hash_ ^= byte;
        hash_ *= 16777619u;
    }
    void mix() {
        hash_ ^= hash_ >> 15;
        hash_ *= 0x2C1B3C6Du;
        hash_ ^= hash_ >> 12;
    }
    std::uint32_t hash_ = 0x811C9DC5u;
    std::uint64_t position_ = 0;
};

std::array<std::string_view, op_count> code_order_names() {
    std::array<std::string_view, op_count> names;
    for (unsigned code = 0; code < op_count; ++code) names[code] = op_table[code].display;
    return names;
}

}  // namespace

std::vector<std::byte> encode_payload(EquationImage const& image) {
    auto const names = code_order_names();
    return encode_payload(image, names);
}

std::vector<std::byte> encode_payload(EquationImage const& image, std::span<std::string_view const> names) {
    // A node's operation is stored in one byte, so only the first 256 names can be used.
    std::array<std::uint16_t, op_count> op_index;
    op_index.fill(0xffff);
    for (unsigned code = 0; code < op_count; ++code)
        for (std::size_t i = names.size(); i-- > 0;)
            if (i < 256 && names[i] == op_table[code].display) op_index[code] = static_cast<std::uint16_t>(i);

    std::vector<std::string> table(names.begin(), names.end());
    Encoder count(nullptr, op_index);
    count.put(table);
    count.put(image);

    std::vector<std::byte> payload;
    payload.reserve(count.size());
    Encoder write(&payload, op_index);
    write.put(table);
    write.put(image);
    return payload;
}

Expected<EquationImage> decode_payload(std::span<std::byte const> payload) {
    ByteReader in(payload);
    std::vector<std::string> names;
    Decoder(in, {}).get(names);
    if (!in.ok()) return errc::archive_corrupt;

    // Each stored name maps to the operation whose display text it is, byte
    // for byte; names this build does not know map to nothing and are
    // refused only if a node uses them.
    std::vector<std::optional<Op>> ops(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        for (unsigned code = 0; code < op_count; ++code)
            if (names[i] == op_table[code].display) ops[i] = static_cast<Op>(code);

    EquationImage image;
    Decoder(in, ops).get(image);
    if (!in.ok() || in.left() != 0) return errc::archive_corrupt;
    return image;
}

std::uint32_t layout_fingerprint() {
    Fingerprint f;
    // The header fields, as the container stores them beside the payload.
    f("tag", std::string{});
    f("version", std::uint32_t{});
    f("schema", std::uint32_t{});
    f("scalar_size", std::uint8_t{});
    f("scalar_kind", std::uint8_t{});
    f("model_nodes", std::uint32_t{});
    f("model_digest", std::uint64_t{});
    f("payload_crc", std::uint32_t{});
    EquationImage const layout;
    fields(f, layout);
    return f.value();
}

std::uint64_t model_digest(std::span<std::string const> symbols, std::span<ArenaNode const> nodes,
                           std::uint32_t model_nodes) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    auto bytes = [&](void const* data, std::size_t n) {
        auto const* p = static_cast<unsigned char const*>(data);
        for (std::size_t i = 0; i < n; ++i) {
            hash ^= p[i];
            hash *= 0x100000001B3ull;
        }
    };
    auto integer = [&](std::uint64_t value, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            auto byte = static_cast<unsigned char>(value >> (8 * i));
            bytes(&byte, 1);
        }
    };
    for (auto const& name : symbols) {
        bytes(name.data(), name.size());
        integer(name.size(), 4);
    }
    integer(symbols.size(), 4);
    integer(model_nodes, 8);
    std::size_t const count = std::min<std::size_t>(model_nodes, nodes.size());
    for (std::size_t i = 0; i < count; ++i) {
        ArenaNode const& node = nodes[i];
        integer(static_cast<std::uint8_t>(node.op), 1);
        integer(node.a, 4);
        integer(node.b, 4);
        integer(node.c, 4);
        integer(std::bit_cast<std::uint64_t>(node.value), 8);
        integer(node.slot, 4);
    }
    return hash;
}

}  // namespace vek::rt
