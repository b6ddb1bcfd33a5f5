"""Drawing results: any vectors against the analysis' scale."""

from __future__ import annotations

import numpy as np

from ._errors import CircuitError
from ._results import Result


def plot(result: Result, *names: str, ax=None, sample: int | None = None, **style):
    """Draws vectors of a result against its scale (time, frequency, sweep).

    Complex vectors (AC) are drawn as magnitude in dB on a logarithmic
    frequency axis, with their phase in degrees on a twin axis. With a
    leading sample axis every sample is drawn faintly (or only ``sample``).
    Needs matplotlib.

    Args:
        result: what an analysis returned.
        names: the vectors, e.g. ``"v(out)"``, ``"i(vdd)"`` (default: every
            node voltage).
        ax: a matplotlib Axes to draw on (default: a new figure's).
        style: passed to ``Axes.plot``.

    Returns:
        The Axes.

    Raises:
        CircuitError: a result without a scale (an operating point), or an
            unknown vector.
    """
    import matplotlib.pyplot as plt

    if result.scale_name is None:
        raise CircuitError(f"{result.analysis}: an operating point has no scale to plot against")
    names = names or tuple(n for n in result if n.startswith("v("))
    if ax is None:
        _, ax = plt.subplots(figsize=(7, 4))
    x = np.asarray(result.scale)
    twin = None
    for name in names:
        y = np.asarray(result[name])
        if sample is not None:
            y = y[sample]
        lines = y.reshape(-1, y.shape[-1]) if y.ndim > 1 else y[None]
        scales = np.broadcast_to(x.reshape(-1, x.shape[-1]), lines.shape) if x.ndim > 1 else [x] * len(lines)
        faint = dict(alpha=0.3, lw=0.8) if len(lines) > 1 else {}
        for k, (x, line) in enumerate(zip(scales, lines)):
            label = name if k == 0 else None
            if np.iscomplexobj(line):
                ax.semilogx(x, 20 * np.log10(np.abs(line)), label=f"|{name}| (dB)" if label else None,
                            **faint, **style)
                twin = twin or ax.twinx()
                twin.semilogx(x, np.degrees(np.angle(line)), "--", label=f"phase {name} (°)" if label else None,
                              **faint, **style)
            else:
                ax.plot(x, line, label=label, **faint, **style)
    units = {"time": "time (s)", "frequency": "frequency (Hz)", "sweep": "sweep value"}
    ax.set_xlabel(units.get(result.scale_name, result.scale_name))
    ax.legend(loc="best")
    if twin is not None:
        twin.set_ylabel("phase (°)")
        twin.legend(loc="lower left")
    ax.grid(True, alpha=0.3)
    return ax
