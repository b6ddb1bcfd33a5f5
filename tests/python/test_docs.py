"""The documentation: the Python snippets of the README and of every page run
as written, the API reference names every public name, and the gallery has a
page for every example.

Snippets run page by page, each page in a fresh interpreter and one namespace
(a page's snippets build on each other), in a scratch folder. Two HTML
comments, invisible on the rendered page, steer them:

    <!-- test setup                 code the snippets need that the reader
    ```python                       does not (a model path, say), run before
    ...                             the next snippet
    ```
    -->
    <!-- not tested: REASON -->     the next snippet is not run (and why)
    <!-- needs FILE -->             the next snippet needs a model library
                                    corvel does not ship (psp103_nqs.osdi):
                                    left out of the page's run, it runs in
                                    its place in a second run, in a folder
                                    holding FILE, when the shared models
                                    folder has FILE

A `text` block right after a snippet (nothing but blank lines between) is
what the snippet prints, compared as a doctest compares: `...` stands for
any text, runs of white space are equal. Results a snippet states in other
terms it states as an `assert`.

The reference test reads the built site (CORVEL_DOCS_SITE, which the docs
step of scripts/test.sh sets after `python docs/build.py`); without a built
site it is skipped.
"""

import ast
import doctest
import inspect
import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import corvel
import corvel.circuit
import corvel.jax
from conftest import REPO_ROOT

sys.path.insert(0, str(REPO_ROOT / "examples"))
from shared_models import shared_model  # noqa: E402

DOCS = REPO_ROOT / "docs"
PAGES = [REPO_ROOT / "README.md"] + sorted(DOCS.glob("*.md"))
FENCE = re.compile(r"^(\s*)```(\w*)")
NEEDS = re.compile(r"^<!-- needs (\S+) -->$")


def snippets(path: pathlib.Path, wanted: str = "python", present: tuple[str, ...] = ()) -> list[tuple[int, str]]:
    """The page's snippets in language `wanted` to run, as (first line number,
    code), with the test-setup blocks in their places and the untested ones
    left out, as are those that need a file not in `present`."""
    found, lines = [], path.read_text().splitlines()
    skip_next, setup, k = False, False, 0
    while k < len(lines):
        line = lines[k]
        needs = NEEDS.match(line.strip())
        if line.strip().startswith("<!-- not tested:") or (needs and needs.group(1) not in present):
            skip_next = True
        elif line.strip() == "<!-- test setup":
            setup = True
        elif setup and line.strip() == "-->":
            setup = False
        fence = FENCE.match(line)
        if fence:
            indent, language = fence.groups()
            end = next(j for j in range(k + 1, len(lines)) if lines[j].strip().startswith("```"))
            code = textwrap.dedent("\n".join(lines[k + 1:end]))
            if language == wanted and not (skip_next and not setup):
                found.append((k + 2, code))
            if not setup:
                skip_next = False
            k = end
        k += 1
    return found


def stated_output(path: pathlib.Path) -> dict[int, str]:
    """What the page says its snippets print: {a snippet's first line number
    (as `snippets` gives it): the `text` block right after it}."""
    lines, stated = path.read_text().splitlines(), {}
    for line, _ in snippets(path):
        end = next(j for j in range(line - 1, len(lines)) if lines[j].strip().startswith("```"))
        after = next((j for j in range(end + 1, len(lines)) if lines[j].strip()), None)
        fence = after is not None and FENCE.match(lines[after])
        if fence and fence.group(2) == "text":
            close = next(j for j in range(after + 1, len(lines)) if lines[j].strip().startswith("```"))
            stated[line] = textwrap.dedent("\n".join(lines[after + 1:close])) + "\n"
    return stated


RUNNER = """
import contextlib, io, json, sys
namespace = {"__name__": "__main__"}
printed = []
for path, line, code in BLOCKS:
    with contextlib.redirect_stdout(io.StringIO()) as out:
        exec(compile("\\n" * (line - 1) + code, path, "exec"), namespace)
    printed.append(out.getvalue())
print("snippets ran:", len(BLOCKS))
print(json.dumps(printed))
"""


def needed_files(path: pathlib.Path) -> tuple[str, ...]:
    """The files the page's `needs` markers name."""
    return tuple(sorted({m.group(1) for m in map(NEEDS.match, path.read_text().splitlines()) if m}))


def run_snippets(page: pathlib.Path, found: list[tuple[int, str]], folder: pathlib.Path) -> None:
    """Runs the snippets in one fresh interpreter in `folder` and checks
    what they print against the page."""
    blocks = [(str(page.relative_to(REPO_ROOT)), line, code) for line, code in found]
    script = f"BLOCKS = {blocks!r}\n{RUNNER}"
    env = dict(os.environ, MPLBACKEND="Agg")
    result = subprocess.run([sys.executable, "-c", script], cwd=folder, env=env,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr[-4000:]
    assert f"snippets ran: {len(blocks)}" in result.stdout
    printed = dict(zip([line for _, line, _ in blocks], json.loads(result.stdout.splitlines()[-1])))
    checker, flags = doctest.OutputChecker(), doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
    for line, expected in stated_output(page).items():
        assert checker.check_output(expected, printed[line], flags), \
            f"{page.name}:{line} printed\n{printed[line]}but the page says\n{expected}"


@pytest.mark.parametrize("page", [p for p in PAGES if snippets(p)], ids=lambda p: p.name)
def test_page_snippets_run(page, tmp_path):
    run_snippets(page, snippets(page), tmp_path)


@pytest.mark.parametrize("page", [p for p in PAGES if needed_files(p)], ids=lambda p: p.name)
def test_page_snippets_on_supplied_models_run(page, tmp_path):
    # The page names the file as the reader has it, in the current folder.
    needed = needed_files(page)
    for name in needed:
        found = shared_model(name)
        if not found.is_file():
            pytest.skip(f"{name} is not in the shared models folder")
        (tmp_path / name).symlink_to(found)
    with_them = snippets(page, present=needed)
    assert len(with_them) > len(snippets(page))
    run_snippets(page, with_them, tmp_path)


def test_readme_c_example_runs(tmp_path, model_dir):
    # Built as the README builds it: the header from core/, the functions from
    # libcorvel.so, which the C++ build makes beside the test models.
    library = model_dir.parent / "core" / "libcorvel.so"
    if not library.is_file():
        pytest.skip(f"no {library}: the C++ build with -DCORVEL_BUILD_SHARED_CORE=ON makes it")
    compiler = os.environ.get("CC", "cc")
    (line, code), = snippets(REPO_ROOT / "README.md", "c")
    source = tmp_path / "example.c"
    source.write_text(code)
    program = tmp_path / "example"
    subprocess.run([compiler, "-std=c11", "-Wall", "-Wextra", "-Werror", f"-I{REPO_ROOT / 'core'}",
                    str(source), f"-L{library.parent}", "-lcorvel", f"-Wl,-rpath,{library.parent}",
                    "-o", str(program)], check=True)
    env = dict(os.environ)
    diode = pathlib.Path(corvel.__file__).parent / "models" / "diode.osdi"
    result = subprocess.run([str(program), str(diode)], env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    printed = result.stdout.splitlines()
    assert len(printed) == 4 and printed[0].startswith("V = 0.5 V: I = ")
    currents = [float(row.split("I = ")[1].split()[0]) for row in printed]
    assert 0 < currents[0] < currents[1] < currents[2] < currents[3]
    # A library that does not load: the core's message, and exit status 1.
    result = subprocess.run([str(program), str(tmp_path / "none.osdi")], env=env,
                            capture_output=True, text=True)
    assert result.returncode == 1 and "none.osdi" in result.stderr


def test_readme_links_resolve():
    # The README is read outside the site (no strict build checks it): its
    # links to files must point at files, and its anchors at headings.
    readme = (REPO_ROOT / "README.md").read_text()
    links = re.findall(r"\]\(([^)#\s]+)(?:#([\w-]+))?\)", readme)
    local = [(target, anchor) for target, anchor in links if "://" not in target]
    assert len(local) > 10
    for target, anchor in local:
        path = REPO_ROOT / target
        assert path.is_file(), target
        if anchor:
            headings = re.findall(r"^#+ (.+)$", path.read_text(), re.M)
            slugs = {re.sub(r"[^\w\s-]", "", h).strip().lower().replace(" ", "-") for h in headings}
            assert anchor in slugs, f"{target}#{anchor}"


def test_snippet_markers_are_read(tmp_path):
    page = tmp_path / "page.md"
    page.write_text(textwrap.dedent("""\
        ```python
        a = 1
        ```
        <!-- test setup
        ```python
        b = 2
        ```
        -->
        <!-- not tested: needs two devices -->
        ```python
        c = 3
        ```
        <!-- needs psp103_nqs.osdi -->
        ```python
        e = 5
        ```
        ```sh
        echo not python
        ```
          ```python
          d = 4
          ```
        """))
    assert snippets(page) == [(2, "a = 1"), (6, "b = 2"), (21, "d = 4")]
    assert snippets(page, present=("psp103_nqs.osdi",)) == [(2, "a = 1"), (6, "b = 2"), (15, "e = 5"),
                                                             (21, "d = 4")]
    assert needed_files(page) == ("psp103_nqs.osdi",)


def test_stated_output_is_the_text_block_right_after_a_snippet(tmp_path):
    page = tmp_path / "page.md"
    page.write_text(textwrap.dedent("""\
        ```python
        print(1)
        ```

          ```text
          1
          ```
        ```python
        print(2)
        ```
        and it prints
        ```text
        2
        ```
        <!-- test setup
        ```python
        print(3)
        ```
        -->
        ```text
        3
        ```
        ```python
        print(4)
        ```
        ```text
        4 ...
        more
        ```
        """))
    assert stated_output(page) == {2: "1\n", 24: "4 ...\nmore\n"}


# ---------------------------------------------------------------------------
# The API reference and the gallery


def stub_names() -> list[str]:
    """The public functions and classes of the extension module's stub."""
    tree = ast.parse((pathlib.Path(corvel.__file__).parent / "__init__.pyi").read_text())
    return [node.name for node in tree.body
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and not node.name.startswith("_")]


def built_page(relative: str) -> str:
    site = os.environ.get("CORVEL_DOCS_SITE")
    if not site:
        pytest.skip("no built site: python docs/build.py, then set CORVEL_DOCS_SITE")
    return (pathlib.Path(site) / relative).read_text()


@pytest.mark.parametrize("page, module, names", [
    ("reference/corvel-jax.html", "corvel.jax", corvel.jax.__all__),
    ("reference/corvel-circuit.html", "corvel.circuit", corvel.circuit.__all__),
    ("reference/corvel.html", "corvel", stub_names()),
], ids=["corvel.jax", "corvel.circuit", "corvel"])
def test_reference_lists_every_public_name(page, module, names):
    html = built_page(page)
    assert len(names) > 10
    missing = [name for name in names if f'id="{module}.{name}"' not in html]
    assert missing == []


def gallery_examples() -> list[str]:
    sys.path.insert(0, str(DOCS))
    try:
        import gallery
        return gallery.examples()
    finally:
        sys.path.pop(0)


def test_gallery_has_every_example():
    nav = (REPO_ROOT / "mkdocs.yml").read_text()
    names = gallery_examples()
    assert "diode_sweep" in names and "circuit" not in names
    for name in names:
        page = DOCS / "gallery" / f"{name}.md"
        assert page.is_file(), f"no gallery page for {name}.py: python docs/gallery.py {name}"
        assert f"gallery/{name}.md" in nav
        text = page.read_text()
        assert f"python examples/{name}.py" in text and "It prints:" in text
        # A plot the page shows is there, and every example that writes one shows it.
        writes_plot = "savefig" in (REPO_ROOT / "examples" / f"{name}.py").read_text()
        assert (f"]({name}.png)" in text) == writes_plot
        assert not writes_plot or (DOCS / "gallery" / f"{name}.png").stat().st_size > 1000


def test_gallery_has_every_deck():
    sys.path.insert(0, str(DOCS))
    try:
        import gallery
    finally:
        sys.path.pop(0)
    nav, index = (REPO_ROOT / "mkdocs.yml").read_text(), (DOCS / "gallery" / "index.md").read_text()
    names = gallery.decks()
    assert "ota_mismatch" in names and set(names) == set(gallery.DECK_PLOTS)
    for name in names:
        page = DOCS / "gallery" / f"deck_{name}.md"
        assert page.is_file(), f"no gallery page for {name}.cir: python docs/gallery.py {name}.cir"
        assert f"gallery/deck_{name}.md" in nav and f"(deck_{name}.md)" in index
        text = page.read_text()
        # The deck as it is now, the command that runs it, its output and its drawing.
        assert (REPO_ROOT / "examples" / "decks" / f"{name}.cir").read_text().rstrip("\n") in text
        assert f"python -m corvel.circuit examples/decks/{name}.cir" in text and "It prints:" in text
        assert f"](deck_{name}.png)" in text
        assert (DOCS / "gallery" / f"deck_{name}.png").stat().st_size > 1000


# The table of evaluation targets on the custom-calls page


def docs_hooks():
    sys.path.insert(0, str(DOCS))
    try:
        import hooks
        return hooks
    finally:
        sys.path.pop(0)


def test_targets_table_comes_from_the_extension():
    hooks = docs_hooks()
    page = (DOCS / "custom-calls.md").read_text()
    assert page.count(hooks.MARKER) == 1
    rendered = hooks.on_page_markdown(page, page=None)
    assert hooks.MARKER not in rendered
    rows = {line.split("|")[1].strip(" `"): line for line in rendered.splitlines()
            if line.startswith("| `batched_osdi_")}
    targets = corvel.eval_targets()
    assert set(rows) == {t.name for t in targets}
    for t in targets:
        # Every operand and result in order, each result with its extents.
        cells = [cell.strip() for cell in rows[t.name].split("|")[1:-1]]
        assert cells[1:3] == [t.ids, t.outputs]
        assert re.findall(r"`(\w+)`", cells[3]) == list(t.operands)
        assert re.findall(r"`(\w+)` \(([\w, ]+)\)", cells[4]) == [
            (name, ", ".join(extents)) for name, _, extents in t.results]
    for name, operands, results in targets[0].options:
        assert f"| `{name}` |" in rendered


def test_site_publishes_no_build_scripts():
    html = built_page("index.html")  # skips without a built site
    assert html
    site = pathlib.Path(os.environ["CORVEL_DOCS_SITE"])
    assert sorted(p.name for p in site.rglob("*.py")) == []
    assert "batched_osdi_noise_eval_handle" in (site / "custom-calls.html").read_text()


@pytest.mark.parametrize("folder, pattern", [
    ("examples", "*.py"), ("examples/decks", "*.cir"),
    ("python/corvel", "*.py"), ("python/corvel/jax", "_*.py"), ("python/corvel/circuit", "_*.py"),
])
def test_layout_names_every_file(folder, pattern):
    layout = (DOCS / "layout.md").read_text()
    files = sorted((REPO_ROOT / folder).glob(pattern))
    assert files
    missing = [p.name for p in files if f"`{p.name}`" not in layout]
    assert missing == []


@pytest.mark.parametrize("name", ["SystemAssembly", "LockstepLU", "SampleBatch", "Batch"])
def test_reference_shows_constructors(name):
    html = built_page("reference/corvel-jax.html")
    text = re.sub(r"<[^>]+>", "", html[html.index(f'id="corvel.jax.{name}"'):])
    signature = inspect.signature(getattr(corvel.jax, name).__init__)
    first = next(p for p in signature.parameters if p != "self")
    assert re.search(rf"\b{name}\(\s*{first}\b", text), f"no constructor signature for {name}"


def test_reference_is_ordered_by_concept():
    html = built_page("reference/corvel-jax.html")
    order = [html.index(f'id="corvel.jax.{name}"') for name in
             ("load", "Evaluation", "Batch", "SampleBatch", "SystemAssembly", "CorvelError")]
    assert order == sorted(order)
