"""OSDI Batched Evaluator for JAX.

``corvel`` is the extension module itself (``_corvel<suffix>`` in this
directory; ``corvel.__file__`` names it, the shared object that also carries
the C functions of ``core/corvel.h``). This file only loads it in its own
place, after making sure the loader finds oneTBB.

The extension needs ``libtbb.so.12``, which the PyPI distribution ``tbb``
installs into the ``lib`` directory of the environment it is installed in.
That is not always the environment corvel is in: a venv made with
``--system-site-packages`` may use the base Python's ``tbb``, and the
extension's run path (``$ORIGIN/../../..``, the ``lib`` beside its own
``site-packages``) cannot know where that is. So the library is loaded first
from the files of the ``tbb`` distribution that this interpreter sees; the
loader then takes it for the extension's ``libtbb.so.12``, found by its
soname.
"""

import ctypes
import importlib.machinery
import importlib.util
import os
import sys


def _load_tbb() -> None:
    try:
        ctypes.CDLL("libtbb.so.12", mode=os.RTLD_NOLOAD)
        return  # already in the process: the loader reuses it
    except OSError:
        pass
    from importlib import metadata

    try:
        files = metadata.files("tbb") or []
    except metadata.PackageNotFoundError:
        return  # left to the extension's run path and the loader's search
    for file in files:
        if file.name == "libtbb.so.12":
            path = file.locate()
            if os.path.isfile(path):
                ctypes.CDLL(os.fspath(path))
            return


def _load_extension():
    found = importlib.util.find_spec(__name__ + "._corvel")
    if found is None or found.origin is None:
        raise ImportError(f"corvel: the extension module _corvel is missing from {__path__}",
                          name=__name__)
    loader = importlib.machinery.ExtensionFileLoader(__name__, found.origin)
    spec = importlib.util.spec_from_file_location(
        __name__, found.origin, loader=loader,
        submodule_search_locations=list(__spec__.submodule_search_locations))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_load_tbb()
# The import system hands out whatever sys.modules holds once this file has
# run: the extension module, with this package's __path__ for corvel.jax.
sys.modules[__name__] = _load_extension()
