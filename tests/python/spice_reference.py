"""The reference simulator (ngspice, OSDI-enabled) and the real PSP library,
where they are present beside the repository; tests that need them skip
otherwise. Lookup: the environment variables CORVEL_NGSPICE and
CORVEL_SHARED_MODELS, else the nearest ``shared/`` folder beside the
repository or a folder above it."""

import os
import pathlib
import subprocess

import numpy as np
import pytest

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]


def _shared(*parts: str) -> pathlib.Path:
    for folder in REPOSITORY.parents:
        if (folder / "shared").is_dir():
            return folder.joinpath("shared", *parts)
    return REPOSITORY.parent.joinpath("shared", *parts)


NGSPICE = pathlib.Path(os.environ.get("CORVEL_NGSPICE") or _shared("tools", "ngspice", "ngspice"))
PSP = (pathlib.Path(os.environ["CORVEL_SHARED_MODELS"]) / "psp103_nqs.osdi" if os.environ.get("CORVEL_SHARED_MODELS")
       else _shared("models", "psp103_nqs.osdi"))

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
