"""Driver construction, the metadata accessor, identity and capability flags."""

import pytest
from osgeo import gdal

from fakes import FakeShadow, raster_shadow, vector_shadow
from kelvo._algos.geo.error import FormatError

META = "MajorObject_GetMetadataItem"


def items_read(calls):
    """The metadata items asked for, in order."""
    return [c[2] for c in calls if c[0] == META]


class Carrier:
    """Holds a driver handle in ``this``, as SWIG proxies do."""

    def __init__(self, this):
        self.this = this

    def __repr__(self):
        return "<Carrier>"


# --- construction ----------------------------------------------------------------

@pytest.mark.parametrize("name, calls, picked", [
    (1, [("GetDriver", 1)], 1),
    (0, [("GetDriver", 0)], 0),
    (True, [("GetDriver", True)], 1),
    (False, [("GetDriver", False)], 0),
    ("B", [("GetDriverByName", "B")], 1),
])
def test_index_and_name_go_to_the_registry(drv, fake_gdal, name, calls, picked):
    shadows = [raster_shadow("A"), vector_shadow("B")]
    gdal_ = fake_gdal(*shadows)
    d = drv.Driver(name)
    assert d._driver is shadows[picked]
    assert gdal_.calls == calls
    # The index is handed on as given: a bool stays a bool.
    assert type(gdal_.calls[0][1]) is type(name)


def test_name_by_keyword_and_str_subclass(drv, fake_gdal):
    shadow = raster_shadow("GTiff")
    gdal_ = fake_gdal(shadow)

    class Name(str):
        pass

    assert drv.Driver(name="GTiff")._driver is shadow
    tagged = Name("GTiff")
    assert drv.Driver(tagged)._driver is shadow
    assert gdal_.calls == [("GetDriverByName", "GTiff"), ("GetDriverByName", tagged)]
    assert gdal_.calls[1][1] is tagged


@pytest.mark.parametrize("name, message, calls", [
    ("NOPE", "Driver(NOPE) is incorrect!", [("GetDriverByName", "NOPE")]),
    # An unknown name is itself what gets converted, not GDAL's None.
    ("", "Driver() is incorrect!", [("GetDriverByName", "")]),
    (5, "Driver(None) is incorrect!", [("GetDriver", 5)]),
    (-1, "Driver(None) is incorrect!", [("GetDriver", -1)]),
    (None, "Driver(None) is incorrect!", []),
    (2.5, "Driver(2.5) is incorrect!", []),
    (Carrier(0), "Driver(<Carrier>) is incorrect!", []),
    (Carrier("no handle here"), "Driver(<Carrier>) is incorrect!", []),
])
def test_things_that_are_no_driver(drv, fake_gdal, name, message, calls):
    gdal_ = fake_gdal(raster_shadow("A"))
    with pytest.raises(FormatError) as info:
        drv.Driver(name)
    assert str(info.value) == message
    assert gdal_.calls == calls


def test_unknown_name_that_looks_like_a_handle_is_kept(drv, fake_gdal):
    # The text test is all the conversion does, so such a name is taken as it is.
    name = "<GDALDriverShadow *>"
    fake_gdal()
    assert drv.Driver(name)._driver is name


def test_handles_are_taken_directly(drv, fake_gdal):
    shadow = raster_shadow("A")
    gdal_ = fake_gdal(shadow)
    assert drv.Driver(shadow)._driver is shadow
    assert drv.Driver(Carrier(shadow))._driver is shadow
    assert gdal_.calls == []


def test_conversion_is_called_with_allow_error_false(drv, fake_gdal, rebind):
    shadow = raster_shadow("A")
    fake_gdal(shadow)
    seen = []

    def convert(*args, **kwargs):
        seen.append((args, kwargs))
        return "converted"

    rebind(_to_driver_shadow_=convert)
    assert drv.Driver(0)._driver == "converted"
    assert drv.Driver("A")._driver == "converted"
    assert drv.Driver("missing")._driver == "converted"
    other = object()
    drv.Driver(other)
    assert seen == [((shadow, False), {}), ((shadow, False), {}),
                    (("missing", False), {}), ((other, False), {})]
    assert seen[-1][0][0] is other


@pytest.mark.parametrize("kind", ["Driver", "RasterDriver", "VectorDriver"])
def test_copy_shares_handle_and_both_catalogues(drv, fake_gdal, kind):
    shadow = FakeShadow("A", {"DCAP_RASTER": "YES", "DCAP_VECTOR": "YES"})
    gdal_ = fake_gdal(shadow)
    src = getattr(drv, kind)("A")
    del gdal_.calls[:]
    d = drv.Driver(src)
    assert d._driver is src._driver
    assert d._open_opts is src._open_opts
    assert d._creation_opts is src._creation_opts
    assert gdal_.calls == []


def test_fresh_catalogues_are_new_empty_dicts(drv, fake_gdal):
    gdal_ = fake_gdal(raster_shadow("A"))
    a, b = drv.Driver("A"), drv.Driver("A")
    assert a._open_opts == {} and a._creation_opts == {}
    dicts = [a._open_opts, a._creation_opts, b._open_opts, b._creation_opts]
    assert len({id(x) for x in dicts}) == 4
    # Construction reads no metadata and not even the name.
    assert gdal_.calls == [("GetDriverByName", "A")] * 2


def test_driver_class_is_looked_up_when_constructing(drv, fake_gdal, rebind):
    real = drv.Driver
    fake_gdal(raster_shadow("A"))
    d = real("A")

    class Other:
        pass

    rebind(Driver=Other)
    # No longer recognised as a driver to copy; its text carries no handle.
    with pytest.raises(FormatError, match=r"^Driver\(A - Raster\) is incorrect!$"):
        real(d)


@pytest.mark.parametrize("args, kwargs", [((), {}), (("A", "B"), {}), ((), {"nom": "A"})])
def test_constructor_arguments(drv, fake_gdal, args, kwargs):
    fake_gdal(raster_shadow("A"))
    with pytest.raises(TypeError):
        drv.Driver(*args, **kwargs)


# --- metadata item -----------------------------------------------------------------

@pytest.mark.parametrize("stored", [None, ""])
def test_missing_or_empty_item_reads_as_empty_string(drv, fake_gdal, stored):
    shadow = FakeShadow("A", {} if stored is None else {"X": stored})
    fake_gdal(shadow)
    got = drv.Driver(shadow)._get_metadata_item_("X")
    assert got == "" and type(got) is str


def test_item_value_is_returned_unchanged(drv, fake_gdal):
    text, odd = "some text", ["not", "a", "str"]
    shadow = FakeShadow("A", {"X": text, "Y": odd})
    gdal_ = fake_gdal(shadow)
    d = drv.Driver(shadow)
    assert d._get_metadata_item_("X") is text
    assert d._get_metadata_item_(psz="Y") is odd
    # Two arguments only: the default metadata domain.
    assert gdal_.calls == [(META, shadow, "X"), (META, shadow, "Y")]


# --- identity --------------------------------------------------------------------

def test_name_is_the_binding_short_name_unchanged(drv, fake_gdal):
    shadow = raster_shadow("A")
    gdal_ = fake_gdal(shadow)
    d = drv.Driver(shadow)
    assert d.name == "A"
    shadow.name = 42
    assert d.name == 42
    assert gdal_.calls == [("Driver_ShortName_get", shadow)] * 2


@pytest.mark.parametrize("meta, long_name", [({"DMD_LONGNAME": "Long A"}, "Long A"), ({}, "")])
def test_long_name(drv, fake_gdal, meta, long_name):
    shadow = FakeShadow("A", meta)
    gdal_ = fake_gdal(shadow)
    assert drv.Driver(shadow).long_name == long_name
    assert items_read(gdal_.calls) == ["DMD_LONGNAME"]


@pytest.mark.parametrize("meta, extension, extensions, reads", [
    ({"DMD_EXTENSION": "tif", "DMD_EXTENSIONS": "tiff tif"}, "tif", ["tiff", "tif"], 1),
    ({"DMD_EXTENSIONS": "shp dbf"}, "shp", ["shp", "dbf"], 2),
    ({"DMD_EXTENSION": "", "DMD_EXTENSIONS": "a"}, "a", ["a"], 2),
    ({"DMD_EXTENSIONS": "  a \t\tb\n c  "}, "a", ["a", "b", "c"], 2),
    ({"DMD_EXTENSIONS": " \t "}, "", [], 2),
    ({}, "", [], 2),
])
def test_extension_and_extensions(drv, fake_gdal, meta, extension, extensions, reads):
    shadow = FakeShadow("A", meta)
    gdal_ = fake_gdal(shadow)
    d = drv.Driver(shadow)
    assert d.extension == extension
    assert items_read(gdal_.calls) == ["DMD_EXTENSION", "DMD_EXTENSIONS"][:reads]
    del gdal_.calls[:]
    assert d.extensions == extensions and type(d.extensions) is list
    assert set(items_read(gdal_.calls)) == {"DMD_EXTENSIONS"}


@pytest.mark.parametrize("raster, vector, category", [
    ("YES", None, "Raster"),
    (None, "YES", "Vector"),
    ("YES", "yes", "Raster/Vector"),
    (None, None, ""),
    ("NO", "", ""),
])
def test_category(drv, fake_gdal, raster, vector, category):
    meta = {k: v for k, v in (("DCAP_RASTER", raster), ("DCAP_VECTOR", vector)) if v is not None}
    shadow = FakeShadow("A", meta)
    gdal_ = fake_gdal(shadow)
    assert drv.Driver(shadow).category == category
    assert items_read(gdal_.calls) == ["DCAP_RASTER", "DCAP_VECTOR"]


FLAGS = [("is_raster", "DCAP_RASTER"), ("is_vector", "DCAP_VECTOR"),
         ("creatable", "DCAP_CREATE"), ("updatable", "DCAP_UPDATE"),
         ("virtualio", "DCAP_VIRTUALIO")]


@pytest.mark.parametrize("prop, item", FLAGS)
@pytest.mark.parametrize("value, expected", [
    ("YES", True), ("yes", True), ("yEs", True),
    ("NO", False), ("", False), (None, False), ("YES ", False), ("Y", False), ("TRUE", False),
])
def test_flags(drv, fake_gdal, prop, item, value, expected):
    shadow = FakeShadow("A", {} if value is None else {item: value})
    gdal_ = fake_gdal(shadow)
    got = getattr(drv.Driver(shadow), prop)
    assert got is expected
    assert items_read(gdal_.calls) == [item]


@pytest.mark.parametrize("prop, item, before, after, first, second", [
    ("long_name", "DMD_LONGNAME", "One", "Two", "One", "Two"),
    ("extension", "DMD_EXTENSION", "a", "b", "a", "b"),
    ("extensions", "DMD_EXTENSIONS", "a", "b c", ["a"], ["b", "c"]),
    ("category", "DCAP_RASTER", "YES", "NO", "Raster", ""),
] + [(p, i, "YES", "NO", True, False) for p, i in FLAGS])
def test_every_read_asks_again(drv, fake_gdal, prop, item, before, after, first, second):
    shadow = FakeShadow("A", {item: before})
    fake_gdal(shadow)
    d = drv.Driver(shadow)
    assert getattr(d, prop) == first
    shadow.metadata[item] = after
    assert getattr(d, prop) == second


@pytest.mark.parametrize("prop", ["name", "long_name", "category", "extension", "extensions",
                                  "is_raster", "is_vector", "creatable", "updatable", "virtualio"])
def test_identity_properties_are_read_only(drv, fake_gdal, prop):
    fake_gdal(raster_shadow("A"))
    d = drv.Driver("A")
    with pytest.raises(AttributeError):
        setattr(d, prop, "x")


# --- the real registry -----------------------------------------------------------------

def _flag(g, item):
    return (g.GetMetadataItem(item) or "").upper() == "YES"


# MEM took in the vector Memory driver in GDAL 3.11: raster and vector from then on.
_MEM_IS_VECTOR = _flag(gdal.GetDriverByName("MEM"), "DCAP_VECTOR")


@pytest.mark.parametrize("short, category, extension", [
    ("GTiff", "Raster", "tif"),
    ("MEM", "Raster/Vector" if _MEM_IS_VECTOR else "Raster", ""),
    ("GPKG", "Raster/Vector", "gpkg"),
    ("ESRI Shapefile", "Vector", "shp"),
])
def test_real_drivers_match_gdal(drv, short, category, extension):
    g = gdal.GetDriverByName(short)
    d = drv.Driver(short)
    assert d.name == g.ShortName == short
    assert d.long_name == g.LongName != ""
    assert d.category == category
    assert d.extension == extension
    assert d.extensions == (g.GetMetadataItem("DMD_EXTENSIONS") or "").split()
    for prop, item in FLAGS:
        assert getattr(d, prop) is _flag(g, item), prop
    assert d.creatable is True


def test_real_driver_from_index_and_from_handle(drv):
    g = gdal.GetDriverByName("GTiff")
    index = next(i for i in range(gdal.GetDriverCount()) if gdal.GetDriver(i).ShortName == "GTiff")
    assert drv.Driver(index).name == "GTiff"
    d = drv.Driver(g)
    assert d._driver is g and d.name == "GTiff"
    assert drv.Driver(drv._gdal.GetDriverByName("GTiff")).name == "GTiff"
    assert drv.Driver("GTiff").extensions == ["tif", "tiff"]
    assert drv.Driver("ESRI Shapefile").extensions[:2] == ["shp", "dbf"]


def test_real_registry_failures(drv):
    with pytest.raises(FormatError, match=r"^Driver\(NoSuchDriver\) is incorrect!$"):
        drv.Driver("NoSuchDriver")
    with pytest.raises(FormatError, match=r"^Driver\(None\) is incorrect!$"):
        drv.Driver(gdal.GetDriverCount())
    # The binding's own refusal of an index it cannot take comes through unchanged.
    with pytest.raises(OverflowError):
        drv.Driver(2 ** 70)


# --- subclasses specialise through self ------------------------------------------------

def test_every_metadata_read_goes_through_the_accessor(drv, fake_gdal):
    answers = {"DMD_LONGNAME": "from subclass", "DCAP_VECTOR": "YES", "DCAP_CREATE": "yes",
               "DMD_EXTENSIONS": "q r", "DCAP_VIRTUALIO": "YES"}

    class Own(drv.Driver):
        def _get_metadata_item_(self, psz):
            return answers.get(psz, "")

    gdal_ = fake_gdal(raster_shadow("A", DMD_LONGNAME="from GDAL", DMD_EXTENSION="tif"))
    d = Own("A")
    got = (d.long_name, d.category, d.extension, d.extensions,
           d.is_raster, d.creatable, d.updatable, d.virtualio)
    assert got == ("from subclass", "Vector", "q", ["q", "r"], False, True, False, True)
    assert items_read(gdal_.calls) == []


def test_category_and_extension_read_the_properties(drv, fake_gdal):
    class Own(drv.Driver):
        is_raster = property(lambda self: False)
        is_vector = property(lambda self: True)
        extensions = property(lambda self: ["own"])

    fake_gdal(raster_shadow("A"))
    d = Own("A")
    assert (d.category, d.extension) == ("Vector", "own")


def test_updatable_is_the_update_flag_the_gdal_at_hand_publishes(drv):
    drivers = [gdal.GetDriver(i) for i in range(gdal.GetDriverCount())]
    published = {d.ShortName: (d.GetMetadataItem("DCAP_UPDATE") or "").upper() == "YES"
                 for d in drivers}
    assert {name: drv.Driver(name).updatable for name in published} == published
    if int(gdal.VersionInfo("VERSION_NUM")) < 3_11_00_00:
        # Drivers publish the flag only from GDAL 3.11: before it none is updatable.
        assert not any(published.values())
