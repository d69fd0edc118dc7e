"""Writes a small sample with every driver that writes a file by name.

Run as ``python every_writer.py FOLDER``: one raster (8 x 8, one Byte band,
georeferenced) or one vector layer (two points, one field) per writing
driver and kind, named ``<n>_<kind>.<the driver's first extension>``;
prints a JSON list of ``[path, driver name, kind]`` for the samples that
are there afterwards.  Drivers GDAL fails with are left out: the point is
the files, not which drivers write.  Meant to be run in a subprocess (a
driver given an odd sample could take the process down).
"""
from __future__ import annotations

import json
import os
import sys

from osgeo import gdal, ogr, osr


def _raster_source():
    src = gdal.GetDriverByName("MEM").Create("", 8, 8, 1, gdal.GDT_Byte)
    src.SetGeoTransform((10.0, 1.0, 0.0, 50.0, 0.0, -1.0))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    src.SetProjection(srs.ExportToWkt())
    src.GetRasterBand(1).Fill(9)
    return src


def _vector_source():
    src = gdal.GetDriverByName("Memory").Create("", 0, 0, 0, gdal.GDT_Unknown)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    layer = src.CreateLayer("points", srs, ogr.wkbPoint)
    layer.CreateField(ogr.FieldDefn("label", ogr.OFTString))
    for x, label in ((10.5, "a"), (11.5, "b")):
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetField("label", label)
        feature.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({x} 49.5)"))
        layer.CreateFeature(feature)
    return src


def write_all(folder: str) -> list[list[str]]:
    gdal.DontUseExceptions()
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    raster, vector = _raster_source(), _vector_source()
    written = []
    for i in range(gdal.GetDriverCount()):
        d = gdal.GetDriver(i)
        md = d.GetMetadata_Dict()
        exts = (md.get("DMD_EXTENSIONS") or md.get("DMD_EXTENSION") or "").split()
        if not exts or md.get("DMD_CONNECTION_PREFIX"):
            continue
        writes = md.get("DCAP_CREATE") == "YES" or md.get("DCAP_CREATECOPY") == "YES"
        for kind in ("raster", "vector"):
            if not writes or md.get(f"DCAP_{kind.upper()}") != "YES":
                continue
            path = os.path.join(folder, f"{i}_{kind}.{exts[0]}")
            if kind == "raster":
                ds = d.CreateCopy(path, raster)
            else:
                ds = gdal.VectorTranslate(path, vector, format=d.ShortName)
            ds = None
            if os.path.exists(path):
                written.append([path, d.ShortName, kind])
    return written


if __name__ == "__main__":
    print(json.dumps(write_all(sys.argv[1])))
