"""The benchmarks' one timing harness: calls timed in turns, the best time of each kept.

On a shared machine the least time is the least disturbed one, and calls timed
in turns see the same load, so only their ratios are compared. `jitted_loop`
and `measure` time a JAX function inside one jitted loop (no dispatch cost, as
inside a transient's scan), on top of `in_turns`.
"""

from __future__ import annotations

import resource
import time
from typing import Callable, NamedTuple, Sequence


class Turns(NamedTuple):
    """The best time of each call, its minor page faults per call (when
    counted) and the number of turns taken."""

    best: list[float]
    faults: list[float]
    turns: int


def in_turns(calls: Sequence[Callable], repeats: int, budget: float = 0.0, clock=time.perf_counter,
             per_call: int = 1, count_faults: bool = False) -> Turns:
    """Each call once to warm up, then the calls in turns (the order reversed
    every other turn) for at least `repeats` turns and until `budget` seconds
    have passed; each turn runs every call `per_call` times in a row, and
    the time is per call."""
    for call in calls:
        call()
    best, faults = [1e300] * len(calls), [0.0] * len(calls)
    start, turn = time.perf_counter(), 0
    while turn < repeats or time.perf_counter() - start < budget:
        order = range(len(calls)) if turn % 2 == 0 else reversed(range(len(calls)))
        for k in order:
            f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt if count_faults else 0
            t0 = clock()
            for _ in range(per_call):
                calls[k]()
            best[k] = min(best[k], (clock() - t0) / per_call)
            if count_faults:
                faults[k] += (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0) / per_call
        turn += 1
    return Turns(best, [f / turn for f in faults], turn)


def jitted_loop(function, inner: int, read: str = "all"):
    """`function` called `inner` times in one jitted loop, so that the time per
    call leaves out JAX's dispatch cost, as inside a transient's scan. Each
    call's inputs (every floating-point array) move by a negligible amount
    that depends on the previous output, so XLA can neither hoist nor merge
    the calls. The outputs (all of them, or the first one where a single
    custom call makes all) feed that amount: XLA drops what nothing reads."""
    import jax
    import jax.numpy as jnp

    def moved(tree, carry):
        return jax.tree_util.tree_map(
            lambda a: a + carry if jnp.issubdtype(a.dtype, jnp.floating) else a, tree)

    def loop(*args):
        def body(_, carry):
            leaves = jax.tree_util.tree_leaves(function(*moved(args, carry)))
            read_leaves = leaves if read == "all" else leaves[:1]
            return carry + 1e-300 * sum(jnp.sum(leaf) for leaf in read_leaves)
        return jax.lax.fori_loop(0, inner, body, jnp.zeros(()))

    return jax.jit(loop)


def least_times(functions: Sequence[Callable], args_list: Sequence[tuple], repeats: int = 7,
                min_time: float = 0.1) -> list[float]:
    """The least time of a call of each already-jitted function on its
    arguments, taken in turns, each turn long enough (about `min_time`) to
    swamp the clock's own cost."""
    import jax

    calls = [lambda f=f, a=a: jax.block_until_ready(f(*a)) for f, a in zip(functions, args_list)]
    for call in calls:
        call()
    longest = 1e-9
    for call in calls:
        began = time.perf_counter()
        call()
        longest = max(longest, time.perf_counter() - began)
    return in_turns(calls, repeats, per_call=max(1, int(min_time / longest))).best


def measure(function, *args, inner=20, repeats=7, min_time=0.1, read="all"):
    """Least time of one call of `function` inside a jitted loop, over
    `repeats` samples (on shared cores the least is the one least disturbed),
    less the loop's own cost for the same inputs (moving and reading them,
    timed alike and in turns with it): large inputs are the harness's
    traffic, not the function's."""
    timed, harness = least_times([jitted_loop(function, inner, read), jitted_loop(lambda *a: a, inner)],
                                 [args, args], repeats, min_time)
    return max(timed - harness, 0.0) / inner
