"""Where the examples, the benchmarks and the tests find model libraries
that corvel does not ship.

They use PSP 103 (``psp103_nqs.osdi``, compiled from its Verilog-A with
OpenVAF) when it is there and never require it. Set the environment
variable CORVEL_SHARED_MODELS to the folder that holds it. Without it, the
lookup falls back to a ``shared/models`` folder beside the repository or
beside one of the folders above it, where the developers' machines keep it.
"""

import os
import pathlib

REPOSITORY = pathlib.Path(__file__).resolve().parents[1]


def shared_model(name: str) -> pathlib.Path:
    """The path of model library ``name`` in the shared models folder.

    The file need not exist: callers check ``is_file()`` and skip or fall
    back without it.
    """
    configured = os.environ.get("CORVEL_SHARED_MODELS")
    if configured:
        return pathlib.Path(configured) / name
    for folder in REPOSITORY.parents:
        if (folder / "shared" / "models").is_dir():
            return folder / "shared" / "models" / name
    return REPOSITORY.parent / "shared" / "models" / name


def _packaged(name: str) -> pathlib.Path:
    import corvel
    return pathlib.Path(corvel.__file__).parent / "models" / name


# The MOSFET model that ships with corvel, and the real PSP 103 library (an
# OSDI 0.3 library: load it with version=3) when it is present.
PACKAGED_MOSFET = _packaged("mosfet.osdi")
REAL_MOSFET = shared_model("psp103_nqs.osdi")
