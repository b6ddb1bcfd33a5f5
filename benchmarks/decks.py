"""Whole runs of the example decks against ngspice: wall-clock seconds of each
simulator as a user runs it, compilation and start-up included.

Timed side by side in one run, each figure the least of `--repeats` runs
(the cases taken in turns, the order reversed every other turn, so that
each ratio compares runs under the same load):
  ring   examples/decks/ring_oscillator.cir (11 sg13g2_inv_1 cells, .tran)
  ota    examples/decks/ota.cir (.op, .ac, .noise)
           `python -m corvel.circuit DECK --path ...` against `ngspice -b` on the
           same deck (its bare file names made absolute along the same search
           path, its .control block only `pre_osdi`, its vectors written to a raw file);
  mc     examples/decks/ota_mismatch.cir, K samples of the per-transistor mismatch:
           `--samples K` (one process) and `--samples K --processes 2` against
           ngspice as one batch run per sample (`.options seed=` varied per run),
           two at a time on the two cores, and against two ngspice processes at
           once, each looping over half the samples in its .control block
           (`setseed` once, then `reset` and `op` per sample, as ngspice's
           Monte Carlo loops are written).
Writes docs/decks_benchmark.md and .json. Skips (status 0) when ngspice, the
IHP PDK or the PSP library is absent (found as benchmarks/ngspice_decks.py
says: the environment variables CORVEL_NGSPICE, CORVEL_PDK and
CORVEL_SHARED_MODELS, else the nearest ``shared/`` folder beside the
repository).

Run it with:  python benchmarks/decks.py [--samples 256] [--repeats 2]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
DECKS = ROOT / "examples" / "decks"
sys.path.insert(0, str(ROOT / "benchmarks"))
from ngspice_decks import NGSPICE, PDK, PSP, SEARCH, for_ngspice  # noqa: E402


def timed(commands: list[list[str]], parallel: int, cwd: pathlib.Path) -> float:
    """Seconds to run every command, `parallel` at a time; each must succeed."""
    def one(command):
        run = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=3600)
        if run.returncode != 0:
            raise RuntimeError(f"{' '.join(command)} failed:\n{run.stdout[-2000:]}{run.stderr[-2000:]}")

    began = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        list(pool.map(one, commands))
    return time.perf_counter() - began


def cases(samples: int, folder: pathlib.Path) -> list[dict]:
    """Every timed case: its name, group and what it runs."""
    corvel = [sys.executable, "-m", "corvel.circuit"]
    path = [a for d in SEARCH for a in ("--path", str(d))]
    # Batch mode runs the deck's analyses; -r keeps their vectors (without
    # it ngspice saves none and skips .ac and .noise).
    def ngspice(spice):
        return [str(NGSPICE), "-b", "-r", str(spice.with_suffix(".raw")), str(spice)]

    out = []
    for name, deck in (("ring", "ring_oscillator.cir"), ("ota", "ota.cir")):
        spice = folder / f"{name}_ngspice.cir"
        spice.write_text(for_ngspice((DECKS / deck).read_text(), []))
        out.append({"group": name, "who": "corvel", "what": f"python -m corvel.circuit {deck}",
                    "commands": [corvel + [str(DECKS / deck)] + path], "parallel": 1})
        out.append({"group": name, "who": "ngspice", "what": f"ngspice -b {deck}",
                    "commands": [ngspice(spice)], "parallel": 1})
    text = (DECKS / "ota_mismatch.cir").read_text()
    mc = [str(DECKS / "ota_mismatch.cir"), "--samples", str(samples), "--seed", "1"]
    out.append({"group": "mc", "who": "corvel", "what": f"--samples {samples}",
                "commands": [corvel + mc + path], "parallel": 1})
    out.append({"group": "mc", "who": "corvel", "what": f"--samples {samples} --processes 2",
                "commands": [corvel + mc + ["--processes", "2"] + path], "parallel": 1})
    per_run = []
    for k in range(samples):
        spice = folder / f"mc_{k}.cir"
        spice.write_text(for_ngspice(text, [], options=f".options seed={k + 1}"))
        per_run.append(ngspice(spice))
    out.append({"group": "mc", "who": "ngspice", "what": f"{samples} runs, one per sample, 2 at a time",
                "commands": per_run, "parallel": 2})
    loops = []
    for p, share in enumerate((samples // 2, samples - samples // 2)):
        spice = folder / f"mc_loop_{p}.cir"
        spice.write_text(for_ngspice(text, op=False, control=[
            f"setseed {p + 1}", "let k = 0", f"while k < {share}", "  reset", "  op", "  let k = k + 1", "end"]))
        loops.append([str(NGSPICE), "-b", str(spice)])
    out.append({"group": "mc", "who": "ngspice", "what": "2 processes at once, each a .control loop over half",
                "commands": loops, "parallel": 2})
    return out


def report(rows: list[dict], samples: int, repeats: int, out: pathlib.Path) -> None:
    out.with_suffix(".json").write_text(json.dumps(
        {"samples": samples, "repeats": repeats, "load_average": os.getloadavg(), "rows": rows}, indent=1) + "\n")
    spice = {g: [r["seconds"] for r in rows if r["group"] == g and r["who"] == "ngspice"]
             for g in {r["group"] for r in rows}}
    titles = {"ring": "11-stage ring oscillator, `ring_oscillator.cir` (.tran 2p 3n)",
              "ota": "five-transistor OTA, `ota.cir` (.op, .ac, .noise)",
              "mc": f"OTA mismatch Monte Carlo, `ota_mismatch.cir`, {samples} samples (.op each)"}
    lines = ["| deck | simulator | run | seconds | corvel / ngspice | samples/s |",
             "|---|---|---|---:|---:|---:|"]
    for r in rows:
        ratio = " · ".join(f"{r['seconds'] / s:.2f}" for s in spice[r["group"]]) if r["who"] == "corvel" else ""
        rate = f"{samples / r['seconds']:.3g}" if r["group"] == "mc" else ""
        lines.append(f"| {titles[r['group']]} | {r['who']} | {r['what']} | {r['seconds']:.2f} | {ratio} | {rate} |")
    load = os.getloadavg()
    out.write_text(
        "# Whole deck runs against ngspice\n\n"
        f"Measured by `python benchmarks/decks.py` on {os.cpu_count()} cores (load average {load[0]:.1f} / "
        f"{load[1]:.1f} / {load[2]:.1f} when it finished; other jobs shared the cores, so compare figures "
        "within one table, taken side by side). Wall-clock seconds of whole processes as a user runs them: "
        "corvel's `python -m corvel.circuit DECK --path ...` (interpreter start-up, reading the deck and the "
        "PDK, loading the OSDI library, JAX's compilation and the analyses) and `ngspice -b` on the same deck "
        "(its bare file names made absolute, only `pre_osdi` in its .control block, `-r` writing its "
        "vectors). Each figure is the "
        f"least of {repeats} run{'s' if repeats > 1 else ''}, the cases taken in turns. "
        "The ratio divides by the deck's ngspice figure (Monte Carlo: by each ngspice figure, in the "
        "table's order). Monte Carlo: corvel draws every transistor's mismatch for all samples and runs "
        "them in one batch (`--processes 2`: two processes, half the samples each); ngspice runs either one batch "
        "process per sample (`.options seed=` varied per run), two at a time, or two processes at once, each "
        "reloading the deck (`reset`, new draws) and running `op` for half the samples.\n\n"
        + "\n".join(lines) + "\n")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=256, help="Monte Carlo samples")
    parser.add_argument("--repeats", type=int, default=2, help="runs of each case; the least is kept")
    parser.add_argument("--only", nargs="+", choices=["ring", "ota", "mc"], help="only these decks")
    parser.add_argument("--out", default=str(ROOT / "docs" / "decks_benchmark.md"))
    args = parser.parse_args()
    missing = [str(p) for p in (NGSPICE, PDK / "models" / "cornerMOSlv.lib", PDK / "sg13g2_stdcell.spice", PSP)
               if not p.is_file()]
    if missing:
        print(f"skipped: {', '.join(missing)} absent (set CORVEL_NGSPICE, CORVEL_PDK, CORVEL_SHARED_MODELS)")
        return 0
    # An editable install rebuilds on import when something changed: not part of any timed run.
    subprocess.run([sys.executable, "-c", "import corvel.circuit"], check=True)
    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(scratch)
        todo = [c for c in cases(args.samples, folder) if not args.only or c["group"] in args.only]
        best = [float("inf")] * len(todo)
        for turn in range(args.repeats):
            order = range(len(todo)) if turn % 2 == 0 else reversed(range(len(todo)))
            for k in order:
                seconds = timed(todo[k]["commands"], todo[k]["parallel"], folder)
                best[k] = min(best[k], seconds)
                print(f"{todo[k]['group']:5} {todo[k]['who']:8} {todo[k]['what']:55} {seconds:8.2f} s", flush=True)
    rows = [{"group": c["group"], "who": c["who"], "what": c["what"], "seconds": s} for c, s in zip(todo, best)]
    report(rows, args.samples, args.repeats, pathlib.Path(args.out))
    print(f"written to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
