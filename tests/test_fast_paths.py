"""Every fast path of the speed layer is really taken on its warm path.

The suite passes on a build with no remembered lookups at all, so a fast path
that is never taken would go unnoticed by it. A build configured with
KELVO_COUNT_HITS counts each time a remembered answer replaces the full
lookup; each case here runs a warm-up in an interpreter of its own over such a
build, then the same member many more times, and the count of its fast path
must grow by at least one per call.
"""
from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CALLS = 500


@pytest.fixture(scope="module")
def counting_build(tmp_path_factory):
    """The extension built with hit counters, outside the source tree."""
    build = tmp_path_factory.mktemp("hits")
    package = build / "pkg"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                    f"-DPython3_EXECUTABLE={sys.executable}", "-DKELVO_COUNT_HITS=ON",
                    "-DKELVO_PGO=off", f"-DKELVO_PACKAGE_DIR={package}"],
                   check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build), f"-j{os.cpu_count() or 2}"], check=True,
                   capture_output=True)
    (built,) = package.glob("driver*.so")
    return built


PRELUDE = """
import importlib.util, sys, types
from fakes import FakeGdal, FakeShadow, option_list, raster_shadow, vector_shadow
spec = importlib.util.spec_from_file_location("kelvo._algos.geo.driver", sys.argv[1])
mod = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mod)
g = vars(mod)
g["_gdal"] = FakeGdal(raster_shadow("R", DMD_LONGNAME="Long"), vector_shadow("V"))
d = mod.Driver("R")
calls = int(sys.argv[2])
"""

# Per fast path: the set-up, then the member that takes it (`{n}` times).
CASES = {
    "global": ("", "d.name"),
    "module_attribute": (
        """
        m = types.ModuleType("gdal_module")
        m.Driver_ShortName_get = lambda shadow: shadow.name
        g["_gdal"] = m
        """, "d.name"),
    "instance_load": ("", "d.name"),
    "instance_store": ("", "mod.Driver('R')"),
    "property": ("", "d.category"),
    "getset": ("xml = option_list(('A', {}, ['p']))", "mod.read_xml_to_dict(xml)"),
    "method": ("", "d.long_name"),
    "isinstance": ("shadow = g['_gdal'].drivers[0]", "mod._to_driver_shadow_(shadow)"),
    "class_call": ("", "mod.Driver('R')"),
    # The real binding: its own functions entered directly, and handed the
    # SWIG object of the proxy.
    "binding_this": ("from osgeo import _gdal; g['_gdal'] = _gdal; t = mod.Driver('GTiff')",
                     "t.name"),
    "binding_direct": ("from osgeo import _gdal; g['_gdal'] = _gdal; t = mod.Driver('GTiff')",
                       "t.long_name"),
}


# Two classes through the same member, in turn: each class keeps its own
# entry, so every read of the pair takes the fast path. The constructors'
# isinstance tests against Driver see five classes in turn (str, int, the
# handle's, Driver, RasterDriver; eight checks a round): each pair keeps its
# entry too, so after the first round every check hits.
TWO_CLASSES = """
r = mod.RasterDriver("R")
v = mod.VectorDriver("V")
shadow = g["_gdal"].drivers[0]
kinds = ["R", 0, shadow, d, r]
"""
# path: (member, fast paths taken per round at the least)
ALTERNATING = {
    "method": ("r.long_name; v.long_name", 2),
    "instance_load": ("r.long_name; v.long_name", 2),
    "property": ("r.creation_options; v.creation_options", 2),
    "isinstance": ("for x in kinds: mod.Driver(x)", 8),
}


def hits(built, path, setup, member, calls, tmp_path):
    program = PRELUDE + textwrap.dedent(setup) + f"""
for _ in range(50):
    {member}
for _ in range(calls):
    {member}
"""
    report = tmp_path / f"{path}-{calls}.txt"
    env = dict(os.environ, KELVO_HITS_FILE=str(report),
               PYTHONPATH=os.pathsep.join([str(ROOT), str(ROOT / "tests")]))
    subprocess.run([sys.executable, "-c", program, str(built), str(calls)], check=True, env=env,
                   cwd=ROOT, timeout=120)
    counts = dict(line.split() for line in report.read_text().splitlines())
    assert set(counts) == set(CASES)
    return int(counts[path])


def test_every_fast_path_has_a_case():
    header = (ROOT / "src" / "speed" / "hits.h").read_text()
    listed = header.split("#define KELVO_FAST_PATHS(X)")[1].split("namespace")[0]
    names = {part.split(")")[0] for part in listed.split("X(")[1:]}
    assert names == set(CASES)


# Only CPython 3.11 has these: dict version tags that tell an unchanged dict,
# and the internals (inline values, shared keys) the build reads there.
ONLY_311 = {"global", "module_attribute", "instance_load", "instance_store", "method",
            "binding_this", "binding_direct"}


@pytest.mark.parametrize("path", sorted(CASES))
def test_fast_path_is_taken_when_warm(counting_build, tmp_path, path):
    if path in ONLY_311 and sys.version_info[:2] != (3, 11):
        pytest.skip("this fast path needs CPython 3.11")
    setup, member = CASES[path]
    before = hits(counting_build, path, setup, member, 0, tmp_path)
    after = hits(counting_build, path, setup, member, CALLS, tmp_path)
    assert after - before >= CALLS, (before, after)


@pytest.mark.parametrize("path", sorted(ALTERNATING))
def test_two_classes_in_turn_keep_their_fast_path(counting_build, tmp_path, path):
    if path in ONLY_311 and sys.version_info[:2] != (3, 11):
        pytest.skip("this fast path needs CPython 3.11")
    member, per_round = ALTERNATING[path]
    before = hits(counting_build, path, TWO_CLASSES, member, 0, tmp_path)
    after = hits(counting_build, path, TWO_CLASSES, member, CALLS, tmp_path)
    assert after - before >= per_round * CALLS, (before, after)
