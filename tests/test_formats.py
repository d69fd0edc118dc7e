"""kelvo._algos.geo.formats against the real GDAL, on files made here."""
from __future__ import annotations

import json
import sys
from pathlib import Path

import pytest
from osgeo import gdal, ogr

from kelvo._algos.geo import formats
from kelvo._algos.geo.driver import Driver, DriveStatistics


def names(drivers):
    return [d.name for d in drivers]


def registry_position():
    stats = DriveStatistics()
    return {d.name: i for i, d in enumerate(stats)}


# ---------------------------------------------------------------- writers

def test_writers_are_the_create_or_createcopy_drivers_of_each_kind_in_registry_order():
    pos = registry_position()
    for kind in (None, "raster", "vector"):
        found = formats.writers(kind)
        assert found and all(isinstance(d, Driver) for d in found)
        assert [pos[n] for n in names(found)] == sorted(pos[n] for n in names(found))
        for d in found:
            raw = gdal.GetDriverByName(d.name)
            assert "YES" in (raw.GetMetadataItem("DCAP_CREATE"), raw.GetMetadataItem("DCAP_CREATECOPY"))
            if kind:
                assert raw.GetMetadataItem("DCAP_" + kind.upper()) == "YES"
    both = set(names(formats.writers()))
    assert both == set(names(formats.writers("raster"))) | set(names(formats.writers("vector")))
    # CreateCopy-only writers count: that is how COG, PNG and JPEG write.
    raster = names(formats.writers("raster"))
    for name in ("GTiff", "COG", "PNG", "JPEG"):
        assert name in raster
    assert "COG" not in [d.name for d in DriveStatistics().creatables]
    assert "ESRI Shapefile" not in raster and "ESRI Shapefile" in names(formats.writers("vector"))
    # Read-only drivers are not writers.
    assert "HDF5" not in both and "AVCBin" not in both


@pytest.mark.parametrize("kind", ["Raster", "multidimensional", "", 1, b"raster"])
def test_an_unknown_kind_is_refused_naming_the_accepted_ones(kind):
    for fn, args in ((formats.writers, ()), (formats.drivers_for, ("x.tif",)),
                     (formats.identify, ("x.tif",)), (formats.table, ())):
        with pytest.raises(ValueError) as err:
            fn(*args, kind=kind)
        assert str(err.value) == f'kind must be None, "raster" or "vector", not {kind!r}'


# ------------------------------------------------------------ drivers_for

@pytest.mark.parametrize("name, kind, expected", [
    ("out.tif", None, ["GTiff", "COG"]),
    ("OUT.TIFF", "raster", ["GTiff", "COG"]),
    ("out.tif", "vector", []),
    ("roads.gpkg", None, ["GPKG"]),
    ("roads.gpkg", "raster", ["GPKG"]),
    ("a.shp", None, ["ESRI Shapefile"]),
    ("a.shp", "raster", []),
    ("a.shp.zip", None, ["ESRI Shapefile"]),
    ("x.nc", None, ["netCDF"]),
    ("x.db", None, ["SQLite"]),          # not the shapefile's .dbf
    ("x.dbf", None, ["ESRI Shapefile"]),
    ("x.b", None, []),                    # no partial extension match
    ("tif", None, []),                    # an extension is preceded by a dot
    ("pg:dbname=gis", None, ["PostgreSQL"]),
    ("PG:dbname=gis", "raster", []),      # PostGISRaster cannot write
    ("dir/out.tif/", None, ["GTiff", "COG"]),
    ("", None, []),
    ("x.unknown", None, []),
])
def test_drivers_for_names(name, kind, expected):
    assert names(formats.drivers_for(name, kind)) == expected


def test_drivers_for_takes_bytes_and_path_objects_and_only_those():
    assert names(formats.drivers_for(b"out.tif")) == ["GTiff", "COG"]
    assert names(formats.drivers_for(Path("data") / "roads.gpkg")) == ["GPKG"]
    with pytest.raises(TypeError, match="str, bytes or os.PathLike"):
        formats.drivers_for(12)


def test_drivers_for_agrees_with_the_raw_metadata_for_every_listed_extension():
    # Read straight from GDAL, not through the module: for each extension any
    # writer lists, the writers listing it, in registry order.
    raw = [gdal.GetDriver(i) for i in range(gdal.GetDriverCount())]
    writes = [d for d in raw
              if "YES" in (d.GetMetadataItem("DCAP_CREATE"), d.GetMetadataItem("DCAP_CREATECOPY"))
              and "YES" in (d.GetMetadataItem("DCAP_RASTER"), d.GetMetadataItem("DCAP_VECTOR"))]
    listed = {d.ShortName: (d.GetMetadataItem("DMD_EXTENSIONS") or "").lower().split()
              for d in writes}
    exts = sorted({e for es in listed.values() for e in es})
    assert len(exts) > 50
    for ext in exts:
        expected = [d.ShortName for d in writes if ext in listed[d.ShortName]]
        assert names(formats.drivers_for("Some.Name." + ext.upper())) == expected, ext


def test_the_first_raster_driver_is_the_one_gdal_translate_picks(tmp_path):
    src = gdal.GetDriverByName("MEM").Create("", 4, 3, 1)
    for name in ("a.tif", "b.png", "c.img"):
        out = tmp_path / name
        ds = gdal.Translate(str(out), src)   # no format given: GDAL picks
        picked = ds.GetDriver().ShortName
        ds = None
        assert formats.drivers_for(out, "raster")[0].name == picked
