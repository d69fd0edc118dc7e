"""The extension against its plain-Python twin (twin.py).

Both run the same steps: on GDAL's own drivers they must give the same
results, and on fakes they must also make the same calls to their
collaborators in the same order, and fail with the same exceptions. A
case where the extension departs from what the plain Python does is marked
as an expected failure with the reason; it turns into an error once the
extension is brought in line, so the mark is then removed.
"""
from __future__ import annotations

import importlib.util
import inspect
import types

import pytest
from osgeo import _gdal, gdal

from fakes import FakeGdal, FakeShadow, option_list, raster_shadow, vector_shadow
from kelvo._algos.geo import error, geodatabase
from twin import load_twin

CLASSES = ("Driver", "RasterDriver", "VectorDriver", "DriveStatistics")


@pytest.fixture
def twin():
    return load_twin()


@pytest.fixture
def real(drv):
    """A fresh load of the extension, as each twin is a fresh load: nothing that
    another test rebound, or moved in the namespace, carries over."""
    module = importlib.util.module_from_spec(drv.__spec__)
    drv.__spec__.loader.exec_module(module)
    return module


# --- what a result looks like, whichever module made it ---------------------------

def norm(value):
    """Results made comparable across the two modules: driver objects by class name
    and handle text, containers element by element, dicts with their order."""
    if isinstance(value, FakeShadow):
        return ("shadow", str.__str__(value.name))
    if hasattr(value, "_driver") and hasattr(value, "_creation_opts"):
        return (type(value).__name__, norm(value._driver))
    if isinstance(value, gdal.Driver) or type(value).__name__ == "SwigPyObject":
        # GDAL may swap a plugin driver's handle once it loads: known by name.
        return ("GDAL driver", _gdal.Driver_ShortName_get(value))
    if type(value).__name__ == "DriveStatistics":
        return ("DriveStatistics", norm(vars(value).get("_drivers")))
    if type(value).__name__ == "RecordingGeoDatabase":
        return ("GeoDatabase", norm(value.args))
    if isinstance(value, types.MethodType):
        return ("method", value.__func__.__qualname__)
    if isinstance(value, dict):
        return ("dict", [(norm(k), norm(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [norm(v) for v in value])
    if isinstance(value, str):
        return str.__str__(value)
    return value


def outcome(fn, *args, **kwargs):
    try:
        return ("returned", norm(fn(*args, **kwargs)))
    except Exception as exc:  # noqa: BLE001 - the failure is the result compared
        return ("raised", type(exc).__name__, str(exc))


def properties(cls):
    return [n for n in dir(cls) if isinstance(getattr(cls, n), property)]


# --- the skeleton -------------------------------------------------------------------

def skeleton(mod):
    """Everything a class statement and its defs decide, for each class and function."""
    def function(f):
        return (f.__name__, f.__qualname__, f.__doc__, f.__defaults__, f.__kwdefaults__,
                str(inspect.signature(f)))

    shape = {"namespace": [n for n in vars(mod) if not n.startswith("__")],
             "doc": mod.__doc__, "package": mod.__package__}
    for fname in ("_to_driver_shadow_", "read_xml_to_dict"):
        shape[fname] = function(getattr(mod, fname))
    for cname in CLASSES:
        cls = getattr(mod, cname)
        members = []
        for name, member in vars(cls).items():
            if isinstance(member, property):
                members.append((name, "property", member.__doc__, member.fset, member.fdel,
                                function(member.fget)))
            elif isinstance(member, types.FunctionType) or callable(member):
                members.append((name, "method", function(member)))
            elif name not in ("__module__", "__dict__", "__weakref__",
                              # What 3.13's compiler records of a class statement's
                              # source: no class the module makes has a source.
                              "__firstlineno__", "__static_attributes__"):
                members.append((name, member))
        shape[cname] = ([c.__name__ for c in cls.__mro__], cls.__qualname__, members)
    return shape


def test_twin_has_the_modules_skeleton(real, twin):
    assert skeleton(twin) == skeleton(real)
    assert twin.__name__ == "kelvo._algos.geo._twin" and twin.__package__ == "kelvo._algos.geo"
    # The shared default of open is one list per load, as a def makes it.
    assert twin.Driver.open.__defaults__[0] is twin.Driver.open.__defaults__[0]
    assert load_twin().Driver.open.__defaults__[0] is not twin.Driver.open.__defaults__[0]
    assert twin.RasterDriver.is_raster is twin.Driver.is_raster
    # Its collaborators are the package's own, bound at load.
    assert twin._gdal is _gdal and twin.error is error


def test_every_load_is_a_new_module(twin):
    other = load_twin()
    assert other is not twin and other.Driver is not twin.Driver
    other._gdal = FakeGdal(raster_shadow("ONLY"))
    assert other.Driver("ONLY").name == "ONLY"
    assert twin.Driver("GTiff").name == "GTiff"


# --- GDAL's own drivers ---------------------------------------------------------------

DRIVERS = ["GTiff", "ESRI Shapefile", "GPKG", "MEM", "netCDF"]


def driver_cases():
    for name in DRIVERS:
        for cname in ("Driver", "RasterDriver", "VectorDriver"):
            marks = [pytest.mark.skipif(gdal.GetDriverByName(name) is None,
                                        reason=f"this GDAL has no {name} driver")]
            yield pytest.param(name, cname, id=f"{cname}-{name}", marks=marks)


def probe_driver(mod, name, cname):
    """Every property of the class, then the members that take arguments."""
    results = []
    made = outcome(getattr(mod, cname), name)
    results.append(("made", made))
    if made[0] == "raised":
        return results
    d = getattr(mod, cname)(name)
    for prop in properties(type(d)):
        results.append((prop, outcome(getattr, d, prop)))
    for item in ("DCAP_CREATE", "DMD_LONGNAME", "NO_SUCH_ITEM"):
        results.append((item, outcome(d._get_metadata_item_, item)))
    # The catalogues once more, now built, then the values after a change.
    results.append(("creation again", outcome(getattr, d, "creation_options_info")))
    results.append(("open again", outcome(getattr, d, "open_options_info")))
    first = next(iter(d.creation_options_info), None)
    if first is not None:
        results.append(("set", outcome(d.set_creation_options, **{first: "X"})))
    results.append(("set bad", outcome(d.set_creation_options, no_such_option=1)))
    results.append(("values", outcome(getattr, d, "creation_options")))
    results.append(("str", outcome(str, d)))
    results.append(("repr", outcome(repr, d)))
    results.append(("html", outcome(d._repr_html_)))
    results.append(("copied", outcome(getattr(mod, cname), d)))
    return results


@pytest.mark.parametrize("name, cname", driver_cases())
def test_gdal_driver_reads_the_same(real, twin, name, cname):
    expected = probe_driver(twin, name, cname)
    assert probe_driver(real, name, cname) == expected
    # The probe read what it meant to: real values, not failures throughout.
    made = expected[0][1]
    if made[0] == "returned":
        assert dict(expected)["name"] == ("returned", name)


def probe_registry(mod):
    stats = mod.DriveStatistics()
    results = [("len", len(stats))]
    for prop in properties(type(stats)):
        results.append((prop, outcome(getattr, stats, prop)))
    for key in (0, -1, len(stats), True, "gtiff", "GTIFF", " GTiff", "esri shapefile", 1.0,
                None):
        results.append((key, outcome(stats.__getitem__, key)))
    results.append(("iterated", norm(list(stats))))
    results.append(("html", outcome(stats._repr_html_)))
    return results


def test_gdal_registry_reads_the_same(real, twin):
    expected = probe_registry(twin)
    assert probe_registry(real) == expected
    assert dict(expected)["len"] == gdal.GetDriverCount()


def test_gdal_module_functions_give_the_same(real, twin):
    xml = gdal.GetDriverByName("GTiff").GetMetadataItem("DMD_CREATIONOPTIONLIST")
    handle = _gdal.GetDriverByName("GTiff")
    for mod_args in [(xml,), ("",), (None,), ("<L><Option/></L>",), ("<broken",)]:
        assert outcome(real.read_xml_to_dict, *mod_args) == outcome(twin.read_xml_to_dict,
                                                                   *mod_args)
    for data, allow in [(handle, True), (gdal.GetDriverByName("GTiff"), False), ("GTiff", True),
                        ("GTiff", False), (None, False), (real.Driver, True), (twin.Driver, True)]:
        assert outcome(real._to_driver_shadow_, data, allow) == \
            outcome(twin._to_driver_shadow_, data, allow)
    assert outcome(real._to_driver_shadow_, real.Driver("MEM")) == \
        outcome(twin._to_driver_shadow_, twin.Driver("MEM"))
    assert norm(twin.read_xml_to_dict(xml))[1][0][0] == "COMPRESS"


# --- fakes: the same calls in the same order ----------------------------------------

class Loud(str):
    """A str that logs each time an f-string or format() formats it."""

    def __format__(self, spec):
        self.log.append(("format", str.__str__(self)))
        return str.__format__(self, spec)


class Builder:
    """Stands in for the HTML builders; logs what it is handed."""

    def __init__(self, log, kind, *args):
        self.log, self.kind = log, kind
        log.append((kind, "made", norm(args)))

    def set_base_info(self, info):
        self.log.append((self.kind, "set_base_info", norm(info)))

    def add_details(self, data):
        self.log.append((self.kind, "add_details", norm(data)))

    def add_row(self, row):
        self.log.append((self.kind, "add_row", norm(row)))

    def add_head(self, head):
        self.log.append((self.kind, "add_head", norm(head)))

    def to_html(self):
        self.log.append((self.kind, "to_html"))
        return f"<{self.kind}/>"


class LookedUpBuilder(Builder):
    """A builder that also logs when one of its methods is looked up."""

    def __getattribute__(self, name):
        if not name.startswith("_") and name not in ("log", "kind"):
            object.__getattribute__(self, "log").append(("lookup", name))
        return object.__getattribute__(self, name)


class World:
    """One run of a scenario on one module: fakes bound, every call logged to `log`."""

    def __init__(self, mod, monkeypatch):
        self.mod, self.log, self._mp = mod, [], monkeypatch
        self.bind(_gdal=FakeGdal(), mem_temp_path=self._mem_temp_path,
                  call_gdal_fun=self._call_gdal_fun, gdata=self.gdata(Builder),
                  env=self.env())
        monkeypatch.setattr(geodatabase, "open_file", self._open_file)
        monkeypatch.setattr(geodatabase, "GeoDatabase", self._geodatabase)

    def bind(self, **names):
        for name, value in names.items():
            self._mp.setitem(vars(self.mod), name, value)

    def registry(self, *shadows):
        """Binds a FakeGdal over these drivers that logs into the world's log."""
        fake = FakeGdal(*shadows)
        fake.calls = self.log
        self.bind(_gdal=fake)
        return fake

    def env(self, raster=None, vector=None, shape=(30, 10)):
        return types.SimpleNamespace(RasterConfig=raster or {}, VectorConfig=vector or {},
                                     JupyterShowMaxShape=shape)

    def gdata(self, builder):
        return types.SimpleNamespace(
            KELVOHTMLDetails=lambda *a: builder(self.log, "details", *a),
            KELVOHTMLTable=lambda *a: builder(self.log, "table", *a))

    def loud(self, text):
        s = Loud(text)
        s.log = self.log
        return s

    def step(self, fn, *args, **kwargs):
        """Runs one step, logs its outcome, and returns its value (None on failure)."""
        try:
            value = fn(*args, **kwargs)
        except Exception as exc:  # noqa: BLE001 - the failure is logged and compared
            self.log.append(("raised", type(exc).__name__, str(exc)))
            return None
        self.log.append(("returned", norm(value)))
        return value

    def _mem_temp_path(self, ext):
        self.log.append(("mem_temp_path", ext))
        return f"/vsimem/twin.{ext}"

    def _call_gdal_fun(self, fn, *args):
        self.log.append(("call_gdal_fun", norm(fn), norm(args)))
        return fn(*args)

    def _open_file(self, *args):
        self.log.append(("open_file", norm(args)))
        return "dataset"

    def _geodatabase(self, handle):
        self.log.append(("GeoDatabase", norm(handle)))
        return ("GeoDatabase", handle)


RASTER = dict(
    DCAP_CREATE="yes", DCAP_CREATECOPY="YES", DCAP_UPDATE="NO", DCAP_VIRTUALIO="YES",
    DMD_EXTENSIONS="tif tiff", DMD_LONGNAME="Fake raster", DMD_CREATIONDATATYPES="Byte Float32",
    DMD_SUBDATASETS="YES", DCAP_COORDINATE_EPOCH="no",
    DMD_CREATIONOPTIONLIST=option_list(("COMPRESS", {"type": "string-select"}, ["NONE", "LZW"]),
                                       ("TILED", {"type": "boolean"}, [])),
    DMD_OPENOPTIONLIST=option_list(("NUM_THREADS", {"type": "int"}, [])),
)
VECTOR = dict(
    DCAP_CREATE="YES", DMD_EXTENSION="gpkg", DCAP_Z_GEOMETRIES="YES",
    DCAP_MEASURED_GEOMETRIES="Yes", DCAP_MULTIPLE_VECTOR_LAYERS="YES",
    DMD_SUPPORTED_SQL_DIALECTS="NATIVE OGRSQL SQLITE", DMD_CREATIONFIELDDATATYPES="Integer String",
    DS_LAYER_CREATIONOPTIONLIST=option_list(("FID", {"type": "string"}, []),
                                            ("GEOMETRY_NAME", {}, [])),
    DMD_CREATIONOPTIONLIST=option_list(("VERSION", {}, ["1.2", "1.4"])),
    DMD_OPENOPTIONLIST=option_list(("LIST_ALL_TABLES", {}, ["YES", "NO"])),
)


def every_property(w, d):
    for prop in properties(type(d)):
        w.step(getattr, d, prop)


def raster_life(w):
    w.registry(raster_shadow("FAKE", **RASTER), vector_shadow("FAKEV", **VECTOR))
    rd = w.step(w.mod.RasterDriver, "FAKE")
    every_property(w, rd)
    w.step(rd.set_creation_options, COMPRESS="LZW", TILED=True)
    w.step(rd.set_creation_options, TILED=False, compress="x", NOPE=1)
    w.step(rd.set_open_options, NUM_THREADS=2)
    w.step(getattr, rd, "creation_options")
    w.step(rd._create_, None, 1, 2, 3)
    w.step(rd._create_, "", 1, 2, 3, dtype="Byte")
    w.step(rd.create, "out.tif", 200, 100, 3)
    w.step(rd.open, "in.tif")
    w.step(rd.open, "in.tif", ["in.tfw"])
    w.step(str, rd)
    w.step(repr, rd)
    w.step(rd._repr_html_)
    w.step(w.mod.RasterDriver, "FAKEV")
    w.step(w.mod.VectorDriver, rd)


def vector_life(w):
    w.registry(vector_shadow("FAKEV", **VECTOR), vector_shadow("BARE"))
    vd = w.step(w.mod.VectorDriver, "FAKEV")
    every_property(w, vd)
    w.step(vd.set_creation_options, FID="id")
    w.step(getattr, vd, "creation_options")
    w.step(vd.set_open_options, LIST_ALL_TABLES="NO")
    w.step(vd._create_, None)
    w.step(vd.create, "out.gpkg")
    w.step(vd.open, "in.gpkg")
    w.step(vd._repr_html_)
    bare = w.step(w.mod.VectorDriver, "BARE")
    every_property(w, bare)
    w.step(bare.create, None)
    w.step(w.mod.VectorDriver, "FAKE")


def generic_drivers(w):
    both = raster_shadow("BOTH", DCAP_VECTOR="YES", **{**VECTOR, "DCAP_CREATE": "NO"})
    w.registry(both, FakeShadow("NEITHER", {"DMD_EXTENSIONS": "  a  b "}))
    for name in ("BOTH", "NEITHER"):
        d = w.step(w.mod.Driver, name)
        every_property(w, d)
        w.step(d.open, "x")
        w.step(str, d)
        w.step(d._set_creation_options_info_, False)
        w.step(d._set_open_options_info_, raster=True)
    # A copy shares a built catalogue; options set through one show in the other.
    d = w.mod.Driver("BOTH")
    d.creation_options_info
    v = w.step(w.mod.VectorDriver, d)
    w.step(v.set_creation_options, VERSION="1.4")
    w.step(getattr, d, "creation_options")
    w.step(getattr, v, "creation_options_info")
    # The forms asked for explicitly, on fresh objects.
    for raster in (None, True, False, 0, "", 1):
        for name in ("BOTH", "NEITHER"):
            w.step(w.mod.Driver(name)._set_creation_options_info_, raster)


def configured_defaults(w):
    w.registry(raster_shadow("FAKE", **RASTER), vector_shadow("FAKEV", **VECTOR),
               raster_shadow("BOTH", DCAP_VECTOR="YES", **VECTOR))
    w.bind(env=w.env(
        raster={"creation.options": {"FAKE": {"COMPRESS": "LZW", "MISSING": 1},
                                     "BOTH": {"VERSION": "1.2"}},
                "open.options": {"FAKE": {"NUM_THREADS": 4}}},
        vector={"creation.options": {"FAKEV": {"FID": "fid"}, "BOTH": {"FID": "b"}},
                "open.options": {"FAKEV": {"LIST_ALL_TABLES": "YES"}}}))
    for cls, name in [("RasterDriver", "FAKE"), ("VectorDriver", "FAKEV"), ("Driver", "FAKE"),
                      ("Driver", "FAKEV"), ("Driver", "BOTH"), ("VectorDriver", "BOTH")]:
        d = w.step(getattr(w.mod, cls), name)
        for prop in ("creation_options", "open_options", "creation_options_info",
                     "open_options_info"):
            w.step(getattr, d, prop)
        w.step(d.open, "x")
        if cls == "RasterDriver":
            w.step(d._create_, None, 1, 1, 1)
    # A per-driver entry that is not a mapping fails after the catalogue is stored.
    w.bind(env=w.env(raster={"creation.options": {"FAKE": ["COMPRESS"]}}))
    rd = w.step(w.mod.RasterDriver, "FAKE")
    w.step(getattr, rd, "creation_options_info")
    w.step(getattr, rd, "creation_options_info")


class Holder:
    def __init__(self, this):
        self.this = this

    def __repr__(self):
        return "Holder"


def construction(w):
    shadow = raster_shadow("FAKE", **RASTER)
    w.registry(shadow, vector_shadow("FAKEV"))
    for name in ("FAKE", "fake", "", 0, 1, 2, -1, True, None, 1.5, shadow, Holder(shadow),
                 Holder(0), Holder(Holder(shadow)), w.mod.Driver):
        w.step(w.mod.Driver, name)
        w.step(w.mod.RasterDriver, name)
        w.step(w.mod.VectorDriver, name)
    w.step(w.mod.RasterDriver)
    w.step(w.mod.VectorDriver)
    w.step(w.mod.Driver)
    w.step(w.mod.Driver, name="FAKE")
    for data, allow in [(shadow, False), ("x GDALDriverShadow * y", False), (None, ""),
                        (None, 1), (Holder(shadow), False), (Holder(""), False),
                        (w.mod.Driver("FAKE"), False), (w.mod.Driver, True)]:
        w.step(w.mod._to_driver_shadow_, data, allow)
    broken = w.mod.Driver("FAKE")
    broken._driver = "no handle"
    w.step(w.mod._to_driver_shadow_, broken, False)


def option_lists(w):
    xml = [None, "", "<L/>", "<L><O name='A' type='T'/></L>",
           "<L><O name='A'><V>p</V><V a='1'>q<s/>tail</V><V/></O></L>",
           "<L><O name='A' value='v'/><O name='B' value='w'><V>x</V></O><O name='A' n='2'/></L>",
           "<L><O name='A'/><O type='x'/></L>", "<L", 5]
    for text in xml:
        w.step(w.mod.read_xml_to_dict, text)
    w.registry(raster_shadow("BAD", DMD_CREATIONOPTIONLIST="<L", DMD_OPENOPTIONLIST="<L><O/></L>"))
    d = w.step(w.mod.RasterDriver, "BAD")
    for _ in range(2):
        w.step(getattr, d, "creation_options_info")
        w.step(getattr, d, "open_options_info")
        w.step(d.set_open_options)
    w.step(getattr, d, "_creation_opts")


REGISTRY = [raster_shadow("Ras", DCAP_CREATE="YES", DMD_EXTENSION="tif"),
            vector_shadow("VEC", DCAP_UPDATE="yes", DMD_EXTENSIONS="shp dbf"),
            raster_shadow("Both", DCAP_VECTOR="Yes", DCAP_VIRTUALIO="YES"),
            FakeShadow("plain", {}),
            raster_shadow("ras2", DCAP_UPDATE="YES")]


def registry(w):
    w.registry(*REGISTRY)
    stats = w.step(w.mod.DriveStatistics)
    w.step(len, stats)
    for prop in properties(type(stats)):
        w.step(getattr, stats, prop)
    for key in (0, -1, 4, 5, -6, True, "ras", "BOTH", " Ras", 1.0, None, slice(0, 2)):
        w.step(stats.__getitem__, key)
    w.step(list, stats)
    for shape in ((30, 10), (2, 10), (3, 4), (1, 0), (0, 0)):
        w.bind(env=w.env(shape=shape))
        w.step(stats._repr_html_)
    w.bind(env=w.env(shape=(1, 2, 3)))
    w.step(stats._repr_html_)
    w.registry()
    empty = w.step(w.mod.DriveStatistics)
    w.bind(env=w.env())
    w.step(empty._repr_html_)
    w.step(empty.__getitem__, 0)
    w.step(empty.__getitem__, "x")


def failing_collaborators(w):
    w.registry(raster_shadow("FAKE", **RASTER), FakeShadow("NUM", {"DCAP_RASTER": 5}))
    d = w.step(w.mod.Driver, "FAKE")
    w.step(w.mod.Driver, "NUM")
    num = w.mod.Driver("NUM")
    w.step(getattr, num, "is_raster")
    w.step(getattr, num, "category")
    w.bind(env=types.SimpleNamespace())
    w.step(getattr, d, "creation_options_info")
    w.bind(env=w.env(), xet=types.SimpleNamespace())
    w.step(getattr, d, "open_options_info")
    w.step(d._repr_html_)
    w.bind(gdata=types.SimpleNamespace())
    w.step(d._repr_html_)
    w.bind(_gdal=types.SimpleNamespace())
    for prop in ("name", "is_raster", "category", "extension"):
        w.step(getattr, d, prop)
    w.step(w.mod.Driver, "FAKE")
    w.step(w.mod.Driver, 0)
    w.step(w.mod.DriveStatistics)
    stats = w.mod.DriveStatistics.__new__(w.mod.DriveStatistics)
    w.step(len, stats)
    w.step(stats.__getitem__, 0)


# Evaluation order that a native member easily gets wrong: Python looks a
# method up before it evaluates the arguments, fetches the exception class
# before it formats the message, and reads an attribute anew at each use.

def str_formats_name_then_reads_category(w):
    w.registry(raster_shadow(w.loud("FAKE")))
    d = w.mod.Driver(w.mod._gdal.drivers[0])
    w.log.clear()
    w.step(str, d)


def def_opts_get_looked_up_before_name(w):
    class LookedUp(dict):
        def __getattribute__(self, name):
            w.log.append(("lookup", name))
            return dict.__getattribute__(self, name)

    w.registry(raster_shadow("FAKE", **RASTER))
    w.bind(env=w.env(raster={"creation.options": LookedUp(FAKE={"COMPRESS": "LZW"})}))
    w.step(getattr, w.mod.RasterDriver("FAKE"), "creation_options_info")


def stats_init_appends_to_the_current_list(w):
    w.registry(*REGISTRY[:2])
    stats = w.mod.DriveStatistics.__new__(w.mod.DriveStatistics)

    class Swapping(w.mod.Driver):
        def __init__(self, i):
            stats._drivers = [("swapped", i)]
            super().__init__(i)

    w.bind(Driver=Swapping)
    w.step(stats.__init__)
    w.step(getattr, stats, "_drivers")


class LoudError:
    """An `error` module that logs each time FormatError is fetched from it."""

    def __init__(self, log):
        self.log = log

    @property
    def FormatError(self):
        self.log.append(("lookup", "FormatError"))
        return error.FormatError


def shadow_error_class_fetched_first(w):
    w.bind(error=LoudError(w.log))
    w.step(w.mod._to_driver_shadow_, w.loud("nothing"), False)


def kind_error_class_fetched_first(w):
    w.registry(vector_shadow("FAKEV"))
    w.bind(error=LoudError(w.log))
    w.step(w.mod.RasterDriver, w.loud("FAKEV"))


def lookup_error_class_fetched_first(w):
    w.registry(*REGISTRY)
    stats = w.mod.DriveStatistics()
    w.bind(error=LoudError(w.log))
    w.step(stats.__getitem__, w.loud("nope"))


def add_row_looked_up_before_its_row(w):
    w.registry(*REGISTRY[:2])
    w.bind(gdata=w.gdata(LookedUpBuilder))
    w.step(w.mod.DriveStatistics()._repr_html_)


def getitem_reads_the_key_before_drivers(w):
    w.registry(*REGISTRY)
    stats = w.mod.DriveStatistics()

    class Key:
        def __str__(self):
            stats._drivers = []
            return "ras"

        def __format__(self, spec):
            return "ras"

    w.step(stats.__getitem__, Key())


def catalogues_read_at_each_use(w):
    """`if self._creation_opts: return self._creation_opts` reads it twice, and the
    configured defaults read it for the test and again for the store."""
    class Counted(w.mod.RasterDriver):
        def __getattribute__(self, name):
            if name in ("_creation_opts", "_open_opts"):
                w.log.append(("read", name))
            return object.__getattribute__(self, name)

    w.registry(raster_shadow("FAKE", **RASTER))
    w.bind(env=w.env(raster={"creation.options": {"FAKE": {"COMPRESS": "LZW", "TILED": "YES"}},
                             "open.options": {"FAKE": {"NUM_THREADS": 2}}}))
    d = w.step(Counted, "FAKE")
    for _ in range(2):
        w.step(getattr, d, "creation_options_info")
        w.step(getattr, d, "open_options_info")


# Places where the extension still departs from what the same statements do in
# Python; each scenario shows one.

class PassesForInt:
    """An object that isinstance() takes for an int, through its __class__."""

    __class__ = int

    def __index__(self):
        return 0

    def __repr__(self):
        return "PassesForInt"


def int_test_ignores_class_attribute(w):
    w.registry(*REGISTRY)
    w.step(w.mod.Driver, PassesForInt())
    w.step(w.mod.DriveStatistics().__getitem__, PassesForInt())


def module_global_shadows_builtin(w):
    w.registry(*REGISTRY)
    w.bind(range=lambda n: [0])
    w.step(len, w.mod.DriveStatistics())


def departs(fn, reason):
    return pytest.param(fn, id=fn.__name__, marks=pytest.mark.xfail(strict=True, reason=reason))


SCENARIOS = [
    raster_life, vector_life, generic_drivers, configured_defaults, construction, option_lists,
    registry, failing_collaborators,
    str_formats_name_then_reads_category, def_opts_get_looked_up_before_name,
    stats_init_appends_to_the_current_list, shadow_error_class_fetched_first,
    kind_error_class_fetched_first, lookup_error_class_fetched_first,
    add_row_looked_up_before_its_row, getitem_reads_the_key_before_drivers,
    catalogues_read_at_each_use,
    departs(int_test_ignores_class_attribute,
            "int checks test the exact type, where isinstance also asks __class__"),
    departs(module_global_shadows_builtin,
            "module globals named range, len, isinstance, str, super or getattr are ignored"),
]


def run_scenario(mod, scenario, monkeypatch):
    with monkeypatch.context() as mp:
        w = World(mod, mp)
        scenario(w)
        return norm(w.log)


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_same_calls_and_results_on_fakes(real, twin, monkeypatch, scenario):
    expected = run_scenario(twin, scenario, monkeypatch)
    assert run_scenario(real, scenario, monkeypatch) == expected
    # The globals bound for the run are given back.
    assert real._gdal is _gdal and twin._gdal is _gdal
    assert "range" not in vars(real) and "range" not in vars(twin)
