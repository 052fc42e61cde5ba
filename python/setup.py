"""Builds the extension with the package's own CMake build (CMakeLists.txt
beside this file) and puts it, with _version.py, into the package.

The engine's sources are those of the folder above (a checkout) or, in an
sdist, the copy beside this file, which scripts/release puts there; VERSION,
the project's one version number, is read from the same place.  An sdist is
made from such a copy only: an sdist of this folder alone would not build.

The build directory is TARNFIT_CMAKE_BUILD_DIR when that is set, otherwise
setuptools' temporary one; CMake runs with the interpreter that runs pip."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = Path(__file__).resolve().parent
ENGINE = HERE if (HERE / "fit").is_dir() else HERE.parent
VERSION = (ENGINE / "VERSION").read_text().strip()


def forget_other_source(build_dir):
    """Drops CMake's cache where it was made for another source folder (the
    top folder's build, which pip ran before 0.2.0), which CMake refuses."""
    cache = build_dir / "CMakeCache.txt"
    if not cache.is_file():
        return
    for line in cache.read_text(errors="replace").splitlines():
        if line.startswith("CMAKE_HOME_DIRECTORY:"):
            if Path(line.split("=", 1)[1]).resolve() != HERE:
                cache.unlink()
                shutil.rmtree(build_dir / "CMakeFiles", ignore_errors=True)
            return


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(os.environ.get("TARNFIT_CMAKE_BUILD_DIR") or
                         Path(self.build_temp).resolve() / "cmake")
        cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(cpus or 1)
        forget_other_source(build_dir)
        subprocess.run(["cmake", "-S", str(HERE), "-B", str(build_dir),
                        "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "tarnfit_python",
                        "-j", jobs], check=True)
        package = build_dir / "python" / "tarnfit"
        built = list(package.glob("_tarnfit*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one _tarnfit module in {build_dir}, found {built}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)
        shutil.copyfile(package / "_version.py", target.parent / "_version.py")


class EngineSdist(sdist):
    """An sdist holds the engine's sources: made from scripts/release's copy."""

    def run(self):
        if ENGINE != HERE:
            raise SystemExit("tarnfit: make the sdist with scripts/release, which puts the "
                             "engine's sources beside setup.py; this folder alone does not build")
        super().run()


setup(version=VERSION,
      ext_modules=[CMakeExtension("tarnfit._tarnfit")],
      cmdclass={"build_ext": CMakeBuild, "sdist": EngineSdist})
