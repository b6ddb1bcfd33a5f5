"""``python -m corvel.circuit DECK``: runs a SPICE deck's analyses.

Prints a short summary (title, seed, what the reader noted, each
analysis' vectors; on a terminal, a progress line while it runs) and, with ``-o``, writes every vector to a NumPy
``.npz`` file under ``ANALYSIS/NAME`` keys (``op/v(out)``, ``tran/time``,
``ac/v(out)`` complex, ``noise/onoise_spectrum``); under ``--samples K``
every vector has a leading axis of K. Exit status 0, or 1 with the
message of a deck that cannot be read or an analysis that failed.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import multiprocessing
import sys
import time

import numpy as np


def _arguments(argv):
    parser = argparse.ArgumentParser(prog="python -m corvel.circuit", description=__doc__.split("\n\n")[0])
    parser.add_argument("deck", help="the SPICE deck")
    parser.add_argument("-o", "--output", help="write every vector to this .npz file")
    parser.add_argument("--path", action="append", default=[], metavar="DIR",
                        help="a folder to find .include, .lib and pre_osdi files in (repeatable; "
                             "CORVEL_SPICE_PATH adds more)")
    parser.add_argument("--samples", type=int, metavar="K", help="a Monte Carlo run of K samples")
    parser.add_argument("--seed", type=int, help="the seed of the random draws (default the deck's or a fresh one)")
    parser.add_argument("--nominal", action="store_true", help="every random draw takes its mean")
    parser.add_argument("--plot", metavar="FILE.png", help="draw the swept analyses' node voltages")
    parser.add_argument("--processes", type=int, default=1, metavar="P",
                        help="share a Monte Carlo run's samples among P processes")
    args = parser.parse_intermixed_args(argv)
    if args.samples is not None and args.samples < 1:
        parser.error("--samples needs a positive count")
    if args.processes < 1:
        parser.error("--processes needs a positive count")
    return args


def _read(args, seed):
    import jax
    jax.config.update("jax_enable_x64", True)
    import corvel.circuit as cc
    return cc.read(args.deck, path=args.path, seed=seed, samples=args.samples, nominal=args.nominal)


class _Progress:
    """One line on stderr, rewritten in place on a terminal: the analysis
    running, its samples done, the time so far. Off the terminal, one line
    per analysis that runs longer than a few seconds."""

    def __init__(self):
        self.began = time.perf_counter()
        self.tty = sys.stderr.isatty()
        self.last = None

    def __call__(self, key: str, done: int, total: int) -> None:
        elapsed = time.perf_counter() - self.began
        if self.tty:
            bar = "#" * int(20 * done / total) + "." * (20 - int(20 * done / total)) if total > 1 else ""
            count = f" {done}/{total}" if total > 1 else ""
            print(f"\r{key} {bar}{count} {elapsed:6.1f} s", end="", file=sys.stderr, flush=True)
        elif key != self.last and elapsed > 5.0:
            print(f"{elapsed:6.1f} s: running {key}", file=sys.stderr, flush=True)
        self.last = key

    def close(self) -> None:
        if self.tty and self.last is not None:
            print(file=sys.stderr, flush=True)


def _run(args, deck):
    import corvel.circuit as cc
    if args.processes == 1 or deck.samples is None:
        progress = _Progress()
        try:
            return cc.run_deck(deck, progress=progress)
        finally:
            progress.close()
    count = deck.samples.count
    edges = np.linspace(0, count, min(args.processes, count) + 1).astype(int)
    parts = [slice(int(a), int(b)) for a, b in zip(edges[:-1], edges[1:])]
    context = multiprocessing.get_context("spawn")
    from ._deck import _run_share
    n = len(parts)
    with concurrent.futures.ProcessPoolExecutor(n, mp_context=context) as pool:
        pieces = list(pool.map(_run_share, [args.deck] * n, [args.path] * n, [deck.seed] * n, [count] * n,
                               [args.nominal] * n, parts))
    # Per-sample vectors are joined; a scalar (a count of failed samples) is summed.
    return {key: {name: (np.concatenate([p[key][name] for p in pieces]) if np.ndim(pieces[0][key][name])
                         else sum(p[key][name] for p in pieces)) for name in pieces[0][key]}
            for key in pieces[0]}


def _summary(deck, results, args) -> list[str]:
    lines = [f"deck: {args.deck}", f"title: {deck.title}",
             f"seed: {deck.seed}" + (" (nominal: every draw at its mean)" if args.nominal else "")
             + (f", {deck.samples.count} samples" if deck.samples is not None else "")]
    lines += [f"note: {m}" for m in deck.messages]
    for key, vectors in results.items():
        shapes = {np.shape(v) for n, v in vectors.items() if n.startswith(("v(", "i("))}
        lines.append(f"{key}: {sum(n.startswith(('v(', 'i(')) for n in vectors)} vectors, "
                     f"shape {sorted(shapes)[0] if shapes else ()}")
        if key.startswith("op"):
            for name, value in vectors.items():
                if name.startswith("v(") and "#" not in name:
                    value = np.asarray(value)
                    if value.ndim == 0:
                        lines.append(f"  {name} = {float(value):.6g}")
                    else:
                        lines.append(f"  {name}: mean {np.nanmean(value):.6g}, std {np.nanstd(value):.3g}")
        if key.startswith("noise") and "onoise_total" in vectors:
            lines.append(f"  onoise_total = {np.nanmean(vectors['onoise_total']):.4g} V")
    return lines


def _plot(results, path: str) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    swept = [(k, v) for k, v in results.items() if any(s in v for s in ("time", "frequency", "sweep"))]
    fig, axes = plt.subplots(max(len(swept), 1), 1, figsize=(7, 3 * max(len(swept), 1)), squeeze=False)
    for ax, (key, vectors) in zip(axes[:, 0], swept):
        scale_name = next(s for s in ("time", "frequency", "sweep") if s in vectors)
        scale = np.real(np.asarray(vectors[scale_name]))
        scale = scale[0] if scale.ndim > 1 else scale
        names = [n for n in vectors if n.startswith("v(") and "#" not in n][:6]
        if key.startswith("noise"):
            names = ["onoise_spectrum"]
        for name in names:
            value = np.asarray(vectors[name])
            if np.iscomplexobj(value):
                value = 20 * np.log10(np.maximum(np.abs(value), 1e-300))
            for row in np.atleast_2d(value)[:50] if value.ndim > scale.ndim else [value]:
                ax.plot(scale, row, label=name if row is value or value.ndim == scale.ndim else None)
            if value.ndim > scale.ndim:
                ax.lines[-1].set_label(name)
        if scale_name == "frequency":
            ax.set_xscale("log")
        ax.set_xlabel(scale_name)
        ax.set_title(key)
        ax.legend(fontsize="small")
    fig.tight_layout()
    fig.savefig(path)


def main(argv=None) -> int:
    args = _arguments(argv)
    import corvel.circuit as cc
    try:
        deck = _read(args, args.seed)
        results = _run(args, deck)
    except cc.CircuitError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    except Exception as error:   # a failure below the circuit library: still one line, and status 1
        print(f"error: {type(error).__name__}: {str(error).splitlines()[0] if str(error) else ''}",
              file=sys.stderr)
        return 1
    print("\n".join(_summary(deck, results, args)))
    if args.processes > 1 and deck.samples is None:
        print("note: --processes shares a Monte Carlo run's samples; without --samples one process ran")
    if args.output:
        flat = {f"{key}/{name}": np.asarray(value) for key, vectors in results.items()
                for name, value in vectors.items()}
        np.savez(args.output, **flat)
        print(f"wrote {len(flat)} vectors to {args.output}")
    if args.plot:
        _plot(results, args.plot)
        print(f"drew {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
