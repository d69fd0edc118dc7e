#!/usr/bin/python3
"""Calls every member of kelvo._algos.geo.driver over and over; fails on growth.

    /usr/bin/python3 scripts/leakcheck.py [--iterations N] [--real-iterations M]
                                          [--only TEXT] [--no-tracemalloc] [-v]

Each case (one call, successful or failing with the exception it should
raise) runs a warm-up, then N more times.  After a full collection the
checker compares, before and after those N calls:

  blocks   sys.getallocatedblocks(): every object and buffer the interpreter's
           allocator holds, so a lost object of any kind shows as N blocks
  traced   tracemalloc's traced bytes (unless --no-tracemalloc)
  objects  len(gc.get_objects()): live container objects
  refs     sys.getrefcount() of each watched object (None, True, the module's
           functions, classes and fakes, parameter names, small ints ...):
           a reference lost on an existing object allocates nothing, so only
           this shows it
  total    sys.gettotalrefcount(), on a debug interpreter only.  The extension
           is built for the release ABI and does not load into python3.11d, so
           this is normally absent and the counts above stand in for it.
  rss      resident memory, reported, and failed only past a large bound
           (GDAL's own caches make small changes meaningless)

Cases run first against fakes of GDAL and of the module's collaborators (fast
and deterministic: every member of every class, both module functions, the
function objects themselves and the error paths), then against the real GDAL
for a representative subset, with fewer iterations because those calls cost
up to a millisecond.  Exit status 1 when any case grows.
"""
from __future__ import annotations

import argparse
import array
import contextlib
import ctypes
import gc
import inspect
import os
import sys
import tempfile
import tracemalloc
import types
import weakref
from dataclasses import dataclass, field
from typing import Any, Callable

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if REPO not in sys.path:
    sys.path.insert(0, REPO)

MARKER = "GDALDriverShadow *"
PARAMETER_NAMES = ["self", "name", "psz", "raster", "opts", "kwargs", "in_src", "sibling_files",
                   "out_dst", "bands", "ysize", "xsize", "dtype", "indices", "data",
                   "allow_error", "xlm_str"]


# --- measuring ------------------------------------------------------------------

@dataclass
class Case:
    name: str
    call: Callable[[], Any]
    raises: type[BaseException] | None = None
    # Expensive calls run iterations // scale times.
    scale: int = 1
    # Objects this case touches beyond the common watch list.
    watch: tuple = ()


@dataclass
class Result:
    name: str
    calls: int
    blocks: int
    traced: int | None
    objects: int
    total: int | None
    rss_kib: int
    worst_ref: tuple[int, str] = (0, "")
    problems: list[str] = field(default_factory=list)
    # Set when a first run grew and this result is the confirming second run.
    first_round: "Result | None" = None

    @property
    def leaked(self) -> bool:
        return bool(self.problems)

    def line(self) -> str:
        traced = "-" if self.traced is None else f"{self.traced:+d}"
        total = "" if self.total is None else f" total {self.total:+d}"
        ref = f" ref {self.worst_ref[0]:+d} {self.worst_ref[1]}" if self.worst_ref[0] else ""
        verdict = "LEAK " + "; ".join(self.problems) if self.problems else "ok"
        if self.first_round is not None:
            verdict += f" (second run; first: {'; '.join(self.first_round.problems)})"
        return (f"{self.name:<58} x{self.calls:<7} blocks {self.blocks:+6d} traced {traced:>8} "
                f"objects {self.objects:+5d} rss {self.rss_kib:+6d}KiB{total}{ref}  {verdict}")


def rss_kib() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


METRICS = ("blocks", "traced", "objects", "total", "rss")


class Snapshot:
    """Counts, held in preallocated arrays so that taking a snapshot
    allocates nothing that outlives it (a dict of ints would itself show as
    growth, and a list of refcounts would hold references to small ints)."""

    def __init__(self, size):
        self.metrics = array.array("q", [0] * len(METRICS))
        self.refs = array.array("q", [0] * size)

    def take(self, watched):
        gc.collect()
        m = self.metrics
        m[0] = sys.getallocatedblocks()
        m[1] = tracemalloc.get_traced_memory()[0] if tracemalloc.is_tracing() else -1
        m[2] = len(gc.get_objects())
        m[3] = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else -1
        m[4] = rss_kib()
        refs, getrefcount = self.refs, sys.getrefcount
        for i, o in enumerate(watched):
            refs[i] = getrefcount(o)


def _run(case: Case, n: int) -> None:
    call, raises = case.call, case.raises
    if raises is None:
        for _ in range(n):
            call()
    else:
        for _ in range(n):
            try:
                call()
            except raises:
                pass


def _short(obj) -> str:
    try:
        text = repr(obj)
    except Exception:  # noqa: BLE001 - only for the report
        text = object.__repr__(obj)
    return text if len(text) <= 40 else text[:37] + "..."


def check(case: Case, iterations: int, watched=(), warmup: int | None = None) -> Result:
    """Runs case.call `iterations` times (after a warm-up) and measures growth."""
    n = max(1, iterations // case.scale)
    # The case must do what it is meant to: a happy path that fails every
    # time, or an error path that succeeds, would measure the wrong code.
    try:
        case.call()
    except BaseException as exc:  # noqa: BLE001
        if case.raises is None or not isinstance(exc, case.raises):
            raise AssertionError(f"{case.name}: raised {exc!r}, expected "
                                 f"{case.raises.__name__ if case.raises else 'no exception'}") from exc
    else:
        if case.raises is not None:
            raise AssertionError(f"{case.name}: expected {case.raises.__name__}, returned normally")
    watched = list(watched) + list(case.watch)
    result = _measure(case, n, watched, warmup if warmup is not None else max(20, n // 5))
    if result.problems:
        # Some growth happens once: a dict that churns (the interned-string
        # table, when a call interns names whose only owner dies with the
        # call) grows by one resize after a few thousand calls.  A leak grows
        # again in a second run of the same length.
        first = result
        result = _measure(case, n, watched, 0)
        result.first_round = first
    return result


def _measure(case: Case, n: int, watched: list, warmup: int) -> Result:
    before, after = Snapshot(len(watched)), Snapshot(len(watched))
    _run(case, warmup)
    before.take(watched)
    _run(case, n)
    after.take(watched)

    grown = dict(zip(METRICS, (a - b for a, b in zip(after.metrics, before.metrics))))
    result = Result(
        name=case.name, calls=n, blocks=grown["blocks"],
        traced=grown["traced"] if tracemalloc.is_tracing() else None,
        objects=grown["objects"],
        total=grown["total"] if hasattr(sys, "gettotalrefcount") else None,
        rss_kib=grown["rss"],
    )
    deltas = [(a - b, o) for a, b, o in zip(after.refs, before.refs, watched)]
    if deltas:
        delta, obj = max(deltas, key=lambda d: abs(d[0]))
        result.worst_ref = (delta, _short(obj) if delta else "")
    # Bounded caches (type attribute caches, free lists, interned strings) may
    # settle during the run; anything that happens on every call exceeds these.
    limits = {
        "blocks": 100 + n // 50,
        "traced": 16384 + 4 * n,
        "objects": 50 + n // 100,
        "refs": 10 + n // 20,
        "total": 100 + n // 20,
        "rss": 65536,
    }
    if result.blocks > limits["blocks"]:
        result.problems.append(f"{result.blocks} blocks")
    if result.traced is not None and result.traced > limits["traced"]:
        result.problems.append(f"{result.traced} bytes traced")
    if result.objects > limits["objects"]:
        result.problems.append(f"{result.objects} objects")
    if abs(result.worst_ref[0]) > limits["refs"]:
        result.problems.append(f"refcount {result.worst_ref[0]:+d} on {result.worst_ref[1]}")
    if result.total is not None and abs(result.total) > limits["total"]:
        result.problems.append(f"total refcount {result.total:+d}")
    if result.rss_kib > limits["rss"]:
        result.problems.append(f"rss {result.rss_kib} KiB")
    return result


def common_watch(drv, *extra) -> list:
    """Objects whose reference counts every case watches."""
    objs: list = [None, True, False, Ellipsis, NotImplemented, (), "", TypeError, AttributeError,
                  KeyError, NameError, IndexError, drv, vars(drv)]
    objs += [sys.intern(n) for n in PARAMETER_NAMES]
    for value in list(vars(drv).values()):
        if isinstance(value, (types.ModuleType, type)) or callable(value):
            objs.append(value)
    for cls in (drv.Driver, drv.RasterDriver, drv.VectorDriver, drv.DriveStatistics):
        for member in vars(cls).values():
            objs.append(member)
            if isinstance(member, property):
                objs.append(member.fget)
    objs.append(drv.Driver.open.__defaults__[0])
    objs.append(drv.error.FormatError)
    objs += extra
    seen, unique = set(), []
    for o in objs:
        if id(o) not in seen:
            seen.add(id(o))
            unique.append(o)
    return unique


# --- fakes ------------------------------------------------------------------------

def option_list(*options) -> str:
    parts = ["<OptionList>"]
    for name, attrs, values in options:
        attr_text = "".join(f' {k}="{v}"' for k, v in attrs.items())
        parts.append(f'<Option name="{name}"{attr_text}>'
                     + "".join(f"<Value>{v}</Value>" for v in values) + "</Option>")
    return "".join(parts) + "</OptionList>"


class Shadow:
    """A driver handle as the module recognises one, by its text."""

    def __init__(self, name, metadata):
        self.name, self.metadata = name, metadata

    def __repr__(self):
        return f"<Swig Object of type '{MARKER}' for {self.name}>"


class Gdal:
    """The binding calls the module makes; records nothing, so it cannot grow."""

    def __init__(self, *shadows):
        self.shadows = list(shadows)
        self.by_name = {s.name: s for s in shadows}
        self.handle = object()

    def GetDriverCount(self):
        return len(self.shadows)

    def GetDriver(self, i):
        return self.shadows[i] if 0 <= i < len(self.shadows) else None

    def GetDriverByName(self, name):
        return self.by_name.get(name)

    def Driver_ShortName_get(self, shadow):
        return shadow.name

    def MajorObject_GetMetadataItem(self, shadow, item):
        return shadow.metadata.get(item)

    def Driver_Create(self, *args):
        return self.handle


class Details:
    def set_base_info(self, info):
        self.info = info

    def add_details(self, data):
        self.data = data

    def to_html(self):
        return "<details/>"


class Table:
    def __init__(self, l_fields, l_info, offset, collapsed):
        self.rows = []

    def set_base_info(self, info):
        self.info = info

    def add_row(self, row):
        self.rows.append(row)

    def add_head(self, head):
        self.head = head

    def to_html(self):
        return "<table/>"


def make_shadows():
    raster = Shadow("FAKE", {
        "DCAP_RASTER": "YES", "DCAP_VECTOR": "yes", "DCAP_CREATE": "YES", "DCAP_UPDATE": "YES",
        "DCAP_VIRTUALIO": "YES", "DCAP_CREATECOPY": "YES", "DCAP_COORDINATE_EPOCH": "YES",
        "DMD_SUBDATASETS": "YES", "DMD_LONGNAME": "Fake raster", "DMD_EXTENSIONS": "fk fake",
        "DMD_CREATIONDATATYPES": "Byte Int16 Float32",
        "DMD_CREATIONOPTIONLIST": option_list(
            ("COMPRESS", {"type": "string-select"}, ["NONE", "LZW", "DEFLATE"]),
            ("PREDICTOR", {"type": "int"}, []),
            ("TILED", {"type": "boolean"}, [])),
        "DMD_OPENOPTIONLIST": option_list(("NUM_THREADS", {"type": "string"}, ["ALL_CPUS"])),
        "DS_LAYER_CREATIONOPTIONLIST": option_list(("GEOMETRY_NAME", {"type": "string"}, [])),
    })
    vector = Shadow("FAKEV", {
        "DCAP_VECTOR": "YES", "DCAP_CREATE": "YES", "DMD_EXTENSION": "fv",
        "DCAP_MULTIPLE_VECTOR_LAYERS": "YES", "DCAP_Z_GEOMETRIES": "YES",
        "DCAP_MEASURED_GEOMETRIES": "YES", "DMD_CREATIONFIELDDATATYPES": "Integer String",
        "DMD_SUPPORTED_SQL_DIALECTS": "NATIVE OGRSQL",
        "DS_LAYER_CREATIONOPTIONLIST": option_list(("SPATIAL_INDEX", {"type": "boolean"}, [])),
        "DMD_OPENOPTIONLIST": option_list(("ENCODING", {"type": "string"}, [])),
    })
    neither = Shadow("NONE", {})
    return raster, vector, neither


@contextlib.contextmanager
def fake_world(drv):
    """Binds fakes for the module's collaborators; puts everything back after."""
    raster, vector, neither = make_shadows()
    gdal = Gdal(raster, vector, neither)
    env = types.SimpleNamespace(
        RasterConfig={"creation.options": {"FAKE": {"COMPRESS": "LZW"}},
                      "open.options": {"FAKE": {"NUM_THREADS": "2"}}},
        VectorConfig={"creation.options": {"FAKEV": {"SPATIAL_INDEX": "YES"}},
                      "open.options": {"FAKEV": {"ENCODING": "UTF-8"}}},
        JupyterShowMaxShape=(2, 2),
    )
    gdata = types.SimpleNamespace(KELVOHTMLDetails=Details, KELVOHTMLTable=Table)
    dataset = object()
    geodatabase = types.ModuleType("kelvo._algos.geo.geodatabase")
    geodatabase.open_file = lambda *args: dataset
    geodatabase.GeoDatabase = lambda handle: dataset
    fakes = {
        "_gdal": gdal, "env": env, "gdata": gdata,
        "call_gdal_fun": lambda fn, *args: fn(*args),
        "mem_temp_path": lambda ext: "/vsimem/leakcheck",
    }
    namespace = vars(drv)
    saved = {k: namespace[k] for k in fakes}
    saved_module = sys.modules.get(geodatabase.__name__)
    namespace.update(fakes)
    sys.modules[geodatabase.__name__] = geodatabase
    try:
        yield types.SimpleNamespace(raster=raster, vector=vector, neither=neither, gdal=gdal,
                                    env=env, gdata=gdata, dataset=dataset, geodatabase=geodatabase)
    finally:
        namespace.update(saved)
        if saved_module is None:
            sys.modules.pop(geodatabase.__name__, None)
        else:
            sys.modules[geodatabase.__name__] = saved_module


@contextlib.contextmanager
def missing_global(drv, name):
    value = vars(drv).pop(name)
    try:
        yield
    finally:
        vars(drv)[name] = value


def _pyobject_call():
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object] * 3
    return call


class Holder:
    def __init__(self, this):
        self.this = this


class ThisRaises:
    @property
    def this(self):
        raise ValueError("this failed")


class Receiver:
    pass


class NotText:
    def __repr__(self):
        return 5


def _function_cases(drv, d) -> list[Case]:
    """The function objects themselves: descriptors, attributes, binding errors.

    d is a RasterDriver."""
    f = drv._to_driver_shadow_
    opener = vars(drv.Driver)["open"]
    PyObject_Call = _pyobject_call()
    cases = []

    def set_defaults():
        saved = f.__defaults__
        f.__defaults__ = (False,)
        f.__defaults__ = saved

    def set_names():
        f.__name__, f.__qualname__ = "renamed", "Some.renamed"
        f.__name__, f.__qualname__ = "_to_driver_shadow_", "_to_driver_shadow_"

    def set_attribute():
        f.leakcheck = 1
        del f.leakcheck

    def set_doc():
        f.__doc__ = "doc"
        f.__doc__ = None

    class Holding:
        convert = drv._to_driver_shadow_

    holding = Holding()
    cases += [
        Case("function: __get__ through the class", lambda: opener.__get__(None, drv.Driver)),
        Case("function: __get__ through an instance", lambda: opener.__get__(d, drv.Driver)),
        Case("function: bound method call", lambda: d._get_metadata_item_("DCAP_RASTER")),
        Case("function: module function bound in a class", lambda: holding.convert()),
        Case("function: read __defaults__/__kwdefaults__",
             lambda: (f.__defaults__, f.__kwdefaults__, opener.__defaults__)),
        Case("function: write __defaults__", set_defaults),
        Case("function: write __defaults__ wrong type", lambda: setattr(f, "__defaults__", 1),
             TypeError),
        Case("function: write __name__/__qualname__", set_names),
        Case("function: write __name__ wrong type", lambda: setattr(f, "__name__", 1), TypeError),
        Case("function: attribute in __dict__", set_attribute),
        Case("function: write __doc__", set_doc),
        Case("function: read __signature__", lambda: f.__signature__, scale=5),
        Case("function: inspect.signature of a bound method",
             lambda: inspect.signature(d.open), scale=20),
        Case("function: weakref", lambda: weakref.ref(f)),
        Case("function: repr", lambda: repr(f)),
        Case("function: missing argument", lambda: drv._to_driver_shadow_(), TypeError),
        Case("function: too many arguments", lambda: drv._to_driver_shadow_(1, 2, 3), TypeError),
        Case("function: unexpected keyword", lambda: drv.read_xml_to_dict(None, x=1), TypeError),
        Case("function: multiple values", lambda: drv._to_driver_shadow_(1, data=2), TypeError),
        Case("function: missing three", lambda: d._create_(None), TypeError),
        Case("function: bound missing argument", lambda: d._get_metadata_item_(), TypeError),
        Case("function: keyword self on **kwargs", lambda: d.set_creation_options(self=1),
             TypeError),
        Case("function: positional to **kwargs", lambda: d.set_creation_options(1), TypeError),
        Case("function: inner multiple values", lambda: d.set_creation_options(opts=1), TypeError),
        Case("function: class call bad keyword",
             lambda: drv.RasterDriver(name="FAKE", x=1), TypeError),
        Case("function: class call too many", lambda: drv.DriveStatistics(1), TypeError),
        Case("function: non-string keywords",
             lambda: PyObject_Call(f, (None,), {1: 2}), TypeError),
        Case("function: getter called bare", lambda: drv.Driver.name.fget(), TypeError),
        Case("function: name error", lambda: _name_error(drv), NameError),
        Case("function: super() with a foreign receiver",
             lambda: drv.RasterDriver.__init__(Receiver(), "FAKE"), TypeError),
        Case("function: assigning a property", lambda: setattr(d, "name", 1), AttributeError),
    ]
    return cases


def _name_error(drv):
    with missing_global(drv, "error"):
        drv._to_driver_shadow_(None, False)


def fake_cases(drv, world) -> list[Case]:
    """Every member of every class and both module functions, against fakes."""
    D, R, V, S = drv.Driver, drv.RasterDriver, drv.VectorDriver, drv.DriveStatistics
    raster, vector = world.raster, world.vector
    d, rd, vd = D("FAKE"), R("FAKE"), V("FAKEV")
    for x in (d, rd, vd):  # catalogues built once, so the setters have something to set
        x.creation_options_info, x.open_options_info
    stats = S()
    xml = raster.metadata["DMD_CREATIONOPTIONLIST"]
    holder = Holder(raster)
    not_text = NotText()
    cases = [
        # module functions
        Case("_to_driver_shadow_(shadow)", lambda: drv._to_driver_shadow_(raster)),
        Case("_to_driver_shadow_(Driver)", lambda: drv._to_driver_shadow_(rd, False)),
        Case("_to_driver_shadow_(holder of this)", lambda: drv._to_driver_shadow_(holder)),
        Case("_to_driver_shadow_(None)", lambda: drv._to_driver_shadow_(None)),
        Case("_to_driver_shadow_(None, False)", lambda: drv._to_driver_shadow_(None, False),
             drv.error.FormatError),
        Case("_to_driver_shadow_(class)", lambda: drv._to_driver_shadow_(D), TypeError),
        Case("_to_driver_shadow_(this raises)", lambda: drv._to_driver_shadow_(ThisRaises()),
             ValueError),
        Case("_to_driver_shadow_(repr not str)", lambda: drv._to_driver_shadow_(not_text),
             TypeError),
        Case("read_xml_to_dict(list)", lambda: drv.read_xml_to_dict(xml)),
        Case("read_xml_to_dict(None)", lambda: drv.read_xml_to_dict(None)),
        Case("read_xml_to_dict(no name)", lambda: drv.read_xml_to_dict("<L><O/></L>"), KeyError),
        Case("read_xml_to_dict(not xml)", lambda: drv.read_xml_to_dict("<L>"), SyntaxError),
        Case("read_xml_to_dict(int)", lambda: drv.read_xml_to_dict(5), TypeError),
        # Driver
        Case("Driver(name)", lambda: D("FAKE")),
        Case("Driver(index)", lambda: D(1)),
        Case("Driver(shadow)", lambda: D(raster)),
        Case("Driver(driver)", lambda: D(d)),
        Case("Driver(unknown name)", lambda: D("NOPE"), drv.error.FormatError),
        Case("Driver(bad index)", lambda: D(99), drv.error.FormatError),
        Case("Driver()", lambda: D(), TypeError),
        Case("Driver.__repr__", lambda: repr(d)),
        Case("Driver.__str__", lambda: str(d)),
        Case("Driver._get_metadata_item_", lambda: d._get_metadata_item_("DMD_LONGNAME")),
        Case("Driver._get_metadata_item_(missing)", lambda: d._get_metadata_item_("NOPE")),
        Case("Driver._repr_html_", lambda: d._repr_html_()),
        Case("Driver._set_creation_options_info_ (build)",
             lambda: D(raster)._set_creation_options_info_()),
        Case("Driver._set_creation_options_info_(True) (build)",
             lambda: D(raster)._set_creation_options_info_(True)),
        Case("Driver._set_creation_options_info_(False) (build)",
             lambda: D(vector)._set_creation_options_info_(raster=False)),
        Case("Driver._set_creation_options_info_ (built)", lambda: d._set_creation_options_info_()),
        Case("Driver._set_open_options_info_ (build)", lambda: D(raster)._set_open_options_info_()),
        Case("Driver._set_opts_", lambda: d._set_opts_(d._creation_opts, COMPRESS="LZW")),
        Case("Driver._set_opts_(unknown)", lambda: d._set_opts_({}, BAD=1), drv.error.FormatError),
        Case("Driver.creation_options", lambda: d.creation_options),
        Case("Driver.open_options", lambda: d.open_options),
        Case("Driver.open", lambda: d.open("x.fk")),
        Case("Driver.open(siblings)", lambda: vd.open("x.fv", ["x.fv"])),
        Case("Driver.open()", lambda: d.open(), TypeError),
        Case("Driver.set_creation_options", lambda: d.set_creation_options(COMPRESS="DEFLATE", TILED=1)),
        Case("Driver.set_creation_options(unknown)",
             lambda: d.set_creation_options(COMPRES="x"), drv.error.FormatError),
        Case("Driver.set_open_options", lambda: d.set_open_options(NUM_THREADS="4")),
        Case("Driver.set_open_options(unknown)",
             lambda: d.set_open_options(nope=1), drv.error.FormatError),
    ]
    for name in ("category", "creatable", "creation_options_info", "extension", "extensions",
                 "is_raster", "is_vector", "long_name", "name", "open_options_info", "updatable",
                 "virtualio"):
        cases.append(Case(f"Driver.{name}", lambda name=name: getattr(d, name)))
    # RasterDriver
    cases += [
        Case("RasterDriver()", lambda: R(), drv.error.FormatError),  # the default GTiff is not faked
        Case("RasterDriver(name)", lambda: R("FAKE")),
        Case("RasterDriver(vector)", lambda: R("FAKEV"), drv.error.FormatError),
        Case("RasterDriver(unknown)", lambda: R("NOPE"), drv.error.FormatError),
        Case("RasterDriver._create_", lambda: rd._create_(None, 1, 2, 3)),
        Case("RasterDriver._create_(path, dtype)", lambda: rd._create_("x.fk", 1, 2, 3, "Byte")),
        Case("RasterDriver._create_(bad dtype)", lambda: rd._create_(None, 1, 2, 3, "Nope"),
             Exception),
        Case("RasterDriver.create", lambda: rd.create(None, 3, 2, 1)),
        Case("RasterDriver.create(keywords)",
             lambda: rd.create(out_dst=None, xsize=3, ysize=2, bands=1, dtype=1)),
    ]
    for name in ("category", "compress_modes", "coordinate_epoch", "copyable", "creation_dtypes",
                 "creation_options_info", "open_options_info", "sub_datasets", "transformable"):
        cases.append(Case(f"RasterDriver.{name}", lambda name=name: getattr(rd, name)))
    cases.append(Case("RasterDriver.compress_modes (build)", lambda: R(raster).compress_modes))
    # VectorDriver
    cases += [
        Case("VectorDriver(name)", lambda: V("FAKEV")),
        Case("VectorDriver(raster only)", lambda: V("NONE"), drv.error.FormatError),
        Case("VectorDriver._create_", lambda: vd._create_(None)),
        Case("VectorDriver.create", lambda: vd.create("x.fv")),
        Case("VectorDriver.create()", lambda: vd.create(), TypeError),
    ]
    for name in ("category", "creation_ftypes", "creation_options_info", "dimension",
                 "multi_layers", "open_options_info", "sql_dialects", "transformable"):
        cases.append(Case(f"VectorDriver.{name}", lambda name=name: getattr(vd, name)))
    cases.append(Case("VectorDriver.creation_options_info (build)",
                      lambda: V(vector).creation_options_info))
    # DriveStatistics
    cases += [
        Case("DriveStatistics()", lambda: S()),
        Case("DriveStatistics.__len__", lambda: len(stats)),
        Case("DriveStatistics.__getitem__(int)", lambda: stats[1]),
        Case("DriveStatistics.__getitem__(name)", lambda: stats["fakev"]),
        Case("DriveStatistics.__getitem__(unknown)", lambda: stats["nope"], drv.error.FormatError),
        Case("DriveStatistics.__getitem__(past the end)", lambda: stats[99], IndexError),
        Case("DriveStatistics iteration", lambda: list(stats)),
        Case("DriveStatistics._repr_html_", lambda: stats._repr_html_()),
    ]
    for name in ("creatables", "rasters", "updatables", "vectors", "virtualios"):
        cases.append(Case(f"DriveStatistics.{name}", lambda name=name: getattr(stats, name)))
    cases += _function_cases(drv, rd)
    watch = (raster, vector, world.neither, world.gdal, world.dataset, world.gdal.handle, d, rd,
             vd, stats, holder, xml, Details, Table)
    for c in cases:
        c.watch = tuple(c.watch) + watch
    return cases


def real_cases(drv, workdir) -> list[Case]:
    """A representative subset against the real GDAL and package layer."""
    from osgeo import _gdal, gdal

    tif = os.path.join(workdir, "leakcheck.tif")
    ds = gdal.GetDriverByName("GTiff").Create(tif, 4, 4, 1, gdal.GDT_Byte)
    ds = None
    D, R, V = drv.Driver, drv.RasterDriver, drv.VectorDriver
    raw = _gdal.GetDriverByName("GTiff")
    d, rd, mem, vmem = D("GTiff"), R("GTiff"), R("MEM"), V("Memory")
    rd.creation_options_info
    xml = rd._get_metadata_item_("DMD_CREATIONOPTIONLIST")
    stats = drv.DriveStatistics()
    cases = [
        Case("real: Driver(name)", lambda: D("GTiff")),
        Case("real: Driver(index)", lambda: D(0)),
        Case("real: Driver(shadow)", lambda: D(raw)),
        Case("real: Driver(driver)", lambda: D(d)),
        Case("real: Driver(unknown)", lambda: D("NOPE"), drv.error.FormatError),
        Case("real: RasterDriver(vector)", lambda: R("ESRI Shapefile"), drv.error.FormatError),
        Case("real: VectorDriver(raster)", lambda: V("GTiff"), drv.error.FormatError),
        Case("real: _to_driver_shadow_(shadow)", lambda: drv._to_driver_shadow_(raw)),
        Case("real: _to_driver_shadow_(this)", lambda: drv._to_driver_shadow_(Holder(raw.this))),
        Case("real: name, long_name, category", lambda: (d.name, d.long_name, d.category)),
        Case("real: extension(s) and flags",
             lambda: (d.extension, d.extensions, d.is_raster, d.creatable, d.virtualio)),
        Case("real: str", lambda: str(rd)),
        Case("real: read_xml_to_dict(GTiff list)", lambda: drv.read_xml_to_dict(xml), scale=20),
        Case("real: creation_options_info (build)", lambda: R("GTiff").creation_options_info,
             scale=20),
        Case("real: compress_modes", lambda: rd.compress_modes),
        Case("real: set_creation_options", lambda: rd.set_creation_options(COMPRESS="LZW")),
        Case("real: set_creation_options(unknown)", lambda: rd.set_creation_options(compres=1),
             drv.error.FormatError, scale=5),
        Case("real: creation_options", lambda: rd.creation_options),
        Case("real: MEM _create_", lambda: mem._create_(None, 1, 4, 4, "Byte"), scale=5),
        Case("real: MEM create", lambda: mem.create(None, 4, 4, 1).close(), scale=5),
        Case("real: Memory create", lambda: vmem.create(None).close(), scale=5),
        Case("real: open", lambda: rd.open(tif).close(), scale=10),
        Case("real: Driver._repr_html_", lambda: rd._repr_html_(), scale=20),
        Case("real: DriveStatistics()", lambda: drv.DriveStatistics(), scale=50),
        Case("real: DriveStatistics lookup", lambda: stats["gtiff"], scale=10),
        Case("real: DriveStatistics.rasters", lambda: stats.rasters, scale=50),
        Case("real: DriveStatistics._repr_html_", lambda: stats._repr_html_(), scale=100),
    ]
    watch = (raw, d, rd, mem, vmem, stats, xml, tif)
    for c in cases:
        c.watch = tuple(c.watch) + watch
    return cases


# --- running ---------------------------------------------------------------------

@contextlib.contextmanager
def frozen_heap():
    """Moves every object alive now out of the collector's sight.

    Collections then only walk what the cases made, so the collection before
    each count costs little even in a big process (a test run), and the
    object counts cover only objects made since."""
    gc.collect()
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()


def run_cases(cases, iterations, watched, only=None, report=None) -> list[Result]:
    results = []
    with frozen_heap():
        for case in cases:
            if only and only not in case.name:
                continue
            result = check(case, iterations, watched)
            results.append(result)
            if report:
                report(result)
    return results


def run_all(iterations, real_iterations, only=None, report=None) -> list[Result]:
    from kelvo._algos.geo import driver as drv

    results = []
    with fake_world(drv) as world:
        cases = fake_cases(drv, world)
        watched = common_watch(drv)
        results += run_cases(cases, iterations, watched, only, report)
    if real_iterations:
        with tempfile.TemporaryDirectory() as workdir:
            cases = real_cases(drv, workdir)
            watched = common_watch(drv)
            results += run_cases(cases, real_iterations, watched, only, report)
    return results


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--iterations", type=int, default=100_000,
                        help="calls per case against fakes (default 100000)")
    parser.add_argument("--real-iterations", type=int, default=None,
                        help="calls per case against GDAL (default iterations/20; 0 skips)")
    parser.add_argument("--only", help="run only the cases whose name contains this text")
    parser.add_argument("--no-tracemalloc", action="store_true",
                        help="skip traced-memory counts (about three times faster)")
    parser.add_argument("-v", "--verbose", action="store_true", help="print every case")
    args = parser.parse_args(argv)
    real = args.iterations // 20 if args.real_iterations is None else args.real_iterations
    if not args.no_tracemalloc:
        tracemalloc.start()
    if not hasattr(sys, "gettotalrefcount"):
        print("leakcheck: no sys.gettotalrefcount (release interpreter); "
              "counting blocks, objects, watched refcounts and traced memory instead")

    def report(result):
        if args.verbose or result.leaked:
            print(result.line(), flush=True)

    results = run_all(args.iterations, real, args.only, report)
    leaking = [r for r in results if r.leaked]
    print(f"leakcheck: {len(results) - len(leaking)} of {len(results)} cases clean, "
          f"{len(leaking)} leaking "
          f"({args.iterations} calls per fake case, {real} per GDAL case)")
    return 1 if leaking else 0


if __name__ == "__main__":
    sys.exit(main())
