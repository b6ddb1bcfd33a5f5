"""MkDocs hooks of the documentation site (mkdocs.yml, ``hooks:``).

The page on the raw custom calls shows the table of evaluation targets as
the installed extension describes it (``corvel.eval_targets()``): the page
holds a marker that this hook replaces with the table, so that the page
cannot drift from the handlers.
"""

from __future__ import annotations

MARKER = "<!-- eval-targets-table -->"


def _slot(name: str, dtype: str, extents) -> str:
    shape = ", ".join(extents)
    kind = "" if dtype == "float64" else f" {dtype}"
    return f"`{name}` ({shape}){kind}"


def targets_table() -> str:
    """The table of evaluation targets as Markdown: one row per target
    (capsule function, id kind, output set, operands, results, the options
    it takes), then one per option (attribute, the operands and results it
    appends after the target's own)."""
    import corvel

    targets = corvel.eval_targets()
    lines = ["| target (capsule function) | ids | outputs | operands | results | options |",
             "|---|---|---|---|---|---|"]
    options: dict[str, tuple] = {}
    for t in targets:
        operands = ", ".join(f"`{name}`" for name in t.operands)
        results = ", ".join(_slot(*result) for result in t.results)
        taken = ", ".join(f"`{name}`" for name, _, _ in t.options) or "none"
        lines.append(f"| `{t.name}` | {t.ids} | {t.outputs} | {operands} | {results} | {taken} |")
        for name, added_operands, added_results in t.options:
            options.setdefault(name, (added_operands, added_results))
    lines += ["", "| option (attribute) | appends operands | appends results |", "|---|---|---|"]
    for name, (operands, results) in options.items():
        appended = ", ".join(f"`{o}`" for o in operands) or "none"
        added = ", ".join(_slot(*r) for r in results) or "none"
        lines.append(f"| `{name}` | {appended} | {added} |")
    return "\n".join(lines) + "\n"


def on_page_markdown(markdown: str, page, **kwargs) -> str:
    if MARKER not in markdown:
        return markdown
    return markdown.replace(MARKER, targets_table())
