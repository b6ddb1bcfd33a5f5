"""The package as pip installs it, each time into an environment made for the
test: the extension finds oneTBB wherever the `tbb` distribution is (the same
environment, or the base interpreter's site-packages seen from a venv, the
user site or a --target directory), and an editable install imports
corvel.jax and evaluates the packaged diode.

These tests build (or take) a wheel of the project and make environments
with pip: they take minutes. scripts/test.sh hands them the wheel it built in
CORVEL_TEST_WHEEL; without it they build one with the running interpreter's
build packages (pip wheel --no-build-isolation).
"""

import os
import pathlib
import subprocess
import sys

import pytest

from conftest import REPO_ROOT

# The interpreter the venvs are made from, and whose site-packages a venv made
# with --system-site-packages sees.
BASE_PYTHON = getattr(sys, "_base_executable", sys.executable)

# Run in every layout: imports corvel, checks that it is the extension module
# and that the oneTBB the process uses is the `tbb` distribution's own file,
# loads the packaged diode and prints where things came from.
PROBE = r"""
import ctypes, importlib.machinery, importlib.metadata, os, pathlib, sys
import corvel
so = pathlib.Path(corvel.__file__)
assert so.name.startswith("_corvel.") and any(so.name.endswith(s) for s in importlib.machinery.EXTENSION_SUFFIXES), so
assert hasattr(ctypes.CDLL(corvel.__file__), "load_osdi_library")
meta = corvel.load_osdi_library(str(so.parent / "models" / "diode.osdi"))
assert meta.success and meta.num_nodes == 3, corvel.get_last_error()
tbb = [str(f.locate().resolve()) for f in importlib.metadata.files("tbb") if f.name == "libtbb.so.12"]
mapped = {line.split()[-1] for line in open("/proc/self/maps") if line.rstrip().endswith("libtbb.so.12")}
assert mapped == set(tbb), (mapped, tbb)
print("corvel", so)
print("tbb", tbb[0])
"""


def run(command, *, env=None, cwd=None, timeout=1800):
    clean = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "PYTHONPATH", "PYTHONUSERBASE")}
    clean.update(env or {})
    result = subprocess.run([str(c) for c in command], env=clean, cwd=cwd, capture_output=True, text=True,
                            timeout=timeout)
    shown = " ".join(str(c) if "\n" not in str(c) else "<script>" for c in command)
    assert result.returncode == 0, f"{shown}\n{result.stdout[-2000:]}\n{result.stderr[-4000:]}"
    return result.stdout


def probe(python, workdir, env=None) -> dict:
    """Runs PROBE with `python` outside the repository; returns what it printed."""
    out = run([python, "-c", PROBE], env=env, cwd=workdir)
    return dict(line.split(" ", 1) for line in out.splitlines() if line.startswith(("corvel ", "tbb ")))


def make_venv(path: pathlib.Path, *, system_site_packages: bool) -> pathlib.Path:
    run([BASE_PYTHON, "-m", "venv", *(["--system-site-packages"] if system_site_packages else []), path])
    return path / "bin" / "python"


def pip(python, *args):
    return run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", *args])


def base_has(*distributions) -> bool:
    code = "import importlib.metadata as m, sys; [m.version(d) for d in sys.argv[1:]]"
    return subprocess.run([BASE_PYTHON, "-c", code, *distributions], capture_output=True).returncode == 0


@pytest.fixture(scope="module")
def wheel(tmp_path_factory) -> pathlib.Path:
    given = os.environ.get("CORVEL_TEST_WHEEL")
    if given:
        return pathlib.Path(given)
    out = tmp_path_factory.mktemp("wheel")
    run([sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "-w", out, REPO_ROOT])
    (built,) = out.glob("corvel-*.whl")
    return built


@pytest.fixture
def outside(tmp_path) -> pathlib.Path:
    """A working directory outside the repository, so that nothing there is imported."""
    work = tmp_path / "work"
    work.mkdir()
    return work


def test_plain_venv_with_its_own_tbb(wheel, tmp_path, outside):
    python = make_venv(tmp_path / "venv", system_site_packages=False)
    pip(python, "--only-binary", ":all:", wheel)
    found = probe(python, outside)
    assert found["tbb"].startswith(str((tmp_path / "venv").resolve()))


needs_base_tbb = pytest.mark.skipif(not base_has("tbb", "numpy"),
                                    reason="the base interpreter has no tbb or numpy to share")


def base_tbb_outside(prefix: pathlib.Path, found: dict):
    """The case the extension's run path cannot cover: tbb is the base's, not beside corvel."""
    assert not (prefix / "lib" / "libtbb.so.12").exists()
    assert not found["tbb"].startswith(str(prefix.resolve()))
    assert found["corvel"].startswith(str(prefix.resolve()))


@needs_base_tbb
def test_system_site_packages_venv_with_tbb_only_in_the_base(wheel, tmp_path, outside):
    venv = tmp_path / "venv"
    python = make_venv(venv, system_site_packages=True)
    # The base may hold corvel itself (the test script installs the wheel
    # there): without --ignore-installed pip would call it satisfied.
    pip(python, "--no-deps", "--ignore-installed", wheel)
    base_tbb_outside(venv, probe(python, outside))


@needs_base_tbb
def test_user_site_with_tbb_in_the_base(wheel, tmp_path, outside):
    user = tmp_path / "user"
    env = {"PYTHONUSERBASE": str(user)}
    run([BASE_PYTHON, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--user", "--no-deps",
         "--ignore-installed", wheel], env=env)
    base_tbb_outside(user, probe(BASE_PYTHON, outside, env=env))


@needs_base_tbb
def test_target_directory_with_tbb_in_the_base(wheel, tmp_path, outside):
    target = tmp_path / "target"
    pip(BASE_PYTHON, "--no-deps", "--target", target, wheel)
    base_tbb_outside(target, probe(BASE_PYTHON, outside, env={"PYTHONPATH": str(target)}))


# An editable install (scikit-build-core's redirecting finder) in a venv that
# takes the build packages and JAX from the base interpreter.
EDITABLE_PROBE = r"""
import pathlib, sys
import numpy as np
import jax
jax.config.update("jax_enable_x64", True)
import corvel, corvel.jax as cj
assert pathlib.Path(corvel.__file__).is_relative_to(sys.prefix), corvel.__file__
diode = cj.load(pathlib.Path(corvel.__file__).parent / "models" / "diode.osdi", analysis="dc")
out = diode.evaluate(np.array([[0.7, 0.0, 0.69]]), diode.params(1, rs=5.0))
current = float(out.currents[0, 0])
assert 1e-4 < current < 1e-1, current
print("corvel.jax", cj.__file__)
"""


@pytest.mark.skipif(not base_has("scikit-build-core", "nanobind", "tbb-devel", "jax"),
                    reason="the base interpreter lacks the build packages or JAX")
def test_editable_install_imports_corvel_jax(tmp_path, outside):
    python = make_venv(tmp_path / "venv", system_site_packages=True)
    pip(python, "--no-build-isolation", "-Cbuild-dir=" + str(tmp_path / "build"), "-e", REPO_ROOT)
    out = run([python, "-c", EDITABLE_PROBE], cwd=outside)
    assert "corvel.jax " in out
