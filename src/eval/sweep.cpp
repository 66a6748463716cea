#include "eval/sweep.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <mutex>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "core/py_error.hpp"
#include "eval/worker_pool.hpp"

namespace vek::rt {
namespace {

void evaluate(CompiledProgram const& compiled, InputColumns columns, ResultBlocks const& results,
              std::uint64_t npoints) {
    if (compiled.usable()) {
        compiled.kernel->entry(columns.data(), results[0].data(), results[1].data(), results[2].data(), npoints);
    } else {
        run_points(*compiled.graph, columns, results, npoints);
    }
}

// Below this much work (program steps times points) a batch stays on the
// calling thread: handing chunks to the workers costs a few microseconds,
// about what the interpreter spends on 10^4 step-points.
constexpr std::uint64_t parallel_work = std::uint64_t{1} << 17;
// Up to this much work (program steps times points) the host lock is kept:
// a few microseconds in the interpreter, less in a kernel.
constexpr std::uint64_t locked_work = std::uint64_t{1} << 11;
// Chunks are whole multiples of this many points, so every chunk but the
// last fills whole vector registers, and each carries at least this much
// work, so that claiming one costs little beside running it.
constexpr std::uint64_t chunk_granule = 64;
constexpr std::uint64_t chunk_work = std::uint64_t{1} << 16;

// The points [start, start + count) of columns and results.
struct ChunkColumns {
    boost::container::small_vector<double const*, 64> inputs;
    boost::container::small_vector<double*, 64> outputs;
    ResultBlocks blocks;

    ChunkColumns(InputColumns columns, ResultBlocks const& results, std::uint64_t start) {
        for (double const* column : columns) inputs.push_back(column + start);
        for (auto const& block : results)
            for (double* column : block) outputs.push_back(column + start);
        std::size_t at = 0;
        for (unsigned k = 0; k < 3; ++k) {
            blocks[k] = std::span<double* const>(outputs.data() + at, results[k].size());
            at += results[k].size();
        }
    }
    InputColumns columns() const { return {inputs.data(), inputs.size()}; }
};

// A batch split into contiguous chunks run on the process's workers. Every
// point is computed by the same code whatever chunk it falls in (lanes never
// mix points), so the results are those of one call over the whole batch.
void evaluate_batch(CompiledProgram const& compiled, InputColumns columns, ResultBlocks const& results,
                    std::uint64_t npoints) {
    std::uint64_t const steps = std::max<std::uint64_t>(1, compiled.graph->step_count());
    if (steps * npoints < parallel_work) return evaluate(compiled, columns, results, npoints);
    WorkerPool& pool = WorkerPool::process();
    unsigned const threads = pool.threads();
    if (threads == 1) return evaluate(compiled, columns, results, npoints);

    std::uint64_t chunk = std::max(npoints / (4 * std::uint64_t{threads}), chunk_work / steps);
    chunk = std::max(chunk_granule, (chunk + chunk_granule - 1) / chunk_granule * chunk_granule);
    std::uint64_t const chunks = (npoints + chunk - 1) / chunk;
    if (chunks < 2) return evaluate(compiled, columns, results, npoints);
    std::function<void(std::size_t)> const body = [&](std::size_t c) {
        std::uint64_t const start = c * chunk;
        ChunkColumns part(columns, results, start);
        evaluate(compiled, part.columns(), part.blocks, std::min(chunk, npoints - start));
    };
    pool.run(chunks, body);
}

std::size_t total_outputs(ResultBlocks const& results) {
    return results[0].size() + results[1].size() + results[2].size();
}

struct PointScratch {
    std::vector<std::uint64_t> bits;
    std::vector<double> values;
    boost::dynamic_bitset<> changed;
};

PointScratch& point_scratch() {
    thread_local PointScratch scratch;
    return scratch;
}

// Result columns that point into one flat array of single values.
struct FlatResults {
    boost::container::small_vector<double*, 32> pointers;
    ResultBlocks blocks;

    FlatResults(std::span<double> flat, ResultBlocks const& shape) : pointers(flat.size()) {
        for (std::size_t i = 0; i < flat.size(); ++i) pointers[i] = &flat[i];
        std::size_t at = 0;
        for (unsigned k = 0; k < 3; ++k) {
            blocks[k] = std::span<double* const>(pointers.data() + at, shape[k].size());
            at += shape[k].size();
        }
    }
};

void single_point(LastValue& record, CompiledProgram const& compiled, InputColumns columns,
                  ResultBlocks const& results, HostLock& host, DependencyPlan& plan) {
    Program const& program = *compiled.graph;
    bool kernel = compiled.usable();
    std::uint64_t column_key = columns.size();
    std::uint64_t output_key = total_outputs(results);
    std::uint64_t slot_key = kernel ? 0 : program.nodes.size();
    void const* program_key = &program;

    PointScratch& scratch = point_scratch();
    scratch.bits.resize(columns.size());
    scratch.values.resize(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        scratch.values[i] = *columns[i];
        scratch.bits[i] = std::bit_cast<std::uint64_t>(scratch.values[i]);
    }
    auto same_key = [&] {
        return record.column_key == column_key && record.output_key == output_key && record.slot_key == slot_key &&
               record.program_key == program_key;
    };

    // Neither lock is ever waited for: a thread that waited here while still
    // holding the host lock could block the record's writer, which needs the
    // host lock back to finish. A busy record is bypassed.
    {
        std::shared_lock read(record.lock, std::try_to_lock);
        if (read && same_key() && record.valid && record.point == scratch.bits) {
            scatter_single(record.outputs, results);
            return;
        }
    }
    std::unique_lock write(record.lock, std::try_to_lock);
    if (!write) {
        Unlocked unlocked(host);
        evaluate(compiled, columns, results, 1);
        return;
    }
    if (!same_key()) {
        record.column_key = column_key;
        record.output_key = output_key;
        record.slot_key = slot_key;
        record.program_key = program_key;
        record.point.assign(column_key, 0);
        record.outputs.assign(output_key, 0.0);
        record.values.assign(slot_key, 0.0);
        record.valid = false;
    }
    if (record.valid) {
        scratch.changed.resize(columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) scratch.changed[i] = record.point[i] != scratch.bits[i];
        if (scratch.changed.none()) {
            scatter_single(record.outputs, results);
            return;
        }
        if (!kernel) {
            Unlocked unlocked(host);
            run_changed(IncrementalCall{compiled.graph, plan, record.values, scratch.values, scratch.changed,
                                        record.outputs, results});
        } else {
            FlatResults flat(record.outputs, results);
            {
                Unlocked unlocked(host);
                evaluate(compiled, columns, flat.blocks, 1);
            }
            scatter_single(record.outputs, results);
        }
        record.point = scratch.bits;
        return;
    }
    {
        Unlocked unlocked(host);
        if (kernel) {
            FlatResults flat(record.outputs, results);
            evaluate(compiled, columns, flat.blocks, 1);
        } else {
            evaluate_point(program, record.values, scratch.values);
            gather_outputs(program, record.values, record.outputs);
        }
    }
    scatter_single(record.outputs, results);
    record.point = scratch.bits;
    record.valid = true;
}

}  // namespace

void sweep(Caching& cache, Want want, CompiledProgram const& compiled, InputColumns columns, std::uint64_t npoints,
           ResultBlocks const& results, HostLock& host) {
    Program const& program = *compiled.graph;
    if (columns.size() != program.input_columns()) py::raise(errc::wrong_column_count);
    for (unsigned k = 0; k < 3; ++k)
        if (results[k].size() != program.block(k).second) py::raise(errc::wrong_column_count);
    auto index = static_cast<unsigned>(want);
    if (npoints == 1 && cache.remembered) {
        single_point((*cache.remembered)[index], compiled, columns, results, host, cache.plans[index]);
        return;
    }
    // Work this small ends sooner than the lock could be handed to another
    // thread and back (a release and reacquire cost about as much as a
    // one-point kernel call); other threads wait no longer than for any
    // short built-in operation.
    std::uint64_t const steps = std::max<std::uint64_t>(1, program.step_count());
    if (npoints <= locked_work / steps) return evaluate(compiled, columns, results, npoints);
    Unlocked unlocked(host);
    evaluate_batch(compiled, columns, results, npoints);
}

void sweep_directional(Caching& cache, Want want, CompiledProgram const& compiled, InputColumns point,
                       std::uint64_t point_count, InputColumns direction, std::uint64_t direction_count,
                       ResultBlocks const& results, HostLock& host) {
    if (point_count != direction_count)
        py::raise(errc::wrong_direction,
                  fmt::format("{} points but {} directions", point_count, direction_count));
    boost::container::small_vector<double const*, 64> columns(point.begin(), point.end());
    columns.insert(columns.end(), direction.begin(), direction.end());
    sweep(cache, want, compiled, InputColumns(columns.data(), columns.size()), point_count, results, host);
}

void scatter_single(std::span<double const> values, ResultBlocks const& results) {
    std::size_t at = 0;
    for (auto const& block : results)
        for (double* column : block) {
            if (at == values.size()) return;
            column[0] = values[at++];
        }
}

}  // namespace vek::rt
