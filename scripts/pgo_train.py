#!/usr/bin/python3
"""The workload the release build's profile is taken from.

Run by scripts/build.sh against the instrumented extension in the source
tree. It uses the module the way its users do, on the real GDAL: drivers
made by name, index, handle and copy, every query of every kind, the option
catalogues and values (rejected names too), the registry snapshot with its
lookups, lists and report, datasets created in memory and opened again,
and the text and HTML forms. Each step runs often enough for its branches
to be counted; nothing is timed or checked here.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from osgeo import _gdal  # noqa: E402

from kelvo._algos.geo import driver as drv  # noqa: E402
from kelvo._algos.geo.error import FormatError  # noqa: E402

RASTERS = ["GTiff", "MEM", "PNG", "netCDF", "VRT"]
VECTORS = ["ESRI Shapefile", "GPKG", "GeoJSON", "CSV"]
ROUNDS = 300
NAMED = "/vsimem/kelvo-training/grid.tif"


def queries(d):
    d.name, d.long_name, d.category, d.extension, d.extensions
    d.is_raster, d.is_vector, d.creatable, d.updatable, d.virtualio
    d._get_metadata_item_("DCAP_CREATE"), d._get_metadata_item_("NO_SUCH_ITEM")
    d.creation_options_info, d.open_options_info, d.creation_options, d.open_options
    str(d), repr(d)


def raster_queries(r):
    r.compress_modes, r.coordinate_epoch, r.copyable, r.creation_dtypes
    r.sub_datasets, r.transformable


def vector_queries(v):
    v.creation_ftypes, v.dimension, v.multi_layers, v.sql_dialects, v.transformable


def rejected(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except (FormatError, TypeError):
        pass


def main():
    handle = _gdal.GetDriverByName("GTiff")
    xml = _gdal.MajorObject_GetMetadataItem(handle, "DMD_CREATIONOPTIONLIST")
    for _ in range(ROUNDS):
        for name in RASTERS:
            r = drv.RasterDriver(name)
            queries(r)
            raster_queries(r)
            queries(drv.Driver(name))
        for name in VECTORS:
            v = drv.VectorDriver(name)
            queries(v)
            vector_queries(v)
        for i in range(0, 40, 7):
            queries(drv.Driver(i))
        d = drv.Driver(handle)
        queries(drv.Driver(d))
        drv._to_driver_shadow_(d), drv._to_driver_shadow_(None)
        rd = drv.RasterDriver()
        rd.set_creation_options(COMPRESS="LZW", TILED="YES")
        rd.set_open_options()
        rejected(rd.set_creation_options, COMPRES="LZW")
        rejected(drv.RasterDriver, "ESRI Shapefile")
        rejected(drv.Driver, "no such driver")
        rejected(drv.Driver)
        drv.read_xml_to_dict(xml)
        drv.read_xml_to_dict("")
    for _ in range(ROUNDS // 30):
        stats = drv.DriveStatistics()
        len(stats), stats[0], stats[-1], stats[True], stats["gtiff"], stats["GPKG"]
        stats.rasters, stats.vectors, stats.creatables, stats.updatables, stats.virtualios
        rejected(stats.__getitem__, "no such driver")
        stats._repr_html_()
        for name in ("GTiff", "GPKG"):
            drv.Driver(name)._repr_html_()
        with drv.RasterDriver("GTiff").create(None, 4, 4, 2, dtype="Byte"):
            pass
        with drv.RasterDriver("GTiff").create(NAMED, 8, 8, 1):
            pass
        with drv.Driver("GTiff").open(NAMED):
            pass
        _gdal.Unlink(NAMED)
        with drv.VectorDriver("GPKG").create(None):
            pass


if __name__ == "__main__":
    main()
