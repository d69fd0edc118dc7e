"""Small datasets made for the tests: a raster, a GeoPackage and a Zarr store.

They are written from plain buffers, so they can be made where numpy is missing."""

import array

from osgeo import gdal, ogr, osr

from optional_numpy import require_numpy


def srs(epsg):
    ref = osr.SpatialReference()
    ref.ImportFromEPSG(epsg)
    return ref


def pixels(band):
    """What made_raster writes into band 1, 2 or 3."""
    numpy = require_numpy()
    return (numpy.arange(30 * 40).reshape(30, 40) * band).astype(numpy.int16)


def made_raster(path):
    """A tiled, compressed, band-interleaved 40x30 3-band GeoTIFF with described bands."""
    ds = gdal.GetDriverByName("GTiff").Create(
        path, 40, 30, 3, gdal.GDT_Int16,
        ["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "COMPRESS=DEFLATE", "INTERLEAVE=BAND"])
    ds.SetSpatialRef(srs(32633))
    ds.SetGeoTransform((500000.0, 10.0, 0.0, 4650000.0, 0.0, -10.0))
    for i, (colour, text, unit) in enumerate([(gdal.GCI_RedBand, "red", "dn"),
                                              (gdal.GCI_GreenBand, "green", ""),
                                              (gdal.GCI_Undefined, "", "m")], 1):
        band = ds.GetRasterBand(i)
        band.SetColorInterpretation(colour)
        band.SetDescription(text)
        band.SetUnitType(unit)
        band.WriteRaster(0, 0, 40, 30, array.array("h", (v * i for v in range(30 * 40))).tobytes())
    ds.GetRasterBand(1).SetNoDataValue(-9999)
    return ds


def made_geopackage(path):
    """cities (3 points, WGS 84, three typed fields) and roads (no SRS, no fields)."""
    ds = gdal.GetDriverByName("GPKG").Create(path, 0, 0, 0, gdal.GDT_Unknown)
    cities = ds.CreateLayer("cities", srs(4326), ogr.wkbPoint, ["GEOMETRY_NAME=where"])
    cities.CreateField(ogr.FieldDefn("name", ogr.OFTString))
    cities.CreateField(ogr.FieldDefn("people", ogr.OFTInteger64))
    flag = ogr.FieldDefn("capital", ogr.OFTInteger)
    flag.SetSubType(ogr.OFSTBoolean)
    cities.CreateField(flag)
    for i, name in enumerate(["Berlin", "Paris", "Rome"]):
        f = ogr.Feature(cities.GetLayerDefn())
        f.SetField("name", name)
        f.SetField("people", 1000 * (i + 1))
        f.SetField("capital", 1)
        f.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({i} {i})"))
        cities.CreateFeature(f)
    ds.CreateLayer("roads", None, ogr.wkbMultiLineString)
    return ds


def made_zarr(path):
    """A Zarr store: temperature (time, lat) with unit and attributes, and its two axes."""
    ds = gdal.GetDriverByName("Zarr").CreateMultiDimensional(path)
    root = ds.GetRootGroup()
    time = root.CreateDimension("time", None, None, 4)
    lat = root.CreateDimension("lat", None, None, 3)
    # Zarr keeps the dimension names of arrays whose dimensions have axis arrays.
    lat.SetIndexingVariable(
        root.CreateMDArray("lat", [lat], gdal.ExtendedDataType.Create(gdal.GDT_Float64)))
    time.SetIndexingVariable(
        root.CreateMDArray("time", [time], gdal.ExtendedDataType.Create(gdal.GDT_Int32)))
    temp = root.CreateMDArray("temperature", [time, lat],
                              gdal.ExtendedDataType.Create(gdal.GDT_Float32))
    temp.SetUnit("K")
    temp.SetNoDataValueDouble(-999.0)
    temp.CreateAttribute("long_name", [], gdal.ExtendedDataType.CreateString()).Write("air")
    temp.CreateAttribute("valid_range", [2],
                         gdal.ExtendedDataType.Create(gdal.GDT_Float64)).Write([150.0, 350.5])
    temp.Write(array.array("f", range(12)).tobytes())
    return ds
