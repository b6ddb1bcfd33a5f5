"""The reference simulator (ngspice, OSDI-enabled), the real PSP library and
the IHP PDK, where they are present beside the repository; tests that need
them skip otherwise. Lookup and ngspice's copy of a deck: benchmarks/ngspice_decks.py
(the environment variables CORVEL_NGSPICE, CORVEL_PDK and
CORVEL_SHARED_MODELS, else the nearest ``shared/`` folder beside the
repository or a folder above it), shared with the deck benchmark."""

import pathlib
import subprocess
import sys

import numpy as np
import pytest

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPOSITORY / "benchmarks"))
from ngspice_decks import NGSPICE, PDK, PSP, SEARCH, for_ngspice  # noqa: E402, F401

needs_spice_and_psp = pytest.mark.skipif(not (NGSPICE.is_file() and PSP.is_file()),
                                         reason="ngspice or the PSP library is absent")


def run_deck(deck: str, folder: pathlib.Path) -> str:
    """Runs a deck in batch mode in ``folder``; returns what it printed."""
    path = folder / "deck.cir"
    path.write_text(deck)
    run = subprocess.run([str(NGSPICE), "-b", str(path)], capture_output=True, text=True, timeout=600,
                         cwd=folder)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    return run.stdout


def table(path: pathlib.Path) -> np.ndarray:
    """A wrdata file as rows of numbers."""
    return np.atleast_2d(np.loadtxt(path))
