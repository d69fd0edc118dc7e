"""Small real datasets of each kind the driver lookups must tell apart."""
from __future__ import annotations

from pathlib import Path

from osgeo import gdal, ogr

# name -> the driver GDAL identifies it with (None: something there, no driver)
EXPECTED = {
    "image.tif": "GTiff",
    "truncated.tif": "GTiff",      # the header alone: identified, not openable
    "notes.txt": None,
    "roads.gpkg": "GPKG",
    "points.shp": "ESRI Shapefile",
    "climate.zarr": "Zarr",          # a directory
    "parcels.gdb": "OpenFileGDB",    # a directory too
}
MISSING = "missing.tif"


def make_samples(root: Path) -> dict[str, Path]:
    """Writes the datasets of EXPECTED under ``root``; returns name -> path."""
    paths = {name: root / name for name in EXPECTED}
    ds = gdal.GetDriverByName("GTiff").Create(str(paths["image.tif"]), 8, 6, 1)
    ds.GetRasterBand(1).Fill(7)
    ds = None
    paths["truncated.tif"].write_bytes(paths["image.tif"].read_bytes()[:64])
    paths["notes.txt"].write_text("shopping list\nmilk\nbread\n")
    for name, driver in (("roads.gpkg", "GPKG"), ("points.shp", "ESRI Shapefile"),
                         ("parcels.gdb", "OpenFileGDB")):
        ds = ogr.GetDriverByName(driver).CreateDataSource(str(paths[name]))
        ds.CreateLayer(Path(name).stem, geom_type=ogr.wkbPoint)
        ds = None
    ds = gdal.GetDriverByName("Zarr").CreateMultiDimensional(str(paths["climate.zarr"]))
    group = ds.GetRootGroup()
    dim = group.CreateDimension("time", None, None, 3)
    group.CreateMDArray("temperature", [dim], gdal.ExtendedDataType.Create(gdal.GDT_Float32))
    group = ds = None
    for name, path in paths.items():
        assert path.exists(), name
    return paths
