"""The benchmarks' one timing harness: calls timed in turns, the best time of each kept.

On a shared machine the least time is the least disturbed one, and calls timed
in turns see the same load, so only their ratios are compared. `jitted_loop`
and `measure` time a JAX function inside one jitted loop (no dispatch cost, as
inside a transient's scan), on top of `in_turns`; `split_in_turns` and
`measure_split` split a whole into parts that add up to it.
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


def jitted_loop(function, inner: int, read: str = "all", kept: bool = False):
    """`function` called `inner` times in one jitted loop, so that the time per
    call leaves out JAX's dispatch cost, as inside a transient's scan. Each
    call's inputs (every floating-point array) move by a negligible amount
    that depends on the previous output, so XLA can neither hoist nor merge
    the calls. The outputs (all of them, or the first one where a single
    custom call makes all) feed that amount: XLA drops what nothing reads.
    `kept`: the outputs pass an optimization barrier before they are read,
    so that the reading is not fused into what makes them (a sum fused with
    planned gathers runs slower than the gathers written out, as the next
    part of an iteration would read them)."""
    import jax
    import jax.numpy as jnp

    def moved(tree, carry):
        return jax.tree_util.tree_map(
            lambda a: a + carry if jnp.issubdtype(a.dtype, jnp.floating) else a, tree)

    def loop(*args):
        def body(_, carry):
            leaves = jax.tree_util.tree_leaves(function(*moved(args, carry)))
            read_leaves = leaves if read == "all" else leaves[:1]
            if kept:
                read_leaves = jax.lax.optimization_barrier(read_leaves)
            return carry + 1e-300 * sum(jnp.sum(leaf) for leaf in read_leaves)
        return jax.lax.fori_loop(0, inner, body, jnp.zeros(()))

    return jax.jit(loop)


def least_times(functions: Sequence[Callable], args_list: Sequence[tuple], repeats: int = 7,
                min_time: float = 0.1) -> list[float]:
    """The least time of a call of each already-jitted function on its
    arguments, taken in turns, each turn long enough (about `min_time`) to
    swamp the clock's own cost."""
    calls, per_call = _sized_calls(functions, args_list, min_time)
    return in_turns(calls, repeats, per_call=per_call).best


def _sized_calls(functions: Sequence[Callable], args_list: Sequence[tuple], min_time: float):
    """Each function's call on its arguments (compiled by a first call), and
    how many calls in a row make the longest last about `min_time`."""
    import jax

    calls = [lambda f=f, a=a: jax.block_until_ready(f(*a)) for f, a in zip(functions, args_list)]
    for call in calls:
        call()
    longest = 1e-9
    for call in calls:
        began = time.perf_counter()
        call()
        longest = max(longest, time.perf_counter() - began)
    return calls, max(1, int(min_time / longest))


def measure(function, *args, inner=20, repeats=7, min_time=0.1, read="all"):
    """Least time of one call of `function` inside a jitted loop, over
    `repeats` samples (on shared cores the least is the one least disturbed),
    less the loop's own cost for the same inputs (moving and reading them,
    timed alike and in turns with it): large inputs are the harness's
    traffic, not the function's."""
    timed, harness = least_times([jitted_loop(function, inner, read), jitted_loop(lambda *a: a, inner)],
                                 [args, args], repeats, min_time)
    return max(timed - harness, 0.0) / inner


class Split(NamedTuple):
    """A whole timed as cumulative programs.

    cumulative: each program's least time less the base's; the last is the whole.
    parts: what each program adds to the one before it (the first: its own
        time), so they add up to the whole; None when one of them came out
        negative, i.e. smaller than the noise: the split is unresolved.
    turns: the turns taken.
    """

    cumulative: list[float]
    parts: list[float] | None
    turns: int

    @property
    def whole(self) -> float:
        return self.cumulative[-1]


def split_in_turns(calls: Sequence[Callable], base: Callable | None = None, repeats: int = 7, rounds: int = 3,
                   per_call: int = 1, clock=time.perf_counter) -> Split:
    """Splits the time of `calls[-1]` into parts that add up to it.

    `calls` are cumulative: each does what the one before it does and one
    part more (evaluation; evaluation and assembly; ...; the whole). Timing
    each part alone does not add up under load, nor where a part overlaps
    the next inside the whole; here every part is the difference of two
    consecutive programs' least times, all timed in turns in one run
    (`in_turns`) so that the load hits them alike. `base` (e.g. a loop that
    only moves the inputs) is timed with them and taken off every program.
    A part within the noise can still come out negative: then `repeats`
    turns more, up to `rounds` times, and if it stays negative the split is
    unresolved (`parts` None) rather than a negative part.

    Args:
        calls: the cumulative programs, at least one, the whole last.
        base: what every program's time includes that is no part.
        repeats, per_call, clock: as `in_turns`, per round.
        rounds: the most runs of `repeats` turns.

    Returns:
        Split, times per call.
    """
    timed = list(calls) + ([base] if base is not None else [])
    best, turns = [float("inf")] * len(timed), 0
    for _ in range(rounds):
        run = in_turns(timed, repeats, per_call=per_call, clock=clock)
        best, turns = [min(a, b) for a, b in zip(best, run.best)], turns + run.turns
        zero = best[-1] if base is not None else 0.0
        cumulative = [t - zero for t in best[:len(calls)]]
        parts = [b - a for a, b in zip([0.0] + cumulative[:-1], cumulative)]
        if min(parts) >= 0.0:
            return Split(cumulative, parts, turns)
    return Split(cumulative, None, turns)


def measure_split(functions: Sequence[Callable], *args, inner: int = 20, repeats: int = 7, min_time: float = 0.1,
                  reads: Sequence[str] | None = None, rounds: int = 3) -> Split:
    """`split_in_turns` of cumulative JAX functions of the same arguments,
    each inside a jitted loop (`jitted_loop`, its outputs kept and read as
    `reads` says: "all" or "first", default all), the loop that only moves and reads the
    arguments as the base. Times per call of a function."""
    reads = list(reads) if reads is not None else ["all"] * len(functions)
    loops = [jitted_loop(f, inner, read, kept=True) for f, read in zip(functions, reads)]
    calls, per_call = _sized_calls(loops + [jitted_loop(lambda *a: a, inner)], [args] * (len(loops) + 1),
                                   min_time)
    s = split_in_turns(calls[:-1], calls[-1], repeats, rounds, per_call=per_call)
    return Split([t / inner for t in s.cumulative], None if s.parts is None else [p / inner for p in s.parts],
                 s.turns)
