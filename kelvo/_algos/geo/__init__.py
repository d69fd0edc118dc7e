"""Geospatial algorithms of kelvo, over GDAL: GDAL's drivers and datasets as Python objects.

What users import is named here, in ``__all__``::

    from kelvo._algos.geo import Driver, RasterDriver, open_dataset, formats, check

- the driver classes ``Driver``, ``RasterDriver``, ``VectorDriver`` and the
  registry ``DriveStatistics`` (the extension module ``driver``);
- ``open_dataset`` and what it and the drivers return: ``GeoDatabase`` and
  its ``Band``, ``Layer`` and ``Array`` views;
- ``check`` and ``OptionProblem``, option values checked as GDAL would;
- ``formats``, the questions about drivers that open nothing, and ``env``,
  the editable defaults;
- the errors and warnings ``GDALError``, ``FormatError``, ``GDALWarning``
  and ``GDALMessage``, and the raster data types ``RaterDataType``.

Each name is imported when it is first used, so ``import kelvo._algos.geo``
costs next to nothing: it loads no GDAL and, of the package, only the
finder that explains a missing compiled module (``buildhint``).

The rule for the modules of the package: the ones named above
(``driver``, ``geodatabase``, ``options``, ``formats``, ``env``, ``error``) are
documented and may be imported as before; every other module is
implementation, private by this rule rather than by an underscore (the
extension's fixed imports name ``base`` and ``geodatabase`` as they are),
and may change without notice.  Inside the package a module uses another's
public names only, never a name with a leading underscore, and it imports
only from its own floor or from those below it.  The floors, bottom first:

0. error, env, paths, gdalversion, gdalmeta, read_only, gdal_validator, buildhint: rules, settings, GDAL's own checks and the missing-build message, importing nothing of ours
1. temporary, gdalcall, dtypes, gdal_numbers: the in-memory temporary, calling GDAL, its data types and numbers
2. option_lists, gdata, replace, copy_checks: GDAL's option lists, the notebook builders, writing beside a destination and what a copy refuses
3. option_check, option_trial, option_html, driver_html: values checked against one option list, the trial, the notebook views' additions
4. base: the names the driver extension imports
5. driver: the extension
6. options, option_merge, formats, dataset_views, dataset_open, dataset_html, writing, layer_create: checks and questions about the driver objects, opening datasets, their views, writing them
7. geodatabase, dataset_create: the open dataset, as the extension asks for it, and a new one with its dataset options
8. check_command, cli, __main__: the command line
9. __init__: this surface

The extension reaches up once, as it must: it imports ``geodatabase`` when
it opens or creates a dataset.  ``tests/test_package_layout.py`` holds the
package to all of this.
"""

from __future__ import annotations

import importlib

from . import buildhint as _buildhint

# From a checkout whose compiled module is missing, importing it says why.
_buildhint.install()

# Not typing's: importing typing would cost the bare import more than all
# the rest of it.  Type checkers take any TYPE_CHECKING as theirs.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from . import env, formats
    from .dataset_views import Array, Band, Layer
    from .driver import DriveStatistics, Driver, RasterDriver, VectorDriver
    from .dtypes import RaterDataType
    from .error import FormatError, GDALError, GDALMessage, GDALWarning
    from .geodatabase import GeoDatabase, open_dataset
    from .options import OptionProblem, check

# Public name -> the module that holds it; a module's own name is the module.
_HOME = {
    "Driver": "driver",
    "RasterDriver": "driver",
    "VectorDriver": "driver",
    "DriveStatistics": "driver",
    "GeoDatabase": "geodatabase",
    "open_dataset": "geodatabase",
    "Band": "dataset_views",
    "Layer": "dataset_views",
    "Array": "dataset_views",
    "check": "options",
    "OptionProblem": "options",
    "formats": "formats",
    "env": "env",
    "FormatError": "error",
    "GDALError": "error",
    "GDALMessage": "error",
    "GDALWarning": "error",
    "RaterDataType": "dtypes",
}

__all__ = [
    "Array",
    "Band",
    "DriveStatistics",
    "Driver",
    "FormatError",
    "GDALError",
    "GDALMessage",
    "GDALWarning",
    "GeoDatabase",
    "Layer",
    "OptionProblem",
    "RaterDataType",
    "RasterDriver",
    "VectorDriver",
    "check",
    "env",
    "formats",
    "open_dataset",
]


def __getattr__(name: str) -> Any:
    home = _HOME.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    module = importlib.import_module(f".{home}", __name__)
    value = module if home == name else getattr(module, name)
    globals()[name] = value  # the next lookup is an ordinary one
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
