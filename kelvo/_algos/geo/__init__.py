"""Geospatial algorithms of kelvo, over GDAL."""

from . import buildhint as _buildhint

_buildhint.install()
