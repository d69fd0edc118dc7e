"""create_dataset: datasets made with their driver's dataset creation options."""

import sqlite3

import pytest
from osgeo import gdal

from kelvo._algos.geo.dataset_create import create_dataset
from kelvo._algos.geo.driver import Driver, RasterDriver, VectorDriver
from kelvo._algos.geo.error import FormatError, GDALError, GDALWarning


def _mem():
    return set(gdal.ReadDir("/vsimem/kelvo") or [])


@pytest.mark.parametrize("driver", [VectorDriver("GPKG"), Driver("GPKG"), "gpkg"])
def test_a_geopackage_made_as_version_1_2_reads_back_as_1_2(tmp_path, driver):
    path = tmp_path / "v12.gpkg"
    db = create_dataset(driver, path, version="1.2")  # any ASCII case, as GDAL takes it
    assert db.driver == "GPKG" and db.layer_count == 0 and db.mode == "update"
    db.create_layer("sites", "Point", 4326)
    db.close()
    with sqlite3.connect(path) as con:
        (app,), (user,) = (con.execute("PRAGMA application_id").fetchone(),
                           con.execute("PRAGMA user_version").fetchone())
    assert app.to_bytes(4, "big") == b"GPKG" and user == 10200


def test_in_memory_datasets_are_released_on_close():
    before = _mem()
    db = create_dataset(VectorDriver("GPKG"), None, VERSION="1.2")
    assert db.temporary and db.path.endswith(".gpkg") and _mem() != before
    db.close()
    assert _mem() == before
    r = create_dataset(RasterDriver("GTiff"), None, 20, 10, 2, "Byte", COMPRESS="LZW")
    assert (r.raster_size, r.band_count, r.band(1).dtype.name) == ((20, 10), 2, "Byte")
    r.close()
    assert _mem() == before


def test_the_drivers_chosen_values_join_those_given(tmp_path):
    r = RasterDriver("GTiff")
    r.set_creation_options(COMPRESS="DEFLATE", TILED=True)
    path = tmp_path / "a.tif"
    create_dataset(r, path, 32, 32, 1, compress="LZW").close()  # replaces the chosen one
    info = gdal.Info(str(path), format="json")
    assert info["metadata"]["IMAGE_STRUCTURE"]["COMPRESSION"] == "LZW"
    assert info["bands"][0]["block"] == [256, 256]  # TILED=YES kept


def test_problems_refuse_before_anything_is_made(tmp_path):
    before, path = _mem(), tmp_path / "bad.gpkg"
    with pytest.raises(FormatError) as caught:
        create_dataset("GPKG", path, VERSIO="1.2", TILE_FORMAT="JPEGG")
    text = str(caught.value)
    assert text.startswith("2 option problems for the GPKG driver; nothing was written")
    assert "did you mean 'VERSION'?" in text and "did you mean 'JPEG'?" in text
    assert not path.exists() and _mem() == before
    with pytest.raises(FormatError, match=r"BLOCKXSIZE=2147483664 is beyond the 32-bit"):
        create_dataset("GTiff", None, 4, 4, 1, BLOCKXSIZE=2 ** 31 + 16)
    # Turned off, GDAL gets the values as given and warns as it does.
    with pytest.warns(GDALWarning, match="does not support creation option VERSIO"):
        create_dataset("GPKG", path, check_options=False, VERSIO="1.2").close()
    assert path.exists()


@pytest.mark.parametrize("call, error, pattern", [
    (lambda: create_dataset("PNG", None, 4, 4, 1), FormatError,
     r"the PNG driver cannot create datasets; it writes copies only"),
    (lambda: create_dataset("netCDF", None, 4, 4, 1), GDALError,
     r"the netCDF driver cannot create datasets in memory"),
    (lambda: create_dataset(RasterDriver("GTiff"), None), TypeError,
     r"a raster dataset needs xsize, ysize and bands"),
    (lambda: create_dataset(VectorDriver("GPKG"), None, 2, 2, 1), TypeError,
     r"xsize, ysize and bands are for raster datasets"),
    (lambda: create_dataset(3), TypeError, r"driver must be a Driver or a driver short name"),
])
def test_wrong_requests(call, error, pattern):
    before = _mem()
    with pytest.raises(error, match=pattern):
        call()
    assert _mem() == before
