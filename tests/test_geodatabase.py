import os
import zipfile

import pytest
from osgeo import _gdal, gdal, gdalconst, ogr

from kelvo._algos.geo.base import call_gdal_fun, mem_temp_path
from kelvo._algos.geo.dtypes import RaterDataType
from kelvo._algos.geo.error import GDALError
from kelvo._algos.geo.geodatabase import GeoDatabase, open_file


@pytest.fixture
def tif(tmp_path):
    """A 20x10 two-band Int16 GeoTIFF whose first pixel is 7."""
    path = str(tmp_path / "grid.tif")
    ds = gdal.GetDriverByName("GTiff").Create(path, 20, 10, 2, gdal.GDT_Int16)
    ds.GetRasterBand(1).WriteRaster(0, 0, 1, 1, (7).to_bytes(2, "little"))
    ds = None
    return path


@pytest.fixture
def shp(tmp_path):
    """A point shapefile with three features and a 'name' field in its .dbf."""
    path = str(tmp_path / "pts.shp")
    ds = ogr.GetDriverByName("ESRI Shapefile").CreateDataSource(path)
    layer = ds.CreateLayer("pts", geom_type=ogr.wkbPoint)
    layer.CreateField(ogr.FieldDefn("name", ogr.OFTString))
    for i, name in enumerate("abc"):
        f = ogr.Feature(layer.GetLayerDefn())
        f.SetField("name", name)
        f.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({i} {i})"))
        layer.CreateFeature(f)
    ds = None
    return path


def zipped(tmp_path, name, data):
    archive = tmp_path / "archive.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr(name, data)
    return f"/vsizip/{archive}/{name}"


# --- open_file -----------------------------------------------------------------

@pytest.mark.parametrize("flags, drivers", [
    (27, ["GTiff"]), (26, ["GTiff"]), (0, []), (1, []), (1, ["GTiff"]),
])
def test_open_raster(tif, flags, drivers, gdal_exceptions):
    db = open_file(tif, flags, drivers, {}, [])
    assert isinstance(db, GeoDatabase)
    assert (db.driver, db.raster_size, db.band_count, db.layer_count) == ("GTiff", (20, 10), 2, 0)
    assert db.band_dtypes == (RaterDataType.Int16, RaterDataType.Int16)
    assert db.path == tif
    assert db.handle.GetRasterBand(1).ReadRaster(0, 0, 1, 1) == (7).to_bytes(2, "little")
    db.close()


@pytest.mark.parametrize("flags, drivers", [
    (5, ["ESRI Shapefile"]), (4, ["ESRI Shapefile"]), (4, []), (0, []), (1, []),
])
def test_open_vector(shp, flags, drivers, gdal_exceptions):
    with open_file(shp, flags, drivers, {}, []) as db:
        assert (db.driver, db.band_count, db.layer_count) == ("ESRI Shapefile", 0, 1)
        assert db.raster_size == (0, 0)
        assert db.layer_names == ("pts",)
        layer = db.handle.GetLayer(0)
        # The .dbf is found although no sibling files were listed.
        assert layer.GetFeatureCount() == 3
        assert [f.GetField("name") for f in layer] == ["a", "b", "c"]


def test_open_for_update_gives_a_writable_dataset(shp):
    with open_file(shp, 5, ["ESRI Shapefile"], {}, []) as db:
        layer = db.handle.GetLayer(0)
        f = ogr.Feature(layer.GetLayerDefn())
        f.SetField("name", "d")
        assert layer.CreateFeature(f) == 0
    with open_file(shp, 4, [], {}, []) as db:
        assert db.handle.GetLayer(0).GetFeatureCount() == 4


def test_open_accepts_a_path_object_and_none_for_the_lists(tif, tmp_path):
    with open_file(tmp_path / "grid.tif", 2, None, None, None) as db:
        assert db.driver == "GTiff"


@pytest.mark.parametrize("flags", [0, 4, 27, 1])
def test_missing_source_raises_with_gdals_message(tmp_path, flags, gdal_exceptions):
    missing = str(tmp_path / "missing.tif")
    with pytest.raises(GDALError) as info:
        open_file(missing, flags, [], {}, [])
    msg = str(info.value)
    assert repr(missing) in msg and "No such file or directory" in msg
    assert ("for update:" in msg and "read-only:" in msg) == bool(flags & 1)


def test_drivers_not_allowed_are_not_tried(tif):
    with pytest.raises(GDALError, match="with driver\\(s\\) ESRI Shapefile: .*not recognized"):
        open_file(tif, 0, ["ESRI Shapefile"], {}, [])


@pytest.mark.parametrize("options", [
    {"X_POSSIBLE_NAMES": "lon", "Y_POSSIBLE_NAMES": "lat"},
    ["X_POSSIBLE_NAMES=lon", "Y_POSSIBLE_NAMES=lat"],
])
def test_open_options_reach_the_driver(tmp_path, options):
    csv = tmp_path / "places.csv"
    csv.write_text("name,lon,lat\na,1.5,2.5\n")
    with open_file(str(csv), 4, ["CSV"], {}, []) as plain:
        assert plain.handle.GetLayer(0).GetNextFeature().GetGeometryRef() is None
    with open_file(str(csv), 4, ["CSV"], options, []) as db:
        feature = db.handle.GetLayer(0).GetNextFeature()
        assert feature.GetGeometryRef().ExportToWkt() == "POINT (1.5 2.5)"


def test_update_open_of_a_zipped_tiff_falls_back_to_read_only(tif, tmp_path, gdal_exceptions):
    with open(tif, "rb") as f:
        inside = zipped(tmp_path, "grid.tif", f.read())
    with pytest.raises(RuntimeError if gdal_exceptions else AttributeError):
        # The failure the retry mends: GDAL refuses update inside a zip.
        _gdal.OpenEx(inside, 27, ["GTiff"], []).RasterCount
    with open_file(inside, 27, ["GTiff"], {}, []) as db:
        assert (db.driver, db.raster_size, db.band_count) == ("GTiff", (20, 10), 2)
        assert db.handle.GetRasterBand(1).ReadRaster(0, 0, 1, 1) == (7).to_bytes(2, "little")


def test_source_failing_both_attempts_names_both_messages(tmp_path, gdal_exceptions):
    inside = zipped(tmp_path, "junk.tif", b"not a tiff")
    with pytest.raises(GDALError) as info:
        open_file(inside, 27, ["GTiff"], {}, [])
    msg = str(info.value)
    assert "for update: Read-write random access not supported for /vsizip" in msg
    assert "read-only: " in msg and "not recognized as a supported file format" in msg
    assert len(info.value.messages) >= 2


def test_empty_sibling_list_lets_gdal_find_sidecars(tif, tmp_path):
    # A world file gives the GeoTIFF its georeferencing only if GDAL may see it.
    (tmp_path / "grid.tfw").write_text("10\n0\n0\n-10\n100.5\n200.5\n")
    with open_file(tif, 2, [], {}, []) as db:
        assert db.handle.GetGeoTransform() == (95.5, 10.0, 0.0, 205.5, 0.0, -10.0)
    with open_file(tif, 2, [], {}, ["grid.tif"]) as db:  # a listing without the .tfw
        assert db.handle.GetGeoTransform() == (0.0, 1.0, 0.0, 0.0, 0.0, 1.0)


# --- GeoDatabase ---------------------------------------------------------------

@pytest.mark.parametrize("handle", [None, "grid.tif", 3])
def test_geodatabase_refuses_what_is_not_a_dataset(handle):
    with pytest.raises(TypeError, match="osgeo.gdal.Dataset|got None"):
        GeoDatabase(handle)


def test_repr_describes_the_dataset(tif, shp):
    with open_file(tif, 0, [], {}, []) as db:
        assert repr(db) == f"<GeoDatabase {tif!r} GTiff 20x10, 2 bands>"
    with open_file(shp, 0, [], {}, []) as db:
        assert repr(db) == f"<GeoDatabase {shp!r} ESRI Shapefile 1 layer>"
    assert repr(db) == f"<GeoDatabase {shp!r} closed>"


def test_closed_dataset_refuses_use_and_closes_again_quietly(tif):
    db = open_file(tif, 0, [], {}, [])
    db.close()
    db.close()
    assert db.closed
    for attribute in ("handle", "driver", "band_count", "raster_size", "layer_count"):
        with pytest.raises(ValueError, match="is closed"):
            getattr(db, attribute)


def test_close_leaves_the_written_file_on_disk(tmp_path):
    path = str(tmp_path / "new.tif")
    drv = _gdal.GetDriverByName("GTiff")
    db = GeoDatabase(call_gdal_fun(_gdal.Driver_Create, drv, path, 4, 3, 1, gdalconst.GDT_Byte,
                                   {"COMPRESS": "DEFLATE"}))
    db.handle.GetRasterBand(1).Fill(42)
    db.close()
    os.chmod(path, 0o444)  # what is read back must already be in the file
    ds = gdal.Open(path)
    assert ds.GetRasterBand(1).ReadRaster() == bytes([42]) * 12


def make_in_memory(path, *, unlink_memory=True):
    drv = _gdal.GetDriverByName("GTiff")
    ds = call_gdal_fun(_gdal.Driver_Create, drv, path, 8, 8, 1, gdalconst.GDT_Byte, {})
    return GeoDatabase(ds, unlink_memory=unlink_memory)


def test_close_releases_an_in_memory_dataset_and_its_sidecars():
    path = mem_temp_path("tif")
    keep = mem_temp_path("tif")  # another dataset in the same folder stays
    other = make_in_memory(keep, unlink_memory=False)
    with make_in_memory(path) as db:
        db.handle.GetRasterBand(1).ComputeStatistics(False)  # writes an .aux.xml on close
    other.close()
    folder = os.path.dirname(path)
    assert gdal.VSIStatL(path) is None
    assert [e for e in gdal.ReadDir(folder) or [] if e.startswith(os.path.basename(path)[:32])] == []
    assert gdal.VSIStatL(keep) is not None
    gdal.Unlink(keep)


def current_rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def test_memory_stays_flat_over_many_in_memory_datasets():
    for _ in range(500):  # warm up allocator and GDAL's caches
        make_in_memory(mem_temp_path("tif")).close()
    before = current_rss_kib()
    for _ in range(10_000):
        make_in_memory(mem_temp_path("tif")).close()
    # Each leaked 8x8 GeoTIFF keeps several KiB: 10,000 of them would be tens of MiB.
    assert current_rss_kib() - before < 8 * 1024
