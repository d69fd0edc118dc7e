"""What copy_to and create_layer must never do to data already there, against the real GDAL."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from osgeo import gdal, ogr

from kelvo._algos.geo.driver import RasterDriver, VectorDriver
from kelvo._algos.geo.error import FormatError, GDALError
from kelvo._algos.geo.geodatabase import open_dataset

ROOT = Path(__file__).resolve().parent.parent


def snapshot(folder):
    """Every file under ``folder`` (hidden ones too) with its bytes."""
    return {str(p.relative_to(folder)): p.read_bytes()
            for p in sorted(Path(folder).rglob("*")) if p.is_file()}


def raster(bands=1, dtype="Byte", value=7):
    db = RasterDriver().create(None, 8, 8, bands, dtype)
    for i in range(1, bands + 1):
        db.handle.GetRasterBand(i).Fill(value)
    return db


def points(layers=("pts",), count=3, fields=None):
    """A vector dataset in memory: each layer ``count`` points and the ``fields`` asked for."""
    db = VectorDriver("GPKG").create(None)
    for name in layers:
        db.create_layer(name, "Point", 4326, fields or {"n": "Integer"})
        layer = db.handle.GetLayerByName(name)
        for i in range(count):
            feature = ogr.Feature(layer.GetLayerDefn())
            feature.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({i} {i})"))
            layer.CreateFeature(feature)
    return db


def _bad_gtiff():
    target = RasterDriver("GTiff")
    target.set_creation_options(TILED=True, BLOCKXSIZE=7)   # not a multiple of 16
    return target


def _fid_from(field):
    target = VectorDriver("GPKG")
    target.set_creation_options(FID=field)   # GPKG's FID is an integer
    return target


# (what is at the destination, the copy that fails there, GDAL's reason)
FAILING_COPIES = {
    "png over png": ("mine.png", lambda: raster().copy_to("PNG", "mine.png").close(),
                     lambda: raster(bands=5).copy_to("PNG", "mine.png"), "5 bands"),
    "gtiff over gtiff with sidecar": (
        "mine.tif", lambda: _with_sidecar(raster().copy_to("GTiff", "mine.tif")),
        lambda: raster().copy_to(_bad_gtiff(), "mine.tif"), "TileWidth|BLOCKXSIZE"),
    "gpkg over gpkg": ("v.gpkg", lambda: points().copy_to("GPKG", "v.gpkg").close(),
                       lambda: points(fields={"n": "String"}).copy_to(_fid_from("n"), "v.gpkg"),
                       "Wrong field type for n"),
    "geojson failing on its second layer": (
        "v.geojson", lambda: points().copy_to("GeoJSON", "v.geojson").close(),
        lambda: points(("a", "b")).copy_to("GeoJSON", "v.geojson"), "'b'"),
    "gpkg raster failing as it closes": (
        "v.gpkg", lambda: points().copy_to("GPKG", "v.gpkg").close(),
        lambda: raster().copy_to("GPKG", "v.gpkg"), "SetGeoTransform"),   # never georeferenced
    "shapefile over shapefile": (
        "pts.shp", lambda: points().copy_to("ESRI Shapefile", "pts.shp").close(),
        lambda: points(("a", "b")).copy_to("ESRI Shapefile", "pts.shp"), None),
}


def _with_sidecar(db):
    """Close ``db``, then give it an .aux.xml: statistics GDAL keeps beside a read-only raster."""
    path = db.path
    db.close()
    ds = gdal.Open(path)
    ds.GetRasterBand(1).ComputeStatistics(False)
    ds = None
    assert os.path.exists(path + ".aux.xml")


@pytest.mark.parametrize("case", FAILING_COPIES)
def test_failed_copy_leaves_the_destination_byte_for_byte(case, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    name, make_old, fail, reason = FAILING_COPIES[case]
    make_old()
    before = snapshot(tmp_path)
    assert name in before
    with pytest.raises((GDALError, ValueError)) as info:
        fail()
    # Nothing written, nothing removed, no stage left behind; the error names
    # the destination, not the hidden folder the copy was written in.
    assert snapshot(tmp_path) == before
    assert "kelvo-partial" not in str(info.value)
    if reason:
        assert re.search(reason, str(info.value))


def test_successful_copy_replaces_the_old_dataset_whole(tmp_path):
    _with_sidecar(raster(value=1).copy_to("GTiff", tmp_path / "mine.tif"))
    with raster(value=9).copy_to("GTiff", tmp_path / "mine.tif") as copy:
        assert copy.path == str(tmp_path / "mine.tif") and copy.mode == "update"
        assert copy.handle.GetRasterBand(1).ReadRaster() == b"\x09" * 64
    # The old statistics would have described the new pixels wrongly.
    assert sorted(snapshot(tmp_path)) == ["mine.tif"]
    with raster().copy_to("PNG", tmp_path / "mine.png") as png:
        assert png.mode == "read-only"   # PNG is written by copy only


def test_vrt_copy_names_its_source_as_written_at_the_destination(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    raster().copy_to("GTiff", "data.tif").close()
    with open_dataset("data.tif") as src:
        src.copy_to("VRT", "view.vrt").close()
    text = (tmp_path / "view.vrt").read_text()
    assert '<SourceFilename relativeToVRT="1">data.tif</SourceFilename>' in text
    monkeypatch.chdir("/")
    with open_dataset(tmp_path / "view.vrt") as again:
        assert again.handle.GetRasterBand(1).ReadRaster() == b"\x07" * 64


def test_copy_into_a_folder_adds_files_and_refuses_to_overwrite_them(tmp_path):
    folder = tmp_path / "shapes"
    folder.mkdir()
    (folder / "notes.txt").write_text("mine")
    points(("a",)).copy_to("ESRI Shapefile", folder).close()
    after_first = snapshot(tmp_path)
    assert {"shapes/notes.txt", "shapes/a.shp", "shapes/a.dbf"} <= set(after_first)
    with pytest.raises(ValueError, match=r"shapes/a\.\w+' is already there.*nothing was changed"):
        points(("b", "a")).copy_to("ESRI Shapefile", folder)
    assert snapshot(tmp_path) == after_first


def test_memory_destination_is_staged_too():
    path = "/vsimem/kelvo_user_test/mine.png"
    raster().copy_to("PNG", path).close()
    try:
        before = gdal.ReadDirRecursive("/vsimem/kelvo_user_test")
        size = gdal.VSIStatL(path).size
        with pytest.raises(GDALError, match="5 bands"):
            raster(bands=5).copy_to("PNG", path)
        assert gdal.ReadDirRecursive("/vsimem/kelvo_user_test") == before
        assert gdal.VSIStatL(path).size == size
        with raster().copy_to("GTiff", path) as copy:
            assert copy.driver == "GTiff" and not copy.temporary
    finally:
        gdal.RmdirRecursive("/vsimem/kelvo_user_test")


def _zip_member(tmp_path):
    import zipfile
    raster().copy_to("PNG", tmp_path / "x.png").close()
    with zipfile.ZipFile(tmp_path / "a.zip", "w") as z:
        z.write(tmp_path / "x.png", "x.png")
    return lambda: raster().copy_to("PNG", f"/vsizip/{tmp_path}/a.zip/x.png")


def _sql_dump(tmp_path):
    points().copy_to("PGDUMP", tmp_path / "d.sql").close()   # a new file: written directly
    return lambda: points().copy_to("PGDUMP", tmp_path / "d.sql")


@pytest.mark.parametrize("make", [_zip_member, _sql_dump], ids=["zip member", "PGDUMP"])
def test_existing_destination_that_cannot_be_staged_is_refused(tmp_path, make):
    copy = make(tmp_path)
    before = snapshot(tmp_path)
    with pytest.raises(ValueError, match="cannot replace .* safely.*remove it first"):
        copy()
    assert snapshot(tmp_path) == before


def _ogr_vrt(tmp_path):
    points().copy_to("ESRI Shapefile", tmp_path / "pts.shp").close()
    (tmp_path / "v.vrt").write_text(
        '<OGRVRTDataSource><OGRVRTLayer name="pts">'
        '<SrcDataSource relativeToVRT="1">pts.shp</SrcDataSource>'
        '</OGRVRTLayer></OGRVRTDataSource>')
    return tmp_path / "v.vrt"


def _raster_vrt(tmp_path):
    raster().copy_to("GTiff", tmp_path / "data.tif").close()
    with open_dataset(tmp_path / "data.tif") as src:
        src.copy_to("VRT", tmp_path / "view.vrt").close()
    return tmp_path / "view.vrt"


@pytest.mark.parametrize("make_source, driver, destination", [
    (_raster_vrt, "GTiff", "data.tif"),
    (_ogr_vrt, "ESRI Shapefile", "pts.shp"),
    (_ogr_vrt, "ESRI Shapefile", "pts.dbf"),    # writes pts.shp and pts.dbf all the same
    (_ogr_vrt, "ESRI Shapefile", "./sub/../pts.shp"),
])
def test_copy_onto_a_file_the_source_reads_is_refused(tmp_path, make_source, driver,
                                                      destination):
    (tmp_path / "sub").mkdir()
    source = make_source(tmp_path)
    before = snapshot(tmp_path)
    with open_dataset(source) as src:
        with pytest.raises(ValueError, match="the source reads"):
            src.copy_to(driver, f"{tmp_path}/{destination}")
    assert snapshot(tmp_path) == before


def test_copy_that_would_remove_a_sidecar_the_source_reads_is_refused(tmp_path):
    # The overviews of mine.tif opened as a dataset of their own: replacing
    # mine.tif would delete mine.tif.ovr, the very file being copied.
    db = raster().copy_to("GTiff", tmp_path / "mine.tif")
    db.close()
    gdal.Open(str(tmp_path / "mine.tif")).BuildOverviews("NEAREST", [2])
    before = snapshot(tmp_path)
    assert "mine.tif.ovr" in before
    with open_dataset(tmp_path / "mine.tif.ovr") as ovr:
        with pytest.raises(ValueError, match=r"mine\.tif\.ovr'?, which the source reads"):
            ovr.copy_to("GTiff", tmp_path / "mine.tif")
    assert snapshot(tmp_path) == before


KML_ESCAPING = """<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document>
<Folder><name>{name}</name><Placemark><name>p</name><Point><coordinates>1,2</coordinates></Point></Placemark></Folder>
</Document></kml>"""


@pytest.mark.filterwarnings("ignore::kelvo._algos.geo.error.GDALWarning")
@pytest.mark.parametrize("layer", ["../../escaped", "DEEP", "a/b", "..\\\\up", ".."])
@pytest.mark.parametrize("driver, single", [("CSV", "one.csv"), ("MapInfo File", "one.tab"),
                                            ("LIBKML", "one.kml"), ("ESRI Shapefile", "one.shp")])
def test_layer_names_from_the_source_never_leave_the_folder(tmp_path, layer, driver, single):
    if gdal.GetDriverByName(driver) is None:
        pytest.skip(f"this GDAL has no {driver} driver")   # Debian's builds lack LIBKML
    work = tmp_path / "a" / "b"
    work.mkdir(parents=True)
    if layer == "DEEP":   # up to the root, whatever the depth, and down again into tmp_path
        layer = "../" * (len(work.parts) + 3) + str(tmp_path)[1:] + "/escaped"
    (work / "src.kml").write_text(KML_ESCAPING.format(name=layer))
    before = snapshot(tmp_path)
    with open_dataset(work / "src.kml") as src:
        assert src.layer_names == (layer,)
        with pytest.raises(ValueError, match="would name a file outside the folder"):
            src.copy_to(driver, work / "out")
        assert snapshot(tmp_path) == before
        # One file: the layer name names no file, and the copy is written
        # (or GDAL refuses the name itself: LIBKML from 3.13 on).
        try:
            src.copy_to(driver, work / single).close()
        except GDALError as exc:
            assert "Illegal characters" in str(exc) and driver == "LIBKML"
        else:
            assert any(name.startswith("a/b/one.") for name in snapshot(tmp_path))
    written = set(snapshot(tmp_path)) - set(before)
    assert all(name.startswith("a/b/one.") for name in written)


@pytest.mark.parametrize("call", [
    lambda db, p: db.copy_to("GTiff", f"{p}/keep.png\0.tif"),
    lambda db, p: db.copy_to("GTiff\0x", f"{p}/a.tif"),
    lambda db, p: db.copy_to("GPKG", os.fsencode(f"{p}/keep.png\0.gpkg")),
    lambda db, p: db.create_layer("roads\0evil"),
    lambda db, p: db.create_layer("roads", fields={"name\0x": "String"}),
    lambda db, p: db.create_layer("roads", "Point", "EPSG:4326\0garbage"),
    lambda db, p: db.create_layer("roads", FID="id\0x"),
], ids=["path", "driver", "bytes path", "layer", "field", "srs", "option"])
def test_nul_is_refused_like_open_does(tmp_path, call):
    raster().copy_to("PNG", tmp_path / "keep.png").close()
    db = VectorDriver("GPKG").create(tmp_path / "v.gpkg")
    before = snapshot(tmp_path)
    with pytest.raises(ValueError, match="embedded null character"):
        call(db, tmp_path)
    assert db.layer_names == ()
    db.close()
    assert snapshot(tmp_path) == before


def test_nul_in_a_chosen_creation_option_is_refused(tmp_path):
    target = RasterDriver("GTiff")
    target.set_creation_options(COMPRESS="LZW\0JPEG")
    with pytest.raises(ValueError, match="embedded null character in creation option"):
        raster().copy_to(target, tmp_path / "a.tif")
    assert snapshot(tmp_path) == {}


def test_read_only_folder_with_a_writable_file_is_left_alone(tmp_path):
    # GDAL fails to delete the file ("Permission denied"), then rewrites it
    # in place and reports failure.  Only an unprivileged user sees this.
    import pwd
    shared = Path(__import__("tempfile").mkdtemp(prefix="kelvo-ro-"))
    try:
        raster(value=1).copy_to("GTiff", shared / "mine.tif").close()
        before = (shared / "mine.tif").read_bytes()
        script = textwrap.dedent(f"""
            import os, sys
            sys.path.insert(0, {str(ROOT)!r})
            if os.geteuid() == 0:
                os.setgid({pwd.getpwnam("nobody").pw_gid}); os.setuid({pwd.getpwnam("nobody").pw_uid})
            from kelvo._algos.geo.driver import RasterDriver
            db = RasterDriver().create(None, 8, 8, 1, "Byte")
            db.handle.GetRasterBand(1).Fill(9)
            try:
                db.copy_to("GTiff", {str(shared / "mine.tif")!r})
            except PermissionError as exc:
                print("refused:", exc)
        """)
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chmod(shared, 0o755)                       # root's folder: read-only to nobody
            os.chown(shared / "mine.tif", nobody.pw_uid, nobody.pw_gid)
        else:
            os.chmod(shared, 0o555)
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                timeout=60, cwd="/")
        assert result.returncode == 0, result.stderr
        assert "refused:" in result.stdout and "left as it was" in result.stdout
        assert (shared / "mine.tif").read_bytes() == before
        assert sorted(os.listdir(shared)) == ["mine.tif"]
    finally:
        os.chmod(shared, 0o755)
        for p in shared.iterdir():
            p.unlink()
        shared.rmdir()


@pytest.fixture
def roads(tmp_path):
    """A GeoPackage with "roads": 10 features and a field "n"."""
    db = points(("roads",), count=10)
    copy = db.copy_to("GPKG", tmp_path / "roads.gpkg")
    db.close()
    yield copy
    copy.close()


def _features(db, name):
    layer = db.handle.GetLayerByName(name)
    return None if layer is None else layer.GetFeatureCount()


@pytest.mark.parametrize("fields, error, pattern", [
    ({"fid": "String"}, GDALError, "Wrong field type for fid"),
    ({"a": "String", "A": "Integer"}, FormatError, "differ in letter case only"),
    ({"a": "Strin"}, FormatError, "not an OGR field type"),
])
def test_overwrite_that_fails_keeps_the_old_layer(roads, fields, error, pattern):
    with pytest.raises(error, match=pattern):
        roads.create_layer("roads", "Point", 4326, fields, OVERWRITE="YES")
    assert roads.layer_names == ("roads",)
    assert _features(roads, "roads") == 10
    path = roads.path
    roads.close()
    with open_dataset(path) as again:   # on disk as well, not only in the open dataset
        assert again.layer_names == ("roads",) and _features(again, "roads") == 10


def test_overwrite_replaces_the_layer_once_the_new_one_is_made(roads):
    roads.create_layer("ROADS", "LineString", "EPSG:3857", {"name": "String"}, overwrite=True)
    assert roads.layer_names == ("ROADS",)
    layer = roads.handle.GetLayerByName("ROADS")
    assert layer.GetFeatureCount() == 0 and layer.GetGeomType() == ogr.wkbLineString
    assert layer.GetSpatialRef().GetAuthorityCode(None) == "3857"
    path = roads.path
    roads.close()
    import sqlite3
    with sqlite3.connect(path) as con:   # no trace of the temporary name anywhere
        names = [row[0] for row in con.execute("SELECT name FROM sqlite_master")]
        contents = con.execute("SELECT table_name, identifier FROM gpkg_contents").fetchall()
    assert contents == [("ROADS", "ROADS")]
    assert not [n for n in names if "kelvo" in n]


def test_overwrite_without_layer_rename_tries_the_definition_first(tmp_path):
    db = VectorDriver("SQLite").create(tmp_path / "s.sqlite")
    db.create_layer("roads", "Point", None, {"n": "Integer"})
    layer = db.handle.GetLayerByName("roads")
    for _ in range(10):
        layer.CreateFeature(ogr.Feature(layer.GetLayerDefn()))
    del layer
    with pytest.raises(GDALError, match="ogc_fid"):
        db.create_layer("roads", "Point", None, {"ogc_fid": "String"}, OVERWRITE="YES")
    assert db.layer_names == ("roads",) and _features(db, "roads") == 10
    db.create_layer("roads", "Point", None, {"q": "String"}, OVERWRITE="YES")
    assert db.layer_names == ("roads",) and _features(db, "roads") == 0
    db.close()


# GDAL 3.10 and 3.13 warn in these when the user has never chosen an exception
# mode (GDAL 3.7 began with some of them); GDAL 3.6 does not, so below 3.9 the
# same warnings are put in their place, as 3.10 words them, to show the package
# calls none of them.
_NEWER_GDAL_WARNINGS = """
import functools, warnings
from osgeo import gdal, ogr, osr
def warns(module, cls, name):
    owner = getattr(module, cls) if cls else module
    original = getattr(owner, name)
    @functools.wraps(original)
    def wrapper(*args, **kwargs):
        warnings.warn(f"Neither {module.__name__[6:]}.UseExceptions() nor "
                      f"{module.__name__[6:]}.DontUseExceptions() has been explicitly called.",
                      FutureWarning)
        return original(*args, **kwargs)
    setattr(owner, name, wrapper)
for cls, name in [(None, "Open"), (None, "OpenEx"), (None, "OpenShared"), (None, "Unlink"),
                  (None, "Translate"), (None, "VectorTranslate"), (None, "Info"),
                  ("Driver", "Create"), ("Driver", "CreateCopy"), ("Driver", "Delete")]:
    warns(gdal, cls, name)
for cls, name in [("Dataset", "GetLayerByName"), ("Dataset", "ExecuteSQL")]:
    owner = getattr(gdal, cls); original = getattr(owner, name)
    def make(original):
        def wrapper(*args, **kwargs):
            warnings.warn("Neither ogr.UseExceptions() nor ogr.DontUseExceptions() has been "
                          "explicitly called.", FutureWarning)
            return original(*args, **kwargs)
        return wrapper
    setattr(owner, name, make(original))
warns(ogr, None, "Open")
warns(osr, "SpatialReference", "__init__")
"""


def test_writing_causes_no_exception_mode_warning_and_keeps_the_users_settings(tmp_path):
    script = textwrap.dedent(f"""
        import sys, warnings
        sys.path.insert(0, {str(ROOT)!r})
        from osgeo import gdal, ogr, osr
        if int(gdal.VersionInfo("VERSION_NUM")) < 3090000:
            exec({_NEWER_GDAL_WARNINGS!r})
        warnings.simplefilter("error", FutureWarning)
        from kelvo._algos.geo.driver import RasterDriver, VectorDriver
        modes = lambda: (gdal.GetUseExceptions(), ogr.GetUseExceptions(), osr.GetUseExceptions())
        before = modes()
        seen = []
        def watch(module):
            # GDAL 3.6's SpatialReference() switches osr's exceptions on and off again.
            for name in ("UseExceptions", "DontUseExceptions"):
                original = getattr(module, name)
                setattr(module, name, lambda o=original, n=name: (seen.append(n), o()))
        watch(osr); watch(gdal); watch(ogr)
        work = {str(tmp_path)!r}
        db = VectorDriver("GPKG").create(work + "/v.gpkg")
        db.create_layer("a", "Point", 4326, {{"n": "Integer"}})
        db.create_layer("b", "Point", "EPSG:3857")
        db.create_layer("a", "Point", 2154, {{"m": "Real"}}, OVERWRITE="YES")
        db.copy_to("ESRI Shapefile", work + "/shapes").close()
        db.copy_to("GPKG").close()
        db.copy_to("GPKG", work + "/v2.gpkg").close()
        db.copy_to("GPKG", work + "/v2.gpkg").close()
        r = RasterDriver().create(None, 4, 4, 1, "Byte")
        r.copy_to("PNG", work + "/r.png").close()
        r.copy_to("PNG", work + "/r.png").close()
        r.copy_to("COG").close()
        r.close(); db.close()
        assert modes() == before, (modes(), before)
        assert seen == [], seen
        for module in (gdal, ogr, osr):
            chosen = getattr(module, "_UserHasSpecifiedIfUsingExceptions", None)
            assert chosen is None or not chosen(), module
        print("quiet")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "quiet"


def test_overwrite_configured_as_a_default_keeps_the_old_layer_too(roads, monkeypatch):
    from kelvo._algos.geo import env
    monkeypatch.setitem(env.VectorConfig["creation.options"], "GPKG", {"OVERWRITE": "on"})
    with pytest.raises(GDALError, match="Wrong field type for fid"):
        roads.create_layer("roads", "Point", 4326, {"fid": "String"})
    assert roads.layer_names == ("roads",) and _features(roads, "roads") == 10
