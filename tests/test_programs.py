"""Whole programs, each run in an interpreter of its own: once over a fresh
load of the extension and once over its plain-Python twin (twin.py), and both
must print the same.

A process of its own suits the cases here: a fault that crashes the
interpreter fails only its own run, and what happens to freed memory depends
on everything the process allocated before, which a fresh process keeps
small and repeatable. Each program prints what it saw; the twin's output is
also checked, so a program that goes wrong on both sides does not pass.
"""
from __future__ import annotations

import glob
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests"

PRELUDE = """
import gc, importlib.util, sys, types
from fakes import FakeGdal, FakeShadow, raster_shadow
from kelvo._algos.geo import driver as _extension
from twin import load_twin

def fresh():
    if sys.argv[1] == "twin":
        return load_twin()
    m = importlib.util.module_from_spec(_extension.__spec__)
    _extension.__spec__.loader.exec_module(m)
    return m

mod = fresh()
g = vars(mod)
"""


def run(which: str, program: str) -> tuple[int, str]:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), str(TESTS)]))
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(program), which],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout + done.stderr


def same_as_twin(program: str) -> str:
    """Runs the program on both modules; returns the twin's output."""
    twin = run("twin", program)
    assert twin[0] == 0, twin[1]
    assert run("extension", program) == twin
    return twin[1]


# A running member holds itself: its getter re-initialises the very property
# that holds it, which drops the last reference to the running function.
GETTER_REPLACES_ITS_PROPERTY = """
gdal = FakeGdal(raster_shadow("R"))
g["_gdal"] = gdal
prop = vars(mod.Driver)["name"]

def replace_then_fail(shadow):
    prop.__init__(lambda self: "replaced")
    gc.collect()
    raise ValueError("getter replaced")

gdal.Driver_ShortName_get = replace_then_fail
d = mod.Driver("R")
for attempt in range(2):
    try:
        print(d.name)
    except ValueError as exc:
        print("raised", exc)
"""


def test_a_getter_that_drops_its_own_function():
    assert same_as_twin(GETTER_REPLACES_ITS_PROPERTY) == "raised getter replaced\nreplaced\n"


# A remembered isinstance answer for a class that is freed must not answer
# for a new class made at the same address, which has an __instancecheck__.
CLASS_AT_A_FREED_ADDRESS = """
class Meta(type):
    def __instancecheck__(cls, inst):
        print("asked", cls.__name__)
        return True

class Holder:
    def __init__(self, shadow):
        self._driver = shadow

shadow = raster_shadow("R")
h = Holder(shadow)
g["Driver"] = type("Plain", (), {})
for _ in range(200):
    assert mod._to_driver_shadow_(h) is None
freed = id(g["Driver"])
g["Driver"] = None
gc.collect()
kept = []
for attempt in range(10000):
    cls = Meta("Checked", (), {})
    if id(cls) == freed:
        break
    kept.append(cls)
else:
    sys.exit("no class was made at the freed address")
g["Driver"] = cls
print(mod._to_driver_shadow_(h) is shadow)
"""


def test_isinstance_asks_a_new_class_at_a_freed_address():
    assert same_as_twin(CLASS_AT_A_FREED_ADDRESS) == "asked Checked\nTrue\n"


# A dict with a key that is not an exact str runs that key's __eq__ at every
# lookup that meets it; no remembered answer may skip those calls.
KEY_WITH_ITS_OWN_EQ = """
class Key(str):
    compared = 0
    def __eq__(self, other):
        Key.compared += 1
        return str.__eq__(self, other)
    __hash__ = str.__hash__

gdal = FakeGdal(raster_shadow("R"))
g["_gdal"] = gdal
d = mod.Driver("R")
for _ in range(50):
    d.name
where = sys.argv[2]
if where == "globals":
    del g["_gdal"]
    g[Key("_gdal")] = gdal
elif where == "builtins":
    del g["_gdal"]
    import builtins
    vars(builtins)[Key("_gdal")] = gdal
else:
    m = types.ModuleType("gdal_module")
    vars(m)[Key("Driver_ShortName_get")] = gdal.Driver_ShortName_get
    g["_gdal"] = m
for _ in range(10):
    assert d.name == "R"
print(Key.compared)
"""


@pytest.mark.parametrize("where", ["globals", "builtins", "module attribute"])
def test_dict_keys_that_are_not_exact_str(where):
    program = KEY_WITH_ITS_OWN_EQ.replace('sys.argv[2]', repr(where))
    assert same_as_twin(program) == "10\n"


# ---- the build refuses an interpreter it was not built for -------------------

def python_version(path):
    out = subprocess.run([path, "-c", "import sys; print(*sys.version_info[:2])"],
                         capture_output=True, text=True, timeout=30).stdout.split()
    return tuple(map(int, out)) if len(out) == 2 else None


def other_interpreters():
    """CPython 3 interpreters on this machine of another feature release."""
    found = {}
    for path in sorted(glob.glob("/root/.pyenv/versions/3.*/bin/python3") +
                       glob.glob("/usr/bin/python3.[0-9]*") +
                       glob.glob("/usr/local/bin/python3.[0-9]*")):
        if not os.access(path, os.X_OK) or path.endswith("-config"):
            continue
        try:
            version = python_version(path)
        except OSError:
            continue
        if version and version != sys.version_info[:2]:
            found.setdefault(version, path)
    return [pytest.param(path, id=f"{v[0]}.{v[1]}") for v, path in sorted(found.items())]


INTERPRETERS = other_interpreters()

LOAD_BY_PATH = """
import importlib.util, sys
spec = importlib.util.spec_from_file_location("kelvo._algos.geo.driver", sys.argv[1])
try:
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
except ImportError as exc:
    print("ImportError:", exc)
else:
    print("loaded", sorted(vars(module)))
"""


@pytest.mark.skipif(not INTERPRETERS, reason="no CPython of another feature release here")
@pytest.mark.parametrize("python", INTERPRETERS or [None])
def test_another_interpreter_is_refused(drv, python):
    built = drv.__file__
    done = subprocess.run([python, "-c", LOAD_BY_PATH, built], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    mine = "%d.%d" % sys.version_info[:2]
    if python_version(python) < sys.version_info[:2]:
        # An older one may lack functions the build links to: then the loader
        # refuses before the module can.
        assert done.stdout.startswith("ImportError: "), done.stdout
        if "undefined symbol" in done.stdout:
            return
    assert done.stdout.startswith("ImportError: kelvo._algos.geo.driver was built for CPython "
                                  f"{mine} and cannot be loaded into CPython "
                                  f"{python_version(python)[0]}."), done.stdout
