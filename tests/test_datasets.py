"""Datasets as users meet them: the mode, read-only opening, subdatasets and the views."""

import hashlib
import io
import os
import subprocess
import sys
import textwrap
import warnings
import zipfile
from pathlib import Path

import pytest
from osgeo import gdal, ogr

from kelvo._algos.geo import env
from kelvo._algos.geo.dtypes import RaterDataType
from kelvo._algos.geo.error import FormatError, GDALError, GDALWarning
from kelvo._algos.geo.geodatabase import GeoDatabase, open_dataset, open_file
from made import made_geopackage, made_raster, made_zarr, pixels
from optional_numpy import needs_numpy, np as numpy

ROOT = Path(__file__).resolve().parents[1]


def digest(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


@pytest.fixture
def tif(tmp_path):
    path = str(tmp_path / "made.tif")
    made_raster(path).FlushCache()
    for name in os.listdir(tmp_path):  # whatever GDAL wrote beside it while making it
        if name != "made.tif":
            os.remove(tmp_path / name)
    return path


@pytest.fixture
def gpkg(tmp_path):
    path = str(tmp_path / "places.gpkg")
    made_geopackage(path).FlushCache()
    return path


@pytest.fixture
def zarr(tmp_path):
    path = str(tmp_path / "climate.zarr")
    made_zarr(path)
    return path


# --- the mode ------------------------------------------------------------------

def zipped_tif(tif, tmp_path):
    archive = tmp_path / "grid.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.write(tif, "grid.tif")
    return f"/vsizip/{archive}/grid.tif"


@pytest.mark.parametrize("make, mode", [
    (lambda drv, tif, tmp: drv.RasterDriver().create(None, 20, 10, 1), "update"),
    (lambda drv, tif, tmp: drv.RasterDriver().create(tmp / "new.tif", 20, 10, 1), "update"),
    (lambda drv, tif, tmp: drv.VectorDriver("GPKG").create(None), "update"),
    (lambda drv, tif, tmp: drv.Driver("GTiff").open(tif), "update"),
    # Update is refused inside a zip; the open falls back and says so.
    (lambda drv, tif, tmp: drv.Driver("GTiff").open(zipped_tif(tif, tmp)), "read-only"),
    (lambda drv, tif, tmp: open_file(tif, gdal.OF_RASTER, [], {}, []), "read-only"),
    (lambda drv, tif, tmp: open_dataset(tif), "read-only"),
    (lambda drv, tif, tmp: open_dataset(tif, update=True), "update"),
    (lambda drv, tif, tmp: GeoDatabase(gdal.Open(tif), mode="read-only"), "read-only"),
], ids=["create-mem", "create-file", "create-vector", "driver-open", "driver-open-zip",
        "open_file-read-only", "open_dataset", "open_dataset-update", "wrapped"])
def test_mode_of_opened_and_created_datasets(drv, tif, tmp_path, make, mode, gdal_exceptions):
    db = make(drv, tif, tmp_path)
    assert db.mode == mode
    assert repr(db).endswith(f", {mode}>")
    assert f"<dt>Mode</dt><dd>{mode}</dd>" in db._repr_html_()
    db.close()
    assert db.mode == mode  # still known once closed


def test_mode_is_checked():
    with pytest.raises(ValueError, match="'update' or 'read-only', got 'r'"):
        GeoDatabase(gdal.GetDriverByName("MEM").Create("", 1, 1, 1), mode="r")


# --- open_dataset ----------------------------------------------------------------

def statistics_query(db):
    band = db.handle.GetRasterBand(1)
    band.ComputeStatistics(False)
    assert band.GetMetadataItem("STATISTICS_MAXIMUM") == str(30 * 40 - 1)


def test_read_only_refuses_changes_at_the_call(tif, tmp_path, gdal_exceptions):
    before = digest(tif)
    with open_dataset(tif) as db:
        band = db.handle.GetRasterBand(1)
        for change in (lambda: band.ComputeStatistics(False),
                       lambda: band.GetStatistics(False, True),
                       lambda: db.handle.GetRasterBand(2).SetNoDataValue(7),
                       lambda: band.GetOverview(0) or band.GetMaskBand().SetDescription("x"),
                       lambda: db.handle.SetMetadataItem("NOTE", "not kept")):
            with pytest.raises(io.UnsupportedOperation, match=r"opened read-only.*update=True"):
                change()
        known = band.GetStatistics(False, False)  # asking what is known is no change
        assert known is None or known[3] < 0  # none known: None from GDAL 3.7
        assert db.band(1).read().max() == 30 * 40 - 1
    assert digest(tif) == before
    assert os.listdir(tmp_path) == ["made.tif"]


def test_read_only_switch_stays_with_that_dataset(tif, tmp_path):
    with open_dataset(tif):
        assert gdal.GetThreadLocalConfigOption("GDAL_PAM_ENABLED", None) is None
        # A dataset the user opens meanwhile keeps GDAL's usual sidecar.
        other = gdal.OpenEx(tif, gdal.OF_RASTER)
        other.GetRasterBand(1).ComputeStatistics(False)
        other = None
    assert sorted(os.listdir(tmp_path)) == ["made.tif", "made.tif.aux.xml"]


def test_update_when_asked_writes_into_the_source(tif, tmp_path, gdal_exceptions):
    before = digest(tif)
    with open_dataset(tif, update=True) as db:
        statistics_query(db)
    assert digest(tif) != before
    assert os.listdir(tmp_path) == ["made.tif"]  # GeoTIFF keeps them inside
    with open_dataset(tif) as db:
        assert db.handle.GetRasterBand(1).GetMetadataItem("STATISTICS_MAXIMUM") == "1199"


def test_update_is_refused_rather_than_falling_back(tif, tmp_path, gdal_exceptions):
    inside = zipped_tif(tif, tmp_path)
    with pytest.raises(GDALError, match=r"cannot open '.*grid.tif' for update: .*Read-write"):
        open_dataset(inside, update=True)
    with open_dataset(inside) as db:
        assert db.band_count == 3


def test_any_kind_of_data(tif, gpkg, zarr, netcdf_two_variables, gdal_exceptions):
    with open_dataset(tif) as db:
        assert (db.driver, db.band_count, db.layer_count) == ("GTiff", 3, 0)
    with open_dataset(Path(gpkg)) as db:
        assert (db.driver, db.band_count, db.layer_names) == ("GPKG", 0, ("cities", "roads"))
    with open_dataset(zarr, multidimensional=True) as db:
        assert db.multidimensional and db.array_names == ("lat", "time", "temperature")
    # netCDF as GDAL's classic view lists it: its variables are subdatasets.
    with open_dataset(netcdf_two_variables) as db:
        assert (db.band_count, db.multidimensional, len(db.subdatasets)) == (0, False, 2)
    with open_dataset(netcdf_two_variables, multidimensional=True) as db:
        assert db.array_names == ("temp", "rain") and db.subdatasets == []


def test_arrays_when_nothing_else_opens(tmp_path, gdal_exceptions):
    # A scalar is nothing GDAL's raster or vector view can show.
    path = str(tmp_path / "scalar.zarr")
    ds = gdal.GetDriverByName("Zarr").CreateMultiDimensional(path)
    ds.GetRootGroup().CreateMDArray("scale", [], gdal.ExtendedDataType.Create(gdal.GDT_Float64))
    ds = None
    with pytest.raises(GDALError, match="Unsupported number of dimensions"):
        open_dataset(path, multidimensional=False)
    with open_dataset(path) as db:
        assert db.multidimensional and db.array_names == ("scale",)
        assert db.array("scale").shape == ()


def test_a_given_driver_is_the_only_one_tried(drv, tif, gdal_exceptions):
    for driver in ("GTiff", drv.Driver("GTiff"), drv.RasterDriver()):
        with open_dataset(tif, driver) as db:
            assert db.driver == "GTiff"
    with pytest.raises(GDALError, match="with driver PNG: .*not recognized"):
        open_dataset(tif, "PNG")
    with pytest.raises(TypeError, match="driver must be a Driver, a driver's short name"):
        open_dataset(tif, 3)


def test_open_option_names_are_matched_as_gdal_matches_them(drv, tif, tmp_path, monkeypatch):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # GDAL would warn about a name it does not take
        with open_dataset(tif, "GTiff", num_threads=2) as db:
            assert db.band_count == 3
    csv = tmp_path / "places.csv"
    csv.write_text("name,lon,lat\na,1.5,2.5\n")
    with open_dataset(csv, "CSV", x_possible_names="lon", Y_Possible_Names="lat") as db:
        assert db.layer(0).geometry_type == "Point"
    # A given name replaces the chosen value of its option, whatever the spelling.
    csv_driver = drv.Driver("CSV")
    csv_driver.set_open_options(X_POSSIBLE_NAMES="lon", Y_POSSIBLE_NAMES="lat")
    with open_dataset(csv, csv_driver, x_possible_names="lat", y_possible_names="lon") as db:
        feature = db.handle.GetLayer(0).GetNextFeature()
        assert feature.GetGeometryRef().ExportToWkt() == "POINT (2.5 1.5)"
    # So does one given with a short name, over the configured defaults.
    monkeypatch.setitem(env.VectorConfig["open.options"], "CSV",
                        {"X_POSSIBLE_NAMES": "lon", "Y_POSSIBLE_NAMES": "lat"})
    for given, point in (({}, "POINT (1.5 2.5)"),
                         ({"x_possible_names": "lat", "y_possible_names": "lon"},
                          "POINT (2.5 1.5)")):
        with open_dataset(csv, "CSV", **given) as db:
            feature = db.handle.GetLayer(0).GetNextFeature()
            assert feature.GetGeometryRef().ExportToWkt() == point


def test_open_options_are_checked_before_anything_is_opened(drv, tif, tmp_path):
    missing = tmp_path / "missing.tif"  # an open would fail: the check comes first
    with pytest.raises(FormatError, match="NUM_THREAD is not an open option of GTiff: did you "
                                          "mean 'NUM_THREADS'.*") as info:
        open_dataset(missing, "GTiff", NUM_THREAD=2)
    assert "nothing was opened" in str(info.value)
    assert [p.option for p in info.value.problems] == ["NUM_THREAD"]
    # Turned off, or with no driver named: GDAL's to judge, and it only warns.
    for driver, keywords in (("GTiff", {"check_options": False}), (None, {})):
        with pytest.warns(GDALWarning, match="does not support open option NUM_THREAD"):
            with open_dataset(tif, driver, NUM_THREAD=2, **keywords) as db:
                assert db.band_count == 3


def test_open_options_reach_the_driver_and_a_driver_object_is_left_as_it_was(drv, tmp_path):
    csv = tmp_path / "places.csv"
    csv.write_text("name,lon,lat\na,1.5,2.5\n")
    with open_dataset(csv, "CSV") as db:
        assert db.handle.GetLayer(0).GetNextFeature().GetGeometryRef() is None
    with open_dataset(csv, "CSV", X_POSSIBLE_NAMES="lon", Y_POSSIBLE_NAMES="lat") as db:
        assert db.layer(0).geometry_type == "Point"
    csv_driver = drv.Driver("CSV")
    csv_driver.set_open_options(X_POSSIBLE_NAMES="lon")
    with open_dataset(csv, csv_driver, Y_POSSIBLE_NAMES="lat") as db:
        feature = db.handle.GetLayer(0).GetNextFeature()
        assert feature.GetGeometryRef().ExportToWkt() == "POINT (1.5 2.5)"
    assert csv_driver.open_options == {"X_POSSIBLE_NAMES": "lon"}


def test_missing_source(tmp_path, gdal_exceptions):
    missing = str(tmp_path / "missing.tif")
    with pytest.raises(GDALError) as info:
        open_dataset(missing)
    assert str(info.value) == f"cannot open {missing!r}: {missing}: No such file or directory"


# --- subdatasets ---------------------------------------------------------------

def test_subdatasets_of_a_netcdf_with_two_variables(drv, netcdf_two_variables, gdal_exceptions):
    path = netcdf_two_variables
    names = [f'NETCDF:"{path}":{v}' for v in ("temp", "rain")]
    for db in (drv.Driver("netCDF").open(path), open_dataset(path)):
        with db:
            assert [name for name, _ in db.subdatasets] == names
            assert all("[3x4]" in text and "32-bit floating-point" in text
                       for _, text in db.subdatasets)
            assert repr(db) == f"<GeoDatabase {path!r} netCDF 2 subdatasets, {db.mode}>"
    with open_dataset(names[1]) as rain:
        assert (rain.raster_size, rain.band_count, rain.subdatasets) == ((4, 3), 1, [])


# --- the views -----------------------------------------------------------------

@needs_numpy   # read() hands out numpy arrays
def test_band_view(tif, gdal_exceptions):
    with open_dataset(tif) as db:
        red, green = db.band(1), db.band(2)
        assert (red.index, red.dtype, red.size, red.block_size) == (
            1, RaterDataType.Int16, (40, 30), (16, 16))
        assert (red.no_data, red.description, red.unit, red.color_interpretation) == (
            -9999.0, "red", "dn", "Red")
        assert (green.description, green.unit, green.color_interpretation) == ("green", "", "Green")
        assert db.band(3).color_interpretation == "Undefined"
        assert numpy.array_equal(green.read(), pixels(2))
        assert numpy.array_equal(green.read(5, 2, 3, 4), pixels(2)[2:6, 5:8])
        assert red.dataset is db
        assert repr(red) == f"<band 1 of {tif!r}: Int16, no data -9999.0>"
        with pytest.raises(GDALError):
            red.read(35, 0, 10, 10)  # past the right edge


def test_layer_view(gpkg, gdal_exceptions):
    with open_dataset(gpkg) as db:
        cities, roads = db.layer("cities"), db.layer(1)
        assert (cities.name, cities.geometry_type, cities.geometry_column) == (
            "cities", "Point", "where")
        assert cities.feature_count == 3
        assert cities.fields == {"name": "String", "people": "Integer64",
                                 "capital": "Integer (Boolean)"}
        srs = cities.srs
        assert srs.GetAuthorityCode(None) == "4326"
        assert (roads.name, roads.geometry_type, roads.fields, roads.feature_count) == (
            "roads", "Multi Line String", {}, 0)
        assert repr(cities) == f"<layer 'cities' of {gpkg!r}: Point, 3 fields>"
    # The coordinate system is a copy: it outlives the dataset.
    assert srs.GetName() == "WGS 84"


@needs_numpy
def test_array_view(zarr, gdal_exceptions):
    with open_dataset(zarr, multidimensional=True) as db:
        temp = db.array("temperature")
        assert (temp.dimensions, temp.shape, temp.dtype, temp.unit, temp.no_data) == (
            {"time": 4, "lat": 3}, (4, 3), "Float32", "K", -999.0)
        assert temp.attributes == {"long_name": "air", "valid_range": (150.0, 350.5)}
        assert numpy.array_equal(temp.read(), numpy.arange(12, dtype=numpy.float32).reshape(4, 3))
        assert db.array("/lat").dimensions == {"lat": 3}  # by full name too
        assert repr(temp) == f"<array 'temperature' of {zarr!r}: Float32 (time: 4, lat: 3)>"


def test_string_arrays_read_as_lists():
    ds = gdal.GetDriverByName("MEM").CreateMultiDimensional("md")
    root = ds.GetRootGroup()
    label = root.CreateMDArray("label", [root.CreateDimension("i", None, None, 2)],
                               gdal.ExtendedDataType.CreateString())
    label.Write(["north", "south"])
    with GeoDatabase(ds) as db:
        view = db.array("label")
        assert (view.read(), view.dtype, view.no_data) == (["north", "south"], "String", None)


@pytest.mark.parametrize("take, error, message", [
    (lambda db: db.band(0), IndexError, "no band 0 in .*; band numbers start at 1, valid: 1 to 3"),
    (lambda db: db.band(4), IndexError, "valid: 1 to 3"),
    (lambda db: db.band("1"), TypeError, "a band number is an int, got str"),
    (lambda db: db.layer(0), IndexError, "valid: none: the dataset has no layers"),
    (lambda db: db.layer("cities"), KeyError, "no layer 'cities' in .*; layers: none"),
    (lambda db: db.array("temp"), KeyError, "no array 'temp' in .*; arrays of the root group: none"),
], ids=["band-0", "band-past", "band-str", "no-layers", "no-layer-name", "no-arrays"])
def test_wrong_keys_on_a_raster(tif, take, error, message):
    with open_dataset(tif) as db, pytest.raises(error, match=message):
        take(db)


@pytest.mark.parametrize("take, error, message", [
    (lambda db: db.layer(2), IndexError, "no layer 2 in .*; layer indexes start at 0, valid: 0 to 1"),
    (lambda db: db.layer(-1), IndexError, "valid: 0 to 1"),
    (lambda db: db.layer("citys"), KeyError, "no layer 'citys' in .*; layers: 'cities', 'roads'"),
    (lambda db: db.layer(1.0), TypeError, "by name .str. or index .int., got float"),
    (lambda db: db.band(1), IndexError, "valid: none: the dataset has no bands"),
], ids=["layer-past", "layer-negative", "layer-name", "layer-float", "no-bands"])
def test_wrong_keys_on_a_vector_source(gpkg, take, error, message):
    with open_dataset(gpkg) as db, pytest.raises(error, match=message):
        take(db)


def test_wrong_array_name_lists_the_arrays(zarr):
    with open_dataset(zarr, multidimensional=True) as db:
        with pytest.raises(KeyError, match="'lat', 'time', 'temperature'"):
            db.array("temp")
        with pytest.raises(KeyError, match="no array '/nowhere/x'"):
            db.array("/nowhere/x")


# Every public member of every view, used after the dataset is closed, in a
# process of its own: reaching a closed GDAL dataset kills the interpreter,
# which a test in this process could not report.
AFTER_CLOSE = textwrap.dedent("""
    import sys
    sys.path[:0] = [sys.argv[1], sys.argv[2]]
    from made import made_geopackage, made_raster, made_zarr
    from kelvo._algos.geo.geodatabase import open_dataset
    from kelvo._algos.geo.dataset_views import Array, Band, Layer
    folder = sys.argv[3]
    made_raster(folder + "/r.tif").FlushCache()
    made_geopackage(folder + "/v.gpkg").FlushCache()
    made_zarr(folder + "/a.zarr")
    sources = [(folder + "/r.tif", {}, lambda db: db.band(2)),
               (folder + "/v.gpkg", {}, lambda db: db.layer("cities")),
               (folder + "/a.zarr", {"multidimensional": True},
                lambda db: db.array("temperature"))]
    uses = {
        Band: ["index", "dtype", "size", "no_data", "description", "unit", "block_size",
               "color_interpretation", "read()", "read(0, 0, 2, 2)"],
        Layer: ["name", "geometry_type", "geometry_column", "feature_count", "fields", "srs"],
        Array: ["name", "dimensions", "shape", "dtype", "unit", "no_data", "attributes",
                "read()"],
    }
    refused = 0
    for path, kw, take in sources:
        db = open_dataset(path, **kw)
        view = take(db)
        members = [m for m in dir(view) if not m.startswith("_") and m != "dataset"]
        assert sorted(m.partition("(")[0] for m in uses[type(view)]
                      if "0" not in m) == sorted(members), members
        db.close()
        for use in uses[type(view)] + ["dataset.handle", "dataset.band_count"]:
            try:
                eval("view." + use)
            except ValueError as exc:
                assert "closed" in str(exc), (use, exc)
                refused += 1
            else:
                raise AssertionError("view.%s worked after close" % use)
        print(repr(view))
        for call in (lambda: db.band(1), lambda: db.layer(0), lambda: db.array("x"),
                     lambda: db.subdatasets):
            try:
                call()
            except ValueError:
                refused += 1
    print("refused", refused)
""")


def test_every_view_used_after_close_raises_instead_of_crashing(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-c", AFTER_CLOSE, str(ROOT), str(ROOT / "tests"), str(tmp_path)],
        capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    # 10 + 6 + 8 uses and 2 dataset uses per view, and 4 GeoDatabase calls per dataset.
    assert lines[-1] == "refused %d" % (10 + 6 + 8 + 3 * 2 + 3 * 4)
    assert lines[:-1] == [f"<band 2 of '{tmp_path}/r.tif', closed>",
                          f"<layer 'cities' of '{tmp_path}/v.gpkg', closed>",
                          f"<array 'temperature' of '{tmp_path}/a.zarr', closed>"]
