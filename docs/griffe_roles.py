"""A griffe extension for the API reference: the docstrings of corvel.jax
write cross-references as Sphinx roles (:class:`Model`, :meth:`Model.prepare`);
on the MkDocs site they become plain code spans."""

import re

import griffe

ROLE = re.compile(r":(?:class|meth|func|attr|data|exc|mod|obj):`~?([^`]+)`")


class SphinxRoles(griffe.Extension):
    def on_object(self, *, obj, **kwargs) -> None:
        if obj.docstring is not None:
            obj.docstring.value = ROLE.sub(r"`\1`", obj.docstring.value)
