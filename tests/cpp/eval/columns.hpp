#pragma once
// Input and result columns of one evaluation call, and the comparison of
// results, for the tests that run programs (interpreter, sweeps).

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "eval/interpreter.hpp"

namespace vek::rt::test {

/// Same bits, except that any two NaNs count as equal: which NaN payload an
/// operation on two NaNs returns is not fixed by IEEE and may follow the
/// compiler's operand order.
inline bool same_value(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
           (std::isnan(a) && std::isnan(b));
}

/// Input columns and result columns of one call. Every result column has a
/// guard row after the last point that no mode may write.
class Columns {
public:
    static constexpr double guard = 123456.0;

    Columns(Program const& program, std::size_t npoints)
        : npoints_(npoints), inputs_(program.input_columns()) {
        for (auto& column : inputs_) column.resize(npoints);
        for (unsigned k = 0; k < 3; ++k)
            results_[k].assign(program.block(k).second, std::vector<double>(npoints + 1, guard));
        for (auto& column : inputs_) input_ptrs_.push_back(column.data());
        for (unsigned k = 0; k < 3; ++k)
            for (auto& column : results_[k]) result_ptrs_[k].push_back(column.data());
    }

    double& input(std::size_t column, std::size_t row) { return inputs_[column][row]; }
    std::vector<double> point(std::size_t row) const {
        std::vector<double> p;
        for (auto const& column : inputs_) p.push_back(column[row]);
        return p;
    }
    /// Result entry i of the program's output list (blocks concatenated) at a row.
    double result(std::size_t i, std::size_t row) const { return flat_column(i)[row]; }
    bool guards_intact() const {
        for (auto const& block : results_)
            for (auto const& column : block)
                if (std::bit_cast<std::uint64_t>(column[npoints_]) != std::bit_cast<std::uint64_t>(guard))
                    return false;
        return true;
    }
    std::size_t outputs() const { return results_[0].size() + results_[1].size() + results_[2].size(); }

    InputColumns in() const { return input_ptrs_; }
    ResultBlocks out() const { return {result_ptrs_[0], result_ptrs_[1], result_ptrs_[2]}; }

private:
    std::vector<double> const& flat_column(std::size_t i) const {
        for (auto const& block : results_) {
            if (i < block.size()) return block[i];
            i -= block.size();
        }
        throw std::out_of_range("result entry");
    }

    std::size_t npoints_;
    std::vector<std::vector<double>> inputs_;
    std::array<std::vector<std::vector<double>>, 3> results_;
    std::vector<double const*> input_ptrs_;
    std::array<std::vector<double*>, 3> result_ptrs_;
};

}  // namespace vek::rt::test
