"""Opening a source with exactly one driver."""

import types
import zipfile

import pytest
from osgeo import gdal, ogr

from fakes import FakeShadow, option_list
from kelvo._algos.geo import geodatabase
from kelvo._algos.geo.error import GDALError
from kelvo._algos.geo.geodatabase import GeoDatabase

OPEN_LIST = option_list(("O1", {"type": "boolean"}, []), ("O2", {}, ["x", "y"]))


class Recorder:
    """Stands in for geodatabase.open_file and keeps what it was handed."""

    def __init__(self, result=None, exc=None):
        self.seen, self.result, self.exc = [], result, exc

    def __call__(self, *args, **kwargs):
        self.seen.append((args, kwargs))
        if self.exc is not None:
            raise self.exc
        return self.result


@pytest.fixture
def opener(monkeypatch):
    rec = Recorder(result=object())
    monkeypatch.setattr(geodatabase, "open_file", rec)
    return rec


@pytest.fixture
def no_config(rebind):
    rebind(env=types.SimpleNamespace(RasterConfig={}, VectorConfig={}))


def fake_driver(drv, fake_gdal, **meta):
    shadow = FakeShadow("A", {"DMD_OPENOPTIONLIST": OPEN_LIST, **meta})
    fake_gdal(shadow)
    return drv.Driver(shadow)


@pytest.mark.parametrize("meta, flags", [
    ({"DCAP_RASTER": "YES"}, 26),
    ({"DCAP_RASTER": "YES", "DCAP_CREATE": "YES"}, 27),
    ({"DCAP_VECTOR": "YES"}, 4),
    ({"DCAP_VECTOR": "yes", "DCAP_CREATE": "yes"}, 5),
    ({"DCAP_RASTER": "YES", "DCAP_VECTOR": "YES"}, 0),
    ({"DCAP_RASTER": "YES", "DCAP_VECTOR": "YES", "DCAP_CREATE": "YES"}, 1),
    ({}, 0),
    ({"DCAP_CREATE": "YES"}, 1),
    ({"DCAP_RASTER": "YES", "DCAP_CREATE": "NO"}, 26),
])
def test_flags_from_category_and_creatable(drv, fake_gdal, no_config, opener, meta, flags):
    d = fake_driver(drv, fake_gdal, **meta)
    d.open("src")
    (args, kwargs), = opener.seen
    assert args[1] == flags and type(args[1]) is int


def test_flags_follow_an_overridden_category(drv, fake_gdal, no_config, opener):
    class Both(drv.Driver):
        category = property(lambda self: "Vector")

    d = Both(fake_driver(drv, fake_gdal, DCAP_RASTER="YES", DCAP_VECTOR="YES"))
    d.open("src")
    assert opener.seen[0][0][1] == 4


def test_the_five_positional_arguments(drv, fake_gdal, no_config, opener):
    d = fake_driver(drv, fake_gdal, DCAP_RASTER="YES", DCAP_CREATE="YES")
    src = object()
    assert d.open(src) is opener.result
    d.open(in_src=src)
    default = drv.Driver.open.__defaults__[0]
    for args, kwargs in opener.seen:
        assert kwargs == {} and len(args) == 5
        assert args[0] is src
        assert args[2] == ["A"] and type(args[2]) is list
        assert args[3] == {} and type(args[3]) is dict
        assert args[4] is default
    # A new driver list on every call, and the shared default is left alone.
    assert opener.seen[0][0][2] is not opener.seen[1][0][2]
    assert default == [] and drv.Driver.open.__defaults__[0] is default


def test_given_sibling_files_pass_through(drv, fake_gdal, no_config, opener):
    d = fake_driver(drv, fake_gdal, DCAP_VECTOR="YES")
    mine = ["a.dbf", "a.shx"]
    d.open("a.shp", mine)
    d.open("a.shp", sibling_files=mine)
    assert [a[4] for a, _ in opener.seen] == [mine, mine]
    assert all(a[4] is mine for a, _ in opener.seen)


def test_open_options_are_handed_on(drv, fake_gdal, no_config, opener):
    d = fake_driver(drv, fake_gdal, DCAP_VECTOR="YES")
    value = object()
    d.set_open_options(O2=value)
    d.open("src")
    handed = opener.seen[0][0][3]
    assert handed == {"O2": value} and handed["O2"] is value
    # What open_file got is a copy: changing it changes nothing in the driver.
    handed["O1"] = 1
    assert d.open_options == {"O2": value}


def test_open_builds_the_open_catalogue(drv, fake_gdal, no_config, opener):
    d = fake_driver(drv, fake_gdal, DCAP_VECTOR="YES")
    assert d._open_opts == {}
    d.open("src")
    assert list(d._open_opts) == ["O1", "O2"]


def test_configured_open_defaults_reach_open_file(drv, fake_gdal, rebind, opener):
    rebind(env=types.SimpleNamespace(
        RasterConfig={"open.options": {"A": {"O1": "r"}}},
        VectorConfig={"open.options": {"A": {"O1": "v"}}}))
    fake_driver(drv, fake_gdal, DCAP_VECTOR="YES").open("src")
    assert opener.seen[0][0][3] == {"O1": "v"}


def test_name_is_read_for_the_driver_list(drv, fake_gdal, no_config, opener):
    d = fake_driver(drv, fake_gdal, DCAP_VECTOR="YES")
    d._driver.name = 42
    d.open("src")
    assert opener.seen[0][0][2] == [42]


def test_open_file_is_looked_up_at_every_call(drv, fake_gdal, no_config, monkeypatch):
    d = fake_driver(drv, fake_gdal, DCAP_VECTOR="YES")
    first, second = Recorder("one"), Recorder("two")
    monkeypatch.setattr(geodatabase, "open_file", first)
    assert d.open("src") == "one"
    monkeypatch.setattr(geodatabase, "open_file", second)
    assert d.open("src") == "two"
    assert len(first.seen) == len(second.seen) == 1


def test_errors_of_open_file_propagate(drv, fake_gdal, no_config, monkeypatch):
    boom = OSError("cannot open")
    monkeypatch.setattr(geodatabase, "open_file", Recorder(exc=boom))
    d = fake_driver(drv, fake_gdal, DCAP_VECTOR="YES")
    with pytest.raises(OSError) as info:
        d.open("src")
    assert info.value is boom


def test_missing_open_file_is_an_import_error(drv, fake_gdal, no_config, monkeypatch):
    monkeypatch.delattr(geodatabase, "open_file")
    d = fake_driver(drv, fake_gdal, DCAP_VECTOR="YES")
    with pytest.raises(ImportError):
        d.open("src")


@pytest.mark.parametrize("call", [
    lambda d: d.open(),
    lambda d: d.open("a", [], "extra"),
    lambda d: d.open("a", files=[]),
    lambda d: d.open("a", in_src="b"),
])
def test_argument_errors(drv, fake_gdal, no_config, opener, call):
    d = fake_driver(drv, fake_gdal, DCAP_VECTOR="YES")
    with pytest.raises(TypeError):
        call(d)
    assert opener.seen == []


# --- the real GDAL -------------------------------------------------------------------

@pytest.fixture
def tif(tmp_path):
    """A 20x10 three-band Byte GeoTIFF."""
    path = str(tmp_path / "grid.tif")
    ds = gdal.GetDriverByName("GTiff").Create(path, 20, 10, 3, gdal.GDT_Byte)
    ds.GetRasterBand(2).Fill(9)
    ds = None
    return path


@pytest.fixture
def shp(tmp_path):
    """A point shapefile holding two features."""
    path = str(tmp_path / "pts.shp")
    ds = ogr.GetDriverByName("ESRI Shapefile").CreateDataSource(path)
    layer = ds.CreateLayer("pts", geom_type=ogr.wkbPoint)
    for i in range(2):
        f = ogr.Feature(layer.GetLayerDefn())
        f.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({i} {i})"))
        layer.CreateFeature(f)
    ds = None
    return path


@pytest.fixture
def flags_seen(monkeypatch):
    """The real open_file, with the flags it is handed kept."""
    real, seen = geodatabase.open_file, []

    def spy(*args):
        seen.append(args[1])
        return real(*args)

    monkeypatch.setattr(geodatabase, "open_file", spy)
    return seen


def test_real_geotiff(drv, tif, flags_seen, gdal_exceptions):
    with drv.Driver("GTiff").open(tif) as db:
        assert isinstance(db, GeoDatabase)
        assert (db.driver, db.raster_size, db.band_count, db.layer_count) == ("GTiff", (20, 10), 3, 0)
        assert db.handle.GetRasterBand(2).ReadRaster(0, 0, 1, 1) == b"\x09"
    assert flags_seen == [27]


def test_real_shapefile(drv, shp, flags_seen, gdal_exceptions):
    with drv.Driver("ESRI Shapefile").open(shp) as db:
        assert isinstance(db, GeoDatabase)
        assert (db.driver, db.band_count, db.layer_names) == ("ESRI Shapefile", 0, ("pts",))
        assert db.handle.GetLayer(0).GetFeatureCount() == 2
    assert flags_seen == [5]


def test_real_zarr_opens_as_arrays(drv, tmp_path, flags_seen, gdal_exceptions):
    # A raster driver that also serves multidimensional data: its arrays, no bands.
    path = str(tmp_path / "grid.zarr")
    ds = gdal.GetDriverByName("Zarr").CreateMultiDimensional(path)
    root = ds.GetRootGroup()
    t, y = root.CreateDimension("t", None, None, 4), root.CreateDimension("y", None, None, 5)
    for name in ("rain", "wind"):
        root.CreateMDArray(name, [t, y], gdal.ExtendedDataType.Create(gdal.GDT_Float64))
    del ds, root, t, y
    with drv.Driver("Zarr").open(path) as db:
        assert (db.band_count, db.multidimensional, db.array_names) == (0, True, ("rain", "wind"))
        assert repr(db) == f"<GeoDatabase {path!r} Zarr multidimensional, 2 arrays, update>"
    assert flags_seen == [27]


def test_real_driver_refuses_another_format(drv, shp):
    with pytest.raises(GDALError, match="GTiff"):
        drv.Driver("GTiff").open(shp)


def test_real_open_option_reaches_gdal(drv, tmp_path):
    csv = tmp_path / "places.csv"
    csv.write_text("name,lon,lat\na,1.5,2.5\n")
    plain = drv.Driver("CSV")
    with plain.open(str(csv)) as db:
        assert db.handle.GetLayer(0).GetNextFeature().GetGeometryRef() is None
    d = drv.Driver("CSV")
    d.set_open_options(X_POSSIBLE_NAMES="lon", Y_POSSIBLE_NAMES="lat")
    with d.open(str(csv)) as db:
        feature = db.handle.GetLayer(0).GetNextFeature()
        assert feature.GetGeometryRef().ExportToWkt() == "POINT (1.5 2.5)"


def test_real_missing_file(drv, tmp_path, gdal_exceptions):
    missing = str(tmp_path / "missing.tif")
    with pytest.raises(GDALError) as info:
        drv.Driver("GTiff").open(missing)
    assert str(info.value) == (f"cannot open {missing!r} with driver GTiff: "
                               f"{missing}: No such file or directory")
    assert len(info.value.messages) == 2


def test_real_geotiff_inside_a_zip(drv, tif, tmp_path, flags_seen, gdal_exceptions):
    archive = tmp_path / "packed.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.write(tif, "grid.tif")
    with drv.Driver("GTiff").open(f"/vsizip/{archive}/grid.tif") as db:
        assert (db.driver, db.raster_size, db.band_count) == ("GTiff", (20, 10), 3)
        assert db.handle.GetRasterBand(2).ReadRaster(0, 0, 1, 1) == b"\x09"
    # The update request is still what the driver asks for.
    assert flags_seen == [27]


def test_open_reads_its_inputs_through_self(drv, fake_gdal, no_config, opener):
    class Own(drv.Driver):
        name = property(lambda self: "Own")
        creatable = property(lambda self: True)
        open_options = property(lambda self: {"K": "v"})

    Own(fake_driver(drv, fake_gdal, DCAP_VECTOR="YES")).open("src")
    args, _ = opener.seen[0]
    assert args[1:4] == (5, ["Own"], {"K": "v"})


def test_real_geopackage_opens_any_kind_for_update(drv, tmp_path, flags_seen):
    path = str(tmp_path / "mixed.gpkg")
    ds = ogr.GetDriverByName("GPKG").CreateDataSource(path)
    ds.CreateLayer("lines", geom_type=ogr.wkbLineString)
    ds = None
    with drv.Driver("GPKG").open(path) as db:
        assert (db.driver, db.layer_names) == ("GPKG", ("lines",))
    # Raster and vector at once: neither category, so any kind, for update.
    assert flags_seen == [1]
