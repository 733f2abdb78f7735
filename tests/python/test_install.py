"""pip install . into a fresh virtual environment that sees Debian's numpy, from no package
registry, through the build backend of pyproject.toml: the package imports there, from the
environment, and gives the worked start. The module it installs stands alone."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from support import SOURCE, worked_calls


def test_pip_install_into_a_fresh_venv(tmp_path):
    build = os.environ.get("CORTI_BUILD_DIR")
    if not build:
        pytest.skip("CORTI_BUILD_DIR does not name the build folder to build the module in")
    venv = tmp_path / "venv"
    made = subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"python3 -m venv fails here (python3-venv): {made.stderr.strip()}")
    python = venv / "bin" / "python"
    # The backend builds the module with CMake in the suite's own build folder, where it is
    # up to date, rather than in a new one: the install path is the same, minutes shorter.
    env = dict(os.environ, CORTI_CMAKE_BUILD_DIR=build, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)
    install = subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", str(SOURCE)],
                             capture_output=True, text=True, env=env)
    assert install.returncode == 0, install.stdout + install.stderr
    start = next(c for c in worked_calls() if c.name == "haircell_start")
    signal, fs = (repr(v.ravel().tolist()) for v in start.inputs)
    check = subprocess.run([str(python), "-c", (
        "import corti, importlib.metadata as m\n"
        "print(corti.__file__)\n"
        "print(m.version('corti'), corti.__version__)\n"
        f"print(' '.join(v.hex() for v in corti.haircell({signal}, {fs}[0]).ravel()))\n"
    )], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert check.returncode == 0, check.stderr
    where, versions, got = check.stdout.splitlines()
    assert Path(where).is_relative_to(venv)
    installed, module = versions.split()
    assert installed == module
    assert got.split() == [v.hex() for v in start.outputs[0].ravel()]


def test_the_module_stands_alone_without_the_stand_in_host():
    # It reads sounds and writes MAT-files through corti's own io and job libraries, linked
    # in; the stand-in host is neither a library it needs nor code linked into it.
    import corti._corti as module

    readelf, nm = shutil.which("readelf"), shutil.which("nm")
    if not readelf or not nm:
        pytest.skip("readelf and nm (binutils) are needed to look inside the module")
    dynamic = subprocess.run([readelf, "-d", module.__file__], capture_output=True, text=True, check=True)
    needed = [line.split("[")[1].rstrip("]") for line in dynamic.stdout.splitlines() if "(NEEDED)" in line]
    assert needed, dynamic.stdout
    assert not [n for n in needed if "corti" in n], needed
    symbols = subprocess.run([nm, "-D", "--defined-only", module.__file__], capture_output=True, text=True,
                             check=True)
    host = [line.split()[-1] for line in symbols.stdout.splitlines() if line.split()[-1].startswith("mx")]
    assert not host, host
    # Only the module's entry: the corti objects linked into it stay inside it.
    exported = [line.split()[-1] for line in symbols.stdout.splitlines()]
    assert exported == ["PyInit__corti"], exported
