"""How a back-end name and a point count become the options of an engine
equation.

A function keeps up to two engine equations of one model: one for single
points and small batches, whose kernels are one lane wide, and one for
batches, whose kernels are as wide as the processor's vector registers.
Kernels built one lane wide run batches several times slower, and wide
kernels spend a whole register's work (and, without vector maths, one libm
call per lane) on a single point, so each call goes to the engine built for
its width.
"""

import numpy as np

import _vek

BACKENDS = {
    "adapt": _vek.Backend.ADAPT,
    "compile": _vek.Backend.COMPILE,
    "interpret": _vek.Backend.INTERPRET,
}

# _vek builds kernels one lane wide when it is told to expect fewer points
# than this; a call of this many points or more goes to the batch engine.
BATCH_POINTS = 8


def engine_options(backend: str, fast_math: bool, batch: bool, contract: bool = True) -> _vek._Options:
    """The options of the engine equation that serves batches (`batch`) or
    single points, for a back-end name, the vector-maths choice and whether
    multiply-adds are fused."""
    if backend not in BACKENDS:
        raise ValueError(f"backend must be one of {', '.join(map(repr, BACKENDS))}, not {backend!r}")
    # Any object has a truth value, and "no" is true: only a bool says which.
    if not isinstance(fast_math, (bool, np.bool_)):
        raise TypeError(f"fast_math must be True or False, not {fast_math!r}")
    options = _vek._Options()
    options.backend = BACKENDS[backend]
    options.points = BATCH_POINTS if batch else 1
    # Exact is the vectorised 1-ulp library, the same bits in the interpreter
    # and in kernels of every width (libm where the build has none, or the
    # processor lacks AVX2 and FMA); fast is glibc's vector maths.
    options.veclib = _vek.VecLib.AUTO if fast_math else _vek.VecLib.SLEEF
    options.contract = contract
    return options


def is_batch(npoints: int) -> bool:
    """Whether a call of `npoints` points goes to the batch engine."""
    return npoints >= BATCH_POINTS
