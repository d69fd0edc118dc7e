"""A tour of kelvo's driver module against the real GDAL.

Run from a checkout with `sh scripts/demo.sh` (it bootstraps and builds).
"""
import pathlib
import sys
import tempfile
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from osgeo import gdal, ogr  # noqa: E402

from kelvo._algos.geo import env  # noqa: E402
from kelvo._algos.geo.driver import (  # noqa: E402
    DriveStatistics, Driver, RasterDriver, VectorDriver)
from kelvo._algos.geo.error import FormatError  # noqa: E402


def section(title):
    print(f"\n== {title} " + "=" * max(0, 66 - len(title)))


def show_drivers():
    section("A few drivers: identity and capabilities")
    print(f"{'name':16} {'category':14} {'ext':5} {'create':7}{'update':7}{'vsi':6}long name")
    for name in ["GTiff", "MEM", "GPKG", "ESRI Shapefile", "netCDF", "CSV"]:
        try:
            d = Driver(name)
        except FormatError as exc:  # a GDAL built without that driver
            print(f"{name:16} -- {exc}")
            continue
        print(f"{d.name:16} {d.category:14} {d.extension:5} {d.creatable!s:7}"
              f"{d.updatable!s:7}{d.virtualio!s:6}{d.long_name}")


def show_options():
    section("GTiff creation options")
    env.RasterConfig["creation.options"]["GTiff"] = {"TILED": "YES"}
    tiff = RasterDriver("GTiff")
    info = tiff.creation_options_info
    print(f"{len(info)} creation options, {len(tiff.open_options_info)} open options")
    print("COMPRESS values:", ", ".join(info["COMPRESS"]["value"]))
    print("configured default from env.RasterConfig:", tiff.creation_options)
    tiff.set_creation_options(COMPRESS="DEFLATE", PREDICTOR="2")
    print("after set_creation_options:", tiff.creation_options)
    try:
        tiff.set_creation_options(COMPRES="LZW")
    except FormatError as exc:
        print("a typo is refused with FormatError:")
        print("   ", "\n    ".join(str(exc).splitlines()[:2]), "...")
    return tiff


def create_and_open(tiff, folder):
    section("Creating datasets")
    with tiff.create(None, 20, 10, 1) as mem:
        # GDAL reports a new GeoTIFF's compression once it is written and read back.
        mem.handle.FlushCache()
        back = gdal.Open(mem.path)
        print("in memory:", mem, "compression:",
              back.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"),
              "type:", gdal.GetDataTypeName(back.GetRasterBand(1).DataType))
        back = None
    on_disk = folder / "grid.tif"
    with tiff.create(str(on_disk), 200, 100, 3, "Byte") as db:
        print("on disk:  ", db)
    with VectorDriver("GPKG").create(None) as gpkg:
        layer = gpkg.handle.CreateLayer("points", geom_type=ogr.wkbPoint)
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetGeometry(ogr.CreateGeometryFromWkt("POINT (1 2)"))
        layer.CreateFeature(feature)
        print("vector:   ", gpkg, "features:", layer.GetFeatureCount())

    section("Opening files with exactly one driver")
    with Driver("GTiff").open(str(on_disk)) as db:
        print("GTiff opens:", db)
    archive = folder / "grid.zip"
    with zipfile.ZipFile(archive, "w") as zf:
        zf.write(on_disk, "grid.tif")
    with Driver("GTiff").open(f"/vsizip/{archive}/grid.tif") as db:
        print("inside a zip (read-only):", db)
    try:
        Driver("GTiff").open(str(folder / "missing.tif"))
    except Exception as exc:  # the package's GDAL error, with GDAL's message
        print(f"a missing file: {type(exc).__name__}: {exc}")


def show_registry(folder):
    section("The registry")
    stats = DriveStatistics()
    print(f"{len(stats)} drivers: {len(stats.rasters)} raster, {len(stats.vectors)} vector, "
          f"{len(stats.creatables)} can create, {len(stats.virtualios)} virtual I/O")
    print("stats['gtiff'] is stats[", [d.name for d in stats].index("GTiff"), "]:",
          stats["gtiff"] is stats[[d.name for d in stats].index("GTiff")])
    report = folder / "registry.html"
    report.write_text("<!doctype html><meta charset='utf-8'><title>GDAL drivers</title>"
                      + stats._repr_html_() + RasterDriver()._repr_html_(), encoding="utf-8")
    return report


def main():
    show_drivers()
    tiff = show_options()
    out = ROOT / "out"
    out.mkdir(exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        create_and_open(tiff, pathlib.Path(tmp))
    report = show_registry(out)
    print(f"\nregistry report written to {report} (open it in a browser)")


if __name__ == "__main__":
    main()
