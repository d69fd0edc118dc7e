"""Builds the C++ extension with CMake for `pip install .`.

The build is the one scripts/build.sh makes: profile-guided, from an
instrumented build trained by scripts/pgo_train.py on the real GDAL.
KELVO_PGO=off in the environment builds without the profile.
"""
import glob
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))

if "bdist_wheel" in sys.argv:
    try:
        import wheel  # noqa: F401
    except ImportError:
        sys.exit("building a wheel needs the wheel package: on Debian, apt-get install python3-wheel "
                 "(sh scripts/bootstrap.sh installs everything the build needs)")

# Runs the training against the extension just built into TREE, not the one a
# checkout may hold: pgo_train.py puts the checkout first on sys.path, so the
# package is imported from TREE before the script runs.
TRAIN = """\
import runpy, sys
tree, script = sys.argv[1:3]
sys.path.insert(0, tree)
import kelvo._algos.geo.driver as built
if not built.__file__.startswith(tree):
    sys.exit(f"training would run {built.__file__}, not the build in {tree}")
sys.argv = [script]
runpy.run_path(script, run_name="__main__")
"""


class CMakeBuild(build_ext):
    """Hands the extension to CMake instead of distutils' compiler flags."""

    def build_extension(self, ext):
        if shutil.which("cmake") is None:
            sys.exit("the extension is built with CMake, which is not installed: on Debian, "
                     "apt-get install cmake g++ make (sh scripts/bootstrap.sh installs everything "
                     "the build needs)")
        out_dir = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        build_dir = os.path.join(os.path.abspath(self.build_temp), "cmake")
        pgo = os.environ.get("KELVO_PGO", "on")
        if pgo == "off":
            self._cmake(build_dir, out_dir, "off")
            return
        if pgo != "on":
            sys.exit(f"KELVO_PGO={pgo!r}: use 'on' (the default, a profile-guided build) or 'off'")
        self._check_training_can_run()
        # A profile left from an earlier build of other sources would mislead this one.
        for stale in glob.glob(os.path.join(build_dir, "**", "*.gcda"), recursive=True):
            os.remove(stale)
        self._cmake(build_dir, out_dir, "generate")
        # out_dir is TREE/kelvo/_algos/geo.
        tree = os.path.dirname(os.path.dirname(os.path.dirname(out_dir)))
        subprocess.check_call([sys.executable, "-c", TRAIN, tree,
                               os.path.join(ROOT, "scripts", "pgo_train.py")])
        self._cmake(build_dir, out_dir, "use")

    @staticmethod
    def _cmake(build_dir, out_dir, pgo):
        subprocess.check_call([
            "cmake", "-S", ROOT, "-B", build_dir,
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            f"-DKELVO_PACKAGE_DIR={out_dir}",
            f"-DKELVO_PGO={pgo}",
        ])
        subprocess.check_call(["cmake", "--build", build_dir, f"-j{os.cpu_count() or 2}"])

    @staticmethod
    def _check_training_can_run():
        if subprocess.run([sys.executable, "-c", "import osgeo"], capture_output=True).returncode:
            sys.exit(
                f"the profile-guided build trains on the real GDAL, but {sys.executable} cannot "
                "import osgeo here. Build where it can: in a venv made with "
                "'/usr/bin/python3 -m venv --system-site-packages', with "
                "'pip install --no-build-isolation .'; or set KELVO_PGO=off for a build without "
                "the profile.")


setup(
    ext_modules=[Extension("kelvo._algos.geo.driver", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
