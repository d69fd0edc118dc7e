"""The names the driver extension imports from Python, gathered in one place."""

from __future__ import annotations

import math
import xml.etree.ElementTree as xet

# Importing osgeo.gdal makes the binding return osgeo.gdal.Dataset / Driver
# proxies instead of bare SWIG pointers.  Its exception setting is the
# user's and is left as it is.
import osgeo.gdal  # noqa: F401
from osgeo import _gdal

from . import dtypes, env, error, gdata
from .gdalcall import call_gdal_fun, mem_temp_path

__all__ = [
    "_gdal",
    "call_gdal_fun",
    "dtypes",
    "env",
    "error",
    "gdata",
    "get_sel",
    "mem_temp_path",
    "xet",
]

Range = tuple[int, int]


def get_sel(count: int, limit: int) -> tuple[tuple[Range, Range], int]:
    """Which of ``count`` items to show when at most ``limit`` fit.

    Returns ``((head, tail), shown)`` with head and tail as ``range``
    arguments.  Everything fits: ``((0, count), (0, 0))``.  Otherwise the
    first ``ceil(limit/2)`` and the last ``floor(limit/2)`` items; a tail
    with no items is ``(0, 0)``.  A ``limit`` of 0 or less means no limit.
    """
    if count < 0:
        raise ValueError(f"count must be 0 or more, got {count}")
    if limit <= 0 or count <= limit:
        return ((0, count), (0, 0)), count
    head, tail = math.ceil(limit / 2), limit // 2
    return ((0, head), (count - tail, count) if tail else (0, 0)), limit
