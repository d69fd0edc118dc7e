"""The names the driver extension imports from Python, gathered in one place.

The extension binds ``error``, ``gdata``, ``dtypes``, ``call_gdal_fun``,
``xet``, ``env``, ``mem_temp_path`` and ``_gdal`` from here as it loads, and
``get_sel`` when it draws the registry.  The extension itself imports this
module, so this module imports only modules below the extension, and none
of them imports the extension: the package's floors are in its
``__init__``.  ``get_sel`` is defined here; everything else is another
module's, re-exported under the name the extension asks for.
"""

from __future__ import annotations

import importlib
import math

# Importing osgeo.gdal makes the binding return osgeo.gdal.Dataset / Driver
# proxies instead of bare SWIG pointers.  Its exception setting is the
# user's and is left as it is.
import osgeo.gdal  # noqa: F401
from osgeo import _gdal

from . import dtypes, env, error, gdata
# Loaded for gdata, whose builders sit below it and so look it up rather
# than import it: the extension's driver and registry views get their
# option problems and their notes on flags GDAL does not publish from it.
from . import driver_html  # noqa: F401

# Not typing's: importing typing costs more than the rest of this import.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from types import ModuleType
    from typing import Any
else:
    ModuleType = type(math)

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


class _OnFirstUse(ModuleType):
    """A module whose contents are another module's, imported when first read.

    The extension binds ``xet`` as it loads but parses option lists only
    when a catalogue is asked for; ElementTree (and the re, enum and copy it
    brings) would otherwise cost every import more than all the rest.  The
    first attribute read imports the real module and takes its namespace
    over, so every later read is an ordinary module attribute.
    """

    def __getattr__(self, name: str) -> Any:
        real = importlib.import_module(self.__name__)
        self.__dict__.update(real.__dict__)
        try:
            return self.__dict__[name]
        except KeyError:
            raise AttributeError(f"module {self.__name__!r} has no attribute {name!r}") from None


xet = _OnFirstUse("xml.etree.ElementTree")


def mem_temp_path(ext: str = "") -> str:
    """:func:`.temporary.mem_temp_path`: a fresh path under ``/vsimem/kelvo/`` ending in ``ext``.

    Imported when first called: the temporaries' bookkeeping (threads,
    weak references) is for the creates that ask for one.
    """
    from .temporary import mem_temp_path as make

    return make(ext)


def call_gdal_fun(fn: Any, *args: Any) -> Any:
    """:func:`.gdalcall.call_gdal_fun`, saying so when a dataset cannot be made in memory.

    The driver's ``create(None)`` asks GDAL for a dataset at a path made up
    for it under ``/vsimem/``; a driver that cannot write there fails with
    a message about a path the user never gave.  What a failed create left
    at such a path is removed: nobody else knows it.
    """
    from .gdalcall import call_gdal_fun as call
    from .temporary import failed_create

    try:
        # 3: the caller of this function (for the driver module, the user).
        return call(fn, *args, stacklevel=3)
    except error.GDALError as failure:
        better = None
        if fn is _gdal.Driver_Create and len(args) >= 2 and isinstance(args[1], str):
            better = failed_create(args[0], args[1], failure)
        if better is None:
            raise
        raise better from failure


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
