"""RasterDriver: kind check, raster capabilities, catalogues and dataset creation.

The fake-driven tests pin the exact calls the driver makes (which metadata
item, which arguments to GDAL's create, in which order); the rest run
against the real GDAL and check what GDAL itself reports about the result.
"""
import gc
import os
import sys
import tracemalloc
import types
import weakref
import xml.etree.ElementTree as ET

import pytest
from osgeo import gdal

from fakes import FakeShadow, option_list, raster_shadow, vector_shadow
from kelvo._algos.geo import geodatabase
from kelvo._algos.geo.dtypes import RaterDataType
from kelvo._algos.geo.error import FormatError, GDALError
from kelvo._algos.geo.temporary import release_deferred
from memory import failing, kept_blocks
from optional_numpy import np_case

CREATION_XML = option_list(
    ("COMPRESS", {"type": "string-select", "default": "NONE"}, ["NONE", "LZW", "DEFLATE"]),
    ("TILED", {"type": "boolean"}, []),
    ("BLOCKXSIZE", {"type": "int"}, []),
)
LAYER_XML = option_list(("GEOMETRY_NAME", {"type": "string"}, []))


def fake_env(raster=None, vector=None):
    """An env module whose configured creation defaults are the given tables."""
    return types.SimpleNamespace(
        RasterConfig={"creation.options": raster or {}, "open.options": {}},
        VectorConfig={"creation.options": vector or {}, "open.options": {}},
        JupyterShowMaxShape=(30, 10),
    )


@pytest.fixture
def fake_raster(fake_gdal, rebind):
    """A registry holding one raster driver "FAKE" with a creation option list."""
    rebind(env=fake_env())
    shadow = raster_shadow("FAKE", DMD_EXTENSION="tif", DMD_CREATIONOPTIONLIST=CREATION_XML)
    gdal_ = fake_gdal(shadow, vector_shadow("FAKEV"))
    return gdal_, shadow


class CreateCollaborators:
    """Stands in for mem_temp_path, dtypes and call_gdal_fun; logs every call in order."""

    def __init__(self):
        self.log = []
        self.path = "/vsimem/fake/new.tif"
        self.code = 6
        self.handle = object()
        self.fail = None  # name of the collaborator that raises

    def _enter(self, what, *args):
        self.log.append((what,) + args)
        if self.fail == what:
            raise RuntimeError(f"{what} failed")

    def mem_temp_path(self, ext):
        self._enter("mem_temp_path", ext)
        return self.path

    def get_raster_dtype_code(self, dtype):
        self._enter("dtype", dtype)
        return self.code

    def call_gdal_fun(self, fn, *args):
        self._enter("call_gdal_fun", fn, *args)
        return self.handle

    def calls(self, what):
        return [entry[1:] for entry in self.log if entry[0] == what]


@pytest.fixture
def collab(rebind):
    c = CreateCollaborators()
    rebind(mem_temp_path=c.mem_temp_path, call_gdal_fun=c.call_gdal_fun,
           dtypes=types.SimpleNamespace(get_raster_dtype_code=c.get_raster_dtype_code))
    return c


# --- construction --------------------------------------------------------------

def test_kind_check_runs_after_the_generic_constructor(drv, fake_raster):
    gdal_, shadow = fake_raster
    r = drv.RasterDriver("FAKE")
    assert r._driver is shadow
    # The lookup first, then one flag read; no catalogue is built yet.
    assert gdal_.calls == [("GetDriverByName", "FAKE"),
                           ("MajorObject_GetMetadataItem", shadow, "DCAP_RASTER")]
    assert r._creation_opts == {} and r._open_opts == {}


@pytest.mark.parametrize("name, message", [
    ("FAKEV", '"FAKEV" is not a raster driver!'),
    (1, '"1" is not a raster driver!'),            # registry index 1 is the vector driver
    ("NOPE", "Driver(NOPE) is incorrect!"),        # the generic constructor's error
    (7, "Driver(None) is incorrect!"),             # no driver at that index
])
def test_refused_names(drv, fake_raster, name, message):
    with pytest.raises(FormatError) as info:
        drv.RasterDriver(name)
    assert str(info.value) == message


def test_kind_check_reads_the_flag_case_insensitively(drv, fake_gdal):
    fake_gdal(FakeShadow("LOW", {"DCAP_RASTER": "yes"}), FakeShadow("TRUE", {"DCAP_RASTER": "TRUE"}))
    assert drv.RasterDriver("LOW").name == "LOW"
    with pytest.raises(FormatError, match='^"TRUE" is not a raster driver!$'):
        drv.RasterDriver("TRUE")


def test_default_and_keyword_name(drv, fake_gdal):
    gdal_ = fake_gdal(raster_shadow("GTiff"))
    assert drv.RasterDriver().name == drv.RasterDriver(name="GTiff").name == "GTiff"
    assert [c for c in gdal_.calls if c[0] == "GetDriverByName"] == [("GetDriverByName", "GTiff")] * 2


def test_made_from_another_driver_shares_its_state(drv, fake_raster):
    g = drv.Driver("FAKE")
    r = drv.RasterDriver(g)
    assert r._driver is g._driver and r._creation_opts is g._creation_opts and r._open_opts is g._open_opts


def test_raster_and_vector_driver_is_accepted_and_is_raster(drv, fake_gdal):
    gdal_ = fake_gdal(FakeShadow("BOTH", {"DCAP_RASTER": "YES", "DCAP_VECTOR": "YES"}))
    assert drv.Driver("BOTH").category == "Raster/Vector"
    r = drv.RasterDriver("BOTH")
    gdal_.calls.clear()
    assert r.category == "Raster"
    assert gdal_.calls == []


def test_refused_driver_objects_are_quoted_as_text(drv, fake_raster):
    g = drv.Driver("FAKEV")
    with pytest.raises(FormatError) as info:
        drv.RasterDriver(g)
    assert str(info.value) == f'"{g}" is not a raster driver!'


def test_kind_check_reads_is_raster_through_self(drv, fake_raster):
    class Forced(drv.RasterDriver):
        is_raster = property(lambda self: True)

    assert Forced("FAKEV").name == "FAKEV"


def test_argument_errors(drv, fake_raster):
    with pytest.raises(TypeError):
        drv.RasterDriver("FAKE", "extra")
    r = drv.RasterDriver("FAKE")
    with pytest.raises(AttributeError):
        r.compress_modes = []
    with pytest.raises(TypeError):
        r._create_(None, 1, 2)
    with pytest.raises(TypeError):
        r._create_(None, 1, 2, 3, "Byte", "extra")


# --- capability queries --------------------------------------------------------

@pytest.mark.parametrize("prop, item", [
    ("coordinate_epoch", "DCAP_COORDINATE_EPOCH"),
    ("copyable", "DCAP_CREATECOPY"),
    ("sub_datasets", "DMD_SUBDATASETS"),
])
@pytest.mark.parametrize("value, expected", [
    ("YES", True), ("yes", True), ("Yes", True), ("NO", False), ("", False), (None, False),
    ("TRUE", False), (" YES", False),
])
def test_flags(drv, fake_gdal, prop, item, value, expected):
    shadow = raster_shadow("R")
    if value is not None:
        shadow.metadata[item] = value
    gdal_ = fake_gdal(shadow)
    r = drv.RasterDriver("R")
    gdal_.calls.clear()
    assert getattr(r, prop) is expected
    assert gdal_.calls == [("MajorObject_GetMetadataItem", shadow, item)]


def test_flags_are_read_afresh(drv, fake_gdal):
    shadow = raster_shadow("R")
    fake_gdal(shadow)
    r = drv.RasterDriver("R")
    assert r.copyable is False
    shadow.metadata["DCAP_CREATECOPY"] = "YES"
    assert r.copyable is True


@pytest.mark.parametrize("item, expected", [
    ("Byte UInt16 Float32", ["Byte", "UInt16", "Float32"]),
    ("  Byte\t\tInt16\n CFloat64  ", ["Byte", "Int16", "CFloat64"]),
    ("", []),
    ("   ", []),
    (None, []),
])
def test_creation_dtypes(drv, fake_gdal, item, expected):
    shadow = raster_shadow("R")
    if item is not None:
        shadow.metadata["DMD_CREATIONDATATYPES"] = item
    fake_gdal(shadow)
    assert drv.RasterDriver("R").creation_dtypes == expected


@pytest.mark.parametrize("copy, create, expected", [
    ("YES", "YES", True), ("YES", None, True), (None, "yes", True), (None, None, False), ("NO", "NO", False),
])
def test_transformable_reads_both_flags(drv, fake_gdal, copy, create, expected):
    shadow = raster_shadow("R")
    for item, value in (("DCAP_CREATECOPY", copy), ("DCAP_CREATE", create)):
        if value is not None:
            shadow.metadata[item] = value
    gdal_ = fake_gdal(shadow)
    r = drv.RasterDriver("R")
    gdal_.calls.clear()
    assert r.transformable is expected
    # Both are read even when the first already decides the answer.
    assert [c[2] for c in gdal_.calls] == ["DCAP_CREATECOPY", "DCAP_CREATE"]


def test_compress_modes_reads_the_catalogue_through_self(drv, fake_raster):
    modes = ["ONE", "TWO"]

    class Custom(drv.RasterDriver):
        creation_options_info = property(lambda self: {"COMPRESS": {"value": modes}})

    assert Custom("FAKE").compress_modes is modes


def test_compress_modes_is_the_catalogue_list(drv, fake_raster):
    r = drv.RasterDriver("FAKE")
    modes = r.compress_modes
    assert modes == ["NONE", "LZW", "DEFLATE"]
    assert modes is r.creation_options_info["COMPRESS"]["value"]


@pytest.mark.parametrize("xml", [
    None,
    option_list(("TILED", {"type": "boolean"}, [])),
    option_list(("COMPRESS", {"type": "string"}, [])),   # listed, but without values
])
def test_compress_modes_empty(drv, fake_gdal, xml):
    shadow = raster_shadow("R")
    if xml is not None:
        shadow.metadata["DMD_CREATIONOPTIONLIST"] = xml
    fake_gdal(shadow)
    assert drv.RasterDriver("R").compress_modes == []


# --- catalogues ----------------------------------------------------------------

def test_catalogue_overrides_ask_for_the_raster_form(drv, fake_raster):
    asked = []

    class Spy(drv.RasterDriver):
        def _set_creation_options_info_(self, raster=None):
            asked.append(("creation", raster))
            return super()._set_creation_options_info_(raster)

        def _set_open_options_info_(self, raster=None):
            asked.append(("open", raster))
            return super()._set_open_options_info_(raster)

    r = Spy("FAKE")
    creation, opened = r.creation_options_info, r.open_options_info
    assert asked == [("creation", True), ("open", True)]
    assert list(creation) == ["COMPRESS", "TILED", "BLOCKXSIZE"]
    assert opened == {}


def test_raster_form_is_the_dataset_list_with_raster_defaults(drv, fake_gdal, rebind):
    both = FakeShadow("BOTH", {"DCAP_RASTER": "YES", "DCAP_VECTOR": "YES",
                               "DMD_CREATIONOPTIONLIST": CREATION_XML,
                               "DS_LAYER_CREATIONOPTIONLIST": LAYER_XML})
    gdal_ = fake_gdal(both)
    rebind(env=fake_env(raster={"BOTH": {"COMPRESS": "LZW", "UNLISTED": 1}},
                        vector={"BOTH": {"GEOMETRY_NAME": "geom"}}))
    r = drv.RasterDriver("BOTH")
    gdal_.calls.clear()
    cat = r.creation_options_info
    assert ("MajorObject_GetMetadataItem", both, "DMD_CREATIONOPTIONLIST") in gdal_.calls
    assert ("MajorObject_GetMetadataItem", both, "DS_LAYER_CREATIONOPTIONLIST") not in gdal_.calls
    assert cat["COMPRESS"]["current"] == "LZW" and "UNLISTED" not in cat
    assert r.creation_options == {"COMPRESS": "LZW"}
    assert r.creation_options_info is cat


def test_a_catalogue_built_in_the_vector_form_is_kept(drv, fake_gdal):
    both = FakeShadow("BOTH", {"DCAP_RASTER": "YES", "DCAP_VECTOR": "YES",
                               "DMD_CREATIONOPTIONLIST": CREATION_XML,
                               "DS_LAYER_CREATIONOPTIONLIST": LAYER_XML})
    fake_gdal(both)
    v = drv.VectorDriver("BOTH")
    vector_form = v.creation_options_info
    assert list(vector_form) == ["GEOMETRY_NAME"]
    r = drv.RasterDriver(v)
    assert r.creation_options_info is vector_form
    assert r.compress_modes == []


# --- _create_ with fakes -------------------------------------------------------

def test_create_hands_gdal_width_height_bands(drv, fake_raster, collab):
    gdal_, shadow = fake_raster
    r = drv.RasterDriver("FAKE")
    bands, ysize, xsize = object(), object(), object()   # passed on untouched
    assert r._create_(None, bands, ysize, xsize) is collab.handle
    [(fn, *args)] = collab.calls("call_gdal_fun")
    assert fn == gdal_.Driver_Create
    assert len(args) == 7
    assert args[0] is shadow and args[1] == collab.path
    assert args[2] is xsize and args[3] is ysize and args[4] is bands
    assert args[5] == collab.code and args[6] == {} and type(args[6]) is dict
    assert collab.calls("dtype") == [("Float32",)]
    assert collab.calls("mem_temp_path") == [("tif",)]


@pytest.mark.parametrize("call", [
    lambda r: r._create_("/out.tif", 3, 100, 200, "Int16"),
    lambda r: r._create_(out_dst="/out.tif", bands=3, ysize=100, xsize=200, dtype="Int16"),
    lambda r: r._create_(dtype="Int16", xsize=200, ysize=100, bands=3, out_dst="/out.tif"),
])
def test_create_positional_and_keyword_binding(drv, fake_raster, collab, call):
    gdal_, shadow = fake_raster
    call(drv.RasterDriver("FAKE"))
    assert collab.calls("call_gdal_fun") == [(gdal_.Driver_Create, shadow, "/out.tif", 200, 100, 3, 6, {})]
    assert collab.calls("dtype") == [("Int16",)]
    assert collab.calls("mem_temp_path") == []


@pytest.mark.parametrize("out_dst", ["", "relative.tif", 0])
def test_only_none_asks_for_a_memory_path(drv, fake_raster, collab, out_dst):
    drv.RasterDriver("FAKE")._create_(out_dst, 1, 1, 1)
    assert collab.calls("mem_temp_path") == []
    assert collab.calls("call_gdal_fun")[0][2] is out_dst


def test_memory_path_uses_the_driver_extension(drv, fake_gdal, collab):
    fake_gdal(raster_shadow("NOEXT"), raster_shadow("LIST", DMD_EXTENSIONS="img  ige"))
    drv.RasterDriver("NOEXT")._create_(None, 1, 1, 1)
    drv.RasterDriver("LIST")._create_(None, 1, 1, 1)
    assert collab.calls("mem_temp_path") == [("",), ("img",)]


def test_create_options_are_the_chosen_values(drv, fake_gdal, rebind, collab):
    fake_gdal(raster_shadow("FAKE", DMD_CREATIONOPTIONLIST=CREATION_XML))
    rebind(env=fake_env(raster={"FAKE": {"COMPRESS": "LZW"}}))
    r = drv.RasterDriver("FAKE")
    tiled = object()
    r.set_creation_options(TILED=tiled)
    r._create_(None, 1, 1, 1)
    r.set_creation_options(COMPRESS="DEFLATE")
    r._create_(None, 1, 1, 1)
    first, second = (call[-1] for call in collab.calls("call_gdal_fun"))
    assert list(first.items()) == [("COMPRESS", "LZW"), ("TILED", tiled)]
    assert first["TILED"] is tiled
    assert list(second.items()) == [("COMPRESS", "DEFLATE"), ("TILED", tiled)]


@pytest.fixture
def logged_raster(drv, fake_raster, collab):
    """A RasterDriver whose reads of creation_options land in the collaborators' log."""

    class Logged(drv.RasterDriver):
        @property
        def creation_options(self):
            collab._enter("creation_options")
            return super().creation_options

    return Logged("FAKE")


def test_create_steps_run_in_order(logged_raster, collab):
    logged_raster._create_(None, 1, 2, 3, "Byte")
    assert [entry[0] for entry in collab.log] == ["creation_options", "mem_temp_path", "dtype", "call_gdal_fun"]


@pytest.mark.parametrize("failing, done", [
    ("creation_options", ["creation_options"]),
    ("mem_temp_path", ["creation_options", "mem_temp_path"]),
    ("dtype", ["creation_options", "mem_temp_path", "dtype"]),
    ("call_gdal_fun", ["creation_options", "mem_temp_path", "dtype", "call_gdal_fun"]),
])
def test_a_failing_step_stops_the_later_ones(logged_raster, collab, failing, done):
    collab.fail = failing
    with pytest.raises(RuntimeError, match=f"^{failing} failed$"):
        logged_raster._create_(None, 1, 2, 3, "Byte")
    assert [entry[0] for entry in collab.log] == done


def test_unparsable_option_list_fails_before_the_path(drv, fake_gdal, collab):
    fake_gdal(raster_shadow("BAD", DMD_CREATIONOPTIONLIST="<OptionList><Option"))
    with pytest.raises(ET.ParseError):
        drv.RasterDriver("BAD")._create_(None, 1, 1, 1)
    assert collab.log == []


# --- create with fakes ---------------------------------------------------------

def test_create_wraps_the_handle(drv, fake_raster, collab, geodb):
    db = drv.RasterDriver("FAKE").create(None, 20, 10, 1)
    assert geodb == [db]
    assert db.args == (collab.handle,) and db.args[0] is collab.handle and db.kwargs == {}
    # GDAL's order, as the docstring documents it: width, height, band count.
    assert collab.calls("call_gdal_fun")[0][3:6] == (20, 10, 1)


def test_create_hands_a_failure_marker_on_untested(drv, fake_raster, collab, geodb):
    collab.handle = None
    db = drv.RasterDriver("FAKE").create(None, 1, 1, 1)
    assert db.args == (None,)


@pytest.mark.parametrize("call, expected", [
    (lambda r: r.create(None, 20, 10, 1),
     dict(out_dst=None, bands=1, ysize=10, xsize=20, dtype="Float32")),
    (lambda r: r.create("/x.tif", 200, 100, 3, "Byte"),
     dict(out_dst="/x.tif", bands=3, ysize=100, xsize=200, dtype="Byte")),
    (lambda r: r.create(xsize=200, ysize=100, bands=3, out_dst="/x.tif"),
     dict(out_dst="/x.tif", bands=3, ysize=100, xsize=200, dtype="Float32")),
    (lambda r: r.create("/x.tif", 200, bands=3, ysize=100),
     dict(out_dst="/x.tif", bands=3, ysize=100, xsize=200, dtype="Float32")),
])
def test_create_calls_the_overridable_create_by_keyword(drv, fake_raster, geodb, call, expected):
    seen = []

    class Custom(drv.RasterDriver):
        def _create_(self, *args, **kwargs):
            seen.append((args, kwargs))
            return "custom handle"

    db = call(Custom("FAKE"))
    assert seen == [((), expected)]
    assert db.args == ("custom handle",)


def test_create_imports_geodatabase_at_every_call(drv, fake_raster, collab, monkeypatch):
    r = drv.RasterDriver("FAKE")
    monkeypatch.setattr(geodatabase, "GeoDatabase", lambda h: ("first", h))
    assert r.create(None, 1, 1, 1) == ("first", collab.handle)
    monkeypatch.setattr(geodatabase, "GeoDatabase", lambda h: ("second", h))
    assert r.create(None, 1, 1, 1) == ("second", collab.handle)


def test_geodatabase_import_failure_releases_the_handle(drv, fake_raster, collab, monkeypatch):
    class Handle:
        pass

    collab.handle = Handle()
    gone = weakref.ref(collab.handle)
    monkeypatch.delattr(geodatabase, "GeoDatabase")
    with pytest.raises(ImportError, match="GeoDatabase"):
        drv.RasterDriver("FAKE").create(None, 1, 1, 1)
    assert len(collab.calls("call_gdal_fun")) == 1      # created before the import
    collab.handle = collab.log = None
    gc.collect()
    assert gone() is None


def test_create_keeps_no_reference_to_the_handle(drv, fake_raster, collab, geodb):
    class Handle:
        pass

    collab.handle = Handle()
    gone = weakref.ref(collab.handle)
    r = drv.RasterDriver("FAKE")
    db = r.create(None, 1, 1, 1)
    assert db.args[0] is collab.handle
    collab.handle = collab.log = db = None
    geodb.clear()
    gc.collect()
    assert gone() is None


def test_create_requires_the_sizes(drv, fake_raster, collab, geodb):
    r = drv.RasterDriver("FAKE")
    for call in (lambda: r.create(), lambda: r.create(None), lambda: r.create(None, 1, 2)):
        with pytest.raises(TypeError):
            call()
    assert collab.log == [] and geodb == []


def test_docstrings_and_defaults(drv):
    assert drv.RasterDriver.__init__.__defaults__ == ("GTiff",)
    assert drv.RasterDriver.create.__defaults__ == ("Float32",)
    assert drv.RasterDriver._create_.__defaults__ == ("Float32",)
    assert drv.RasterDriver._create_.__doc__ is None
    # Indented as in the source, or without it where the compiler strips it (3.13).
    first = drv.RasterDriver.create.__doc__.split("\n")[:2]
    assert first[0] == "" and first[1].strip() == "Create a new Dataset with this driver."


# --- real GDAL -----------------------------------------------------------------

def reopen(path):
    ds = gdal.Open(path)
    assert ds is not None, gdal.GetLastErrorMsg()
    band = ds.GetRasterBand(1)
    return (ds.RasterXSize, ds.RasterYSize, ds.RasterCount, band.DataType,
            ds.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"))


def memory_files():
    # Temporaries another test dropped unclosed are released when collected
    # (or, with a handle kept past close, at the next use): both first, so
    # that no release falls inside the test.
    gc.collect()
    release_deferred()
    return sorted(gdal.ReadDir("/vsimem/kelvo") or [])


def test_compressed_geotiff_in_memory(drv, gdal_exceptions):
    r = drv.RasterDriver()
    r.set_creation_options(COMPRESS="DEFLATE")
    db = r.create(None, 20, 10, 1)
    try:
        ds = db.handle
        assert isinstance(ds, gdal.Dataset)
        assert ds.GetDriver().ShortName == "GTiff"
        assert (ds.RasterXSize, ds.RasterYSize, ds.RasterCount) == (20, 10, 1)
        assert ds.GetRasterBand(1).DataType == gdal.GDT_Float32
        assert db.path.startswith("/vsimem/") and db.path.endswith(".tif")
        ds.FlushCache()
        # GDAL reports the compression of a GeoTIFF it reads, not of one being written.
        assert reopen(db.path) == (20, 10, 1, gdal.GDT_Float32, "DEFLATE")
    finally:
        path = db.path
        del ds  # a handle kept past close() keeps the dataset open, and its files
        db.close()
    assert gdal.VSIStatL(path) is None


def test_compressed_geotiff_on_disk(drv, tmp_path, gdal_exceptions):
    r = drv.RasterDriver()
    r.set_creation_options(COMPRESS="DEFLATE")
    path = str(tmp_path / "out.tif")
    db = r.create(path, 40, 30, 2, "Int16")
    db.handle.GetRasterBand(1).WriteRaster(0, 0, 1, 1, (5).to_bytes(2, "little"))
    db.close()
    assert reopen(path) == (40, 30, 2, gdal.GDT_Int16, "DEFLATE")
    assert gdal.Open(path).GetRasterBand(1).ReadRaster(0, 0, 1, 1) == (5).to_bytes(2, "little")


def test_configured_default_reaches_gdal(drv, tmp_path, rebind):
    rebind(env=fake_env(raster={"GTiff": {"COMPRESS": "LZW"}}))
    path = str(tmp_path / "lzw.tif")
    drv.RasterDriver().create(path, 4, 4, 1).close()
    assert reopen(path)[4] == "LZW"


@pytest.mark.parametrize("dtype, code", [
    ("Byte", gdal.GDT_Byte),
    (RaterDataType.Int16, gdal.GDT_Int16),
    (gdal.GDT_UInt32, gdal.GDT_UInt32),
    np_case("np.float64", gdal.GDT_Float64),
    np_case('np.dtype("int32")', gdal.GDT_Int32),
    # Names of GDAL 3.11 and 3.13: taken wherever the GDAL at hand has them.
    pytest.param("Float16", getattr(gdal, "GDT_Float16", None),
                 marks=pytest.mark.skipif(not hasattr(gdal, "GDT_Float16"),
                                          reason="this GDAL has no Float16")),
    pytest.param("uint8", gdal.GDT_Byte),
    pytest.param("UInt8", gdal.GDT_Byte,
                 marks=pytest.mark.skipif(not gdal.GetDataTypeByName("UInt8"),
                                          reason="this GDAL names no UInt8")),
])
def test_dtype_forms(drv, dtype, code):
    with drv.RasterDriver().create(None, 3, 2, 1, dtype) as db:
        assert db.handle.GetRasterBand(1).DataType == code


@pytest.mark.parametrize("dtype", [
    "Float16" if not hasattr(gdal, "GDT_Float16") else "Float128", "NoSuchType", 999])
def test_unknown_dtype_creates_nothing(drv, tmp_path, dtype):
    before = memory_files()
    with pytest.raises(FormatError, match="Byte"):
        drv.RasterDriver().create(None, 3, 2, 1, dtype)
    path = tmp_path / "never.tif"
    with pytest.raises(FormatError):
        drv.RasterDriver().create(str(path), 3, 2, 1, dtype)
    assert memory_files() == before
    assert not os.listdir(tmp_path)


def gdal_refusal(*create_args):
    """The message GDAL itself gives for a GTiff creation it refuses."""
    was = gdal.GetUseExceptions()
    gdal.UseExceptions()
    try:
        gdal.GetDriverByName("GTiff").Create(*create_args)
    except RuntimeError as exc:
        return str(exc)
    finally:
        if not was:
            gdal.DontUseExceptions()
    raise AssertionError("GDAL accepted the creation")


@pytest.mark.parametrize("where, sizes", [
    ("missing", (1, 10, 20)),     # a folder that does not exist
    ("tmp", (1, 10, -1)),         # negative width
    ("tmp", (-1, 10, 20)),        # negative band count
])
def test_refused_creation_raises_gdal_message(drv, tmp_path, geodb, gdal_exceptions, where, sizes):
    folder = tmp_path / "no" / "such" if where == "missing" else tmp_path
    path = str(folder / "x.tif")
    bands, ysize, xsize = sizes
    expected = gdal_refusal(path, xsize, ysize, bands)
    with pytest.raises(GDALError) as info:
        drv.RasterDriver().create(path, xsize, ysize, bands)
    assert expected in str(info.value)
    assert geodb == []


@pytest.mark.parametrize("name", ["GTiff", "MEM", "GPKG"])
def test_capabilities_match_gdal_metadata(drv, name):
    md = gdal.GetDriverByName(name).GetMetadata()
    r = drv.RasterDriver(name)

    def flag(item):
        return md.get(item, "").upper() == "YES"

    assert r.category == "Raster"
    assert r.copyable == flag("DCAP_CREATECOPY")
    assert r.coordinate_epoch == flag("DCAP_COORDINATE_EPOCH")
    assert r.sub_datasets == flag("DMD_SUBDATASETS")
    assert r.transformable == (flag("DCAP_CREATECOPY") or flag("DCAP_CREATE"))
    assert r.creation_dtypes == md.get("DMD_CREATIONDATATYPES", "").split()
    xml = md.get("DMD_CREATIONOPTIONLIST")
    options = ET.fromstring(xml) if xml else []
    listed = [[v.text for v in o] for o in options if o.get("name") == "COMPRESS"]
    assert r.compress_modes == (listed[0] if listed else [])


def test_real_known_values(drv):
    tif = drv.RasterDriver("GTiff")
    assert {"DEFLATE", "LZW", "NONE"} <= set(tif.compress_modes)
    # GDAL's own list, which grows between versions (3.10 adds Int8).
    assert tif.creation_dtypes == gdal.GetDriverByName("GTiff").GetMetadataItem(
        "DMD_CREATIONDATATYPES").split()
    assert {"Byte", "UInt16", "Int16", "Float32", "Float64", "CFloat64"} <= set(tif.creation_dtypes)
    assert (tif.copyable, tif.sub_datasets, tif.transformable) == (True, True, True)
    mem = drv.RasterDriver("MEM")
    assert (mem.copyable, mem.transformable, mem.compress_modes) == (False, True, [])
    assert drv.RasterDriver("GPKG").category == "Raster"


@pytest.mark.parametrize("name", ["GTiff", "MEM"])
def test_positional_sizes_are_width_height_bands(drv, name):
    # As GDAL's Create and the docstring have them: 64 x 48 pixels, 3 bands.
    with drv.RasterDriver(name).create(None, 64, 48, 3) as db:
        ds = db.handle
        assert (ds.RasterXSize, ds.RasterYSize, ds.RasterCount) == (64, 48, 3)
    with pytest.raises(TypeError, match="multiple values for argument 'xsize'"):
        drv.RasterDriver(name).create(None, 64, 48, 3, xsize=64)


def test_mem_driver_creates_without_extension(drv):
    with drv.RasterDriver("MEM").create(None, 4, 3, 2, "Byte") as db:
        assert db.handle.GetDriver().ShortName == "MEM"
        assert (db.handle.RasterXSize, db.handle.RasterYSize, db.handle.RasterCount) == (4, 3, 2)


@pytest.mark.parametrize("name, message", [
    ("ESRI Shapefile", '"ESRI Shapefile" is not a raster driver!'),
    ("No Such Driver", "Driver(No Such Driver) is incorrect!"),
])
def test_real_refused_names(drv, name, message):
    with pytest.raises(FormatError) as info:
        drv.RasterDriver(name)
    assert str(info.value) == message


def test_queries_and_failures_keep_nothing(drv, tmp_path):
    r = drv.RasterDriver()
    missing = str(tmp_path / "no" / "x.tif")
    steps = {
        "queries": lambda: (r.compress_modes, r.creation_dtypes, r.transformable, r.copyable,
                            r.sub_datasets, r.coordinate_epoch, r.category, r.creation_options),
        "construction": lambda: drv.RasterDriver(r),
        "not raster": failing(lambda: drv.RasterDriver("ESRI Shapefile"), FormatError),
        "unknown name": failing(lambda: drv.RasterDriver("No Such Driver"), FormatError),
        "unknown dtype": failing(lambda: r.create(None, 3, 2, 1, "NoSuchType"), FormatError),
        "refused": failing(lambda: r.create(missing, 3, 2, 1), GDALError),
        "bad call": failing(lambda: r.create(None, 1), TypeError),
    }
    kept = {name: kept_blocks(step) for name, step in steps.items()}
    assert all(n < 50 for n in kept.values()), kept


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.slow
def test_memory_flat_over_create_and_close_cycles(drv):
    r = drv.RasterDriver()
    r.set_creation_options(COMPRESS="DEFLATE")

    def cycle(n):
        for _ in range(n):
            r.create(None, 20, 10, 1).close()

    before_files = memory_files()
    cycle(500)                      # warm caches, allocator pools
    tracemalloc.start()
    try:
        # Collected first, so garbage left by earlier imports does not count as growth.
        gc.collect()
        rss0, py0, blocks0 = rss_bytes(), tracemalloc.get_traced_memory()[0], sys.getallocatedblocks()
        cycle(10_000)
        gc.collect()
        rss1, py1, blocks1 = rss_bytes(), tracemalloc.get_traced_memory()[0], sys.getallocatedblocks()
    finally:
        tracemalloc.stop()
    assert memory_files() == before_files
    # One object kept per cycle would be 10,000 blocks; a kept dataset, megabytes.
    assert blocks1 - blocks0 < 100
    assert py1 - py0 < 200_000
    assert rss1 - rss0 < 8_000_000
