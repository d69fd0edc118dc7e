"""Creating a dataset with the driver's dataset creation options.

A VectorDriver's creation options are its layer options, so its ``create``
has no way to say what the dataset itself should be (a GeoPackage's
``VERSION``, a shapefile folder's ``SPATIALITE``).  :func:`create_dataset`
takes the driver's dataset creation options (``DMD_CREATIONOPTIONLIST``)
for raster and vector drivers alike, checks them first as GDAL would, and
otherwise creates as the drivers' own ``create`` does: no path means an
in-memory dataset, released when the returned GeoDatabase is closed.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

from osgeo import _gdal, gdal

from .dtypes import get_raster_dtype_code
from .error import FormatError, GDALError
from .gdalmeta import has_flag
from .gdalcall import call_gdal_fun, mem_temp_path
from .options import option_values, resolve_options, with_chosen
from .temporary import failed_create

if TYPE_CHECKING:
    from .geodatabase import GeoDatabase

__all__ = ["create_dataset"]


def create_dataset(driver: Any, out_dst: str | os.PathLike[str] | None = None,
                   xsize: int | None = None, ysize: int | None = None,
                   bands: int | None = None, dtype: Any = "Float32", *,
                   check_options: bool = True, **options: Any) -> GeoDatabase:
    """Create a new dataset with ``driver`` and return it open for update.

    ``driver`` is a Driver, RasterDriver or VectorDriver, or a short name.
    A raster dataset takes ``xsize``, ``ysize`` and ``bands`` (and
    ``dtype``), in the order of ``RasterDriver.create`` and GDAL's Create;
    a vector one none of them.  A
    RasterDriver always makes a raster, a VectorDriver a vector dataset; a
    generic driver or a short name makes a raster when sizes are given.
    ``out_dst=None`` creates it in memory, released on close.

    ``options`` are dataset creation options: names in any ASCII letter
    case, aliases and wildcards as GDAL matches them, added to the values
    chosen on ``driver`` where its creation catalogue is the dataset list
    (a RasterDriver's).  They are checked first: any problem raises
    FormatError before anything is made.  ``check_options=False`` hands
    them to GDAL as given.
    """
    from .driver import Driver, VectorDriver
    from .geodatabase import GeoDatabase

    target = driver if isinstance(driver, Driver) else Driver(driver) if isinstance(
        driver, str) else None
    if target is None:
        raise TypeError(f"driver must be a Driver or a driver short name, "
                        f"not {type(driver).__name__}")
    sizes = (xsize, ysize, bands)
    raster = not isinstance(target, VectorDriver) and (
        target.is_raster and (any(s is not None for s in sizes) or not target.is_vector))
    handle = gdal.GetDriverByName(target.name)
    if not has_flag(handle, "DCAP_CREATE"):
        raise FormatError(f"the {target.name} driver cannot create datasets; it writes "
                          f"copies only: make the data with another driver and use "
                          f"copy_to({target.name!r}, ...)")
    if raster:
        if any(s is None for s in sizes):
            raise TypeError("a raster dataset needs xsize, ysize and bands")
        shape = (xsize, ysize, bands, get_raster_dtype_code(dtype))
    else:
        if any(s is not None for s in sizes):
            raise TypeError(f"xsize, ysize and bands are for raster datasets; the "
                            f"{target.name} driver makes a vector one here")
        shape = (0, 0, 0, gdal.GDT_Unknown)
    values = _with_chosen(target, options)
    values = resolve_options(target, "dataset", values, check_values=check_options)
    path = os.fspath(out_dst) if out_dst is not None else mem_temp_path(target.extension)
    try:
        made = call_gdal_fun(_gdal.Driver_Create, handle, path, *shape, values, stacklevel=3)
    except GDALError as exc:
        better = None
        if out_dst is None:
            better = failed_create(handle, path, exc)
        if better is None:
            raise
        raise better from exc
    return GeoDatabase(made)


def _with_chosen(target: Any, given: dict[str, Any]) -> dict[str, Any]:
    """The values chosen on the driver for its dataset list, then those given.

    A given name replaces the chosen value of the option it stands for,
    whichever spelling either uses.
    """
    from .driver import read_xml_to_dict

    chosen = option_values(target, "dataset")
    if not chosen or not given:
        return {**chosen, **given}
    catalogue = read_xml_to_dict(target._get_metadata_item_("DMD_CREATIONOPTIONLIST"))
    return with_chosen(catalogue, chosen, given)
