"""The benchmarks' split of a Newton iteration into parts (benchmarks/timing.py):
the parts add up to the whole and none is negative; a part lost in the noise
leaves the split unresolved, and the benchmarks' tables say so instead of
printing a negative time."""

import importlib.util
import pathlib
import sys

import pytest

BENCHMARKS = pathlib.Path(__file__).resolve().parents[2] / "benchmarks"
sys.path.insert(0, str(BENCHMARKS))
from timing import measure_split, split_in_turns  # noqa: E402


class Clock:
    """A clock that only the fake calls move."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def fake_calls(clock, costs):
    """Calls whose n-th run (the warm-up included) takes costs[k](n) on `clock`."""
    counts = [0] * len(costs)

    def call(k):
        clock.now += costs[k](counts[k])
        counts[k] += 1

    return [lambda k=k: call(k) for k in range(len(costs))]


def steady(t):
    return lambda n: t


REPEATS, ROUNDS = 5, 3
# Base 1; evaluation 2, assembly 2, solves 4: the programs take 3, 5 and 9.
CASES = [
    ("quiet", [steady(3), steady(5), steady(9)], [2, 2, 4]),
    # Every other run of each program disturbed: the least times are the quiet ones.
    ("load on every other turn", [lambda n: 3 + 7 * (n % 2), lambda n: 5 + 3 * (n % 2), lambda n: 9 + 5 * (n % 2)],
     [2, 2, 4]),
    # The evaluation's quiet runs come only after the first round: its
    # assembly first comes out negative, a second round resolves it.
    ("quiet evaluation late", [lambda n: 6 if n <= REPEATS else 3, steady(5), steady(9)], [2, 2, 4]),
    # An assembly smaller than the noise on the evaluation: unresolved.
    ("part within the noise", [steady(5.5), steady(5), steady(9)], None),
]


@pytest.mark.parametrize("costs, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_parts_add_up_to_the_whole_or_the_split_is_unresolved(costs, expected):
    clock = Clock()
    *programs, base = fake_calls(clock, costs + [steady(1)])
    split = split_in_turns(programs, base, repeats=REPEATS, rounds=ROUNDS, clock=clock)
    assert split.whole == pytest.approx(8)
    if expected is None:
        assert split.parts is None and split.turns == ROUNDS * REPEATS
    else:
        assert split.parts == pytest.approx(expected)
        assert sum(split.parts) == pytest.approx(split.whole) and min(split.parts) >= 0


def test_jitted_programs_split_per_call():
    import jax.numpy as jnp

    x = jnp.linspace(0.0, 1.0, 64)
    programs = [jnp.sin, lambda v: jnp.cumsum(jnp.sin(v)), lambda v: jnp.sort(jnp.cumsum(jnp.sin(v)))]
    split = measure_split(programs, x, inner=4, repeats=2, min_time=0.002)
    assert len(split.cumulative) == 3 and split.turns >= 2
    if split.parts is not None:
        assert len(split.parts) == 3 and min(split.parts) >= 0
        assert sum(split.parts) == pytest.approx(split.whole)


def benchmark(name):
    spec = importlib.util.spec_from_file_location(f"benchmark_{name}", BENCHMARKS / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def cells(table: str) -> dict:
    """The last row of a Markdown table by column title."""
    lines = table.splitlines()
    return dict(zip(*([c.strip() for c in line.strip("|").split("|")] for line in (lines[0], lines[-1]))))


RING = {"model": "mosfet", "stages": 11, "unknowns": 13, "nonzeros": 59, "solver": "Dense", "threads": 1,
        "baseline_iteration": 7e-6, "baseline_eval": 3e-6, "versus": 1.1, "transient": 1e-5,
        "baseline_transient": 1.2e-5, "klu_alone": None}
MONTE_CARLO = {"model": "mosfet", "samples": 4, "cores": 1, "samples_per_s": 10.0, "iterations": 2.5,
               "setup": 1e-3, "memory": 2048}


# Each table's columns of the evaluation, the two other parts and the whole,
# and how many samples share a row's times.
@pytest.mark.parametrize("name, row, columns, per", [
    ("ring_oscillator", RING, ["device evaluation", "assembly", "factor + solve", "whole iteration"], 1),
    ("monte_carlo", MONTE_CARLO, ["evaluation", "assembly", "solves (lockstep)", "per sample-iteration"], 4),
])
def test_tables_print_the_parts_that_add_up_or_say_unresolved(name, row, columns, per):
    table = benchmark(name).table
    resolved = cells(table([dict(row, eval=2e-6 * per, assembly=1e-6 * per, solve=3e-6 * per,
                                 iteration=6e-6 * per)]))
    assert [resolved[c] for c in columns] == ["2.0 µs", "1.0 µs", "3.0 µs", "6.0 µs"]
    unresolved = cells(table([dict(row, eval=2e-6 * per, assembly=None, solve=None, iteration=6e-6 * per)]))
    assert [unresolved[c] for c in columns] == ["2.0 µs", "unresolved", "unresolved", "6.0 µs"]
