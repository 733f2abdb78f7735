"""The compiled module corti._corti, built by the project's CMake for pip install.

setuptools hands the build to CMake: configure a build folder for this interpreter (or use
the one CORTI_CMAKE_BUILD_DIR names, configured already), build the target corti_python
and copy the module into the wheel beside the pure-Python package. Everything else is in
pyproject.toml.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        given = os.environ.get("CORTI_CMAKE_BUILD_DIR")
        build = Path(given).resolve() if given else Path(self.build_temp).resolve() / "cmake"
        if not (build / "CMakeCache.txt").exists():
            build.mkdir(parents=True, exist_ok=True)
            subprocess.run(
                [
                    "cmake", "-S", str(SOURCE), "-B", str(build),
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    f"-DPython3_EXECUTABLE={sys.executable}",
                    "-DCORTI_BUILD_TESTS=OFF", "-DCORTI_BUILD_BENCHMARKS=OFF", "-DCORTI_OCTAVE=OFF",
                ],
                check=True,
            )
        jobs = str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build), "--target", "corti_python", "-j", jobs], check=True)
        built = next((build / "python" / "corti").glob("_corti*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    ext_modules=[Extension("corti._corti", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # setuptools' own build folder, apart from the CMake build folder build/ of the README.
    options={"build": {"build_base": "build-pip"}},
)
