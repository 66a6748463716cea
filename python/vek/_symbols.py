"""Vector symbols whose name order is their index order."""

import _vek


def symbols(name: str, count: int) -> list[_vek.Expression]:
    """`count` symbols named `name` followed by a zero-padded index.

    An equation orders its symbols by name as text, so `x10` would come
    before `x2`; padding the index to one width (`x00` ... `x11` for 12)
    makes name order equal index order, and arrays go in and come out in the
    order the symbols were created. Call it inside a model, like `var`.

    >>> import vek
    >>> def model():
    ...     x = vek.symbols("x", 12)
    ...     return sum((i + 1) * xi for i, xi in enumerate(x))
    >>> f = vek.equation(model)
    >>> f.symbols[:3], f.gradient([0.0] * 12)[:3].tolist()
    (['x00', 'x01', 'x02'], [1.0, 2.0, 3.0])
    """
    if count < 0:
        raise ValueError(f"symbols: count must be at least 0, got {count}")
    width = len(str(count - 1)) if count > 1 else 1
    try:
        return [_vek.var(f"{name}{i:0{width}d}") for i in range(count)]
    except _vek.Error as error:
        if error.code is not _vek.errc.no_arena:
            raise
        # The engine's message names its own entry point; say it in the
        # terms of this call.
        refusal = _vek.Error(
            f"vek.symbols({name!r}, {count}) is called outside a model: call it inside the function "
            "given to vek.equation, which names the symbols of that equation"
        )
        refusal.code = error.code
        raise refusal from None
