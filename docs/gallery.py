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


def examples() -> list[str]:
    """Every example: a script of examples/ that runs on its own."""
    return sorted(p.stem for p in EXAMPLES.glob("*.py")
                  if p.stem not in HELPERS and '__name__ == "__main__"' in p.read_text())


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
    (GALLERY / "index.md").write_text("\n".join(lines))


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*", help="examples to run (default: all)")
    args = parser.parse_args(argv)
    names = args.names or examples()
    GALLERY.mkdir(parents=True, exist_ok=True)
    psp = psp_present()
    for name in names:
        if name in NEEDS_PSP and not psp:
            print(f"{name}.py: the PSP 103 library is not here, its page is kept as it is")
            continue
        run(name)
    write_index()


if __name__ == "__main__":
    main()
