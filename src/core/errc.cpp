/*
 * Turns a refusal code into its fixed name or message by using the code's number as a position in
 * one constant table. Both lookups share that table and the same bounds check. They return views
 * of string literals, so a result stays valid for the whole program and nothing is allocated.
 */
#include "core/errc.hpp"

#include <array>

namespace vek {
namespace {

struct CodeText {
    std::string_view name;
    std::string_view message;
};

// Rows stand in the order of the enumerators' numbers, because the lookups go by position alone:
// no_arena = 6 has to be the seventh row. Too many rows fail to compile, but a missing row would
// leave empty views at the end and a swapped pair would compile unnoticed.
constexpr std::array<CodeText, errc_count> code_texts{{
    {"short_point", "the point supplies fewer values than the expression has symbols"},
    {"wrong_arity", "the point supplies one value per symbol, and this one does not"},
    {"wrong_direction", "the direction supplies one value per symbol, and this one does not"},
    {"unknown_symbol", "no symbol of that name"},
    {"index_out_of_range", "the index does not name a symbol of this expression"},
    {"wrong_column_count", "wrong number of output columns"},
    {"no_arena", "no arena is current -- name symbols inside vek::rt::equation()"},
    {"no_graph", "the expression has no graph (a bare literal names none)"},
    {"sealed_arena", "the arena already backs an equation, so its symbols are final"},
    {"not_univariate", "needs exactly one symbol"},
    {"unsupported_scalar", "an operation the sweep's scalar type does not define"},
    {"archive_io", "the file could not be read or written"},
    {"bad_archive", "not a vek graph file, or a format this build does not read"},
    {"archive_corrupt", "the file's checksum or its structure does not hold"},
    {"archive_mismatch", "the file loads, but does not describe this equation"},
    {"jit_target", "the JIT could not bring up a target for this host"},
    {"jit_module", "the JIT could not take the emitted module"},
    {"jit_object", "the JIT could not link an object compiled earlier"},
    {"jit_verify", "the emitted module failed verification"},
    {"jit_lookup", "the compiled kernel has no such symbol"},
    {"bad_syntax", "not an expression this grammar accepts"},
    {"unknown_function", "no function of that name"},
    {"wrong_argument_count", "the function takes a different number of arguments"},
    {"no_device", "no OpenCL device with double precision answers the selector"},
    {"device_compile", "the device's compiler refused the emitted kernel"},
    {"device_launch", "the device could not run the kernel or move its columns"},
}};

}  // namespace

std::string_view errc_name(errc code) noexcept {
    auto i = static_cast<unsigned>(code);
    // An errc can hold any byte, so the number may lie past the table: 25 gives "device_launch",
    // 26 gives "?".
    return i < errc_count ? code_texts[i].name : std::string_view{"?"};
}

std::string_view errc_message(errc code) noexcept {
    auto i = static_cast<unsigned>(code);
    return i < errc_count ? code_texts[i].message : std::string_view{"?"};
}

}  // namespace vek
