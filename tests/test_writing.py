"""copy_to, create_layer and datasets in memory, against the real GDAL."""

import gc
import warnings

import pytest
from osgeo import gdal, ogr, osr

from kelvo._algos.geo import env
from kelvo._algos.geo.driver import RasterDriver, VectorDriver
from kelvo._algos.geo.error import FormatError, GDALError, GDALWarning
from kelvo._algos.geo.gdalcall import MEM_ROOT
from kelvo._algos.geo.options import check
from kelvo._algos.geo.geodatabase import open_file
from kelvo._algos.geo.temporary import release_deferred
from optional_numpy import np, require_numpy


def _temporaries():
    # What other tests dropped is released first, so that release cannot fall inside a test.
    gc.collect()
    release_deferred()
    return sorted(gdal.ReadDir(MEM_ROOT) or [])


@pytest.fixture
def no_leftovers():
    """Fails the test when it leaves files under the package's memory root."""
    before = _temporaries()
    yield
    assert _temporaries() == before


@pytest.fixture
def raster():
    """A 64 x 48 Byte GTiff in memory with a gradient in its one band."""
    require_numpy()
    db = RasterDriver().create(None, 64, 48, 1, "Byte")
    pixels = (np.arange(48 * 64) % 251).reshape(48, 64).astype(np.uint8)
    db.handle.GetRasterBand(1).WriteArray(pixels)
    db.handle.SetGeoTransform((500000, 10, 0, 4000000, 0, -10))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    db.handle.SetSpatialRef(srs)
    yield db, pixels
    db.close()


@pytest.mark.parametrize("to_memory", [False, True], ids=["disk", "memory"])
@pytest.mark.parametrize("name", ["COG", "PNG"])
def test_raster_copy_reopened(raster, name, to_memory, tmp_path, no_leftovers):
    db, pixels = raster
    target = RasterDriver(name)
    if name == "COG":
        target.set_creation_options(COMPRESS="DEFLATE", BLOCKSIZE=128)
        assert check(target) == []
    out = None if to_memory else tmp_path / f"copy.{name.lower()}"
    copy = db.copy_to(target, out)
    path = copy.path
    assert copy.temporary is to_memory
    assert path.startswith(MEM_ROOT + "/") if to_memory else path == str(out)
    if not to_memory:
        copy.close()   # what was written at the caller's path stays
    again = gdal.Open(path)
    assert again.GetDriver().ShortName == ("GTiff" if name == "COG" else "PNG")
    assert np.array_equal(again.GetRasterBand(1).ReadAsArray(), pixels)
    if name == "COG":
        # The chosen creation options reached GDAL, and the file is a COG.
        assert again.GetMetadata("IMAGE_STRUCTURE")["COMPRESSION"] == "DEFLATE"
        assert again.GetMetadata("IMAGE_STRUCTURE")["LAYOUT"] == "COG"
        assert again.GetRasterBand(1).GetBlockSize() == [128, 128]
        assert again.GetGeoTransform() == (500000, 10, 0, 4000000, 0, -10)
    again = None
    if to_memory:
        copy.close()
        assert gdal.VSIStatL(path) is None


def test_memory_copy_released_on_close(raster, no_leftovers):
    db, _ = raster
    copy = db.copy_to("COG")   # a short name works as well
    files = copy.handle.GetFileList()
    assert files and all(gdal.VSIStatL(f) is not None for f in files)
    copy.close()
    assert all(gdal.VSIStatL(f) is None for f in files)


def test_copy_warnings_point_at_the_callers_line(no_leftovers):
    db = RasterDriver().create(None, 8, 8, 1, "Float32")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        db.copy_to("PNG").close()
    db.close()
    (warning,) = [w for w in caught if issubclass(w.category, GDALWarning)]
    assert "Float32" in str(warning.message) and warning.filename == __file__


@pytest.mark.parametrize("kind, driver, out_dst, first", [
    ("raster", "ESRI Shapefile", None, ["GTiff", "COG"]),
    ("raster", "ESRI Shapefile", "copy.png", ["PNG", "GTiff", "COG"]),
    ("vector", RasterDriver("PNG"), None, ["GPKG", "GeoJSON", "FlatGeobuf", "ESRI Shapefile"]),
    ("vector", "GTiff", "roads.fgb", ["FlatGeobuf", "GPKG", "GeoJSON", "ESRI Shapefile"]),
])
def test_driver_that_cannot_write_names_those_a_user_would_pick(raster, layered, tmp_path, kind,
                                                               driver, out_dst, first):
    from kelvo._algos.geo import formats
    db = raster[0] if kind == "raster" else layered[0]
    with pytest.raises(FormatError) as info:
        db.copy_to(driver, None if out_dst is None else tmp_path / out_dst)
    name = getattr(driver, "name", driver)
    head = f"the {name} driver cannot write {kind} data; drivers that can: "
    message = str(info.value)
    assert message.startswith(head)
    writers = formats.writers(kind)
    listed, _, tail = message[len(head):].partition(", ... (")
    listed = listed.split(", ")
    assert listed[:len(first)] == first and len(listed) == 12
    assert len(set(listed)) == 12 and set(listed) <= {d.name for d in writers}
    # Drivers of the other kind too (FITS, PCIDSK, netCDF) come after those of this kind alone.
    other = "is_vector" if kind == "raster" else "is_raster"
    alone = [d.name for d in writers if not getattr(d, other)]
    assert [n for n in listed if n not in first] == [n for n in alone if n not in first][:12 - len(first)]
    assert tail == (f"{len(writers)} in all; formats.writers({kind!r}) lists them all, as does "
                    f"'python3 -m kelvo._algos.geo formats --{kind} --writable')")
    assert not (tmp_path / str(out_dst)).exists()


def test_driver_must_be_a_driver_or_a_name(raster):
    with pytest.raises(TypeError, match="driver must be a Driver or a driver short name"):
        raster[0].copy_to(7)


@pytest.fixture
def layered(tmp_path):
    """A GeoPackage made by create_layer: "roads" and "sites"."""
    v = VectorDriver("GPKG")
    v.set_creation_options(GEOMETRY_NAME="shape")
    db = v.create(tmp_path / "layers.gpkg")
    db.create_layer("roads", "LineString", 4326,
                    {"name": "String", "lanes": "Integer", "length": "Real",
                     "opened": "Date", "paved": "Boolean", "count": "Integer64"},
                    **v.creation_options)
    db.create_layer("sites", "point", "EPSG:3857", {"seen": "DateTime", "photo": "Binary"},
                    GEOMETRY_COLUMN="where", FID="site_id")
    return db, tmp_path / "layers.gpkg"


def test_geopackage_with_two_layers_reopened(layered):
    db, path = layered
    assert db.layer_names == ("roads", "sites")
    db.close()
    ds = ogr.Open(str(path))
    roads, sites = ds.GetLayerByName("roads"), ds.GetLayerByName("sites")

    def fields(layer):
        d = layer.GetLayerDefn()
        return [(d.GetFieldDefn(i).GetName(), d.GetFieldDefn(i).GetTypeName(),
                 ogr.GetFieldSubTypeName(d.GetFieldDefn(i).GetSubType()))
                for i in range(d.GetFieldCount())]

    assert roads.GetGeometryColumn() == "shape"           # chosen on the VectorDriver
    assert ogr.GeometryTypeToName(roads.GetGeomType()) == "Line String"
    assert roads.GetSpatialRef().GetAuthorityCode(None) == "4326"
    assert fields(roads) == [("name", "String", "None"), ("lanes", "Integer", "None"),
                             ("length", "Real", "None"), ("opened", "Date", "None"),
                             ("paved", "Integer", "Boolean"), ("count", "Integer64", "None")]
    assert sites.GetGeometryColumn() == "where"            # through the deprecated alias
    assert sites.GetFIDColumn() == "site_id"
    assert sites.GetGeomType() == ogr.wkbPoint
    assert sites.GetSpatialRef().GetAuthorityCode(None) == "3857"
    assert fields(sites) == [("seen", "DateTime", "None"), ("photo", "Binary", "None")]


def test_layer_creation_defaults_reach_the_layer(tmp_path, monkeypatch):
    monkeypatch.setitem(env.VectorConfig["creation.options"], "GPKG", {"GEOMETRY_NAME": "geo"})
    db = VectorDriver("GPKG").create(tmp_path / "d.gpkg")
    db.create_layer("a", ogr.wkbPolygon)                       # a code works too
    db.create_layer("b", "MultiPolygon25D", GEOMETRY_NAME="mine")   # given beats the default
    lambert = osr.SpatialReference()
    lambert.ImportFromEPSG(2154)
    db.create_layer("c", "Point", lambert, geometry_name="lower")   # in any letter case
    db.close()
    ds = ogr.Open(str(tmp_path / "d.gpkg"))
    assert [ds.GetLayerByName(n).GetGeometryColumn() for n in "abc"] == ["geo", "mine", "lower"]
    assert ds.GetLayerByName("b").GetGeomType() == ogr.wkbMultiPolygon25D
    assert ds.GetLayerByName("c").GetSpatialRef().GetAuthorityCode(None) == "2154"


@pytest.mark.parametrize("args, kwargs, error, pattern", [
    (("x", "Pointt"), {}, FormatError, r"^geometry='Pointt' is not an OGR geometry type: "
                                       r"did you mean 'Point'\?$"),
    (("x", 12345), {}, FormatError, r"12345 is not an OGR geometry type code"),
    (("x", "Point", "EPSG:99999"), {}, FormatError, r"^srs='EPSG:99999' is not a coordinate"),
    (("x", "Point", None, {"a": "Strin"}), {}, FormatError,
     r"^field 'a': 'Strin' is not an OGR field type: did you mean 'String'\?"),
    (("x", "Point", None, ["a"]), {}, TypeError, r"fields must be a mapping"),
    (("x", "Point"), {"GEOMETRY_NAM": "g"}, FormatError,
     r"GEOMETRY_NAM is not a layer creation option of GPKG: did you mean 'GEOMETRY_NAME'\?"),
    (("roads",), {}, GDALError, r"Layer roads already exists"),
])
def test_create_layer_refusals_create_nothing(layered, args, kwargs, error, pattern):
    db, _ = layered
    with pytest.raises(error, match=pattern):
        db.create_layer(*args, **kwargs)
    assert db.layer_names == ("roads", "sites")
    db.close()


def test_dataset_that_cannot_take_layers_gives_gdals_reason(raster, layered):
    db, _ = raster
    with pytest.raises(GDALError, match="CreateLayer.. not supported by this dataset"):
        db.create_layer("x", "Point")
    gpkg, path = layered
    gpkg.close()
    with open_file(str(path), gdal.OF_VECTOR, ["GPKG"], {}, []) as read_only:
        with pytest.raises(GDALError, match="read-only"):
            read_only.create_layer("x", "Point")
        assert read_only.layer_names == ("roads", "sites")


@pytest.mark.parametrize("to_memory", [False, True], ids=["disk", "memory"])
def test_vector_copy_keeps_layers_and_uses_layer_options(layered, to_memory, tmp_path,
                                                         no_leftovers):
    db, _ = layered
    target = VectorDriver("GPKG")
    target.set_creation_options(GEOMETRY_NAME="g2")
    copy = db.copy_to(target, None if to_memory else tmp_path / "copy.gpkg")
    assert copy.layer_names == ("roads", "sites") and copy.temporary is to_memory
    assert copy.handle.GetLayerByName("roads").GetGeometryColumn() == "g2"
    sqlite = db.copy_to("SQLite")
    assert sqlite.layer_names == ("roads", "sites")
    for c in (copy, sqlite, db):
        c.close()


def test_failed_copy_to_memory_leaves_nothing(layered, no_leftovers):
    db, _ = layered
    with pytest.raises(GDALError, match="sites"):   # GeoJSON holds one layer only
        db.copy_to("GeoJSON")
    db.close()


def test_a_failed_write_in_memory_takes_every_file_named_from_its_stem(no_leftovers):
    # What closing the dataset would release, the clean-up after a failure
    # releases too: a sibling named from the stem (MiraMon's <token>T.dbf)
    # as well as the sidecars named from the whole name.
    from kelvo._algos.geo import temporary

    path = temporary.mem_temp_path("pol")
    stem = path[:-len(".pol")]
    for name in (path, stem + "T.dbf", path + ".aux.xml"):
        gdal.FileFromMemBuffer(name, b"written")
    temporary.discard(path)


def test_netcdf_cannot_create_in_memory(tmp_path, no_leftovers):
    with pytest.raises(GDALError) as info:
        RasterDriver("netCDF").create(None, 5, 4, 1)
    assert str(info.value) == (
        "the netCDF driver cannot create datasets in memory (its virtual file support is for "
        "reading only): give a path to create the dataset on disk instead of None")
    assert info.value.messages   # GDAL's own words are kept
    with RasterDriver("netCDF").create(tmp_path / "a.nc", 5, 4, 1) as db:
        assert db.raster_size == (5, 4)


def _vector_memory_driver():
    # GDAL 3.11 merges the vector "Memory" driver into MEM and deprecates the name.
    return "MEM" if gdal.GetDriverByName("MEM").GetMetadataItem("DCAP_VECTOR") else "Memory"


@pytest.mark.parametrize("make", [
    lambda: RasterDriver("MEM").create(None, 5, 4, 1),
    lambda: VectorDriver(_vector_memory_driver()).create(None),
    lambda: RasterDriver("GTiff").create(None, 5, 4, 1),
], ids=["MEM", "Memory", "GTiff"])
def test_memory_drivers_and_virtual_io_keep_working(make, no_leftovers):
    db = make()
    assert db.temporary
    db.close()


def test_driver_without_virtual_io_asks_for_a_path(no_leftovers):
    with pytest.raises(GDALError, match=r"^the PCRaster driver cannot create datasets in memory "
                                        r"\(it has no virtual file support\): give a path"):
        RasterDriver("PCRaster").create(None, 5, 4, 1, "Float32")


def test_other_create_failures_keep_gdals_message(no_leftovers):
    with pytest.raises(GDALError, match="Attempt to create 0x0 dataset is illegal"):
        RasterDriver("GTiff").create(None, 0, 0, 1)


def test_option_set_to_none_is_not_passed(no_leftovers):
    # check() takes None for "unset"; GDAL must then not be handed "TILED=None".
    r = RasterDriver()
    r.set_creation_options(TILED=None, COMPRESS="LZW")
    assert check(r) == []
    with warnings.catch_warnings():
        warnings.simplefilter("error", GDALWarning)
        db = r.create(None, 4, 4, 1)
    with db:
        db.handle.FlushCache()
        assert gdal.Open(db.path).GetMetadata("IMAGE_STRUCTURE")["COMPRESSION"] == "LZW"
