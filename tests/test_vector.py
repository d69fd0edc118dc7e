"""VectorDriver: kind check, vector capabilities, catalogues and datasource creation."""
import gc
import os
import sys
import tracemalloc
import types
import weakref

import pytest
from osgeo import gdal, ogr

from fakes import FakeShadow, option_list, raster_shadow, vector_shadow
from kelvo._algos.geo import geodatabase
from kelvo._algos.geo.error import FormatError, GDALError
from kelvo._algos.geo.temporary import release_deferred
from memory import failing, kept_blocks

LAYER_XML = option_list(
    ("GEOMETRY_NAME", {"type": "string"}, []),
    ("SPATIAL_INDEX", {"type": "boolean"}, []),
)
DATASET_XML = option_list(("COMPRESS", {"type": "string-select"}, ["NONE", "LZW"]))


def fake_env(raster=None, vector=None):
    return types.SimpleNamespace(
        RasterConfig={"creation.options": raster or {}, "open.options": {}},
        VectorConfig={"creation.options": vector or {}, "open.options": {}},
        JupyterShowMaxShape=(30, 10),
    )


@pytest.fixture
def fake_vector(fake_gdal, rebind):
    """A registry holding one vector driver "FAKEV" with a layer creation option list."""
    rebind(env=fake_env())
    shadow = vector_shadow("FAKEV", DMD_EXTENSION="shp", DS_LAYER_CREATIONOPTIONLIST=LAYER_XML)
    gdal_ = fake_gdal(raster_shadow("FAKE"), shadow)
    return gdal_, shadow


class CreateCollaborators:
    """Stands in for mem_temp_path and call_gdal_fun, logging every call in order."""

    def __init__(self):
        self.log = []
        self.path = "/vsimem/fake/new.shp"
        self.handle = object()

    def mem_temp_path(self, ext):
        self.log.append(("mem_temp_path", ext))
        return self.path

    def call_gdal_fun(self, fn, *args):
        self.log.append(("call_gdal_fun", fn) + args)
        return self.handle

    def calls(self, what):
        return [entry[1:] for entry in self.log if entry[0] == what]


def refuse(*args):
    raise AssertionError("a vector create converts no data type")


@pytest.fixture
def collab(rebind):
    c = CreateCollaborators()
    rebind(mem_temp_path=c.mem_temp_path, call_gdal_fun=c.call_gdal_fun,
           dtypes=types.SimpleNamespace(get_raster_dtype_code=refuse))
    return c


# --- construction --------------------------------------------------------------

def test_kind_check_runs_after_the_generic_constructor(drv, fake_vector):
    gdal_, shadow = fake_vector
    v = drv.VectorDriver("FAKEV")
    assert v._driver is shadow
    assert gdal_.calls == [("GetDriverByName", "FAKEV"),
                           ("MajorObject_GetMetadataItem", shadow, "DCAP_VECTOR")]
    assert v._creation_opts == {} and v._open_opts == {}


@pytest.mark.parametrize("name, message", [
    ("FAKE", '"FAKE" is not a vector driver!'),
    (0, '"0" is not a vector driver!'),
    ("NOPE", "Driver(NOPE) is incorrect!"),
    (5, "Driver(None) is incorrect!"),
])
def test_refused_names(drv, fake_vector, name, message):
    with pytest.raises(FormatError) as info:
        drv.VectorDriver(name)
    assert str(info.value) == message


def test_default_and_keyword_name(drv, fake_gdal):
    gdal_ = fake_gdal(vector_shadow("ESRI Shapefile"))
    assert drv.VectorDriver().name == drv.VectorDriver(name="ESRI Shapefile").name == "ESRI Shapefile"
    assert [c for c in gdal_.calls if c[0] == "GetDriverByName"] == [("GetDriverByName", "ESRI Shapefile")] * 2


def test_flag_is_read_case_insensitively_and_both_kinds_are_vector(drv, fake_gdal):
    fake_gdal(FakeShadow("LOW", {"DCAP_VECTOR": "yes"}),
              FakeShadow("BOTH", {"DCAP_RASTER": "YES", "DCAP_VECTOR": "YES"}))
    assert drv.VectorDriver("LOW").category == "Vector"
    assert drv.VectorDriver("BOTH").category == "Vector"


def test_kind_check_reads_is_vector_through_self(drv, fake_vector):
    class Forced(drv.VectorDriver):
        is_vector = property(lambda self: True)

    assert Forced("FAKE").name == "FAKE"


def test_category_asks_nothing(drv, fake_vector):
    gdal_, _ = fake_vector
    v = drv.VectorDriver("FAKEV")
    gdal_.calls.clear()
    assert v.category == "Vector" and gdal_.calls == []


def test_raster_members_are_absent(drv, fake_vector):
    v = drv.VectorDriver("FAKEV")
    assert not issubclass(drv.VectorDriver, drv.RasterDriver)
    for name in ("copyable", "compress_modes", "coordinate_epoch", "creation_dtypes", "sub_datasets"):
        with pytest.raises(AttributeError):
            getattr(v, name)


def test_argument_errors(drv, fake_vector):
    with pytest.raises(TypeError):
        drv.VectorDriver("FAKEV", "extra")
    v = drv.VectorDriver("FAKEV")
    with pytest.raises(AttributeError):
        v.dimension = "XYZ"
    for call in (lambda: v._create_(), lambda: v._create_(None, 1), lambda: v.create(None, 1)):
        with pytest.raises(TypeError):
            call()


# --- capability queries --------------------------------------------------------

@pytest.mark.parametrize("value, expected", [
    ("YES", True), ("yes", True), ("yEs", True), ("NO", False), ("", False), (None, False), ("1", False),
])
def test_multi_layers(drv, fake_gdal, value, expected):
    shadow = vector_shadow("V")
    if value is not None:
        shadow.metadata["DCAP_MULTIPLE_VECTOR_LAYERS"] = value
    gdal_ = fake_gdal(shadow)
    v = drv.VectorDriver("V")
    gdal_.calls.clear()
    assert v.multi_layers is expected
    assert gdal_.calls == [("MajorObject_GetMetadataItem", shadow, "DCAP_MULTIPLE_VECTOR_LAYERS")]


@pytest.mark.parametrize("prop, item", [
    ("creation_ftypes", "DMD_CREATIONFIELDDATATYPES"),
    ("sql_dialects", "DMD_SUPPORTED_SQL_DIALECTS"),
])
@pytest.mark.parametrize("value, expected", [
    ("Integer Real String", ["Integer", "Real", "String"]),
    ("\tNATIVE  OGRSQL\nSQLITE ", ["NATIVE", "OGRSQL", "SQLITE"]),
    ("", []),
    (None, []),
])
def test_list_properties(drv, fake_gdal, prop, item, value, expected):
    # A decoy under the other item must not be read.
    shadow = vector_shadow("V", SQL_DIALECTS="DECOY", DMD_CREATIONFIELDDATATYPESUBTYPES="DECOY")
    if value is not None:
        shadow.metadata[item] = value
    gdal_ = fake_gdal(shadow)
    v = drv.VectorDriver("V")
    gdal_.calls.clear()
    assert getattr(v, prop) == expected
    assert gdal_.calls == [("MajorObject_GetMetadataItem", shadow, item)]


@pytest.mark.parametrize("z, m, expected", [
    (None, None, "XY"), ("YES", None, "XYZ"), (None, "YES", "XYM"), ("YES", "YES", "XYZM"),
    ("yes", "Yes", "XYZM"), ("NO", "", "XY"),
])
def test_dimension(drv, fake_gdal, z, m, expected):
    shadow = vector_shadow("V")
    for item, value in (("DCAP_Z_GEOMETRIES", z), ("DCAP_MEASURED_GEOMETRIES", m)):
        if value is not None:
            shadow.metadata[item] = value
    gdal_ = fake_gdal(shadow)
    v = drv.VectorDriver("V")
    gdal_.calls.clear()
    assert v.dimension == expected
    assert [c[2] for c in gdal_.calls] == ["DCAP_Z_GEOMETRIES", "DCAP_MEASURED_GEOMETRIES"]


@pytest.mark.parametrize("create, copy, expected", [
    ("YES", None, True), ("yes", "NO", True), (None, "YES", False), ("NO", "YES", False),
])
def test_transformable_is_creatable_alone(drv, fake_gdal, create, copy, expected):
    shadow = vector_shadow("V")
    for item, value in (("DCAP_CREATE", create), ("DCAP_CREATECOPY", copy)):
        if value is not None:
            shadow.metadata[item] = value
    gdal_ = fake_gdal(shadow)
    v = drv.VectorDriver("V")
    gdal_.calls.clear()
    assert v.transformable is expected is v.creatable
    assert all(c[2] == "DCAP_CREATE" for c in gdal_.calls)


def test_properties_are_read_afresh(drv, fake_gdal):
    shadow = vector_shadow("V")
    fake_gdal(shadow)
    v = drv.VectorDriver("V")
    assert (v.dimension, v.sql_dialects) == ("XY", [])
    shadow.metadata.update(DCAP_Z_GEOMETRIES="YES", DMD_SUPPORTED_SQL_DIALECTS="OGRSQL")
    assert (v.dimension, v.sql_dialects) == ("XYZ", ["OGRSQL"])


# --- catalogues ----------------------------------------------------------------

def test_catalogue_overrides_ask_for_the_vector_form(drv, fake_vector):
    asked = []

    class Spy(drv.VectorDriver):
        def _set_creation_options_info_(self, raster=None):
            asked.append(("creation", raster))
            return super()._set_creation_options_info_(raster)

        def _set_open_options_info_(self, raster=None):
            asked.append(("open", raster))
            return super()._set_open_options_info_(raster)

    v = Spy("FAKEV")
    creation, opened = v.creation_options_info, v.open_options_info
    assert asked == [("creation", False), ("open", False)]
    assert list(creation) == ["GEOMETRY_NAME", "SPATIAL_INDEX"]
    assert opened == {}


def test_vector_form_is_the_layer_list_with_vector_defaults(drv, fake_gdal, rebind):
    both = FakeShadow("BOTH", {"DCAP_RASTER": "YES", "DCAP_VECTOR": "YES",
                               "DMD_CREATIONOPTIONLIST": DATASET_XML,
                               "DS_LAYER_CREATIONOPTIONLIST": LAYER_XML})
    gdal_ = fake_gdal(both)
    rebind(env=fake_env(raster={"BOTH": {"COMPRESS": "LZW"}},
                        vector={"BOTH": {"GEOMETRY_NAME": "geom", "COMPRESS": "LZW"}}))
    v = drv.VectorDriver("BOTH")
    gdal_.calls.clear()
    cat = v.creation_options_info
    items = [c[2] for c in gdal_.calls if c[0] == "MajorObject_GetMetadataItem"]
    assert "DS_LAYER_CREATIONOPTIONLIST" in items and "DMD_CREATIONOPTIONLIST" not in items
    assert v.creation_options == {"GEOMETRY_NAME": "geom"}
    assert v.creation_options_info is cat


def test_a_catalogue_built_in_the_raster_form_is_kept(drv, fake_gdal):
    both = FakeShadow("BOTH", {"DCAP_RASTER": "YES", "DCAP_VECTOR": "YES",
                               "DMD_CREATIONOPTIONLIST": DATASET_XML,
                               "DS_LAYER_CREATIONOPTIONLIST": LAYER_XML})
    fake_gdal(both)
    g = drv.Driver("BOTH")
    raster_form = g.creation_options_info       # a generic raster driver builds the raster form
    assert list(raster_form) == ["COMPRESS"]
    assert drv.VectorDriver(g).creation_options_info is raster_form


# --- _create_ and create with fakes ---------------------------------------------

def test_create_hands_gdal_zero_sizes_and_no_options(drv, fake_vector, collab):
    gdal_, shadow = fake_vector
    v = drv.VectorDriver("FAKEV")
    v.set_creation_options(GEOMETRY_NAME="geom")
    assert v.creation_options == {"GEOMETRY_NAME": "geom"}
    assert v._create_(None) is collab.handle
    [(fn, *args)] = collab.calls("call_gdal_fun")
    assert fn == gdal_.Driver_Create
    assert args == [shadow, collab.path, 0, 0, 0, 0, []]
    assert type(args[-1]) is list
    assert collab.calls("mem_temp_path") == [("shp",)]


def test_create_options_list_is_new_each_call(drv, fake_vector, collab):
    v = drv.VectorDriver("FAKEV")
    v._create_(None)
    v._create_(None)
    first, second = (call[-1] for call in collab.calls("call_gdal_fun"))
    assert first == second == [] and first is not second


def test_create_does_not_read_creation_options(drv, fake_vector, collab):
    class NoOptions(drv.VectorDriver):
        @property
        def creation_options(self):
            raise AssertionError("creation options read")

    NoOptions("FAKEV")._create_(None)
    assert len(collab.calls("call_gdal_fun")) == 1


@pytest.mark.parametrize("call", [lambda v, p: v._create_(p), lambda v, p: v._create_(out_dst=p)])
@pytest.mark.parametrize("out_dst", ["", "/data/x.shp", 0])
def test_only_none_asks_for_a_memory_path(drv, fake_vector, collab, call, out_dst):
    call(drv.VectorDriver("FAKEV"), out_dst)
    assert collab.calls("mem_temp_path") == []
    assert collab.calls("call_gdal_fun")[0][2] is out_dst


def test_memory_path_uses_the_driver_extension(drv, fake_gdal, collab):
    fake_gdal(vector_shadow("NOEXT"), vector_shadow("LIST", DMD_EXTENSIONS="gml xml"))
    drv.VectorDriver("NOEXT")._create_(None)
    drv.VectorDriver("LIST")._create_(None)
    assert collab.calls("mem_temp_path") == [("",), ("gml",)]


def test_a_failing_memory_path_creates_nothing(drv, fake_vector, collab, rebind):
    def broken(ext):
        raise OSError("no memory path")

    rebind(mem_temp_path=broken)
    with pytest.raises(OSError, match="no memory path"):
        drv.VectorDriver("FAKEV").create(None)
    assert collab.log == []


@pytest.mark.parametrize("call", [lambda v: v.create(None), lambda v: v.create(out_dst=None)])
def test_create_wraps_the_handle(drv, fake_vector, collab, geodb, call):
    db = call(drv.VectorDriver("FAKEV"))
    assert geodb == [db]
    assert db.args == (collab.handle,) and db.args[0] is collab.handle and db.kwargs == {}


def test_create_uses_an_overridden_create(drv, fake_vector, geodb):
    seen = []

    class Custom(drv.VectorDriver):
        def _create_(self, *args, **kwargs):
            seen.append((args, kwargs))
            return None                # a failure marker is handed on untested

    db = Custom("FAKEV").create("/x.shp")
    assert seen == [(("/x.shp",), {})]
    assert db.args == (None,)
    # An instance attribute is found first, as for any attribute.
    v = drv.VectorDriver("FAKEV")
    v._create_ = lambda *args: ("instance", args)
    assert v.create("/y.shp").args == (("instance", ("/y.shp",)),)


def test_geodatabase_import_failure_releases_the_handle(drv, fake_vector, collab, monkeypatch):
    class Handle:
        pass

    collab.handle = Handle()
    gone = weakref.ref(collab.handle)
    monkeypatch.delattr(geodatabase, "GeoDatabase")
    with pytest.raises(ImportError, match="GeoDatabase"):
        drv.VectorDriver("FAKEV").create(None)
    assert len(collab.calls("call_gdal_fun")) == 1
    collab.handle = collab.log = None
    gc.collect()
    assert gone() is None


def test_create_without_out_dst(drv, fake_vector, collab, geodb):
    with pytest.raises(TypeError):
        drv.VectorDriver("FAKEV").create()
    assert collab.log == [] and geodb == []


def test_create_imports_geodatabase_at_every_call(drv, fake_vector, collab, monkeypatch):
    v = drv.VectorDriver("FAKEV")
    for tag in ("first", "second"):
        monkeypatch.setattr(geodatabase, "GeoDatabase", lambda h, tag=tag: (tag, h))
        assert v.create(None) == (tag, collab.handle)


def test_docstrings_and_defaults(drv):
    assert drv.VectorDriver.__init__.__defaults__ == ("ESRI Shapefile",)
    assert drv.VectorDriver.create.__defaults__ is None
    assert drv.VectorDriver._create_.__doc__ is None
    # Indented as in the source, or without it where the compiler strips it (3.13).
    first = drv.VectorDriver.create.__doc__.split("\n")[:2]
    assert first[0] == "" and first[1].strip() == "Create a new GeoDatabase with this driver."


# --- real GDAL -----------------------------------------------------------------

def add_points(handle, name="pts"):
    layer = handle.CreateLayer(name, geom_type=ogr.wkbPoint)
    assert layer is not None, gdal.GetLastErrorMsg()
    assert layer.CreateField(ogr.FieldDefn("label", ogr.OFTString)) == 0
    for i, label in enumerate(["a", "b"]):
        f = ogr.Feature(layer.GetLayerDefn())
        f.SetField("label", label)
        f.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({i} {i + 10})"))
        assert layer.CreateFeature(f) == 0
    return layer


def read_points(layer):
    layer.ResetReading()
    return [(f.GetField("label"), f.GetGeometryRef().ExportToWkt()) for f in layer]


POINTS = [("a", "POINT (0 10)"), ("b", "POINT (1 11)")]


def memory_files():
    # Temporaries another test dropped unclosed are released when collected
    # (or, with a handle kept past close, at the next use): both first, so
    # that no release falls inside the test.
    gc.collect()
    release_deferred()
    return sorted(gdal.ReadDir("/vsimem/kelvo") or [])


@pytest.mark.parametrize("name", ["ESRI Shapefile", "GPKG", "Memory"])
def test_in_memory_datasource(drv, name, gdal_exceptions):
    before = memory_files()
    db = drv.VectorDriver(name).create(None)
    ds = db.handle
    assert isinstance(ds, gdal.Dataset) and ds.GetDriver().ShortName == name
    assert ds.RasterCount == 0
    layer = add_points(ds)
    assert read_points(layer) == POINTS
    assert ds.GetLayerCount() == 1
    del layer, ds
    db.close()
    assert memory_files() == before


def test_shapefile_on_disk(drv, tmp_path, gdal_exceptions):
    path = str(tmp_path / "pts.shp")
    with drv.VectorDriver().create(path) as db:
        add_points(db.handle)
    assert sorted(os.listdir(tmp_path)) == ["pts.dbf", "pts.shp", "pts.shx"]
    ds = ogr.Open(path)
    assert ds.GetDriver().GetName() == "ESRI Shapefile"
    assert read_points(ds.GetLayer(0)) == POINTS


def test_gpkg_on_disk_with_two_layers(drv, tmp_path):
    path = str(tmp_path / "two.gpkg")
    with drv.VectorDriver("GPKG").create(path) as db:
        add_points(db.handle, "one")
        add_points(db.handle, "two")
    ds = gdal.OpenEx(path, gdal.OF_VECTOR)
    assert [ds.GetLayer(i).GetName() for i in range(ds.GetLayerCount())] == ["one", "two"]
    assert read_points(ds.GetLayerByName("two")) == POINTS


def test_refused_creation_raises_gdal_message(drv, tmp_path, geodb, gdal_exceptions):
    path = str(tmp_path / "no" / "such" / "x.gpkg")
    with pytest.raises(GDALError) as info:
        drv.VectorDriver("GPKG").create(path)
    assert "x.gpkg" in str(info.value)
    assert info.value.messages and all(m.text in str(info.value) for m in info.value.messages if m.level >= 3)
    assert geodb == []
    assert not (tmp_path / "no").exists()


@pytest.mark.parametrize("name", ["ESRI Shapefile", "GPKG", "Memory", "CSV"])
def test_capabilities_match_gdal_metadata(drv, name):
    md = gdal.GetDriverByName(name).GetMetadata()

    def flag(item):
        return md.get(item, "").upper() == "YES"

    v = drv.VectorDriver(name)
    assert v.category == "Vector"
    assert v.multi_layers == flag("DCAP_MULTIPLE_VECTOR_LAYERS")
    assert v.transformable == flag("DCAP_CREATE") == v.creatable
    assert v.dimension == "XY" + "Z" * flag("DCAP_Z_GEOMETRIES") + "M" * flag("DCAP_MEASURED_GEOMETRIES")
    assert v.creation_ftypes == md.get("DMD_CREATIONFIELDDATATYPES", "").split()
    assert v.sql_dialects == md.get("DMD_SUPPORTED_SQL_DIALECTS", "").split()


def test_real_known_values(drv):
    gpkg = drv.VectorDriver("GPKG")
    assert gpkg.sql_dialects == ["NATIVE", "OGRSQL", "SQLITE"]
    assert (gpkg.dimension, gpkg.multi_layers, gpkg.category) == ("XYZM", True, "Vector")
    assert {"Integer", "Real", "String"} <= set(gpkg.creation_ftypes)
    shp = drv.VectorDriver()
    assert (shp.name, shp.dimension, shp.multi_layers) == ("ESRI Shapefile", "XYZM", False)
    assert shp.sql_dialects == ["OGRSQL", "SQLITE"]
    assert "SPATIAL_INDEX" in shp.creation_options_info      # a layer creation option


@pytest.mark.parametrize("name, message", [
    ("GTiff", '"GTiff" is not a vector driver!'),
    # MEM is vector too from GDAL 3.11 (it took in the Memory driver).
    *([] if (gdal.GetDriverByName("MEM").GetMetadataItem("DCAP_VECTOR") or "").upper() == "YES"
      else [("MEM", '"MEM" is not a vector driver!')]),
    ("No Such Driver", "Driver(No Such Driver) is incorrect!"),
])
def test_real_refused_names(drv, name, message):
    with pytest.raises(FormatError) as info:
        drv.VectorDriver(name)
    assert str(info.value) == message


@pytest.mark.skipif((gdal.GetDriverByName("MEM").GetMetadataItem("DCAP_VECTOR") or "").upper() != "YES",
                    reason="MEM is raster only before GDAL 3.11")
def test_mem_is_a_vector_driver_where_gdal_says_so(drv):
    mem = drv.VectorDriver("MEM")
    assert (mem.name, mem.is_vector, mem.is_raster) == ("MEM", True, True)
    with mem.create(None) as db:
        db.create_layer("points")
        assert [db.handle.GetLayer(i).GetName() for i in range(db.handle.GetLayerCount())] == ["points"]


def test_queries_and_failures_keep_nothing(drv, tmp_path):
    v = drv.VectorDriver("GPKG")
    missing = str(tmp_path / "no" / "x.gpkg")
    steps = {
        "queries": lambda: (v.dimension, v.sql_dialects, v.creation_ftypes, v.multi_layers,
                            v.transformable, v.category),
        "construction": lambda: drv.VectorDriver(v),
        "not vector": failing(lambda: drv.VectorDriver("GTiff"), FormatError),
        "refused": failing(lambda: v.create(missing), GDALError),
        "bad call": failing(lambda: v.create(), TypeError),
    }
    kept = {name: kept_blocks(step) for name, step in steps.items()}
    assert all(n < 50 for n in kept.values()), kept


@pytest.mark.slow
def test_memory_flat_over_create_and_close_cycles(drv):
    v = drv.VectorDriver()

    def cycle(n):
        for _ in range(n):
            v.create(None).close()

    before = memory_files()
    cycle(500)
    tracemalloc.start()
    try:
        gc.collect()
        py0, blocks0 = tracemalloc.get_traced_memory()[0], sys.getallocatedblocks()
        cycle(10_000)
        gc.collect()
        py1, blocks1 = tracemalloc.get_traced_memory()[0], sys.getallocatedblocks()
    finally:
        tracemalloc.stop()
    assert memory_files() == before
    assert blocks1 - blocks0 < 100
    assert py1 - py0 < 200_000
