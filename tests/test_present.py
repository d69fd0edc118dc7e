"""A driver's one-line text and its notebook HTML."""

import html
import types
import xml.etree.ElementTree as ET

import pytest
from osgeo import gdal

from fakes import FakeShadow, option_list

META = "MajorObject_GetMetadataItem"
CREATION = option_list(("C1", {"type": "int"}, []))
OPENING = option_list(("O1", {}, ["x"]))


class Details:
    """Stands in for gdata.KELVOHTMLDetails; its calls join the binding's call log."""

    log = None
    made = []
    html_result = object()

    def __init__(self, *args, **kwargs):
        self.log.append(("Details", args, kwargs))
        self.made.append(self)

    def set_base_info(self, *args, **kwargs):
        self.log.append(("set_base_info", args, kwargs))

    def add_details(self, *args, **kwargs):
        self.log.append(("add_details", args, kwargs))

    def to_html(self, *args, **kwargs):
        self.log.append(("to_html", args, kwargs))
        return self.html_result


@pytest.fixture
def builder(drv, rebind):
    def _bind(log):
        cls = type("Details", (Details,), {"log": log, "made": []})
        rebind(gdata=types.SimpleNamespace(KELVOHTMLDetails=cls),
               env=types.SimpleNamespace(RasterConfig={}, VectorConfig={}))
        return cls
    return _bind


def make(drv, fake_gdal, name="A", **meta):
    shadow = FakeShadow(name, meta)
    gdal_ = fake_gdal(shadow)
    d = drv.Driver(shadow)
    del gdal_.calls[:]
    return d, gdal_.calls


# --- text ----------------------------------------------------------------------

@pytest.mark.parametrize("meta, text", [
    ({"DCAP_RASTER": "YES"}, "A - Raster"),
    ({"DCAP_VECTOR": "YES"}, "A - Vector"),
    ({"DCAP_RASTER": "YES", "DCAP_VECTOR": "YES"}, "A - Raster/Vector"),
    ({}, "A - "),
])
def test_text_form(drv, fake_gdal, meta, text):
    d, _ = make(drv, fake_gdal, **meta)
    assert str(d) == text
    assert repr(d) == text
    assert d.__str__() == d.__repr__() == text


class Formatted:
    def __format__(self, spec):
        return "formatted"

    def __str__(self):
        return "plain"


@pytest.mark.parametrize("name, text", [(42, "42 - Raster"), (Formatted(), "formatted - Raster")])
def test_non_str_name_is_formatted(drv, fake_gdal, name, text):
    d, _ = make(drv, fake_gdal, DCAP_RASTER="YES")
    d._driver.name = name
    assert str(d) == repr(d) == text


def test_repr_follows_an_overridden_str(drv, fake_gdal):
    class Named(drv.Driver):
        def __str__(self):
            return "custom"

    d, _ = make(drv, fake_gdal, DCAP_RASTER="YES")
    assert repr(Named(d)) == "custom"


def test_text_follows_an_overridden_category(drv, fake_gdal):
    class Fixed(drv.Driver):
        category = property(lambda self: "Chosen")

    d, _ = make(drv, fake_gdal, DCAP_RASTER="YES")
    assert str(Fixed(d)) == "A - Chosen"


# --- HTML through a recording builder -------------------------------------------

def test_html_calls_in_order(drv, fake_gdal, builder):
    d, calls = make(drv, fake_gdal, DCAP_RASTER="YES", DCAP_CREATE="YES", DMD_EXTENSION="ext",
                    DMD_CREATIONOPTIONLIST=CREATION, DMD_OPENOPTIONLIST=OPENING)
    cls = builder(calls)
    assert d._repr_html_() is cls.html_result
    steps = [c for c in calls if c[0] in ("Details", "set_base_info", "add_details", "to_html")]
    assert [s[0] for s in steps] == ["Details", "set_base_info", "add_details", "to_html"]
    assert steps[0][1:] == ((), {}) and steps[3][1:] == ((), {})

    (base,), kw = steps[1][1:]
    assert kw == {} and type(base) is dict
    assert list(base.items()) == [("Name", "A"), ("Category", "Raster"),
                                  ("Creatable", True), ("Extension", "ext")]
    assert base["Creatable"] is True

    (data,), kw = steps[2][1:]
    assert kw == {} and type(data) is dict
    assert list(data) == ["Creation Options", "Open Options"]
    assert data["Creation Options"] is d._creation_opts
    assert data["Open Options"] is d._open_opts
    assert list(data["Creation Options"]) == ["C1"] and list(data["Open Options"]) == ["O1"]


def test_html_reads_summary_then_builds_creation_catalogue_first(drv, fake_gdal, builder):
    d, calls = make(drv, fake_gdal, DCAP_RASTER="YES",
                    DMD_CREATIONOPTIONLIST=CREATION, DMD_OPENOPTIONLIST=OPENING)
    builder(calls)
    d._repr_html_()
    order = [c[2] if c[0] == META else c[0] for c in calls
             if c[0] in (META, "set_base_info", "add_details")]
    base_at, details_at = order.index("set_base_info"), order.index("add_details")
    assert order.index("DCAP_CREATE") < base_at
    assert order.index("DMD_EXTENSION") < base_at
    creation_at = order.index("DMD_CREATIONOPTIONLIST")
    assert base_at < creation_at < order.index("DMD_OPENOPTIONLIST") < details_at


def test_html_of_a_driver_without_options(drv, fake_gdal, builder):
    d, calls = make(drv, fake_gdal)
    builder(calls)
    d._repr_html_()
    (data,), _ = next(c[1:] for c in calls if c[0] == "add_details")
    assert data == {"Creation Options": {}, "Open Options": {}}
    (base,), _ = next(c[1:] for c in calls if c[0] == "set_base_info")
    assert base == {"Name": "A", "Category": "", "Creatable": False, "Extension": ""}


def test_html_shows_current_values_and_a_new_builder_each_time(drv, fake_gdal, builder):
    d, calls = make(drv, fake_gdal, DCAP_RASTER="YES", DMD_CREATIONOPTIONLIST=CREATION)
    cls = builder(calls)
    d.set_creation_options(C1=5)
    d._repr_html_()
    d._repr_html_()
    assert len(cls.made) == 2 and cls.made[0] is not cls.made[1]
    details = [c[1][0] for c in calls if c[0] == "add_details"]
    assert details[0]["Creation Options"] == {"C1": {"type": "int", "current": 5}}
    assert details[1]["Creation Options"] is details[0]["Creation Options"]


def test_html_of_a_subclass_shows_its_own_category_and_catalogues(drv, fake_gdal, builder):
    mine, theirs = {"M": {}}, {"T": {}}

    class Custom(drv.Driver):
        category = property(lambda self: "Own")
        creation_options_info = property(lambda self: mine)
        open_options_info = property(lambda self: theirs)

    d, calls = make(drv, fake_gdal, DCAP_RASTER="YES")
    builder(calls)
    Custom(d)._repr_html_()
    (base,), _ = next(c[1:] for c in calls if c[0] == "set_base_info")
    (data,), _ = next(c[1:] for c in calls if c[0] == "add_details")
    assert base["Category"] == "Own"
    assert data["Creation Options"] is mine and data["Open Options"] is theirs


def test_builder_errors_propagate(drv, fake_gdal, rebind):
    class Broken:
        def set_base_info(self, info):
            raise LookupError("no base info")

    d, _ = make(drv, fake_gdal)
    rebind(gdata=types.SimpleNamespace(KELVOHTMLDetails=Broken))
    with pytest.raises(LookupError, match="no base info"):
        d._repr_html_()


# --- the real builder and the real GDAL -------------------------------------------

def test_real_html(drv):
    d = drv.Driver("GTiff")
    d.set_creation_options(COMPRESS="<LZW & 'friends'>")
    text = d._repr_html_()
    assert isinstance(text, str)
    assert "GTiff" in text and "Raster" in text and "tif" in text
    for name in ("COMPRESS", "TILED", "BLOCKXSIZE"):
        assert name in text
    root = ET.fromstring(gdal.GetDriverByName("GTiff").GetMetadataItem("DMD_OPENOPTIONLIST"))
    for option in root:
        assert option.get("name") in text
    assert "Creation Options" in text and "Open Options" in text
    # The chosen value shows, escaped, and never as markup.
    assert html.escape("<LZW & 'friends'>", quote=True) in text
    assert "<LZW" not in text


def test_real_html_escapes_a_hostile_name(drv, fake_gdal):
    d, _ = make(drv, fake_gdal, name="<b>bold</b>", DCAP_VECTOR="YES",
                DMD_OPENOPTIONLIST=option_list(("X_&amp;_Y", {"description": "a &lt; b"}, [])))
    assert list(d.open_options_info) == ["X_&_Y"]
    text = d._repr_html_()
    assert "<b>bold</b>" not in text and "&lt;b&gt;bold&lt;/b&gt;" in text
    assert "X_&amp;_Y" in text and "a &lt; b" in text and "Vector" in text


def test_html_summary_reads_properties_through_self(drv, fake_gdal, builder):
    class Own(drv.Driver):
        name = property(lambda self: "Own")
        creatable = property(lambda self: True)
        extension = property(lambda self: "own")

    d, calls = make(drv, fake_gdal, DCAP_RASTER="YES")
    builder(calls)
    Own(d)._repr_html_()
    (base,), _ = next(c[1:] for c in calls if c[0] == "set_base_info")
    assert base == {"Name": "Own", "Category": "Raster", "Creatable": True, "Extension": "own"}
    assert str(Own(d)) == "Own - Raster"


def test_text_that_recurses_raises_recursion_error():
    # In a child interpreter: a missing guard would take the whole test run down.
    import subprocess
    import sys
    from pathlib import Path

    code = (
        "import sys; sys.path.insert(0, 'tests')\n"
        "from fakes import FakeGdal, raster_shadow\n"
        "from kelvo._algos.geo import driver\n"
        "driver._gdal = FakeGdal(raster_shadow('A'))\n"
        "class Loop(driver.Driver):\n"
        "    category = property(lambda self: str(self))\n"
        "try:\n"
        "    str(Loop('A'))\n"
        "except RecursionError:\n"
        "    print('recursion-error')\n"
    )
    root = Path(__file__).resolve().parents[1]
    done = subprocess.run([sys.executable, "-c", code], cwd=root, capture_output=True,
                          text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "recursion-error"), done.stderr
