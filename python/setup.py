"""Installs the package over a libquarlin.so.0 that is already installed, found as the build
runs: QUARLIN_LIBRARY (the file itself), else pkg-config's libdir of quarlin, else each prefix of
CMAKE_PREFIX_PATH. The path found is written into quarlin/_library.py, so that the package loads
that library and no other."""

import os
import subprocess
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

SONAME = "libquarlin.so.0"
HERE = Path(__file__).resolve().parent


def candidates():
    if os.environ.get("QUARLIN_LIBRARY"):
        yield Path(os.environ["QUARLIN_LIBRARY"])
        return
    try:
        libdir = subprocess.run(["pkg-config", "--variable=libdir", "quarlin"], check=True,
                                capture_output=True, text=True).stdout.strip()
        if libdir:
            yield Path(libdir) / SONAME
    except (OSError, subprocess.CalledProcessError):
        pass
    for prefix in filter(None, os.environ.get("CMAKE_PREFIX_PATH", "").split(os.pathsep)):
        for libdir in ("lib", "lib64", *(f"lib/{d.name}" for d in Path(prefix, "lib").glob("*-*"))):
            yield Path(prefix) / libdir / SONAME


def library_path():
    for candidate in candidates():
        if candidate.is_file():
            return candidate.absolute()
    raise SystemExit(f"quarlin: no {SONAME} found; install quarlin first and give its prefix "
                     "through PKG_CONFIG_PATH or CMAKE_PREFIX_PATH, or the file as QUARLIN_LIBRARY")


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        template = (HERE / "quarlin" / "_library.py.in").read_text()
        target = Path(self.build_lib) / "quarlin" / "_library.py"
        target.write_text(template.replace("@QUARLIN_LIBRARY_PATH@", repr(str(library_path()))))


setup(cmdclass={"build_py": BuildWithLibrary})
