// How many threads a batch sweep may use: `set_num_threads`,
// `get_num_threads` and the environment variable VEK_NUM_THREADS.

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "eval/worker_pool.hpp"
#include "py/registration.hpp"

namespace pb = pybind11;

namespace vek::py {
namespace {

/// VEK_NUM_THREADS as a positive count, or 0 when unset or not one.
unsigned threads_from_environment() {
    char const* text = std::getenv("VEK_NUM_THREADS");
    if (!text) return 0;
    std::string_view value(text);
    unsigned threads = 0;
    // from_chars skips no spaces and accepts no sign for an unsigned type, so " 8", "+8" and "-1"
    // all fail.
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), threads);
    // The end check rejects trailing text: "8x" parses 8 but stops before the x, so it gives 0. A
    // number too large for unsigned gives 0 through the error code.
    return error == std::errc() && end == value.data() + value.size() ? threads : 0;
}

}  // namespace

void register_threads(pb::module_& m) {
    // Zero skips the call, so the pool keeps its default count.
    if (unsigned threads = threads_from_environment()) rt::WorkerPool::process().set_threads(threads);
    m.def(
        "set_num_threads",
        [](long long threads) {
            // The parameter is signed so that 0 and negative numbers reach this check and get its
            // message.
            if (threads < 1) throw pb::value_error("set_num_threads: at least one thread");
            // The limit is applied before narrowing; cast first, 4294967297 would wrap to 1 with a
            // 32-bit unsigned.
            rt::WorkerPool::process().set_threads(
                static_cast<unsigned>(std::min<long long>(threads, rt::WorkerPool::max_threads)));
        },
        pb::arg("n"),
        "Lets batch sweeps use up to n threads, the calling one included (n >= 1; more than 1024 counts as\n"
        "1024). The default is the number of CPUs this process may run on, or VEK_NUM_THREADS when set at\n"
        "import; a forked child keeps its parent's count. Workers start with the first sweep that uses them.\n"
        "Results do not depend on it.");
    m.def(
        "get_num_threads", [] { return rt::WorkerPool::process().threads(); },
        "How many threads a batch sweep may use, the calling one included: lowered to the threads that\n"
        "exist if the system refused to start more.");
}

}  // namespace vek::py
