"""Regenerates the gallery: runs every example and writes its page.

    python docs/gallery.py                 # every example
    python docs/gallery.py inverter demo   # only these

Each example runs as a user runs it (`python examples/NAME.py`, default
options) in a scratch folder, so its plot lands in NAME.png there, as its
last line says; the page docs/gallery/NAME.md gets the example's docstring,
the command, everything it printed and the plot, copied to
docs/gallery/NAME.png. An example that needs the PSP 103 library (see
examples/shared_models.py) keeps its last committed page when the library
is not here. limiting.py loads a test model: set CORVEL_TEST_MODEL_DIR (the
developer environment does) or build the C++ tests first.

Each deck of examples/decks runs from the command line
(`python -m corvel.circuit DECK --path ...`) with the PDK, the shared
models and corvel's models folder as its search path; its page
docs/gallery/deck_NAME.md gets the deck, the command, what it printed and
a drawing of its main vector. A deck whose files are not here (the PDK,
the PSP library) keeps its last committed page.
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"
GALLERY = ROOT / "docs" / "gallery"
# Modules the examples import, not examples themselves.
HELPERS = {"shared_models"}
# Examples that run only on the PSP 103 library.
NEEDS_PSP = {"operating_point"}
DECKS = EXAMPLES / "decks"
# /work/shared beside the repository (or above it), as the tests find it.
SHARED = next((f / "shared" for f in ROOT.parents if (f / "shared").is_dir()), ROOT.parent / "shared")
# Each deck's main vector (analysis, vector) and the command line's options beyond the search path.
DECK_PLOTS = {"cell_path": ("tran", "v(out)"), "diode_rectifier": ("tran", "v(out)"), "ota": ("dc", "v(out)"),
              "ota_mismatch": ("op", "v(out)"), "ring_oscillator": ("tran", "v(n1)"),
              "rlc_filter": ("ac", "v(out)")}
DECK_OPTIONS = {"ota_mismatch": ["--samples", "256", "--seed", "11"]}


def examples() -> list[str]:
    """Every example: a script of examples/ that runs on its own."""
    return sorted(p.stem for p in EXAMPLES.glob("*.py")
                  if p.stem not in HELPERS and '__name__ == "__main__"' in p.read_text())


def decks() -> list[str]:
    """Every deck of examples/decks."""
    return sorted(p.stem for p in DECKS.glob("*.cir"))


def deck_search_path() -> list[pathlib.Path]:
    import corvel
    return [SHARED / "pdk", SHARED / "pdk" / "models", SHARED / "models",
            pathlib.Path(corvel.__file__).parent / "models"]


def deck_missing(name: str) -> list[str]:
    """The files the deck names bare that are not along the search path."""
    missing = []
    for line in (DECKS / f"{name}.cir").read_text().splitlines():
        words = line.split()
        if len(words) > 1 and words[0].lower() in (".lib", ".include", ".inc", "pre_osdi", ".osdi"):
            if not any((folder / words[1]).is_file() for folder in deck_search_path()):
                missing.append(words[1])
    return missing


def draw_deck(name: str, results: pathlib.Path, png: pathlib.Path) -> None:
    """The deck's main vector from the command line's results file."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np

    analysis, vector = DECK_PLOTS[name]
    data = np.load(results)
    value = data[f"{analysis}/{vector}"]
    fig, ax = plt.subplots(figsize=(7, 3.5))
    if analysis == "op":    # a Monte Carlo operating point: the spread of its samples
        offset = (value - data["op/v(inp)"]) * 1e3
        ax.hist(offset, bins=32)
        ax.set_xlabel(f"{vector} - v(inp) (mV), {offset.size} samples")
    else:
        scale = data[f"{analysis}/" + {"tran": "time", "ac": "frequency", "dc": "sweep"}[analysis]]
        if analysis == "ac":
            ax.semilogx(scale, 20 * np.log10(np.abs(value)))
            ax.set_ylabel(f"|{vector}| (dB)")
        else:
            ax.plot(scale, value)
            ax.set_ylabel(f"{vector} (V)")
        ax.set_xlabel({"tran": "time (s)", "ac": "frequency (Hz)", "dc": "sweep (V)"}[analysis])
    ax.set_title(f"{name}.cir: {analysis}")
    ax.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(png, dpi=100)
    plt.close(fig)


def deck_command(name: str) -> list[str]:
    """The command line as the page shows it (search path folders by their role)."""
    return ["python", "-m", "corvel.circuit", f"examples/decks/{name}.cir", *DECK_OPTIONS.get(name, []),
            "--path", "PDK", "--path", "PDK/models", "--path", "PSP_MODELS", "--path", "CORVEL_MODELS"]


def run_deck_page(name: str) -> None:
    with tempfile.TemporaryDirectory() as scratch:
        results = pathlib.Path(scratch) / "results.npz"
        path = [arg for folder in deck_search_path() for arg in ("--path", str(folder))]
        env = dict(os.environ, MPLBACKEND="Agg")
        result = subprocess.run([sys.executable, "-m", "corvel.circuit", str(DECKS / f"{name}.cir"),
                                 *DECK_OPTIONS.get(name, []), *path, "-o", str(results)],
                                cwd=scratch, env=env, capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit(f"{name}.cir failed:\n{result.stdout}{result.stderr}")
        draw_deck(name, results, GALLERY / f"deck_{name}.png")
    printed = (result.stdout.replace(scratch + "/", "").replace(str(ROOT) + "/", "")
               .replace(str(SHARED / "pdk"), "PDK").replace(str(SHARED / "models"), "PSP_MODELS"))
    deck = (DECKS / f"{name}.cir").read_text()
    lines = [f"# {name}.cir", "", deck.splitlines()[0], "", "```text", deck.rstrip("\n"), "```", "",
             "Run it with (PDK the IHP SG13G2 PDK's folder, PSP_MODELS the folder holding "
             "`psp103_nqs.osdi`, PSP 103 compiled with OpenVAF, CORVEL_MODELS corvel's `models` "
             "folder):", "",
             "```sh", " ".join(deck_command(name)), "```", "",
             "It prints:", "", "```text", printed.rstrip("\n"), "```", "",
             f"![What {name}.cir computes](deck_{name}.png)", ""]
    (GALLERY / f"deck_{name}.md").write_text("\n".join(lines))
    print(f"docs/gallery/deck_{name}.md, docs/gallery/deck_{name}.png")


def docstring(name: str) -> tuple[str, str]:
    """The example's summary line and the rest of its docstring."""
    import ast

    text = ast.get_docstring(ast.parse((EXAMPLES / f"{name}.py").read_text())) or name
    first, _, rest = text.partition("\n\n")
    rest = re.sub(r"\n*Run it with:.*", "", rest, flags=re.S).strip("\n")
    return " ".join(first.split()), rest


def psp_present() -> bool:
    sys.path.insert(0, str(EXAMPLES))
    try:
        from shared_models import shared_model
        return shared_model("psp103_nqs.osdi").is_file()
    finally:
        sys.path.pop(0)


def page(name: str, printed: str, has_plot: bool) -> str:
    summary, rest = docstring(name)
    lines = [f"# {name}.py", "", summary, ""]
    if rest:
        lines += ["```text", rest, "```", ""]
    lines += ["Run it with:", "", "```sh", f"python examples/{name}.py", "```", ""]
    if name in NEEDS_PSP:
        lines += ["It needs the PSP 103 library; below is its output from the last run that had it.", ""]
    lines += ["It prints:", "", "```text", printed.rstrip("\n"), "```", ""]
    if has_plot:
        lines += [f"![What {name}.py draws]({name}.png)", ""]
    return "\n".join(lines)


def run(name: str) -> None:
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, MPLBACKEND="Agg")
        result = subprocess.run([sys.executable, str(EXAMPLES / f"{name}.py")], cwd=scratch, env=env,
                                capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit(f"{name}.py failed:\n{result.stderr}")
        plot = pathlib.Path(scratch) / f"{name}.png"
        if plot.is_file():
            shutil.copyfile(plot, GALLERY / f"{name}.png")
        (GALLERY / f"{name}.md").write_text(page(name, result.stdout, plot.is_file()))
    print(f"docs/gallery/{name}.md" + (f", docs/gallery/{name}.png" if plot.is_file() else ""))


def write_index() -> None:
    """The gallery's front page: every example, its summary and its plot."""
    lines = ["# Gallery", "",
             "Every example of `examples/`, with what it prints and the plot it draws.",
             "`python docs/gallery.py` runs them all again and rewrites these pages.", ""]
    for name in examples():
        summary, _ = docstring(name)
        lines += [f"## [{name}.py]({name}.md)", "", summary, ""]
        if (GALLERY / f"{name}.png").is_file():
            lines += [f"[![{name}.py]({name}.png){{ width=\"420\" }}]({name}.md)", ""]
    lines += ["## Decks", "", "Every SPICE deck of `examples/decks/`, run from the command line.", ""]
    for name in decks():
        if not (GALLERY / f"deck_{name}.md").is_file():
            continue
        lines += [f"### [{name}.cir](deck_{name}.md)", "",
                  (DECKS / f"{name}.cir").read_text().splitlines()[0], ""]
        if (GALLERY / f"deck_{name}.png").is_file():
            lines += [f"[![{name}.cir](deck_{name}.png){{ width=\"420\" }}](deck_{name}.md)", ""]
    (GALLERY / "index.md").write_text("\n".join(lines))


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*", help="examples to run, NAME.cir for a deck (default: all)")
    args = parser.parse_args(argv)
    names = args.names or examples() + [f"{name}.cir" for name in decks()]
    GALLERY.mkdir(parents=True, exist_ok=True)
    psp = psp_present()
    for name in names:
        if name.endswith(".cir"):
            missing = deck_missing(name[:-4])
            if missing:
                print(f"{name}: {', '.join(missing)} not here, its page is kept as it is")
            else:
                run_deck_page(name[:-4])
            continue
        if name in NEEDS_PSP and not psp:
            print(f"{name}.py: the PSP 103 library is not here, its page is kept as it is")
            continue
        run(name)
    write_index()


if __name__ == "__main__":
    main()
