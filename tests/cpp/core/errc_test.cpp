/*
 * Checks the text and name given for error codes, including values that have no message, and that
 * raising a code throws an exception carrying both the code and its message.
 */
#include "core/errc.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/py_error.hpp"

namespace vek {
namespace {

TEST(Errc, MessagesAndUnknownCodes) {
    EXPECT_EQ(fmt::format("{}", error{errc::no_graph}),
              "the expression has no graph (a bare literal names none)");
    EXPECT_EQ(fmt::format("{}", error{static_cast<errc>(26)}), "?");
    EXPECT_EQ(fmt::format("{}", error{static_cast<errc>(255)}), "?");
    EXPECT_EQ(fmt::format("[{:>3}]", error{static_cast<errc>(200)}), "[  ?]");
    EXPECT_EQ(errc_name(errc::device_launch), "device_launch");
}

TEST(Errc, PyErrorCarriesCodeAndMessage) {
    try {
        py::raise(errc::sealed_arena);
        FAIL() << "raise returned";
    } catch (std::runtime_error const& e) {
        // The reference cast throws std::bad_cast for any other runtime_error, so a wrong
        // exception type fails the test too.
        auto const& err = dynamic_cast<py::PyError const&>(e);
        EXPECT_EQ(err.code, errc::sealed_arena);
        EXPECT_STREQ(e.what(), "the arena already backs an equation, so its symbols are final");
    }
}

}  // namespace
}  // namespace vek
