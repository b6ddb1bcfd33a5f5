"""ngspice beside corvel on the same decks: where ngspice, the IHP PDK and
the real PSP library are found, and ngspice's copy of a deck.

Shared by the deck benchmark (benchmarks/decks.py) and the tests that run
ngspice (tests/python/spice_reference.py). Lookup: the environment variables
CORVEL_NGSPICE, CORVEL_PDK and CORVEL_SHARED_MODELS, else the nearest
``shared/`` folder beside the repository or beside a folder above it. The
files need not exist: callers check ``is_file()`` and skip without them.
"""

from __future__ import annotations

import os
import pathlib
from typing import Sequence

REPOSITORY = pathlib.Path(__file__).resolve().parents[1]


def shared(*parts: str) -> pathlib.Path:
    """``parts`` under the nearest ``shared/`` folder beside the repository
    or a folder above it (beside the repository when there is none)."""
    for folder in REPOSITORY.parents:
        if (folder / "shared").is_dir():
            return folder.joinpath("shared", *parts)
    return REPOSITORY.parent.joinpath("shared", *parts)


NGSPICE = pathlib.Path(os.environ.get("CORVEL_NGSPICE") or shared("tools", "ngspice", "ngspice"))
PDK = pathlib.Path(os.environ.get("CORVEL_PDK") or shared("pdk"))
PSP = pathlib.Path(os.environ.get("CORVEL_SHARED_MODELS") or shared("models")) / "psp103_nqs.osdi"
# Where a deck's bare file names are looked up: both simulators search the same folders.
SEARCH = [PDK, PDK / "models", PSP.parent]


def for_ngspice(text: str, control: Sequence[str] = (), options: str = "", op: bool = True) -> str:
    """ngspice's copy of a deck.

    Args:
        text: the deck as corvel reads it.
        control: lines of ngspice's .control block, after the deck's own
            ``pre_osdi`` lines (the rest of the deck's .control block is dropped).
        options: a line added before the .control block (e.g. ``.options seed=3``).
        op: keep the deck's ``.op`` line; without it, only what ``control`` runs runs.

    Returns:
        The deck's text with the file names of ``.lib``, ``.include``,
        ``.inc`` and ``pre_osdi`` made absolute where found along SEARCH.
    """
    out, pre, inside = [], [], False
    for line in text.splitlines():
        low = line.strip().lower()
        if low.startswith(".control"):
            inside = True
            continue
        if low.startswith(".endc"):
            inside = False
            continue
        if low == ".end" or (low == ".op" and not op):
            continue
        words = line.split()
        if words and words[0].lower() in (".lib", ".include", ".inc", "pre_osdi") and len(words) > 1:
            found = next((d / words[1] for d in SEARCH if (d / words[1]).is_file()), None)
            if found is not None:
                words[1] = str(found)
                line = " ".join(words)
        if not inside:
            out.append(line)
        elif words and words[0].lower() == "pre_osdi":
            pre.append(line)
    return "\n".join(out + ([options] if options else []) + [".control", *pre, *control, ".endc", ".end", ""])
