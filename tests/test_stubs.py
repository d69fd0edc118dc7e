"""driver.pyi against the compiled module it describes.

The extension carries no type information of its own, so the stub is all a
type checker or editor knows about it; a member missing, misnamed, of the
wrong kind or with other parameters there silently misleads every user.
"""
from __future__ import annotations

import ast
import inspect
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from kelvo._algos.geo import base
from kelvo._algos.geo import driver as real

ROOT = Path(__file__).resolve().parents[1]
STUB = ROOT / "kelvo" / "_algos" / "geo" / "driver.pyi"
TREE = ast.parse(STUB.read_text(), filename=str(STUB))

# Attributes every class gets from the class statement, not from its body.
CLASS_BOILERPLATE = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"}
CLASSES = sorted(name for name, value in vars(real).items() if isinstance(value, type))


def _is_type_alias(node: ast.AnnAssign) -> bool:
    ann = node.annotation
    return (isinstance(ann, ast.Name) and ann.id == "TypeAlias") or (
        isinstance(ann, ast.Attribute) and ann.attr == "TypeAlias")


def stub_module_names() -> dict[str, str]:
    """The names the stub says the module binds, with what binds them.

    Follows the stub rules of type checkers: an import binds a public name
    only as ``from m import x as x``; a private type alias is the stub's own.
    """
    names = {}
    for node in TREE.body:
        if isinstance(node, ast.ImportFrom):
            source = "." * node.level + (node.module or "")
            for alias in node.names:
                if alias.asname == alias.name:
                    names[alias.name] = f"import from {source}"
        elif isinstance(node, ast.ClassDef):
            names[node.name] = "class"
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = "function"
        elif isinstance(node, ast.AnnAssign) and not _is_type_alias(node):
            names[node.target.id] = "variable"
        elif isinstance(node, ast.Assign):
            names.update((t.id, "variable") for t in node.targets)
    return names


def real_module_names() -> dict[str, str]:
    names = {}
    for name, value in vars(real).items():
        if name.startswith("__") and name.endswith("__"):
            continue
        if isinstance(value, type) and value.__module__ == real.__name__:
            names[name] = "class"
        elif callable(value) and getattr(value, "__module__", None) == real.__name__:
            names[name] = "function"
        elif value is getattr(base, name, object()):
            names[name] = "import from .base"
        else:
            names[name] = "variable"
    return names


def stub_class(name: str) -> ast.ClassDef:
    (node,) = [n for n in TREE.body if isinstance(n, ast.ClassDef) and n.name == name]
    return node


def stub_function(name: str) -> ast.FunctionDef:
    (node,) = [n for n in TREE.body if isinstance(n, ast.FunctionDef) and n.name == name]
    return node


def stub_members(cls: ast.ClassDef) -> dict[str, tuple[str, ast.FunctionDef]]:
    """Member name -> ("property" | "settable property" | "method", getter/def)."""
    members: dict[str, tuple[str, ast.FunctionDef]] = {}
    for node in cls.body:
        if not isinstance(node, ast.FunctionDef):
            continue
        decorators = {ast.unparse(d) for d in node.decorator_list}
        if "property" in decorators:
            members[node.name] = ("property", node)
        elif f"{node.name}.setter" in decorators or f"{node.name}.deleter" in decorators:
            members[node.name] = ("settable property", members[node.name][1])
        else:
            assert node.name not in members, f"{cls.name}.{node.name} defined twice in the stub"
            members[node.name] = ("method", node)
    return members


def real_members(cls: type) -> dict[str, tuple[str, object]]:
    members = {}
    for name, value in vars(cls).items():
        if name in CLASS_BOILERPLATE:
            continue
        if isinstance(value, property):
            kind = "property" if value.fset is None and value.fdel is None else "settable property"
            members[name] = (kind, value.fget)
        else:
            members[name] = ("method", value)
    return members


_NO_DEFAULT = object()


def stub_parameters(fn: ast.FunctionDef) -> list[tuple[str, str, object]]:
    """(name, kind, default) per parameter; default ``...`` means "has one, unstated"."""
    a = fn.args
    positional = [(p, "POSITIONAL_ONLY") for p in a.posonlyargs] + [
        (p, "POSITIONAL_OR_KEYWORD") for p in a.args]
    defaults = [_NO_DEFAULT] * (len(positional) - len(a.defaults)) + list(a.defaults)
    params = [(p.arg, kind, d) for (p, kind), d in zip(positional, defaults)]
    if a.vararg:
        params.append((a.vararg.arg, "VAR_POSITIONAL", _NO_DEFAULT))
    params += [(p.arg, "KEYWORD_ONLY", _NO_DEFAULT if d is None else d)
               for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        params.append((a.kwarg.arg, "VAR_KEYWORD", _NO_DEFAULT))
    return [(name, kind, d if d is _NO_DEFAULT else ast.literal_eval(d))
            for name, kind, d in params]


def real_parameters(fn: object) -> list[tuple[str, str, object]]:
    return [(p.name, p.kind.name, _NO_DEFAULT if p.default is p.empty else p.default)
            for p in inspect.signature(fn).parameters.values()]


def assert_same_parameters(where: str, stub_fn: ast.FunctionDef, real_fn: object) -> None:
    stub = stub_parameters(stub_fn)
    actual = real_parameters(real_fn)
    shape = lambda params: [(n, k, d is not _NO_DEFAULT) for n, k, d in params]  # noqa: E731
    assert shape(stub) == shape(actual), f"{where}: parameters differ"
    # A default the stub spells out must be the real one: editors show it.
    for (name, _, stated), (_, _, default) in zip(stub, actual):
        if stated is not _NO_DEFAULT and stated is not Ellipsis:
            assert (type(stated), stated) == (type(default), default), (
                f"{where}: default of {name!r} is {default!r} in the module, {stated!r} in the stub")


def test_module_binds_the_same_names_the_same_way():
    assert stub_module_names() == real_module_names()


@pytest.mark.parametrize("name", [n for n, k in real_module_names().items() if k == "function"])
def test_module_function_parameters(name):
    assert_same_parameters(name, stub_function(name), getattr(real, name))


@pytest.mark.parametrize("name", CLASSES)
def test_class_members_kinds_and_parameters(name):
    cls = getattr(real, name)
    node = stub_class(name)
    assert [ast.unparse(b) for b in node.bases] == [
        b.__name__ for b in cls.__bases__ if b is not object]

    stub = stub_members(node)
    actual = real_members(cls)
    assert set(stub) == set(actual), (
        f"{name}: missing from the stub {sorted(set(actual) - set(stub))}, "
        f"not in the module {sorted(set(stub) - set(actual))}")
    for member, (kind, real_fn) in actual.items():
        stub_kind, stub_fn = stub[member]
        where = f"{name}.{member}"
        assert stub_kind == kind, f"{where} is a {kind} in the module, a {stub_kind} in the stub"
        assert_same_parameters(where, stub_fn, real_fn)


def test_every_stub_def_is_fully_annotated():
    # An unannotated parameter or result is Any: the checker stops checking.
    missing = []
    for node in ast.walk(TREE):
        if not isinstance(node, ast.FunctionDef):
            continue
        a = node.args
        params = a.posonlyargs + a.args + a.kwonlyargs + [p for p in (a.vararg, a.kwarg) if p]
        in_class = any(node in parent.body for parent in ast.walk(TREE)
                       if isinstance(parent, ast.ClassDef))
        if in_class:
            params = params[1:]  # self
        missing += [f"{node.name}({p.arg})" for p in params if p.annotation is None]
        if node.returns is None:
            missing.append(f"{node.name} -> ?")
    assert missing == []


# --- the stub as mypy reads it -------------------------------------------

GOOD_USE = """\
from pathlib import Path
from typing import Any

from kelvo._algos.geo.driver import (
    DriveStatistics, Driver, RasterDriver, VectorDriver, read_xml_to_dict)
from kelvo._algos.geo.dtypes import RaterDataType
from kelvo._algos.geo.geodatabase import GeoDatabase

stats = DriveStatistics()
count: int = len(stats)
first: Driver = stats[0]
tif_entry: Driver = stats["gtiff"]
rasters: list[Driver] = stats.rasters
report: str = stats._repr_html_()

generic = Driver(first)
flags: tuple[bool, bool, bool] = (generic.is_raster, generic.creatable, generic.virtualio)
exts: list[str] = generic.extensions

tif = RasterDriver()
tif.set_creation_options(COMPRESS="LZW", TILED="YES")
chosen: dict[str, Any] = tif.creation_options
catalogue: dict[str, dict[str, Any]] = tif.creation_options_info
modes: list[str] = tif.compress_modes
mem: GeoDatabase = tif.create(None, 20, 10, 1)
disk: GeoDatabase = tif.create("out.tif", bands=3, ysize=100, xsize=200, dtype=RaterDataType(1))
typed: GeoDatabase = tif.create(None, 20, 10, 1, "Byte")
at_path: GeoDatabase = tif.create(Path("out.tif"), 20, 10, 1)
opened: GeoDatabase = tif.open("out.tif", sibling_files=["out.tif.aux.xml"])

gpkg = VectorDriver("GPKG")
dialects: list[str] = gpkg.sql_dialects
dims: str = gpkg.dimension
source: GeoDatabase = gpkg.create(None)
saved: GeoDatabase = gpkg.create(Path("out.gpkg"))
arrays: tuple[str, ...] = opened.array_names
view: str = source._repr_html_()
parsed: dict[str, dict[str, Any]] = read_xml_to_dict("<CreationOptionList/>")
"""

# Each line marked "# rejected" must be an error; nothing else may be.
BAD_USE = """\
from kelvo._algos.geo.driver import DriveStatistics, RasterDriver, VectorDriver

tif = RasterDriver()
stats = DriveStatistics()
tif.name = "other"  # rejected
tif.create(None)  # rejected
tif.create(None, 20, 10, 1, dtype=1.5)  # rejected
tif.set_creation_options("LZW")  # rejected
stats[1.5]  # rejected
n: int = tif.extensions  # rejected
VectorDriver().compress_modes  # rejected
VectorDriver().create()  # rejected
ok: str = tif.name
"""


@pytest.fixture(scope="module")
def mypy_run(tmp_path_factory):
    if subprocess.run([sys.executable, "-m", "mypy", "--version"],
                      capture_output=True).returncode != 0:
        pytest.skip("mypy is not installed (Debian: python3-mypy)")
    work = tmp_path_factory.mktemp("mypy")
    (work / "good_use.py").write_text(GOOD_USE)
    (work / "bad_use.py").write_text(BAD_USE)
    # The stub itself is checked strictly too; the plain-Python modules it
    # imports are followed for their types but their own findings (osgeo
    # ships no type information) are not this test's business.
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent",
         "--no-error-summary", "--show-error-codes", "--cache-dir", os.devnull,
         str(STUB), str(work / "good_use.py"), str(work / "bad_use.py")],
        cwd=ROOT, capture_output=True, text=True, timeout=120,
        env={**os.environ, "MYPYPATH": str(ROOT)})
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    errors: dict[str, set[int]] = {}
    for m in re.finditer(r"^(.*?):(\d+): error:", proc.stdout, re.M):
        errors.setdefault(Path(m[1]).name, set()).add(int(m[2]))
    return errors, proc.stdout


def test_mypy_strict_accepts_the_stub_and_typed_use(mypy_run):
    errors, out = mypy_run
    assert errors.get("driver.pyi", set()) == set(), out
    assert errors.get("good_use.py", set()) == set(), out


def test_mypy_rejects_misuse_line_by_line(mypy_run):
    errors, out = mypy_run
    expected = {i for i, line in enumerate(BAD_USE.splitlines(), 1) if line.endswith("# rejected")}
    assert errors.get("bad_use.py", set()) == expected, textwrap.indent(out, "  ")
