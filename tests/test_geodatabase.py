import os
import re
import uuid
import warnings
import zipfile

import pytest
from osgeo import _gdal, gdal, gdalconst, ogr, osr

from kelvo._algos.geo.base import call_gdal_fun, mem_temp_path
from kelvo._algos.geo.gdalcall import MEM_ROOT, temp_path_token
from kelvo._algos.geo.dtypes import RaterDataType
from kelvo._algos.geo.error import GDALError, GDALWarning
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


@pytest.mark.parametrize("flags, drivers, where", [
    (0, [], ""), (4, [], ""), (27, [], ""), (1, [], ""),
    (27, ["GTiff"], " with driver GTiff"),
    (1, ["GTiff", "PNG"], " with drivers GTiff, PNG"),
])
def test_missing_source_says_why_once(tmp_path, flags, drivers, where, gdal_exceptions):
    missing = str(tmp_path / "missing.tif")
    with pytest.raises(GDALError) as info:
        open_file(missing, flags, drivers, {}, [])
    # Both attempts of an update open fail alike here: one reason, said once.
    assert str(info.value) == f"cannot open {missing!r}{where}: {missing}: No such file or directory"
    texts = [m.text for m in info.value.messages]
    assert texts == [f"{missing}: No such file or directory"] * (2 if flags & 1 else 1)


def test_drivers_not_allowed_are_not_tried(tif):
    with pytest.raises(GDALError, match="with driver ESRI Shapefile: .*not recognized"):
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


def test_update_failing_otherwise_is_named_after_the_final_reason(tmp_path, gdal_exceptions):
    inside = zipped(tmp_path, "junk.tif", b"not a tiff")
    with pytest.raises(GDALError) as info:
        open_file(inside, 27, ["GTiff"], {}, [])
    msg = str(info.value)
    assert msg.startswith(f"cannot open {inside!r} with driver GTiff: ")
    read_only, _, update = msg.partition(" (opening it for update had failed first: ")
    # "not recognized as a supported file format" in GDAL 3.6,
    # "not recognized as being in a supported file format" in 3.10.
    assert re.search(r"not recognized as .*supported file format", read_only)
    assert update.startswith("Read-write random access not supported for /vsizip")
    assert update.endswith(")") and "read-only" not in msg and "driver list" not in msg
    assert len(info.value.messages) >= 2


def test_empty_sibling_list_lets_gdal_find_sidecars(tif, tmp_path):
    # A world file gives the GeoTIFF its georeferencing only if GDAL may see it.
    (tmp_path / "grid.tfw").write_text("10\n0\n0\n-10\n100.5\n200.5\n")
    with open_file(tif, 2, [], {}, []) as db:
        assert db.handle.GetGeoTransform() == (95.5, 10.0, 0.0, 205.5, 0.0, -10.0)
    with open_file(tif, 2, [], {}, ["grid.tif"]) as db:  # a listing without the .tfw
        assert db.handle.GetGeoTransform() == (0.0, 1.0, 0.0, 0.0, 0.0, 1.0)


def test_paths_may_be_path_objects_on_disk(drv, tmp_path, gdal_exceptions):
    with drv.RasterDriver().create(tmp_path / "r.tif", 20, 10, 2, "Byte") as db:
        assert (db.path, db.raster_size, db.band_count) == (str(tmp_path / "r.tif"), (20, 10), 2)
    with drv.VectorDriver("GPKG").create(tmp_path / "v.gpkg") as db:
        assert db.path == str(tmp_path / "v.gpkg")
        db.handle.CreateLayer("lines", geom_type=ogr.wkbLineString)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.tif", "v.gpkg"]
    with drv.Driver("GTiff").open(tmp_path / "r.tif") as db:
        assert db.band_dtypes == (RaterDataType.Byte, RaterDataType.Byte)
    with open_file(tmp_path / "v.gpkg", 4, ["GPKG"], {}, []) as db:
        assert db.layer_names == ("lines",)


# --- GeoDatabase ---------------------------------------------------------------

@pytest.mark.parametrize("handle", [None, "grid.tif", 3])
def test_geodatabase_refuses_what_is_not_a_dataset(handle):
    with pytest.raises(TypeError, match="osgeo.gdal.Dataset|got None"):
        GeoDatabase(handle)


def test_repr_describes_the_dataset(tif, shp):
    with open_file(tif, 0, [], {}, []) as db:
        assert repr(db) == f"<GeoDatabase {tif!r} GTiff 20x10, 2 bands, read-only>"
    with open_file(shp, 5, [], {}, []) as db:
        assert repr(db) == f"<GeoDatabase {shp!r} ESRI Shapefile 1 layer, update>"
    assert repr(db) == f"<GeoDatabase {shp!r} closed>"


def multidim(root, arrays):
    """Arrays {name: (dims {name: size}, GDAL type)} in ``root``; dimensions shared by name."""
    dims = {}
    for name, (shape, dtype) in arrays.items():
        for dim, size in shape.items():
            if dim not in dims:
                dims[dim] = root.CreateDimension(dim, None, None, size)
        root.CreateMDArray(name, [dims[d] for d in shape], gdal.ExtendedDataType.Create(dtype))


@pytest.fixture
def md_nc(tmp_path):
    """A netCDF file holding a 2-D Float32 and a 1-D Int16 array."""
    if gdal.GetDriverByName("netCDF") is None:
        pytest.skip("this GDAL has no netCDF driver")
    path = str(tmp_path / "md.nc")
    ds = gdal.GetDriverByName("netCDF").CreateMultiDimensional(path)
    multidim(ds.GetRootGroup(), {"temp": ({"y": 2, "x": 3}, gdal.GDT_Float32),
                                 "count": ({"x": 3}, gdal.GDT_Int16)})
    ds = None
    return path


def test_a_multidimensional_source_says_what_it_holds(md_nc, gdal_exceptions):
    with open_file(md_nc, 27, ["netCDF"], {}, []) as db:
        assert (db.band_count, db.layer_count, db.multidimensional) == (0, 0, True)
        assert db.array_names == ("temp", "count")
        assert repr(db) == f"<GeoDatabase {md_nc!r} netCDF multidimensional, 2 arrays, update>"
    # Asked for bands only, GDAL gives the classic view of the same file.
    with open_file(md_nc, 2, ["netCDF"], {}, []) as db:
        assert db.band_count and not db.multidimensional


@pytest.mark.parametrize("arrays, shown", [
    ({}, "multidimensional, 0 arrays"),
    ({"a": ({"t": 4}, gdal.GDT_Byte)}, "multidimensional, 1 array"),
])
def test_in_memory_multidimensional_datasets(arrays, shown):
    ds = gdal.GetDriverByName("MEM").CreateMultiDimensional("md")
    multidim(ds.GetRootGroup(), arrays)
    with GeoDatabase(ds) as db:
        assert db.multidimensional and db.array_names == tuple(arrays)
        assert repr(db) == f"<GeoDatabase 'md' MEM {shown}, update>"


def test_bands_over_arrays_make_a_raster(tif, gdal_exceptions):
    # A Zarr raster has a root group too; with bands it is not shown as arrays.
    with open_file(tif, 0, [], {}, []) as db:
        assert not db.multidimensional and db.array_names == ()
    ds = gdal.GetDriverByName("Zarr").Create(mem_temp_path("zarr"), 4, 3, 1)
    with GeoDatabase(ds) as db:
        assert db.handle.GetRootGroup() is not None and not db.multidimensional
        assert repr(db) == f"<GeoDatabase {db.path!r} Zarr 4x3, 1 band, update>"


def test_closed_dataset_refuses_use_and_closes_again_quietly(tif):
    db = open_file(tif, 0, [], {}, [])
    db.close()
    db.close()
    assert db.closed
    for attribute in ("handle", "driver", "band_count", "raster_size", "layer_count",
                      "multidimensional", "array_names"):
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


def make_in_memory(path):
    drv = _gdal.GetDriverByName("GTiff")
    return GeoDatabase(call_gdal_fun(_gdal.Driver_Create, drv, path, 8, 8, 1, gdalconst.GDT_Byte, {}))


def listing(folder):
    return sorted(gdal.ReadDir(folder) or [])


@pytest.fixture
def user_data():
    """The user's own in-memory data: a GeoTIFF and a GeoPackage in a folder of theirs."""
    folder = f"/vsimem/user-{uuid.uuid4().hex}"
    gdal.GetDriverByName("GTiff").Create(f"{folder}/mydata.tif", 10, 10, 1)
    gdal.GetDriverByName("GPKG").Create(f"{folder}/mydata.gpkg", 0, 0, 0, gdal.GDT_Unknown)
    assert listing(folder) == ["mydata.gpkg", "mydata.tif"]
    yield folder
    gdal.RmdirRecursive(folder)


# A look-alike of a temporary path, written by hand: 32 hex digits, but not
# signed by this process.
FORGED = f"{MEM_ROOT}/{'0' * 32}.tif"


@pytest.mark.parametrize("use", [
    lambda drv, d: drv.Driver("GTiff").open(f"{d}/mydata.tif"),
    lambda drv, d: drv.Driver("GPKG").open(f"{d}/mydata.gpkg"),
    lambda drv, d: drv.VectorDriver("GPKG").open(f"{d}/mydata.gpkg"),
    lambda drv, d: open_file(f"{d}/mydata.tif", 0, [], {}, []),
    lambda drv, d: drv.RasterDriver().create(f"{d}/new.tif", 4, 4, 1),
    lambda drv, d: drv.VectorDriver("GPKG").create(f"{d}/new.gpkg"),
    lambda drv, d: GeoDatabase(gdal.GetDriverByName("GTiff").Create(f"{d}/new.tif", 2, 2, 1)),
], ids=["open-tif", "open-gpkg", "vector-open", "open_file", "create-tif", "create-gpkg", "wrap"])
def test_closing_keeps_what_the_caller_named(drv, user_data, use, gdal_exceptions):
    db = use(drv, user_data)
    before = listing(user_data)
    assert "mydata.tif" in before and not db.temporary
    db.close()
    assert listing(user_data) == before
    with open_file(f"{user_data}/mydata.tif", 0, [], {}, []) as again:
        assert again.raster_size == (10, 10)


def test_a_hand_written_path_under_the_temporary_folder_stays_the_callers():
    with make_in_memory(FORGED) as db:
        assert not db.temporary
    assert gdal.VSIStatL(FORGED) is not None
    gdal.Unlink(FORGED)


def test_a_second_object_over_a_temporary_does_not_release_it(drv):
    db = drv.RasterDriver().create(None, 4, 4, 1)
    assert db.temporary
    db.handle.FlushCache()  # the header is written, so the file opens
    twin, reopened = GeoDatabase(db.handle), drv.Driver("GTiff").open(db.path)
    assert not twin.temporary and not reopened.temporary
    twin.close()
    reopened.close()
    assert gdal.VSIStatL(db.path) is not None
    db.close()
    assert gdal.VSIStatL(db.path) is None


def shapefile_with_layer(drv):
    db = drv.VectorDriver("ESRI Shapefile").create(None)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    layer = db.handle.CreateLayer("pts", srs, ogr.wkbPoint)
    layer.CreateField(ogr.FieldDefn("name", ogr.OFTString))
    return db


def tiff_with_external_overviews(drv, monkeypatch):
    monkeypatch.setenv("TIFF_USE_OVR", "YES")
    db = drv.RasterDriver().create(None, 16, 16, 1, "Byte")
    db.handle.BuildOverviews("NEAREST", [2])
    return db


def read_only_tiff_with_statistics(drv):
    path = mem_temp_path("tif")
    gdal.GetDriverByName("GTiff").Create(path, 8, 8, 1)
    ds = gdal.Open(path)
    ds.GetRasterBand(1).ComputeStatistics(False)  # an .aux.xml, written by the flush
    return GeoDatabase(ds)


def vrt_over_the_users_file(drv, user_data):
    source = f"{user_data}/mydata.tif"
    ds = gdal.Open(source, gdal.GA_Update)
    ds.SetGeoTransform((0, 1, 0, 0, 0, -1))
    ds = None
    # GDAL lists a VRT's sources among its files: they are not the VRT's own.
    db = GeoDatabase(gdal.BuildVRT(mem_temp_path("vrt"), [source]))
    assert source in db.handle.GetFileList()
    return db


@pytest.mark.parametrize("make, made", [
    (lambda drv, mp, d: shapefile_with_layer(drv), {".shp", ".shx", ".dbf", ".prj"}),
    (lambda drv, mp, d: tiff_with_external_overviews(drv, mp), {".tif", ".tif.ovr"}),
    (lambda drv, mp, d: read_only_tiff_with_statistics(drv), {".tif", ".tif.aux.xml"}),
    # A folder: named by the token alone, or <token>.zarr where GDAL gives Zarr
    # an extension (3.11+); the set is read from the path made.
    (lambda drv, mp, d: drv.RasterDriver("Zarr").create(None, 4, 4, 1), "folder"),
    (lambda drv, mp, d: drv.VectorDriver("GPKG").create(None), {".gpkg"}),
    (lambda drv, mp, d: vrt_over_the_users_file(drv, d), {".vrt"}),
], ids=["shapefile", "overviews", "aux-xml", "zarr-folder", "gpkg", "vrt"])
def test_close_releases_a_temporary_and_nothing_else(drv, monkeypatch, user_data, make, made,
                                                     gdal_exceptions):
    db = make(drv, monkeypatch, user_data)
    token = temp_path_token(db.path)
    assert db.temporary and token is not None
    if made == "folder":
        made = {db.path.rsplit("/", 1)[1][len(token):]}
    # Same-stem neighbours: a user's notes, ArcGIS metadata, a sidecar of
    # another format. Those GDAL lists as the dataset's own (the shapefile's
    # .shp.xml from GDAL 3.11) go with it; the others stay.
    neighbours = [f"{token}.txt", f"{token}.shp.xml", f"{token}.tif.txt"]
    for name in neighbours:
        gdal.FileFromMemBuffer(f"{MEM_ROOT}/{name}", b"mine")
    try:
        db.handle.FlushCache()
        # As GDAL lists the dataset, in use and opened afresh with the
        # neighbours there (where it opens before the close: not a new GeoPackage).
        files = list(db.handle.GetFileList() or [])
        gdal.PushErrorHandler("CPLQuietErrorHandler")
        try:
            again = gdal.OpenEx(db.path, gdal.OF_RASTER | gdal.OF_VECTOR)
        except RuntimeError:
            again = None
        finally:
            gdal.PopErrorHandler()
        files += (again.GetFileList() or []) if again is not None else []
        again = None
        listed = {f.rsplit("/", 1)[-1] for f in files if f}
        kept = {n[len(token):] for n in neighbours if n not in listed}
        ours = lambda: {e[len(token):] for e in listing(MEM_ROOT) if e.startswith(token)}
        assert ours() == made | {n[len(token):] for n in neighbours}
        db.close()
        assert ours() == kept
        assert listing(user_data) == ["mydata.gpkg", "mydata.tif"]
    finally:
        for name in neighbours:
            if gdal.VSIStatL(f"{MEM_ROOT}/{name}") is not None:
                gdal.Unlink(f"{MEM_ROOT}/{name}")


def memory_drivers(kind):
    """The drivers of the GDAL at hand that can create ``kind`` data in memory."""
    for i in range(gdal.GetDriverCount()):
        d = gdal.GetDriver(i)
        md = d.GetMetadata() or {}
        if all(md.get(item) == "YES" for item in ("DCAP_CREATE", "DCAP_VIRTUALIO", f"DCAP_{kind}")):
            yield d.ShortName


def add_point_layer(db):
    layer = db.handle.CreateLayer("pts", None, ogr.wkbPoint)
    if layer is None:  # a format of fixed layers (GPX, ...) or none at all
        return
    layer.CreateField(ogr.FieldDefn("name", ogr.OFTString))
    feature = ogr.Feature(layer.GetLayerDefn())
    feature.SetGeometry(ogr.CreateGeometryFromWkt("POINT (1 2)"))
    layer.CreateFeature(feature)


# GDAL 3.6's binding, with exceptions on, also raises from the deallocator of a
# dataset whose close fails, which Python can only print as ignored.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("kind", ["RASTER", "VECTOR"])
def test_every_in_memory_creation_is_released_on_close(drv, kind, gdal_exceptions):
    # Every driver of the GDAL at hand, so a driver that writes its own sidecars
    # at creation (ILWIS, NWT_GRD) or at close (GML's .xsd), or lists files in a
    # folder (PDS4) or in another letter case, is covered on whichever GDAL runs.
    # MiraMon (GDAL 3.9+) lists its point file by the stem alone: not told apart
    # from a user's file of the same stem, it stays.
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    left, closed = {}, []
    try:
        for name in memory_drivers(kind):
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", GDALWarning)
                    if kind == "RASTER":
                        db = drv.RasterDriver(name).create(None, 4, 4, 1)
                    else:
                        db = drv.VectorDriver(name).create(None)
            except (GDALError, RuntimeError):
                continue  # needs options or a georeferencing to create
            token = temp_path_token(db.path)
            if kind == "VECTOR":
                try:
                    add_point_layer(db)
                except RuntimeError:
                    pass  # a format refusing points or string fields
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", GDALWarning)
                try:
                    db.close()
                # A GeoPackage raster never georeferenced fails in GDALClose; a
                # PDF's vector layers fail in the flush before it on GDAL 3.11+
                # ("Cannot compute spatial extent of features").
                except GDALError as exc:
                    assert exc.function in ("GDALClose", "Dataset_FlushCache") and exc.messages
            assert db.closed
            closed.append(name)
            remaining = [e for e in listing(MEM_ROOT) if e.startswith(token)]
            if remaining and name != "MiraMonVector":
                left[name] = remaining
            for entry in remaining:
                path = f"{MEM_ROOT}/{entry}"
                (gdal.RmdirRecursive if gdal.VSIStatL(path).IsDirectory() else gdal.Unlink)(path)
    finally:
        gdal.PopErrorHandler()
    assert {"GTiff", "GPKG", "MEM"} & set(closed) if kind == "RASTER" else \
        {"GPKG", "GeoJSON", "ESRI Shapefile", "GML"} <= set(closed)
    assert left == {}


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
