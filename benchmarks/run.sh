#!/usr/bin/env bash
# Builds the benchmarks with the project's release flags and runs them. Each
# prints a table of ratios against a baseline measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build/bench

# -ffp-contract=off as in the library: fused multiply-adds only where a program asks for them.
flags=(-O3 -DNDEBUG -std=c++20 -ffp-contract=off -Isrc)
engine=(src/eval/interpreter.cpp src/graph/*.cpp src/runtime/options.cpp src/runtime/color_columns.cpp
        src/runtime/star_coloring.cpp src/runtime/incidence.cpp src/core/*.cpp)

g++ "${flags[@]}" benchmarks/interpreter_bench.cpp "${engine[@]}" -lfmt -o build/bench/interpreter_bench
build/bench/interpreter_bench

g++ "${flags[@]}" benchmarks/arrowhead_bench.cpp "${engine[@]}" -lfmt -o build/bench/arrowhead_bench
build/bench/arrowhead_bench

g++ "${flags[@]}" benchmarks/coloring_table.cpp src/runtime/color_columns.cpp src/runtime/star_coloring.cpp \
    src/runtime/incidence.cpp -o build/bench/coloring_table
build/bench/coloring_table

# The Python call path, through the module that `make build` installed into the venv.
.venv/bin/python benchmarks/python_calls.py

# The JIT, through the same module (bound calls and evaluation methods),
# against a hand-written baseline built for this processor: the practical limit.
g++ -O3 -march=native -shared -fPIC benchmarks/jit_bench.cpp -o build/bench/libjit_baseline.so
.venv/bin/python benchmarks/jit_bench.py build/bench/libjit_baseline.so

# The rows of per-core, two-thread and front-door speed beside the peers (when importable).
.venv/bin/python benchmarks/lead_rows.py build/bench/libjit_baseline.so

# vek's SciPy glue against SciPy's own Rosenbrock functions, and the engine
# vek picks for a call's width against the other one.
.venv/bin/python benchmarks/vek_scipy.py

# Batch sweeps on every core, small batches and single points with the pool
# on, and a Dask LocalCluster against the local sweep.
.venv/bin/python benchmarks/parallel_sweeps.py

# Sparse Hessians against the dense Hessian and the gradient, compiled, through the same module.
.venv/bin/python benchmarks/sparse_bench.py

# Large models: build, first derivatives, kernels and peak memory from 10^3 to
# 10^6 symbols, each case in its own process, beside CasADi's SX when the peer
# (benchmarks/requirements.txt) is installed.
.venv/bin/python -m pip install -q --disable-pip-version-check -r benchmarks/requirements.txt \
    || echo "benchmark peers not installed: vek only"
.venv/bin/python benchmarks/scale_bench.py

# Tracing NumPy-style models through vek.numpy (against CasADi's SX when it is
# importable), and constant integer powers in compiled gradients.
.venv/bin/python benchmarks/trace_bench.py

# One point (interpreted gradient and sparse Hessian) and the sparse Hessian
# programs' operations and time a point, against CasADi when it is installed.
.venv/bin/python benchmarks/one_point_bench.py

# Kernel compile time per step against model size, three families of model
# (pass 1e5 by hand for the largest size, which takes minutes).
.venv/bin/python benchmarks/compile_scale.py 1e4

# The hanging chain through Ipopt: vek.ipopt, interpreted and compiled, against
# CasADi's nlpsol("ipopt"), a benchmark-only peer installed beside the build
# (never a dependency of vek); without network the table has vek's rows only.
[ -d build/bench-peers/casadi ] ||
  .venv/bin/python -m pip install -q --disable-pip-version-check --no-deps --target build/bench-peers casadi || true
PYTHONPATH=build/bench-peers .venv/bin/python benchmarks/hanging_chain_bench.py

# Vector maths: SLEEF's paths against libm and libmvec, bits across widths,
# error in ulps against mpmath (benchmarks/requirements.txt), vek's modes per
# function and on gradients, against JAX, a benchmark-only peer installed
# beside the build (never a dependency of vek), when it installs.
[ -d build/bench-peers-jax/jax ] ||
  .venv/bin/python -m pip install -q --disable-pip-version-check --no-deps --target build/bench-peers-jax \
    jax jaxlib ml_dtypes opt_einsum || true
PYTHONPATH=build/bench-peers-jax .venv/bin/python benchmarks/vector_maths.py
