"""The wheel's one module, built by CMake (pyproject.toml has the rest)."""
import os
import pathlib
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext


class cmake_build_ext(build_ext):
    """Builds the module for this interpreter and installs CMake's python3
    component straight into the wheel's tree."""

    def run(self):
        build = pathlib.Path(self.build_temp, "cmake")
        os.environ.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        for command in (
                ["-S", ".", "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                 "-DMORVANE_MANUAL=OFF", f"-DPython3_EXECUTABLE={sys.executable}",
                 "-DMORVANE_PYTHON3_INSTALL_DIR=."],
                ["--build", build, "--target", "morvane_python3"],
                ["--install", build, "--component", "python3", "--strip",
                 "--prefix", self.build_lib]):
            subprocess.run(["cmake", *map(str, command)], check=True)
        if any(pathlib.Path(self.build_lib).glob("morvane.abi3.*")):
            self.get_finalized_command("bdist_wheel").py_limited_api = "cp38"


# Everything setuptools makes goes under build/wheel, beside CMake's trees.
os.makedirs("build/wheel", exist_ok=True)
setup(ext_modules=[Extension("morvane", sources=[])],
      cmdclass={"build_ext": cmake_build_ext},
      options={"build": {"build_base": "build/wheel"}, "egg_info": {"egg_base": "build/wheel"}})
