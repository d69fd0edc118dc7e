"""_to_driver_shadow_ and read_xml_to_dict.

Each function has a Python twin written from its description and run with
the module's own globals, so both see the same rebinding; results must be
the very same objects, failures the same type and text.
"""
import types
import xml.etree.ElementTree as ET

import pytest
from osgeo import _gdal, gdal

from fakes import FakeShadow

MARKER = "GDALDriverShadow *"


def _twin_to_driver_shadow_(data, allow_error=True):
    if isinstance(data, Driver):  # noqa: F821 - the driver module's global
        data = data._driver
    if "GDALDriverShadow *" in data.__repr__():
        return data
    this = getattr(data, "this", None)
    if this:
        if "GDALDriverShadow *" in this.__repr__():
            return this
    if allow_error:
        return None
    raise error.FormatError(f"Driver({data}) is incorrect!")  # noqa: F821


def _twin_read_xml_to_dict(xlm_str):
    if not xlm_str:
        return {}
    root = xet.fromstring(xlm_str)  # noqa: F821
    result = {}
    for child in root:
        attrib = child.attrib
        key = attrib.pop("name")
        texts = [value.text for value in child]
        if texts:
            attrib["value"] = texts
        result[key] = attrib
    return result


def in_module(func, drv):
    """func re-made with the driver module's namespace as its globals."""
    return types.FunctionType(func.__code__, vars(drv), func.__name__.removeprefix("_twin"),
                              func.__defaults__)


def outcome(fn, *args, **kwargs):
    try:
        return ("returned", fn(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001
        return (type(exc), str(exc))


def same(got, expected):
    if expected[0] == "returned":
        return got[0] == "returned" and got[1] is expected[1]
    return got == expected


# --- _to_driver_shadow_ ---------------------------------------------------------

class Plain:
    def __str__(self):
        return "plain object"


class Holder:
    """Carries a handle in `this`; its own text has no marker."""

    def __init__(self, this):
        self.this = this


class Text:
    """An object whose __repr__() returns whatever it is given."""

    def __init__(self, result):
        self.result = result

    def __repr__(self):
        return self.result

    def __str__(self):
        return "Text"


class Raising:
    def __init__(self, exc):
        self.exc = exc

    def __repr__(self):
        raise self.exc


class ThisProperty:
    def __init__(self, exc):
        self.exc = exc

    @property
    def this(self):
        raise self.exc


class NoThis(AttributeError):
    pass


class Falsy:
    def __bool__(self):
        return False


class NoTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class Formatted:
    def __format__(self, spec):
        return f"formatted[{spec}]"

    def __str__(self):
        return "str text"


class PretendDriver:
    """isinstance() says Driver through __class__."""
    __class__ = property(lambda self: DRIVER_CLASS[0])

    def __init__(self, driver):
        self._driver = driver


DRIVER_CLASS = []


def own_repr(text):
    obj = Plain()
    obj.__repr__ = lambda: text          # an instance attribute: found by attribute access
    return obj


def shadow():
    return _gdal.GetDriverByName("GTiff")


def swig_this():
    return gdal.GetDriverByName("GTiff").this


def driver_with(drv, cls="Driver", value=None):
    d = getattr(drv, cls)("GTiff" if cls != "VectorDriver" else "ESRI Shapefile")
    if value is not None:
        d._driver = value
    return d


# Each row builds its input from the module; results are compared with the twin.
INPUTS = {
    "binding shadow": lambda drv: shadow(),
    "swig this": lambda drv: swig_this(),
    "fake shadow": lambda drv: FakeShadow("F"),
    "Driver": lambda drv: driver_with(drv),
    "RasterDriver": lambda drv: driver_with(drv, "RasterDriver"),
    "VectorDriver": lambda drv: driver_with(drv, "VectorDriver"),
    "Python subclass": lambda drv: type("Sub", (drv.RasterDriver,), {})(),
    "holder of handle": lambda drv: Holder(swig_this()),
    "holder of fake": lambda drv: Holder(FakeShadow("F")),
    "holder of marker str": lambda drv: Holder("a GDALDriverShadow * b"),
    "holder of 0": lambda drv: Holder(0),
    "holder of ''": lambda drv: Holder(""),
    "holder of falsy marker": lambda drv: Holder(type("FalsyShadow", (Falsy, FakeShadow), {})("F")),
    "holder of non-handle": lambda drv: Holder("text"),
    "holder of untruthy": lambda drv: Holder(NoTruth()),
    "this raises AttributeError": lambda drv: ThisProperty(AttributeError("no this")),
    "this raises ValueError": lambda drv: ThisProperty(ValueError("bad this")),
    "this raises AttributeError subclass": lambda drv: ThisProperty(NoThis("sub")),
    "this raises KeyError": lambda drv: ThisProperty(KeyError("this")),
    "None": lambda drv: None,
    "name": lambda drv: "GTiff",
    "int": lambda drv: 5,
    "marker str": lambda drv: "x GDALDriverShadow * y",
    "marker without blank": lambda drv: "GDALDriverShadow*",
    "marker lower case": lambda drv: "gdaldrivershadow *",
    "marker only in str()": lambda drv: type("S", (), {"__str__": lambda s: MARKER})(),
    "marker in own __repr__ attribute": lambda drv: own_repr("<GDALDriverShadow * own>"),
    "__repr__ returns int": lambda drv: Text(5),
    "__repr__ returns list with marker": lambda drv: Text([MARKER]),
    "__repr__ returns bytes": lambda drv: Text(MARKER.encode()),
    "__repr__ returns None": lambda drv: Text(None),
    "__repr__ raises": lambda drv: Raising(RuntimeError("repr failed")),
    "__repr__ not callable": lambda drv: _not_callable_repr(),
    "class Driver": lambda drv: drv.Driver,
    "class int": lambda drv: int,
    "custom __format__": lambda drv: Formatted(),
    "Driver with bad _driver": lambda drv: driver_with(drv, value="not a handle"),
    "Driver with holder _driver": lambda drv: driver_with(drv, value=Holder(swig_this())),
    "Driver with near-miss _driver": lambda drv: driver_with(drv, value=Text("GDALDriverShadow")),
    "Driver without _driver": lambda drv: _without_driver(drv),
    "pretend Driver": lambda drv: PretendDriver(FakeShadow("P")),
}


def _not_callable_repr():
    obj = Plain()
    obj.__repr__ = 5
    return obj


def _without_driver(drv):
    d = driver_with(drv)
    del d._driver
    return d


ALLOW = [((), "default"), ((True,), "True"), ((False,), "False"), (("",), "''"),
         ((1,), "1"), (([],), "[]"), (([0],), "[0]"), ((None,), "None"),
         ((Falsy(),), "Falsy"), ((NoTruth(),), "NoTruth")]


@pytest.fixture
def twin_shadow(drv):
    DRIVER_CLASS[:] = [drv.Driver]
    return in_module(_twin_to_driver_shadow_, drv)


@pytest.mark.parametrize("allow", [a for a, _ in ALLOW], ids=[i for _, i in ALLOW])
@pytest.mark.parametrize("label", list(INPUTS))
def test_to_driver_shadow_matches_its_description(drv, twin_shadow, label, allow):
    data = INPUTS[label](drv)
    expected = outcome(twin_shadow, data, *allow)
    got = outcome(drv._to_driver_shadow_, data, *allow)
    assert same(got, expected), (got, expected)


@pytest.mark.parametrize("label, expect", [
    ("binding shadow", "data"),
    ("swig this", "data"),
    ("Driver", "_driver"),
    ("RasterDriver", "_driver"),
    ("VectorDriver", "_driver"),
    ("holder of handle", "this"),
    ("marker str", "data"),
    ("marker in own __repr__ attribute", "data"),
    ("__repr__ returns list with marker", "data"),
    ("Driver with holder _driver", "_driver.this"),
    ("pretend Driver", "_driver"),
])
@pytest.mark.parametrize("allow_error", [True, False])
def test_to_driver_shadow_returns_the_object_it_was_given(drv, label, expect, allow_error):
    data = INPUTS[label](drv)
    DRIVER_CLASS[:] = [drv.Driver]
    want = {"data": lambda: data, "_driver": lambda: data._driver, "this": lambda: data.this,
            "_driver.this": lambda: data._driver.this}[expect]()
    assert drv._to_driver_shadow_(data, allow_error) is want
    if label == "marker str":
        assert type(want) is str


@pytest.mark.parametrize("data, text", [
    (None, "None"), ("GTiff", "GTiff"), (5, "5"), ("", ""), ("GDALDriverShadow*", "GDALDriverShadow*"),
])
def test_to_driver_shadow_message(drv, data, text):
    with pytest.raises(drv.error.FormatError) as exc:
        drv._to_driver_shadow_(data, False)
    assert type(exc.value) is drv.error.FormatError
    assert str(exc.value) == f"Driver({text}) is incorrect!"
    assert drv._to_driver_shadow_(data) is None
    assert drv._to_driver_shadow_(data, allow_error=True) is None


def test_to_driver_shadow_message_shows_the_drivers_own_value(drv):
    d = driver_with(drv, "RasterDriver", value="stale handle")
    with pytest.raises(drv.error.FormatError, match=r"^Driver\(stale handle\) is incorrect!$"):
        drv._to_driver_shadow_(d, False)
    with pytest.raises(drv.error.FormatError, match=r"^Driver\(formatted\[\]\) is incorrect!$"):
        drv._to_driver_shadow_(Formatted(), False)


def test_to_driver_shadow_passing_a_class(drv):
    with pytest.raises(TypeError) as exc:
        drv._to_driver_shadow_(drv.Driver)
    assert str(exc.value) == "Driver.__repr__() missing 1 required positional argument: 'self'"


@pytest.mark.parametrize("made", [
    lambda exc_type: exc_type("built"),     # an exception instance: raised as it is
    lambda exc_type: "not an exception",    # raise then fails the way raise does
    lambda exc_type: ValueError,            # a class is raised by instantiating it
])
def test_to_driver_shadow_raises_what_format_error_returns(drv, rebind, twin_shadow, made):
    calls = []

    class Custom(Exception):
        pass

    def FormatError(*args, **kwargs):
        calls.append((args, kwargs))
        return made(Custom)
    rebind(error=types.SimpleNamespace(FormatError=FormatError))
    expected = outcome(twin_shadow, "x", False)
    got = outcome(drv._to_driver_shadow_, "x", False)
    assert got == expected
    assert calls == [(("Driver(x) is incorrect!",), {})] * 2


@pytest.mark.parametrize("replacement", [
    lambda drv: 5, lambda drv: (drv.Driver,), lambda drv: (int, drv.RasterDriver),
    lambda drv: drv.VectorDriver, lambda drv: object,
])
def test_to_driver_shadow_uses_whatever_driver_is_bound(drv, rebind, twin_shadow, replacement):
    d, fake = drv.RasterDriver("GTiff"), FakeShadow("F")
    d._driver = Holder(fake)   # found only through the Driver branch
    rebind(Driver=replacement(drv))
    for allow in (True, False):
        assert same(outcome(drv._to_driver_shadow_, d, allow), outcome(twin_shadow, d, allow))


def test_to_driver_shadow_reads_this_as_getattr_does(drv):
    class Dynamic:
        def __getattr__(self, name):
            return FakeShadow(name)

    got = drv._to_driver_shadow_(Dynamic(), False)
    assert isinstance(got, FakeShadow) and got.name == "this"

    reads = []

    class Counted:
        @property
        def this(self):
            reads.append(1)
            return FakeShadow("once")
    assert drv._to_driver_shadow_(Counted()).name == "once"
    assert reads == [1]


def test_to_driver_shadow_with_real_gdal_handles(drv):
    raw = _gdal.GetDriverByName("GTiff")
    proxy = gdal.GetDriverByName("GTiff")
    assert drv._to_driver_shadow_(raw) is raw
    assert drv._to_driver_shadow_(proxy) is proxy
    assert drv._to_driver_shadow_(proxy.this) is proxy.this
    assert drv._to_driver_shadow_(Holder(proxy.this)) is proxy.this
    assert drv._to_driver_shadow_(Holder(proxy)) is proxy
    # what it returns is a handle the binding accepts
    assert _gdal.Driver_ShortName_get(drv._to_driver_shadow_(Holder(proxy.this), False)) == "GTiff"


# --- read_xml_to_dict -----------------------------------------------------------

def ordered(result):
    """A catalogue with its order made visible (dict equality ignores order)."""
    return [(k, list(v.items())) for k, v in result.items()]


XML_CASES = [
    ("<OptionList/>", []),
    ('<L><Option name="A" type="T"/></L>', [("A", [("type", "T")])]),
    ('<L><Option name="A"><Value>p</Value><Value>q</Value></Option></L>', [("A", [("value", ["p", "q"])])]),
    ('<L><Option name="A"><Value/></Option></L>', [("A", [("value", [None])])]),
    ('<L><Option name="A"><Value alias="x">p<b>inner</b>tail</Value>after</Option></L>',
     [("A", [("value", ["p"])])]),
    ('<L><Option a="1" value="s" name="A" b="2"><Value>p</Value></Option></L>',
     [("A", [("a", "1"), ("value", ["p"]), ("b", "2")])]),
    ('<L><Option name="A" value="s"/></L>', [("A", [("value", "s")])]),
    ('<L><Option name="A" t="1"/><Option name="B"/><Option name="A" t="2"><V>x</V></Option></L>',
     [("A", [("t", "2"), ("value", ["x"])]), ("B", [])]),
    ('<L r="1">root text<Option name="A"/>root tail</L>', [("A", [])]),
    ('<L><!-- c --><?pi x?><Opt name=" A "> <V> x </V><!-- c --><V>\n</V></Opt></L>',
     [(" A ", [("value", [" x ", "\n"])])]),
    ('<L><O name="" min="0" max="9"/></L>', [("", [("min", "0"), ("max", "9")])]),
    ('<L><O name="A"><V>a &amp; b</V><V><![CDATA[<raw>]]></V><V><deep>d</deep></V></O></L>',
     [("A", [("value", ["a & b", "<raw>", None])])]),
    ('<ns:L xmlns:ns="u"><ns:O name="A" ns:x="1"/><Other name="B"><Any/></Other></ns:L>',
     [("A", [("{u}x", "1")]), ("B", [("value", [None])])]),
    (b'<L><O name="b\xc3\xa9"/></L>', [("b\u00e9", [])]),
]


@pytest.fixture
def twin_read(drv):
    return in_module(_twin_read_xml_to_dict, drv)


@pytest.mark.parametrize("text, expected", XML_CASES)
def test_read_xml_to_dict_cases(drv, twin_read, text, expected):
    result = drv.read_xml_to_dict(text)
    assert type(result) is dict
    assert ordered(result) == expected
    assert ordered(twin_read(text)) == expected   # the twin agrees with the table


class RecordingXet:
    """An xet whose documents are prebuilt elements that log every use."""

    def __init__(self, root=None):
        self.log = []
        self.root = root

    def fromstring(self, text):
        self.log.append(("fromstring", text))
        return self.root


class Attrib(dict):
    def __init__(self, log, label, *args):
        super().__init__(*args)
        self.log, self.label = log, label

    def pop(self, key, *default):
        self.log.append((self.label, "pop", key))
        return super().pop(key, *default)

    def __setitem__(self, key, value):
        self.log.append((self.label, "set", key))
        super().__setitem__(key, value)


class Element:
    def __init__(self, log, label, attrib=None, children=(), text=None):
        self.log, self.label = log, label
        self._attrib = Attrib(log, label, attrib or {})
        self.children, self._text = list(children), text

    @property
    def attrib(self):
        self.log.append((self.label, "attrib"))
        return self._attrib

    @property
    def text(self):
        self.log.append((self.label, "text"))
        return self._text

    def __iter__(self):
        self.log.append((self.label, "iter"))
        return iter(self.children)


def document(log, missing_name=False):
    v = lambda label, text: Element(log, label, text=text)  # noqa: E731
    return Element(log, "root", {"ignored": "1"}, [
        Element(log, "A", {"name": "A", "type": "T"}, [v("A1", "p"), v("A2", None)]),
        Element(log, "B", {"name": "B"}),
        Element(log, "C", {"type": "no name"} if missing_name else {"name": "A"}, [v("C1", "q")]),
    ], text="root text")


@pytest.mark.parametrize("missing_name", [False, True])
def test_read_xml_to_dict_uses_the_elements_as_described(drv, twin_read, rebind, missing_name):
    xet = RecordingXet()
    rebind(xet=xet)
    xet.root = document(xet.log, missing_name)
    expected = outcome(twin_read, "doc")
    twin_log = list(xet.log)
    xet.log.clear()
    xet.root = document(xet.log, missing_name)
    got = outcome(drv.read_xml_to_dict, "doc")
    assert xet.log == twin_log
    if missing_name:
        assert got == expected == (KeyError, "'name'")
        return
    result = got[1]
    root = xet.root
    # the entries are the elements' own attribute mappings, changed in place
    assert result["A"] is root.children[2]._attrib
    assert result["B"] is root.children[1]._attrib
    assert type(result["A"]) is Attrib
    assert list(result) == ["A", "B"]
    assert ordered(result) == [("A", [("value", ["q"])]), ("B", [])]
    assert root.children[0]._attrib == {"type": "T", "value": ["p", None]}


@pytest.mark.parametrize("falsy", [None, "", b"", 0, [], False, Falsy()], ids=repr)
def test_read_xml_to_dict_falsy_input_parses_nothing(drv, rebind, falsy):
    xet = RecordingXet()
    rebind(xet=xet)
    first, second = drv.read_xml_to_dict(falsy), drv.read_xml_to_dict(falsy)
    assert first == {} and type(first) is dict and first is not second
    assert xet.log == []


def test_read_xml_to_dict_truth_test_errors_propagate(drv, rebind):
    xet = RecordingXet()
    rebind(xet=xet)
    with pytest.raises(ZeroDivisionError, match="no truth"):
        drv.read_xml_to_dict(NoTruth())
    assert xet.log == []


def test_read_xml_to_dict_entries_are_the_parsed_elements_attrib(drv, rebind):
    roots = []

    class Keeping:
        @staticmethod
        def fromstring(text):
            roots.append(ET.fromstring(text))
            return roots[-1]
    rebind(xet=Keeping)
    result = drv.read_xml_to_dict('<L><O name="A" t="1"><V>x</V></O><O name="B"/></L>')
    assert result["A"] is roots[0][0].attrib and result["B"] is roots[0][1].attrib
    assert roots[0][0].get("value") == ["x"] and roots[0][0].get("name") is None


def test_read_xml_to_dict_missing_name_fails_whole(drv):
    with pytest.raises(KeyError) as exc:
        drv.read_xml_to_dict('<L><O name="A"/><O name="B"><V>v</V></O><O type="x"/><O name="C"/></L>')
    assert exc.value.args == ("name",)


@pytest.mark.parametrize("bad", [
    "<L><O name='A'>", "not xml", "<L></M>", "<L><O name='A' name='B'/></L>", "<a/><b/>", "   ",
    5, 1.5, ["<L/>"], object(), True,
], ids=repr)
def test_read_xml_to_dict_parser_errors_propagate(drv, bad):
    try:
        ET.fromstring(bad)
    except Exception as exc:  # noqa: BLE001
        expected = exc
    else:
        pytest.fail(f"ET accepted {bad!r}")
    with pytest.raises(type(expected)) as got:
        drv.read_xml_to_dict(bad)
    assert type(got.value) is type(expected) and str(got.value) == str(expected)
    if isinstance(expected, ET.ParseError):
        assert got.value.position == expected.position


def test_read_xml_to_dict_gtiff_creation_options(drv):
    text = gdal.GetDriverByName("GTiff").GetMetadataItem("DMD_CREATIONOPTIONLIST")
    result = drv.read_xml_to_dict(text)
    compress = result["COMPRESS"]
    assert compress["type"] == "string-select"
    assert {"NONE", "LZW", "DEFLATE", "PACKBITS"} <= set(compress["value"])
    assert list(result)[0] == "COMPRESS"


def test_read_xml_to_dict_every_registered_option_list(drv, twin_read):
    checked = 0
    for i in range(gdal.GetDriverCount()):
        d = gdal.GetDriver(i)
        for item in ("DMD_CREATIONOPTIONLIST", "DS_LAYER_CREATIONOPTIONLIST", "DMD_OPENOPTIONLIST"):
            text = d.GetMetadataItem(item)
            expected = outcome(twin_read, text)
            got = outcome(drv.read_xml_to_dict, text)
            if expected[0] == "returned":
                assert got[0] == "returned" and ordered(got[1]) == ordered(expected[1]), (d.ShortName, item)
                checked += bool(text)
            else:
                assert got == expected, (d.ShortName, item)
    assert checked > 100
