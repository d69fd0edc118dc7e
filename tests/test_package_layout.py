"""The package's layout: floors that only look down, no circles, one public surface.

The imports are read from the sources with ``ast``, at module level and
inside functions alike (an import in a function is an edge all the same:
it only moves the circle from import time to call time), relative or
absolute; imports under ``if TYPE_CHECKING:`` are for annotations and do
not count.  The extension ``driver`` is C++: its two imports, fixed by its
interface, are written down here.
"""

from __future__ import annotations

import ast
import re
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
PACKAGE_DIR = ROOT / "kelvo" / "_algos" / "geo"
PACKAGE = "kelvo._algos.geo"

# Bottom first; a module imports from its own floor or below.  The package's
# __init__ states the same floors to its readers (checked below).
FLOORS = [
    ["error", "env", "paths", "gdalversion", "gdalmeta", "read_only", "gdal_validator",
     "buildhint"],
    ["temporary", "gdalcall", "dtypes", "gdal_numbers"],
    ["option_lists", "gdata", "replace", "copy_checks"],
    ["option_check", "option_trial", "option_html", "driver_html"],
    ["base"],
    ["driver"],
    ["options", "option_merge", "formats", "dataset_views", "dataset_open", "dataset_html",
     "writing", "layer_create"],
    ["geodatabase", "dataset_create"],
    ["check_command", "cli", "__main__"],
    ["__init__"],
]
FLOOR = {module: level for level, names in enumerate(FLOORS) for module in names}

# The extension's imports (it is not Python, so they are not read): `base`
# as it loads, `geodatabase` inside the methods that open and create.  The
# second points up, and every circle through it is the price of that
# interface: geodatabase's side needs the driver classes.
EXTENSION_EDGES = {("driver", "base")}
FORCED_EDGES = {("driver", "geodatabase")}

# Declared but not written yet.  Empty this as the modules arrive.
NOT_YET_WRITTEN: dict[str, str] = {}

# Edges the package still has and must lose.  Each entry is cut in the
# module named first; then delete the entry (the test fails on an entry
# whose edge is gone, so the list cannot go stale).
KNOWN_EDGES: dict[tuple[str, str], str] = {
}

# Underscore names one module takes from another, to be made public there or
# kept at home: (importer, owner, name) -> reason.
KNOWN_PRIVATE_USES: dict[tuple[str, str, str], str] = {
}

# Public names defined in a module but missing from its __all__, and names
# a module takes from another that are not in the other's __all__:
# (module, name) -> reason, and (importer, owner, name) -> reason.
KNOWN_MISSING_FROM_ALL: dict[tuple[str, ...], str] = {}
KNOWN_WITHOUT_ALL: dict[str, str] = {}


def package_modules() -> dict[str, Path]:
    return {p.stem: p for p in sorted(PACKAGE_DIR.glob("*.py"))}


def _is_type_checking(test: ast.expr) -> bool:
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING")


class Imports(ast.NodeVisitor):
    """The package modules one module imports, and the underscore names it takes from them."""

    def __init__(self, modules: set[str]) -> None:
        self.modules = modules
        self.edges: dict[str, int] = {}  # imported module -> first line
        self.private: set[tuple[str, str]] = set()  # (owner, _name)
        self.used: set[tuple[str, str]] = set()  # (owner, public name)
        self.aliases: dict[str, str] = {}  # local name -> package module

    def visit_If(self, node: ast.If) -> None:
        if _is_type_checking(node.test):
            for child in node.orelse:
                self.visit(child)
            return
        self.generic_visit(node)

    def _edge(self, module: str, node: ast.stmt) -> None:
        if module in self.modules or module == "driver":
            self.edges.setdefault(module, node.lineno)

    def _package_part(self, node: ast.ImportFrom) -> str | None:
        """The dotted name below the package that ``node`` imports from; "" for the package."""
        if node.level == 1:
            return node.module or ""
        if node.level == 0 and node.module is not None:
            if node.module == PACKAGE:
                return ""
            if node.module.startswith(PACKAGE + "."):
                return node.module[len(PACKAGE) + 1:]
        return None

    def visit_ImportFrom(self, node: ast.ImportFrom) -> None:
        part = self._package_part(node)
        if part is None:
            return
        if part == "":
            # `from . import gdata`: each name is a module of the package.
            for alias in node.names:
                self._edge(alias.name, node)
                self.aliases[alias.asname or alias.name] = alias.name
            return
        owner = part.split(".")[0]
        self._edge(owner, node)
        for alias in node.names:
            if alias.name.startswith("_") and not alias.name.startswith("__"):
                self.private.add((owner, alias.name))
            elif "." not in part:
                self.used.add((owner, alias.name))

    def visit_Import(self, node: ast.Import) -> None:
        for alias in node.names:
            if alias.name.startswith(PACKAGE + "."):
                owner = alias.name[len(PACKAGE) + 1:].split(".")[0]
                self._edge(owner, node)
                if alias.asname:
                    self.aliases[alias.asname] = owner

    def visit_Attribute(self, node: ast.Attribute) -> None:
        if (isinstance(node.value, ast.Name) and node.value.id in self.aliases
                and not node.attr.startswith("__")):
            owner = self.aliases[node.value.id]
            (self.private if node.attr.startswith("_") else self.used).add((owner, node.attr))
        self.generic_visit(node)


def declared_all(tree: ast.Module) -> set[str] | None:
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(
                isinstance(t, ast.Name) and t.id == "__all__" for t in node.targets):
            return set(ast.literal_eval(node.value))
    return None


def public_definitions(tree: ast.Module) -> set[str]:
    """The functions and classes a module defines at its top level without an underscore.

    (A constant is the module's own until another module takes it: that
    is checked where it is taken.)
    """
    return {node.name for node in tree.body
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and not node.name.startswith("_")}


class Package:
    """What the sources say: the import graph, the names taken across modules, each __all__."""

    def __init__(self) -> None:
        modules = package_modules()
        self.graph: dict[str, dict[str, int]] = {}
        self.private: set[tuple[str, str, str]] = set()
        self.used: set[tuple[str, str, str]] = set()
        self.all: dict[str, set[str] | None] = {}
        self.defined: dict[str, set[str]] = {}
        for name, path in modules.items():
            tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
            reader = Imports(set(modules))
            reader.visit(tree)
            reader.edges.pop(name, None)
            self.graph[name] = reader.edges
            self.private |= {(name, owner, attr) for owner, attr in reader.private}
            self.used |= {(name, owner, attr) for owner, attr in reader.used}
            self.all[name] = declared_all(tree)
            self.defined[name] = public_definitions(tree)
        self.graph["driver"] = {target: 0 for _, target in EXTENSION_EDGES | FORCED_EDGES}


def edges_of(graph: dict[str, dict[str, int]]) -> set[tuple[str, str]]:
    return {(a, b) for a, targets in graph.items() for b in targets}


def circles(edges: set[tuple[str, str]]) -> list[list[str]]:
    """The strongly connected groups of more than one module (Tarjan's algorithm)."""
    succ: dict[str, list[str]] = defaultdict(list)
    for a, b in sorted(edges):
        succ[a].append(b)
    nodes = sorted({n for e in edges for n in e})
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[list[str]] = []

    def connect(v: str) -> None:
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in succ[v]:
            if w not in index:
                connect(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for v in nodes:
        if v not in index:
            connect(v)
    return found


@pytest.fixture(scope="module")
def package():
    return Package()


def where(graph, a, b):
    line = graph[a][b]
    return f"{a} -> {b}" + (f" ({a}.py:{line})" if line else " (the extension)")


# --- the walker itself --------------------------------------------------------

def test_the_walker_sees_every_kind_of_import(tmp_path, monkeypatch):
    source = '''
from . import gdata, env as settings
from .error import GDALError, _closest
from kelvo._algos.geo.paths import fs_path
import kelvo._algos.geo.formats as fm
from kelvo._algos.geo import dtypes
from .. import elsewhere
from typing import TYPE_CHECKING
if TYPE_CHECKING:
    from .geodatabase import GeoDatabase
else:
    from .cli import main
def f():
    from .writing import copy_to
    import kelvo._algos.geo.options
    return fm._registry(), settings._hidden, settings.__name__
'''
    reader = Imports({"gdata", "env", "error", "paths", "formats", "dtypes", "geodatabase",
                      "cli", "writing", "options"})
    reader.visit(ast.parse(source))
    assert set(reader.edges) == {"gdata", "env", "error", "paths", "formats", "dtypes", "cli",
                                 "writing", "options"}
    assert reader.private == {("error", "_closest"), ("formats", "_registry"),
                              ("env", "_hidden")}


def test_circles_are_found_and_only_circles():
    assert circles({("a", "b"), ("b", "c"), ("c", "a"), ("c", "d"), ("d", "e")}) == [
        ["a", "b", "c"]]
    assert circles({("a", "b"), ("b", "c")}) == []


# --- the package --------------------------------------------------------------

def test_every_module_stands_on_a_declared_floor():
    modules = set(package_modules()) | {"driver"}
    assert modules - set(FLOOR) == set(), "place each new module on a floor in FLOORS"
    missing = set(FLOOR) - modules
    assert missing == set(NOT_YET_WRITTEN), (
        "a declared module is gone, or one listed as not yet written now exists: "
        "update FLOORS / NOT_YET_WRITTEN")


def test_no_module_imports_from_a_higher_floor(package):
    graph = package.graph
    upward = [where(graph, a, b) for a, b in sorted(edges_of(graph))
              if FLOOR[b] > FLOOR[a] and (a, b) not in FORCED_EDGES | set(KNOWN_EDGES)]
    assert upward == []


def test_no_circle_but_the_one_the_extension_forces(package):
    allowed = FORCED_EDGES | set(KNOWN_EDGES)
    assert circles(edges_of(package.graph) - allowed) == []


def test_known_faults_are_still_there_to_be_mended(package):
    gone = [edge for edge in KNOWN_EDGES if edge not in edges_of(package.graph)]
    assert gone == [], "these edges are cut: delete them from KNOWN_EDGES"
    gone_uses = [use for use in KNOWN_PRIVATE_USES if use not in package.private]
    assert gone_uses == [], "these uses are gone: delete them from KNOWN_PRIVATE_USES"
    faults = {(m, n) for m, names in package.defined.items() for n in names} | {
        (m, n) for _, m, n in package.used}
    mended = [(m, n) for m, n in KNOWN_MISSING_FROM_ALL
              if n in (package.all.get(m) or ()) or (m, n) not in faults]
    assert mended == [], "in __all__ now, or no longer used: delete from KNOWN_MISSING_FROM_ALL"
    declared = [m for m in KNOWN_WITHOUT_ALL if package.all.get(m) is not None]
    assert declared == [], "these declare __all__ now: delete them from KNOWN_WITHOUT_ALL"


def test_no_module_takes_another_modules_underscore_names(package):
    # The extension's fixed import line asks base for osgeo's `_gdal`; base
    # is not where it comes from, and no module of ours asks for it.
    assert sorted(package.private - set(KNOWN_PRIVATE_USES)) == []


def test_every_module_declares_its_public_names_and_others_use_only_those(package):
    undeclared = sorted(m for m, names in package.all.items()
                        if names is None and m not in ("__main__", *KNOWN_WITHOUT_ALL))
    assert undeclared == [], "each module names its public surface in __all__"
    missing = sorted((m, n) for m, names in package.defined.items() if package.all[m] is not None
                     for n in names - package.all[m] if (m, n) not in KNOWN_MISSING_FROM_ALL)
    assert missing == [], "public at the top level but not in __all__ (or rename it _private)"
    outside = sorted((a, m, n) for a, m, n in package.used
                     if m in package.all and package.all[m] is not None
                     and n not in package.all[m] and (m, n) not in KNOWN_MISSING_FROM_ALL)
    assert outside == [], "taken from a module whose __all__ does not name it"


def test_the_package_docstring_states_the_floors():
    text = (PACKAGE_DIR / "__init__.py").read_text(encoding="utf-8")
    stated = [[m.strip() for m in names.split(",")]
              for names in re.findall(r"^\d+\. ([\w, ]+?)(?::|$)", text, re.M)]
    assert stated == FLOORS


# --- the public surface ------------------------------------------------------

def test_the_bare_import_loads_only_the_build_hint_and_each_name_on_first_use():
    code = (
        "import sys\n"
        f"import {PACKAGE} as g\n"
        f"loaded = sorted(m for m in sys.modules if m.startswith('{PACKAGE}.') or m == 'osgeo')\n"
        "print(loaded)\n"
        "g.GDALError\n"
        f"print(sorted(m for m in sys.modules if m.startswith('{PACKAGE}.')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         cwd=ROOT, timeout=60, check=True).stdout.splitlines()
    # The build hint is the finder that explains a missing compiled module.
    assert out == [f"['{PACKAGE}.buildhint']", f"['{PACKAGE}.buildhint', '{PACKAGE}.error']"]


def test_every_public_name_resolves_to_its_home():
    pytest.importorskip(f"{PACKAGE}.driver", reason="extension not built")
    import importlib
    import types

    package = importlib.import_module(PACKAGE)
    assert len(package.__all__) == len(set(package.__all__))
    for name in package.__all__:
        value = getattr(package, name)
        home = value.__name__ if isinstance(value, types.ModuleType) else value.__module__
        assert home.startswith(PACKAGE + "."), (name, home)
        assert FLOOR[home.rsplit(".", 1)[1]] < FLOOR["__init__"]
    assert set(package.__all__) <= set(dir(package))
    with pytest.raises(AttributeError, match="no attribute 'open_datset'"):
        package.open_datset
    # What users were shown before still works, and is the same object.
    from kelvo._algos.geo.driver import Driver
    from kelvo._algos.geo.geodatabase import open_dataset
    assert package.Driver is Driver and package.open_dataset is open_dataset


# --- types --------------------------------------------------------------------

# Modules `mypy --strict` does not pass yet: delete each as it does.
KNOWN_UNTYPED: dict[str, str] = {}

MYPY_CONFIG = """\
[mypy]
strict = True
# GDAL's binding and pandas carry no type information.
[mypy-osgeo,osgeo.*,pandas,pandas.*]
ignore_missing_imports = True
# closest's two overloads overlap (a mapping is an iterable of its keys) and
# say so to newer mypy alone, so the ignore there is unused to older ones.
[mypy-kelvo._algos.geo.error]
warn_unused_ignores = False
"""


def test_the_package_passes_mypy_strict(tmp_path):
    if subprocess.run([sys.executable, "-m", "mypy", "--version"],
                      capture_output=True).returncode != 0:
        pytest.skip("mypy is not installed (Debian: python3-mypy)")
    config = tmp_path / "mypy.ini"
    config.write_text(MYPY_CONFIG)
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(config), "--cache-dir", str(tmp_path),
         "--no-error-summary", "--show-error-codes", str(PACKAGE_DIR)],
        cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    failing = {Path(m[1]).stem for m in re.finditer(r"^(.*?):\d+: error:", proc.stdout, re.M)}
    assert failing - set(KNOWN_UNTYPED) == set(), proc.stdout
    assert set(KNOWN_UNTYPED) - failing == set(), "these pass now: delete them from KNOWN_UNTYPED"
