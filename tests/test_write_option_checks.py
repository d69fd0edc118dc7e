"""copy_to and create_layer check their option values before GDAL writes, as GDAL reads them."""

import gc
import os
import sqlite3
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import pytest
from osgeo import gdal, ogr

from kelvo._algos.geo import env
from kelvo._algos.geo.driver import Driver, RasterDriver, VectorDriver
from kelvo._algos.geo.error import FormatError, GDALWarning
from kelvo._algos.geo.geodatabase import GeoDatabase
from kelvo._algos.geo.temporary import MEM_ROOT

ROOT = Path(__file__).resolve().parents[1]


def _temporaries():
    return sorted(gdal.ReadDir(MEM_ROOT) or [])


def _tree(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def _release(db):
    # `pytest.raises(...) as caught` holds the test's frame in a cycle through
    # the traceback, and the dataset with it: collected first, the close
    # releases the temporary at once, not during a later test that counts them.
    gc.collect()
    db.close()


@pytest.fixture
def raster():
    db = RasterDriver().create(None, 16, 16, 1, "Byte")
    yield db
    _release(db)


@pytest.fixture
def vector():
    db = VectorDriver("GPKG").create(None)
    db.create_layer("sites", "Point", 4326, {"name": "String"})
    yield db
    _release(db)


def _tiled_gtiff():
    chosen = RasterDriver("GTiff")
    chosen.set_creation_options(TILED="maybe")
    return chosen


def _gpkg_with_bad_layer_default():
    chosen = VectorDriver("GPKG")
    chosen.set_creation_options(SPATIAL_INDEX="sometimes")
    return chosen


# (source fixture, driver, destination name, options, what each problem says)
REFUSED = [
    ("raster", "COG", "out.tif", {"compres": "deflate"},
     ["compres is not a creation option of COG: did you mean 'COMPRESS'?"]),
    ("raster", "GTiff", "out.tif", {"COMPRESS": "LZ"}, ["COMPRESS='LZ' is not one of"]),
    # 'ſ' folds to S in Unicode, not in GDAL's ASCII comparison.
    ("raster", "GTiff", "out.tif", {"COMPRE\u017fS": "LZW"},
     ["COMPRE\u017fS is not a creation option of GTiff"]),
    ("raster", _tiled_gtiff, "out.tif", {"blockxsiz": 64},
     ["TILED='maybe' is not a boolean", "blockxsiz is not a creation option of GTiff: "
                                        "did you mean 'BLOCKXSIZE'?"]),
    ("vector", "GPKG", "out.gpkg", {"GEOMETRY_NAM": "g"},
     ["GEOMETRY_NAM is not a layer creation option of GPKG: did you mean 'GEOMETRY_NAME'?"]),
    ("vector", _gpkg_with_bad_layer_default, "out.gpkg", {},
     ["SPATIAL_INDEX='sometimes' is not a boolean"]),
    ("vector", "GeoJSON", "out.geojson", {"rfc7946": "perhaps"},
     ["RFC7946='perhaps' is not a boolean"]),
]


@pytest.mark.parametrize("to_memory", [False, True], ids=["disk", "memory"])
@pytest.mark.parametrize("source, driver, name, options, said", REFUSED,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(REFUSED)])
def test_copy_refuses_every_problem_before_writing(request, tmp_path, source, driver, name,
                                                   options, said, to_memory):
    db = request.getfixturevalue(source)
    driver = driver() if callable(driver) else driver
    out = tmp_path / name
    if not to_memory:
        out.write_bytes(b"what was there")
    before, memory = _tree(tmp_path), _temporaries()
    with pytest.raises(FormatError) as caught:
        db.copy_to(driver, None if to_memory else out, **options)
    text = str(caught.value)
    noun = "problem" if len(said) == 1 else "problems"
    assert text.startswith(f"{len(said)} option {noun} for the ")
    assert "nothing was written" in text and "check_options=False" in text
    assert all(s in text for s in said), text
    assert len(caught.value.problems) == len(said)
    assert _tree(tmp_path) == before and _temporaries() == memory
    if not to_memory:
        assert out.read_bytes() == b"what was there"


@pytest.mark.parametrize("make, refused", [
    (lambda: RasterDriver().create(None, 8, 8, 1, "Byte"),
     lambda db, tmp: db.copy_to("COG", tmp / "x.tif", compres="deflate")),
    (lambda: VectorDriver("GPKG").create(None),
     lambda db, tmp: db.create_layer("x", "Point", SPATIAL_INDX=False)),
], ids=["copy_to", "create_layer"])
def test_a_refusal_keeps_nothing_open(tmp_path, make, refused):
    # Were the dataset held in a cycle through the refusal, closing it would
    # leave its temporary in memory until the collector ran.
    gc.collect()
    gc.disable()
    try:
        db = make()
        path = db.path
        with pytest.raises(FormatError):
            refused(db, tmp_path)
        db.close()
        assert gdal.VSIStatL(path) is None
    finally:
        gc.enable()


def test_copy_matches_names_as_gdal_does(raster, vector, tmp_path):
    chosen = RasterDriver("GTiff")
    chosen.set_creation_options(COMPRESS="DEFLATE", TILED=True)
    raster.copy_to(chosen, tmp_path / "a.tif", compress="lzw").close()  # replaces the chosen one
    info = gdal.Info(str(tmp_path / "a.tif"), format="json")
    assert info["metadata"]["IMAGE_STRUCTURE"]["COMPRESSION"] == "LZW"
    assert info["bands"][0]["block"] == [256, 256]                      # TILED kept
    # A wildcard name (PDS4's VAR_*) in another case reaches the label.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", GDALWarning)   # the template's other blanks
        raster.copy_to("PDS4", tmp_path / "p.xml", var_target="Mars").close()
    assert "Mars" in (tmp_path / "p.xml").read_text()
    # An alias (GPKG's GEOMETRY_COLUMN for GEOMETRY_NAME), a layer option the
    # vector translation would otherwise set from the source.
    vector.copy_to("GPKG", tmp_path / "v.gpkg", geometry_column="shape").close()
    copied = ogr.Open(str(tmp_path / "v.gpkg"))
    assert copied.GetLayer(0).GetGeometryColumn() == "shape"


def test_a_driver_holding_its_dataset_list_copies_with_dataset_options(vector, tmp_path):
    path = tmp_path / "v12.gpkg"
    vector.copy_to(Driver("GPKG"), path, version="1.2").close()
    with sqlite3.connect(path) as con:
        (user,) = con.execute("PRAGMA user_version").fetchone()
    assert user == 10200
    with pytest.raises(FormatError, match="VERSIO is not a creation option of GPKG: "
                                          "did you mean 'VERSION'?"):
        vector.copy_to(Driver("GPKG"), tmp_path / "w.gpkg", VERSIO="1.2")
    assert not (tmp_path / "w.gpkg").exists()


@pytest.mark.parametrize("options, gdal_says", [
    ({"COMPRESS": "LZ"}, "'LZ' is an unexpected value for COMPRESS"),
    ({"COMPRES": "LZW"}, "does not support creation option COMPRES"),
])
def test_check_options_false_lets_gdal_judge(raster, tmp_path, options, gdal_says):
    out = tmp_path / "plain.tif"
    with pytest.warns(GDALWarning, match=gdal_says):
        raster.copy_to("GTiff", out, check_options=False, **options).close()
    # GDAL ignored the value: the file is written, uncompressed.
    info = gdal.Info(str(out), format="json")
    assert "COMPRESSION" not in info["metadata"].get("IMAGE_STRUCTURE", {})


def test_a_value_that_wraps_past_32_bits_is_refused_before_gdal_sees_it(tmp_path):
    # Handed to COG's CreateCopy this value aborts the interpreter (GDAL 3.6,
    # 3.10), so the check is tried in a process of its own.
    script = textwrap.dedent(f"""
        import os
        from kelvo._algos.geo.driver import RasterDriver
        from kelvo._algos.geo.error import FormatError
        src = RasterDriver().create(None, 8, 8, 1, "Byte")
        chosen = RasterDriver("COG")
        chosen.set_creation_options(BLOCKSIZE=2147483648)
        for driver, options in [(chosen, {{}}), ("COG", {{"blocksize": 2 ** 31}})]:
            try:
                src.copy_to(driver, {str(tmp_path / "wrap.tif")!r}, **options)
            except FormatError as exc:
                print(exc.problems[0].message)
            print(sorted(os.listdir({str(tmp_path)!r})))
    """)
    proc = subprocess.run([sys.executable, "-c", script], cwd=ROOT, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "BLOCKSIZE=2147483648 is beyond 32 bits: GDAL reads it as -2147483648, which is "
        "below the minimum 128", "[]",
        "BLOCKSIZE=2147483648 is beyond 32 bits: GDAL reads it as -2147483648, which is "
        "below the minimum 128", "[]"]


@pytest.mark.parametrize("options, defaults, said", [
    ({"SPATIAL_INDEX": "maybe"}, {}, "SPATIAL_INDEX='maybe' is not a boolean"),
    ({"geometry_nam": "g"}, {}, "did you mean 'GEOMETRY_NAME'?"),
    ({}, {"OVERWRITE": "Y"}, "OVERWRITE='Y' is not a boolean"),   # a configured default
])
def test_create_layer_refuses_before_making_anything(vector, monkeypatch, options, defaults,
                                                     said):
    monkeypatch.setitem(env.VectorConfig["creation.options"], "GPKG", defaults)
    with pytest.raises(FormatError, match="nothing was written") as caught:
        vector.create_layer("sites", "Point", **options)
    assert said in str(caught.value)
    assert vector.layer_names == ("sites",)
    assert vector.handle.GetLayerByName("sites").GetLayerDefn().GetFieldCount() == 1


def test_create_layer_with_check_options_false_lets_gdal_judge(vector):
    with pytest.warns(GDALWarning, match="does not support layer creation option GEOMETRY_NAM"):
        vector.create_layer("roads", "LineString", check_options=False, GEOMETRY_NAM="g")
    assert vector.layer_names == ("sites", "roads")


def test_create_layer_checks_against_the_datasets_own_list():
    # A dataset that narrows its driver's list is asked first, by GDAL too.
    handle = gdal.GetDriverByName("Memory").Create("", 0, 0, 0, gdal.GDT_Unknown)
    handle.SetMetadataItem("DS_LAYER_CREATIONOPTIONLIST",
                           "<LayerCreationOptionList><Option name='FID' type='string'/>"
                           "</LayerCreationOptionList>")
    db = GeoDatabase(handle, claim_temporary=False)
    assert "ADVERTIZE_UTF8" in VectorDriver("Memory").creation_options_info
    with pytest.raises(FormatError, match="ADVERTIZE_UTF8 is not a layer creation option "
                                          "of Memory"):
        db.create_layer("a", "Point", ADVERTIZE_UTF8=True)
    db.create_layer("b", "Point", fid="id")
    assert db.layer_names == ("b",)
    db.close()
