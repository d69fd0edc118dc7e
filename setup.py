"""Builds the C++ extension with CMake for `pip install .`."""
import os
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    """Hands the extension to CMake instead of distutils' compiler flags."""

    def build_extension(self, ext):
        out_dir = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        build_dir = os.path.join(os.path.abspath(self.build_temp), "cmake")
        subprocess.check_call([
            "cmake", "-S", ROOT, "-B", build_dir,
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            f"-DKELVO_PACKAGE_DIR={out_dir}",
        ])
        subprocess.check_call(["cmake", "--build", build_dir, f"-j{os.cpu_count() or 2}"])


setup(
    ext_modules=[Extension("kelvo._algos.geo.driver", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
