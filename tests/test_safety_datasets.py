"""Opened datasets under hostile use: races, FIFOs, odd names, read-only writes, temporaries."""

from __future__ import annotations

import gc
import io
import os
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import pytest
from osgeo import gdal, ogr, osr

from kelvo._algos.geo import gdalcall
from kelvo._algos.geo.driver import Driver, RasterDriver, VectorDriver
from kelvo._algos.geo.error import GDALError, GDALWarning
from kelvo._algos.geo.geodatabase import GeoDatabase, open_dataset
from kelvo._algos.geo.temporary import MEM_ROOT

ROOT = Path(__file__).resolve().parent.parent


def run_python(code: str, timeout: float = 120) -> subprocess.CompletedProcess[str]:
    """``code`` in a fresh interpreter at the repository root; a crash is its exit status."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=ROOT,
                          capture_output=True, text=True, timeout=timeout)


def entries() -> list[str]:
    return [e for e in gdal.ReadDir(MEM_ROOT) or [] if e not in (".", "..")]


# --- a view's call and another thread's close --------------------------------

RACE = """
    import threading, time, sys
    from osgeo import gdal, ogr
    {exceptions}
    from kelvo._algos.geo.driver import RasterDriver, VectorDriver
    from kelvo._algos.geo.geodatabase import open_dataset

    tmp = sys.argv[1] if len(sys.argv) > 1 else {tmp!r}
    ds = gdal.GetDriverByName("GTiff").Create(tmp + "/r.tif", 600, 600, 2, gdal.GDT_Float32)
    ds = None
    v = ogr.GetDriverByName("GPKG").CreateDataSource(tmp + "/v.gpkg")
    layer = v.CreateLayer("pts", None, ogr.wkbPoint)
    layer.CreateField(ogr.FieldDefn("name", ogr.OFTString))
    for i in range(200):
        f = ogr.Feature(layer.GetLayerDefn()); f.SetField("name", str(i))
        f.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({{i}} {{i}})")); layer.CreateFeature(f)
    v = None

    unexpected = []

    def use(view, calls):
        try:
            while True:
                for call in calls:
                    call(view)
        except ValueError as exc:
            if "closed" not in str(exc):
                unexpected.append(repr(exc))
        except BaseException as exc:
            unexpected.append(repr(exc))

    band_calls = [lambda b: b.read(), lambda b: b.dtype, lambda b: b.no_data, lambda b: b.size,
                  lambda b: b.block_size, repr]
    layer_calls = [lambda l: l.fields, lambda l: l.feature_count, lambda l: l.srs,
                   lambda l: l.geometry_type, repr]
    for round in range(40):
        for db, views, calls in (
            (open_dataset(tmp + "/r.tif"), lambda db: [db.band(1), db.band(2)], band_calls),
            (open_dataset(tmp + "/v.gpkg"), lambda db: [db.layer("pts")] * 2, layer_calls),
            (open_dataset("examples/data/climate.zarr", multidimensional=True),
             lambda db: [db.array("temperature")] * 2,
             [lambda a: a.read(), lambda a: a.dimensions, lambda a: a.attributes]),
        ):
            threads = [threading.Thread(target=use, args=(v, calls)) for v in views(db)]
            for t in threads:
                t.start()
            time.sleep(0.002 * (round % 5))
            db.close()
            for t in threads:
                t.join()
    print("unexpected:", unexpected)
    sys.exit(1 if unexpected else 0)
"""


@pytest.mark.parametrize("exceptions", ["gdal.DontUseExceptions()", "gdal.UseExceptions()"],
                         ids=["exceptions-off", "exceptions-on"])
def test_views_survive_a_close_from_another_thread(tmp_path, exceptions):
    done = run_python(RACE.format(exceptions=exceptions, tmp=str(tmp_path)), timeout=240)
    assert done.returncode == 0, (done.returncode, done.stdout[-2000:], done.stderr[-3000:])


def test_close_waits_for_a_view_call_in_progress(tmp_path, gdal_exceptions):
    # The close from the other thread lands in the middle of the read; the
    # read must finish on a dataset that is still there, then the close.
    import threading

    path = tmp_path / "big.tif"
    gdal.GetDriverByName("GTiff").Create(str(path), 3000, 3000, 1, gdal.GDT_Float32)
    db = open_dataset(path)
    band = db.band(1)
    started = threading.Event()
    closer = threading.Thread(target=lambda: (started.wait(), db.close()))
    closer.start()

    original = gdal.Band.ReadAsArray

    def slow_read(self, *args, **kwargs):
        started.set()
        closer.join(0.2)  # the close is waiting on us, not done
        assert not db.closed
        return original(self, *args, **kwargs)

    gdal.Band.ReadAsArray = slow_read
    try:
        assert band.read().shape == (3000, 3000)
    finally:
        gdal.Band.ReadAsArray = original
    closer.join()
    assert db.closed
    with pytest.raises(ValueError, match="band 1 of .* the dataset is closed"):
        band.read()


# --- FIFOs and devices -----------------------------------------------------------

def test_a_fifo_is_refused_without_blocking(tmp_path):
    fifo = tmp_path / "pipe.tif"
    os.mkfifo(fifo)
    done = run_python(f"""
        from kelvo._algos.geo.driver import Driver
        from kelvo._algos.geo.geodatabase import open_dataset
        for opener in (lambda p: open_dataset(p), lambda p: open_dataset(p, update=True),
                       lambda p: Driver("GTiff").open(p)):
            for p in ({str(fifo)!r}, "/dev/null"):
                try:
                    opener(p)
                except ValueError as exc:
                    print(exc)
                else:
                    print("opened", p)
    """, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 6 and not any(line.startswith("opened") for line in lines)
    assert "pipe.tif' is a FIFO (named pipe), not a regular file or folder" in lines[0]
    assert "'/dev/null' is a character device" in lines[1]


# --- NUL characters ----------------------------------------------------------------

@pytest.mark.parametrize("attempt", [
    lambda d: RasterDriver().create(f"{d}/x.tif\0/../../y.tif", 4, 4, 1),
    lambda d: VectorDriver("GPKG").create(f"{d}/x.gpkg\0.shp"),
    lambda d: open_dataset(f"{d}/keep.png\0.tif"),
    lambda d: open_dataset(os.fsencode(f"{d}/keep.png\0.tif")),
    lambda d: open_dataset(f"{d}/keep.png", "GTiff", NUM_THREADS="1\0"),
    lambda d: Driver("PNG").open(f"{d}/keep.png\0.nothing"),
    lambda d: Driver("PNG").open(f"{d}/keep.png", [f"{d}/keep.png\0x"]),
    lambda d: gdalcall.call_gdal_fun(gdal.VSIStatL, Path(f"{d}/keep.png\0x")),
    lambda d: gdalcall.call_gdal_fun(gdal.GetDriverByName("GTiff").Create, f"{d}/o.tif", 1, 1,
                                     1, gdal.GDT_Byte, {"COMPRESS\0X": "LZW"}),
    lambda d: gdalcall.call_gdal_fun(gdal.GetDriverByName("GTiff").Create, f"{d}/o.tif", 1, 1,
                                     1, gdal.GDT_Byte, ["COMPRESS=LZW\0;TILED=YES"]),
], ids=["create", "create-vector", "open_dataset", "open_dataset-bytes", "open-option",
        "Driver.open", "sibling", "path-object", "option-key", "option-list"])
def test_nul_in_any_name_or_option_is_refused(tmp_path, attempt):
    keep = tmp_path / "keep.png"
    gdal.GetDriverByName("PNG").CreateCopy(str(keep), gdal.GetDriverByName("MEM").Create("", 2, 2))
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(ValueError, match="embedded null character"):
        attempt(tmp_path)
    assert sorted(os.listdir(tmp_path)) == before
    assert not (tmp_path.parent.parent / "y.tif").exists()


# --- names that are not UTF-8 ----------------------------------------------------------

def test_names_that_are_not_utf8_work_end_to_end(tmp_path, gdal_exceptions):
    raw = os.fsencode(tmp_path) + b"/caf\xe9.tif"
    name = os.fsdecode(raw)  # holds a lone surrogate
    RasterDriver().create(name, 2, 3, 1).close()
    assert os.path.exists(raw)
    for opened in (open_dataset(name), open_dataset(raw), open_dataset(Path(name)),
                   Driver("GTiff").open(name)):
        with opened as db:
            assert db.path == name and db.raster_size == (2, 3)
            assert db.band(1).read().shape == (3, 2)
            assert "caf" in repr(db) and "caf" in db._repr_html_()
    # GDAL's own message names the path in its bytes, which the binding
    # cannot decode: the error says so rather than raising SystemError.
    missing = os.fsdecode(os.fsencode(tmp_path) + b"/nul\xff.tif")
    with pytest.raises(GDALError, match=r"cannot open .*nul\\udcff.tif.*not UTF-8"):
        open_dataset(missing)


# --- a read-only open writes nothing ----------------------------------------------------

def _raster(drv, path, **options):
    ds = gdal.GetDriverByName(drv).Create(str(path), 6, 5, 1, gdal.GDT_Byte,
                                          [f"{k}={v}" for k, v in options.items()])
    ds.SetGeoTransform((0, 1, 0, 0, 0, -1))
    ds.GetRasterBand(1).Fill(3)
    ds = None


def _vrt(folder):
    _raster("GTiff", folder / "s.tif")
    gdal.Translate(str(folder / "a.vrt"), str(folder / "s.tif"), format="VRT")
    return folder / "a.vrt"


def _made(drv, ext):
    def make(folder):
        if not gdal.GetDriverByName(drv).GetMetadataItem("DCAP_CREATE"):
            pytest.skip(f"this GDAL's {drv} driver cannot create")  # MFF2 from 3.11
        _raster(drv, folder / f"a.{ext}")
        return folder / ("a.hkv" if drv == "MFF2" else f"a.{ext}")
    return make


def _tree(folder):
    found = {}
    for root, _, files in os.walk(folder):
        for f in files:
            with open(os.path.join(root, f), "rb") as fh:
                found[os.path.relpath(os.path.join(root, f), folder)] = fh.read()
    return found


CHANGES = {
    "statistics": lambda h: h.GetRasterBand(1).ComputeStatistics(False),
    "forced statistics": lambda h: h.GetRasterBand(1).GetStatistics(False, True),
    "no data": lambda h: h.GetRasterBand(1).SetNoDataValue(7),
    "band metadata": lambda h: h.GetRasterBand(1).SetMetadataItem("K", "V"),
    "description": lambda h: h.GetRasterBand(1).SetDescription("d"),
    "dataset metadata": lambda h: h.SetMetadataItem("K", "V"),
    "georeferencing": lambda h: h.SetGeoTransform((1, 1, 0, 1, 0, -1)),
}


@pytest.mark.parametrize("make", [
    _made("EHdr", "bil"), _made("RRASTER", "grd"), _made("ERS", "ers"), _made("MFF2", "hkv"),
    _vrt, _made("GPKG", "gpkg"), _made("ENVI", "img"), _made("GTiff", "tif"),
], ids=["EHdr", "RRASTER", "ERS", "MFF2", "VRT", "GPKG", "ENVI", "GTiff"])
def test_read_only_open_writes_nothing(tmp_path, make, gdal_exceptions):
    source = make(tmp_path)
    before = _tree(tmp_path)
    for what, change in CHANGES.items():
        with open_dataset(source) as db:
            assert db.mode == "read-only"
            with pytest.raises(io.UnsupportedOperation,
                               match=r"opened read-only.*open_dataset\(path, update=True\)"):
                change(db.handle)
            db.band(1).read()
        assert _tree(tmp_path) == before, what  # nothing written, at the call or at close
    with open_dataset(source, update=True) as db:  # where a change belongs
        db.handle.GetRasterBand(1).SetMetadataItem("K", "V")


def test_read_only_layers_refuse_changes(tmp_path, gdal_exceptions):
    path = tmp_path / "v.gpkg"
    with VectorDriver("GPKG").create(path) as db:
        db.create_layer("pts", "Point", 4326, {"name": "String"})
    before = _tree(tmp_path)
    with open_dataset(path) as db:
        layer = db.handle.GetLayerByName("pts")
        with pytest.raises(io.UnsupportedOperation, match="Layer.CreateField"):
            layer.CreateField(ogr.FieldDefn("x", ogr.OFTInteger))
        with pytest.raises(io.UnsupportedOperation, match="Layer.SetMetadataItem"):
            db.handle.GetLayer(0).SetMetadataItem("K", "V")
        assert db.layer("pts").fields == {"name": "String"}
    assert _tree(tmp_path) == before


# --- what GDAL opens, opens; its messages are warnings at the user's line ---------------

UNKNOWN_CRS = ('{"type": "FeatureCollection", "crs": {"type": "name", "properties": '
               '{"name": "urn:ogc:def:crs:EPSG::999999"}}, "features": [{"type": "Feature", '
               '"properties": {"a": 1}, "geometry": {"type": "Point", "coordinates": [1, 2]}}]}')


@pytest.mark.parametrize("opener", [
    lambda p: open_dataset(p), lambda p: open_dataset(p, "GeoJSON"),
    lambda p: Driver("GeoJSON").open(p),
], ids=["open_dataset", "open_dataset-driver", "Driver.open"])
def test_a_source_gdal_opens_with_complaints_opens_and_warns(tmp_path, opener, gdal_exceptions):
    path = tmp_path / "odd.geojson"
    path.write_text(UNKNOWN_CRS)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        db = opener(str(path))
    with db:
        assert db.layer(0).feature_count == 1
        assert any("crs not found" in m.text for m in db.messages)
    found = [w for w in caught if issubclass(w.category, GDALWarning)]
    assert found and all("crs not found" in str(w.message) for w in found)
    assert {w.filename for w in found} == {__file__}


def test_a_warning_at_close_points_at_the_users_line(gdal_exceptions):
    ds = gdal.GetDriverByName("GTiff").Create("/vsimem/nbits.tif", 8, 8, 1, gdal.GDT_Byte,
                                              ["NBITS=4"])
    db = GeoDatabase(ds)
    del ds
    db.handle.GetRasterBand(1).Fill(255)  # written, and clipped, by the flush at close
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        db.close()
    gdal.Unlink("/vsimem/nbits.tif")
    clipped = [w for w in caught if "clipped" in str(w.message)]
    assert clipped and {w.filename for w in clipped} == {__file__}


# --- modes ---------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["PNG", "JPEG", "GIF"])
def test_a_copy_gdal_gives_read_only_says_so(name, gdal_exceptions):
    src = RasterDriver("MEM").create(None, 8, 8, 1, "Byte")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", GDALWarning)
        copy = src.copy_to(name)
    with copy:
        assert copy.mode == "read-only" and repr(copy).endswith(", read-only>")
        with pytest.raises(io.UnsupportedOperation, match="SetNoDataValue"):
            copy.handle.GetRasterBand(1).SetNoDataValue(1)
    assert src.mode == "update"
    src.close()


# --- temporaries ------------------------------------------------------------------------------

def test_a_path_carrying_a_temporarys_token_is_the_callers(tmp_path):
    temp = RasterDriver().create(None, 4, 4, 1)
    assert temp.temporary
    mine = temp.path + ".mine.tif"  # the live token, and a name of the caller's choosing
    copy = temp.copy_to("GTiff", mine)
    guessed = RasterDriver().create(f"{MEM_ROOT}/{'0' * 32}.tif", 2, 2, 1)
    assert not copy.temporary and not guessed.temporary
    copy.close()
    guessed.close()
    temp.close()
    assert gdal.VSIStatL(mine) is not None and gdal.VSIStatL(guessed.path) is not None
    assert gdal.VSIStatL(temp.path) is None
    gdal.Unlink(mine)
    gdal.Unlink(guessed.path)


def test_temporaries_dropped_unclosed_are_released(gdal_exceptions):
    before = set(entries())
    made = []
    for _ in range(20):
        db = RasterDriver().create(None, 1000, 1000, 1, "Float32")
        made.append(db.path.rsplit("/", 1)[1])
        del db
    vector = VectorDriver("GPKG").create(None)
    vector.create_layer("pts", "Point")
    kept = RasterDriver().create(None, 4, 4, 1)
    view = kept.band(1)  # a view holds its dataset: not dropped
    del vector, kept
    gc.collect()
    now = set(entries())
    assert not set(made) & now
    assert now - before == {view.dataset.path.rsplit("/", 1)[1]}
    view.dataset.close()
    assert set(entries()) == before


def test_the_package_changes_no_warning_state(monkeypatch, tmp_path):
    def forbidden(*args, **kwargs):
        raise AssertionError("process-wide warning state changed")

    for name in ("catch_warnings", "simplefilter", "filterwarnings", "resetwarnings"):
        monkeypatch.setattr(warnings, name, forbidden)
    filters = list(warnings.filters)
    temp = RasterDriver().create(None, 4, 4, 1)
    temp.handle.GetRasterBand(1).ComputeStatistics(False)  # a sidecar, found by the reopen
    temp.copy_to("GTiff", tmp_path / "c.tif").close()
    temp.close()
    with open_dataset(tmp_path / "c.tif") as db:
        db._repr_html_()
    assert warnings.filters == filters


# --- coordinate systems without an EPSG code -----------------------------------------------

def test_views_of_a_system_without_epsg_code_with_osr_exceptions_on():
    was = osr.GetUseExceptions()
    osr.UseExceptions()
    try:
        db = RasterDriver("MEM").create(None, 4, 4, 1)
        srs = osr.SpatialReference()
        srs.ImportFromProj4("+proj=tmerc +lat_0=0 +lon_0=13.7 +k=0.9 +x_0=7 +y_0=0 "
                            "+ellps=bessel +units=m +no_defs")
        db.handle.SetSpatialRef(srs)
        db.handle.SetGeoTransform((0, 1, 0, 0, 0, -1))
        html = db._repr_html_()
        assert "Coordinate system" in html and "EPSG:" not in html
        db.close()
    finally:
        if not was:
            osr.DontUseExceptions()


def test_a_temporary_is_released_when_closing_fails(monkeypatch):
    # GDAL 3.13 fails the flush of some in-memory vector temporaries ("Cannot
    # compute spatial extent of features"): the files must go all the same.
    from osgeo import _gdal

    db = VectorDriver("GPKG").create(None)
    db.create_layer("pts", "Point")
    token = db.path.rsplit("/", 1)[1].partition(".")[0]
    assert any(e.startswith(token) for e in entries())

    def failing_flush(handle):
        _gdal.Error(gdal.CE_Failure, 1, "Cannot compute spatial extent of features")

    monkeypatch.setattr(_gdal, "Dataset_FlushCache", failing_flush)
    with pytest.raises(GDALError, match="Cannot compute spatial extent"):
        db.close()
    assert db.closed
    assert not any(e.startswith(token) for e in entries())


def test_importing_the_package_costs_no_crypto_or_ctypes():
    done = run_python("""
        import sys
        import kelvo._algos.geo.driver, kelvo._algos.geo.geodatabase
        print(sorted(m for m in ("hashlib", "hmac", "secrets", "ctypes") if m in sys.modules))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


def test_a_failed_create_in_memory_leaves_nothing():
    from kelvo._algos.geo import temporary

    before = set(entries())
    path = temporary.mem_temp_path("shp")
    gdal.GetDriverByName("ESRI Shapefile").Create(path, 0, 0, 0, gdal.GDT_Unknown).CreateLayer(
        "x", None, ogr.wkbPoint)  # <token>.shp and siblings named after the layer
    assert set(entries()) > before
    temporary.discard(path)
    assert set(entries()) == before
    assert temporary.temp_path_token(path) is not None  # still told apart as the package's
    temporary.discard(f"{MEM_ROOT}/{'1' * 32}.shp")  # never handed out: nothing to do


def test_a_handle_kept_past_close_defers_the_release():
    # Removing a DXF temporary's files while a kept handle holds it open made
    # GDAL crash when the handle went and it wrote its trailer.
    done = run_python("""
        import gc
        from osgeo import gdal
        from kelvo._algos.geo.driver import RasterDriver, VectorDriver
        db = VectorDriver("DXF").create(None)
        kept = db.handle
        db.close()
        print(len(gdal.ReadDir("/vsimem/kelvo") or []) > 0)
        del kept
        gc.collect()
        RasterDriver().create(None, 2, 2, 1).close()  # the next use releases it
        print(gdal.ReadDir("/vsimem/kelvo") or [])
    """, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "[]"]


def test_read_only_arrays_refuse_changes(tmp_path, gdal_exceptions):
    import shutil

    store = tmp_path / "climate.zarr"
    shutil.copytree(ROOT / "examples" / "data" / "climate.zarr", store)
    before = _tree(tmp_path)
    with open_dataset(store, multidimensional=True) as db:
        root = db.handle.GetRootGroup()
        array = root.OpenMDArray("temperature")
        for change in (array.ComputeStatistics, array.GetStatistics,  # forced by default
                       lambda: array.SetUnit("degC"), lambda: root.CreateGroup("more"),
                       lambda: array.GetAttributes()[0].WriteString("x"),
                       lambda: array.AsClassicDataset(1, 0).SetMetadataItem("K", "V")):
            with pytest.raises(io.UnsupportedOperation, match="opened read-only"):
                change()
        assert db.array("temperature").read().shape == (12, 90)
    assert _tree(tmp_path) == before


def test_messages_never_hang_on_a_weak_reference_a_c_type_may_leave_dangling():
    # SWIG 4.3's bare SwigPyObject takes weak references but its dealloc never
    # clears them: one kept past its object crashed the interpreter when it
    # went.  A compiled pattern stands in for it here (a C type taking weak
    # references without a Python class's __weakref__); a dataset proxy is
    # still remembered.
    import re
    from kelvo._algos.geo import gdalcall

    pattern = re.compile("x")
    gdalcall._remember(pattern, [])
    assert gdalcall._calls.last[0] is None and gdalcall.messages_for(pattern) == ()
    ds = gdal.GetDriverByName("MEM").Create("", 1, 1)
    gdalcall._remember(ds, [])
    assert gdalcall._calls.last[0]() is ds
