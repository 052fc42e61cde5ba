"""Builds the extension with the project's own CMake build (the repository
root's CMakeLists.txt with TARNFIT_PYTHON=ON) and puts it into the package.

The build directory is TARNFIT_CMAKE_BUILD_DIR when that is set, otherwise
setuptools' temporary one; CMake runs with the interpreter that runs pip."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent.parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(os.environ.get("TARNFIT_CMAKE_BUILD_DIR") or
                         Path(self.build_temp).resolve() / "cmake")
        cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(cpus or 1)
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir),
                        "-DCMAKE_BUILD_TYPE=Release", "-DTARNFIT_PYTHON=ON",
                        "-DTARNFIT_TESTS=OFF", "-DTARNFIT_BENCH=OFF", "-DTARNFIT_OCTAVE=OFF",
                        f"-DPython_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "tarnfit_python",
                        "-j", jobs], check=True)
        built = list((build_dir / "python" / "tarnfit").glob("_tarnfit*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one _tarnfit module in {build_dir}, found {built}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(ext_modules=[CMakeExtension("tarnfit._tarnfit")], cmdclass={"build_ext": CMakeBuild})
