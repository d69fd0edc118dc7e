"""Geospatial algorithms of kelvo, over GDAL."""
