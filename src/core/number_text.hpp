#pragma once
// Doubles as text: the shortest form that reads back as the same double
// (2, 0.5, 1e+20, -0, inf, nan), as reprs and DOT labels show numbers.

#include <string>

namespace vek {

std::string shortest_text(double value);

}  // namespace vek
