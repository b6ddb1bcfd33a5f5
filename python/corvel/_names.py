"""How a parameter is found by name, one rule for ``Model.param_index`` and
``python -m corvel --param``."""

from __future__ import annotations

from typing import Sequence


def parameter_matches(name: str, names: Sequence[str], aliases: Sequence[Sequence[str]]) -> list[int]:
    """The ids of the parameters ``name`` may mean, from the first rule that
    finds any: the exact name (the first parameter of that name), an exact
    alias, the name ignoring case, an alias ignoring case. Empty when none
    finds one; more than one id means ``name`` is ambiguous.

    ``names[k]`` and ``aliases[k]`` are parameter k's name and aliases.
    """
    if name in names:
        return [list(names).index(name)]
    lowered = name.lower()
    for matches in ([k for k, known in enumerate(aliases) if name in known],
                    [k for k, known in enumerate(names) if known.lower() == lowered],
                    [k for k, known in enumerate(aliases) if lowered in (a.lower() for a in known)]):
        if matches:
            return matches
    return []
