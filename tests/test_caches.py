"""Remembered lookups stay live: whatever would change the answer is seen at
the very next call, however often the call site ran before.

Each test warms a call site up first (many calls, so every cache is filled),
then changes what the lookup depends on and checks the next call.
"""
import builtins
import types

import pytest

from fakes import FakeGdal, FakeShadow, raster_shadow

WARM = 200


def warm(fn):
    for _ in range(WARM):
        fn()
    return fn()


class NamedGdal:
    """A `_gdal` whose short names say which object answered."""

    def __init__(self, label):
        self.label = label

    def Driver_ShortName_get(self, shadow):
        return f"{self.label}:{shadow.name}"

    def MajorObject_GetMetadataItem(self, shadow, item):
        return shadow.metadata.get(item)


@pytest.fixture
def d(drv, fake_gdal):
    fake_gdal(raster_shadow("R", DMD_LONGNAME="Long R"), FakeShadow("V", {"DCAP_VECTOR": "YES"}))
    return drv.Driver("R")


# ---- module globals -------------------------------------------------------

def test_global_rebound_after_warm_up(drv, d, rebind):
    assert warm(lambda: d.name) == "R"
    rebind(_gdal=NamedGdal("new"))
    assert d.name == "new:R"


def test_global_deleted_then_found_in_builtins(drv, d, monkeypatch):
    warm(lambda: d.name)
    monkeypatch.delitem(vars(drv), "_gdal")
    with pytest.raises(NameError, match="name '_gdal' is not defined"):
        d.name
    monkeypatch.setattr(builtins, "_gdal", NamedGdal("builtin"), raising=False)
    assert d.name == "builtin:R"
    # A module global of the name hides the builtin again.
    monkeypatch.setitem(vars(drv), "_gdal", NamedGdal("module"))
    assert d.name == "module:R"


def test_builtin_rebound_while_the_global_is_absent(drv, d, monkeypatch):
    monkeypatch.delitem(vars(drv), "_gdal")
    monkeypatch.setattr(builtins, "_gdal", NamedGdal("first"), raising=False)
    assert warm(lambda: d.name) == "first:R"
    monkeypatch.setattr(builtins, "_gdal", NamedGdal("second"))
    assert d.name == "second:R"


# ---- attributes of a module object ----------------------------------------

@pytest.fixture
def gdal_module(drv, d, rebind):
    """A real module object as `_gdal`."""
    m = types.ModuleType("fake_gdal")
    m.Driver_ShortName_get = lambda shadow: "first"
    m.MajorObject_GetMetadataItem = lambda shadow, item: shadow.metadata.get(item)
    rebind(_gdal=m)
    assert warm(lambda: d.name) == "first"
    return m


def test_module_attribute_replaced_by_setattr(d, gdal_module, monkeypatch):
    monkeypatch.setattr(gdal_module, "Driver_ShortName_get", lambda shadow: "second")
    assert d.name == "second"


def test_module_attribute_replaced_through_its_dict(d, gdal_module):
    vars(gdal_module)["Driver_ShortName_get"] = lambda shadow: "third"
    assert d.name == "third"
    del vars(gdal_module)["Driver_ShortName_get"]
    with pytest.raises(AttributeError, match="Driver_ShortName_get"):
        d.name


def test_module_getattr_after_the_attribute_is_gone(d, gdal_module):
    del gdal_module.Driver_ShortName_get
    gdal_module.__getattr__ = lambda name: (lambda shadow: f"module __getattr__ {name}")
    assert d.name == "module __getattr__ Driver_ShortName_get"


def test_object_whose_getattr_runs_on_every_access(drv, d, rebind):
    seen = []

    class Dynamic:
        def __getattr__(self, name):
            seen.append(name)
            return lambda *args: f"call {len(seen)}"

    rebind(_gdal=Dynamic())
    assert warm(lambda: d.name) == f"call {WARM + 1}"
    assert seen == ["Driver_ShortName_get"] * (WARM + 1)


# ---- instance attributes --------------------------------------------------

def test_driver_handle_reassigned(drv, d):
    warm(lambda: d.name)
    d._driver = FakeShadow("other")
    assert d.name == "other"
    vars(d)  # the instance's attributes now live in a real dict
    d._driver = FakeShadow("again")
    assert d.name == "again"
    del d._driver
    with pytest.raises(AttributeError, match="_driver"):
        d.name


def test_data_descriptor_added_to_a_subclass_after_warm_up(drv, fake_gdal):
    fake_gdal(raster_shadow("R"))

    class Sub(drv.Driver):
        pass

    s = Sub("R")
    assert warm(lambda: s.name) == "R"
    Sub._driver = property(lambda self: FakeShadow("from the descriptor"))
    assert s.name == "from the descriptor"
    # The instance's own value is stored past the descriptor's back: a
    # property without a setter refuses it.
    with pytest.raises(AttributeError):
        Sub("R")


def test_other_classes_sharing_the_call_site(drv, fake_gdal):
    fake_gdal(raster_shadow("R"), FakeShadow("V", {"DCAP_VECTOR": "YES"}))
    objs = [drv.Driver("R"), drv.RasterDriver("R"), drv.VectorDriver("V")]
    for _ in range(WARM):
        assert [o.name for o in objs] == ["R", "R", "V"]


# ---- class attributes: properties and methods -----------------------------

def test_property_replaced_on_a_subclass_after_warm_up(drv, fake_gdal):
    fake_gdal(raster_shadow("R"))

    class Sub(drv.Driver):
        pass

    s = Sub("R")
    assert warm(lambda: s.category) == "Raster"
    Sub.is_vector = property(lambda self: True)
    assert s.category == "Raster/Vector"
    del Sub.is_vector
    assert s.category == "Raster"


def test_property_getter_replaced_in_place(drv, fake_gdal):
    fake_gdal(raster_shadow("R"))

    # A property of the test's own: calling __init__ again also drops the
    # name __set_name__ gave it, which must not happen to the module's.
    class Sub(drv.Driver):
        is_raster = property(lambda self: True)

    s = Sub("R")
    assert warm(lambda: s.category) == "Raster"
    vars(Sub)["is_raster"].__init__(lambda self: False)
    assert s.category == ""


def test_instance_attribute_shadows_a_method_after_warm_up(d):
    assert warm(lambda: d.long_name) == "Long R"
    d._get_metadata_item_ = lambda psz: f"shadowed {psz}"
    assert d.long_name == "shadowed DMD_LONGNAME"
    del d._get_metadata_item_
    assert d.long_name == "Long R"


def test_method_shadowed_through_a_name_that_is_not_interned(d):
    warm(lambda: d.long_name)
    name = "".join(["_get_metadata", "_item_"])
    object.__setattr__(d, name, lambda psz: "not interned")
    assert d.long_name == "not interned"


def test_method_replaced_on_the_class_after_warm_up(drv, d, monkeypatch):
    warm(lambda: d.is_raster)
    monkeypatch.setattr(drv.Driver, "_get_metadata_item_", lambda self, psz: "yes")
    assert d.is_raster is True and d.is_vector is True


def test_set_opts_overridden_after_warm_up(drv, fake_gdal, monkeypatch):
    from fakes import option_list
    fake_gdal(raster_shadow("R", DMD_CREATIONOPTIONLIST=option_list(("A", {}, []))))
    r = drv.RasterDriver("R")
    warm(lambda: r.set_creation_options(A=1))
    calls = []
    monkeypatch.setattr(drv.Driver, "_set_opts_", lambda self, opts, **kw: calls.append(kw))
    r.set_creation_options(A=2)
    assert calls == [{"A": 2}] and r.creation_options == {"A": 1}


# ---- calling the classes --------------------------------------------------

def test_init_replaced_after_warm_up(drv, fake_gdal, monkeypatch):
    shadow = raster_shadow("R")
    fake_gdal(shadow)
    warm(lambda: drv.Driver("R"))
    # Only __init__ is put back: the fake registry stays (a plain undo would
    # also drop it, leaving GDAL's own "R" driver, which 3.11+ no longer has).
    with monkeypatch.context() as m:
        m.setattr(drv.Driver, "__init__", lambda self, *a, **k: setattr(self, "seen", a))
        assert drv.Driver("x", "y").seen == ("x", "y")
    assert drv.Driver("R")._driver is shadow


def test_new_added_after_warm_up(drv, fake_gdal):
    fake_gdal(raster_shadow("R"))

    class Sub(drv.RasterDriver):
        pass

    warm(lambda: Sub("R"))
    made = []

    def new(cls, *args, **kwargs):
        made.append(args)
        return object.__new__(cls)

    # On a subclass: taking a __new__ away again leaves CPython's class
    # refusing arguments, which would outlive the test on the module's own.
    Sub.__new__ = new
    assert Sub("R").name == "R" and made == [("R",)]


def test_init_returning_a_value(drv, monkeypatch):
    monkeypatch.setattr(drv.Driver, "__init__", lambda self, name: 5)
    with pytest.raises(TypeError, match="__init__\\(\\) should return None, not 'int'"):
        drv.Driver("R")


# ---- what a handle is: isinstance and its text form -----------------------

class Plain:
    pass


class Holder(Plain):
    """Not a Driver, until its class says otherwise."""

    def __init__(self, shadow):
        self._driver = shadow


@pytest.mark.parametrize("change", ["getattribute", "new base", "class rebound"])
def test_isinstance_answer_follows_the_class(drv, change, rebind, monkeypatch):
    shadow = raster_shadow("R")
    h = Holder(shadow)
    assert warm(lambda: drv._to_driver_shadow_(h)) is None
    if change == "getattribute":
        # isinstance asks an instance that is not of the class for __class__.
        def getattribute(self, name):
            return drv.Driver if name == "__class__" else object.__getattribute__(self, name)
        monkeypatch.setattr(Holder, "__getattribute__", getattribute, raising=False)
    elif change == "new base":
        class Base:
            pass
        Holder.__bases__ = (Base,)
        rebind(Driver=Base)
    else:
        rebind(Driver=Holder)
    try:
        assert drv._to_driver_shadow_(h) is shadow
    finally:
        Holder.__bases__ = (Plain,)
        monkeypatch.undo()
    assert drv._to_driver_shadow_(h) is None


def test_handle_text_form_replaced_after_warm_up(drv, monkeypatch):
    shadow = raster_shadow("R")
    assert warm(lambda: drv._to_driver_shadow_(shadow)) is shadow
    monkeypatch.setattr(type(shadow), "__repr__", lambda self: "no marker here")
    assert drv._to_driver_shadow_(shadow, True) is None
    monkeypatch.undo()
    # `x.__repr__()` is an attribute lookup: the instance's own comes first.
    shadow.__repr__ = lambda: "no marker either"
    assert drv._to_driver_shadow_(shadow, True) is None
    del shadow.__repr__
    assert drv._to_driver_shadow_(shadow) is shadow


# ---- parsed option lists --------------------------------------------------

XML_LIST = '<L><Option name="A" type="int"><Value>p</Value><Value>q</Value></Option></L>'


def test_element_subclass_after_warm_up(drv, rebind):
    import xml.etree.ElementTree as ET
    assert warm(lambda: drv.read_xml_to_dict(XML_LIST)) == {"A": {"type": "int", "value": ["p", "q"]}}

    class Loud(ET.Element):
        """Its own text, attributes and walk, in Python."""

        @property
        def text(self):
            return "loud"

        @property
        def attrib(self):
            return {"name": self.tag, "kind": "own"}

        def __iter__(self):
            return iter(self[:1])

    def fromstring(text):
        root = ET.fromstring(text)
        loud = Loud("L")
        for option in root:
            copy = Loud(option.attrib["name"])
            copy.extend(Loud(value.tag) for value in option)
            loud.append(copy)
        return loud

    rebind(xet=types.SimpleNamespace(fromstring=fromstring))
    assert drv.read_xml_to_dict(XML_LIST) == {"A": {"kind": "own", "value": ["loud"]}}


# ---- values the fast comparisons must leave to Python ---------------------

class Shouting(str):
    def upper(self):
        return "YES"


class Lowering(str):
    def lower(self):
        return "gtiff"


@pytest.mark.parametrize("value, expected", [
    ("YES", True), ("yes", True), ("yEs", True), ("YES ", False), ("YE", False), ("", False),
    ("yeſ", True),            # 'ſ'.upper() is 'S'
    ("ｙｅｓ", False),         # full-width letters upper-case to full-width
    (Shouting("no"), True),   # a subclass's own upper decides
])
def test_yes_flags(drv, fake_gdal, value, expected):
    fake_gdal(FakeShadow("F", {"DCAP_RASTER": value}))
    d = drv.Driver("F")
    assert warm(lambda: d.is_raster) is expected


@pytest.mark.parametrize("short_name, key, found", [
    ("GTiff", "gtiff", True), ("GTiff", "GTIFF", True), ("GTiff", "gtif", False),
    ("Straße", "straße", True), ("ǅ", "ǆ", True),   # non-ASCII names lower-case through str
    (Lowering("Other"), "gtiff", True),              # a subclass's own lower decides
])
def test_registry_name_matching(drv, fake_gdal, short_name, key, found):
    fake_gdal(FakeShadow("first", {}), FakeShadow(short_name, {}))
    stats = drv.DriveStatistics()
    if found:
        assert warm(lambda: stats[key]) is stats[1]
    else:
        with pytest.raises(Exception, match="is not a driver"):
            stats[key]


class OwnGet(dict):
    def get(self, key, default=None):
        return {"value": ["from get"]}


def test_catalogue_subclass_overriding_get(drv, fake_gdal):
    fake_gdal(raster_shadow("R"))
    plain, own = drv.RasterDriver("R"), drv.RasterDriver("R")
    plain._creation_opts = {"COMPRESS": {"value": ["LZW"]}}
    own._creation_opts = OwnGet({"COMPRESS": {"value": ["LZW"]}})
    assert warm(lambda: plain.compress_modes) == ["LZW"]
    assert own.compress_modes == ["from get"]
    plain._creation_opts = {"OTHER": {}}
    assert plain.compress_modes == []


# ---- calls of the real binding ----------------------------------------------
# The binding's own functions are entered directly and handed the SWIG object
# a proxy holds; whatever stands in for them sees exactly what it was given.

@pytest.fixture
def real():
    from osgeo import _gdal
    return _gdal


def outcome(fn):
    try:
        return ("returned", fn())
    except Exception as exc:  # the comparison is of whatever happens
        return ("raised", type(exc), str(exc))


def test_binding_function_rebound_after_warm_up(drv, real, monkeypatch):
    r = drv.Driver("GTiff")
    assert warm(lambda: (r.name, r.long_name)) == ("GTiff", "GeoTIFF")
    seen = []
    monkeypatch.setattr(real, "Driver_ShortName_get", lambda h: seen.append(h) or "rebound")
    monkeypatch.setattr(real, "MajorObject_GetMetadataItem",
                        lambda h, item: seen.append((h, item)) or "meta")
    assert (r.name, r.long_name) == ("rebound", "meta")
    assert seen[0] is r._driver and seen[1][0] is r._driver and seen[1][1] == "DMD_LONGNAME"
    # Another of the binding's own functions in its place answers as it would itself.
    monkeypatch.setattr(real, "Driver_ShortName_get", real.Driver_LongName_get)
    assert r.name == "GeoTIFF"
    monkeypatch.undo()
    assert (r.name, r.long_name) == ("GTiff", "GeoTIFF")


def test_fake_binding_gets_the_proxy_itself(drv, real, rebind):
    r = drv.Driver("GTiff")
    warm(lambda: r.name)
    seen = []
    fake = types.SimpleNamespace(
        Driver_ShortName_get=lambda h: seen.append(h) or "fake",
        MajorObject_GetMetadataItem=lambda h, item: seen.append(h) or None)
    rebind(_gdal=fake)
    assert (r.name, r.long_name) == ("fake", "")
    assert seen == [r._driver, r._driver] and seen[0] is r._driver


@pytest.mark.parametrize("change", ["other driver", "not a SWIG object", "deleted", "subclass"])
def test_proxy_this_changed_after_warm_up(drv, real, change):
    r = drv.Driver("GTiff")
    warm(lambda: (r.name, r.extension))
    handle = r._driver
    if change == "other driver":
        handle.this = real.GetDriverByName("MEM").this
    elif change == "not a SWIG object":
        handle.this = "not a handle"
    elif change == "deleted":
        del handle.__dict__["this"]
    else:
        # A proxy whose class reads `this` through a property of its own.
        reads = []
        swig = handle.this

        class Proxy(type(handle)):
            this = property(lambda self: reads.append(1) or swig)

        handle.__class__ = Proxy
    expected = [outcome(lambda: real.Driver_ShortName_get(handle)),
                outcome(lambda: real.MajorObject_GetMetadataItem(handle, "DMD_EXTENSION") or "")]
    if change == "subclass":
        reads.clear()
    assert [outcome(lambda: r.name), outcome(lambda: r._get_metadata_item_("DMD_EXTENSION"))] \
        == expected
    if change == "subclass":
        assert len(reads) == 2   # the binding's own lookup, once a call, not one more


def test_proxy_class_changed_after_new_proxies(drv, real, monkeypatch):
    # Every proxy the binding makes leaves its class without a valid version
    # tag; what is remembered of the class must not outlive a change made then.
    from osgeo import gdal
    r = drv.Driver("GTiff")
    warm(lambda: (r.name, drv.Driver(1)))
    real.GetDriver(2)
    swig = real.GetDriverByName("MEM").this
    monkeypatch.setattr(gdal.Driver, "this", property(lambda self: swig), raising=False)
    # The interpreter's own type cache may still answer for the class as it
    # was, depending on the name object a lookup uses, and the binding's
    # lookup of `this` with it: the module says what the class says now, or
    # at the most what the binding itself says, never an older answer.
    direct = real.Driver_ShortName_get(r._driver)
    assert r.name in {"MEM", direct}
    monkeypatch.undo()
    assert warm(lambda: r.name) == "GTiff"


def test_base_init_replaced_after_warm_up(drv, fake_gdal, monkeypatch):
    # RasterDriver's super().__init__ enters Driver's own function directly.
    fake_gdal(raster_shadow("R"))
    warm(lambda: drv.RasterDriver("R"))
    seen = []
    original = drv.Driver.__init__

    def init(self, name):
        seen.append(name)
        original(self, name)

    monkeypatch.setattr(drv.Driver, "__init__", init)
    assert drv.RasterDriver("R").name == "R" and seen == ["R"]
    # Put back the class's own __init__ alone: undo() would also drop the fake
    # registry, and GDAL's real one has no "R" from 3.11.
    monkeypatch.setattr(drv.Driver, "__init__", original)
    assert warm(lambda: drv.RasterDriver("R").name) == "R" and seen == ["R"]
