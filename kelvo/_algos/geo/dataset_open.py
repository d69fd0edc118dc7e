"""Opening a dataset read-only by default, writing nothing unless asked to."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

from osgeo import _gdal, gdalconst

from .error import FormatError, GDALError
from .gdalcall import call_gdal_fun, collect
from .paths import fs_path, refuse_special_file

if TYPE_CHECKING:
    from .geodatabase import GeoDatabase

__all__ = ["open_dataset"]

_CLASSIC = gdalconst.OF_RASTER | gdalconst.OF_VECTOR


def open_dataset(
    path: str | os.PathLike[str],
    driver: Any = None,
    *,
    update: bool = False,
    multidimensional: bool | None = None,
    **open_options: Any,
) -> GeoDatabase:
    """Open ``path`` and return a GeoDatabase; read-only unless ``update=True``.

    Read-only writes nothing: GDAL's sidecar (``.aux.xml``) is off for the
    dataset, and what would change it through ``handle`` and the bands,
    layers, groups and arrays taken from it (a no-data value, metadata,
    statistics computed and stored) is refused at the call with
    :class:`io.UnsupportedOperation` naming ``update=True``, before GDAL
    writes anything into the source or beside it.  ``update=True`` opens
    for update or fails; it never falls back to read-only.

    ``path`` is a ``str``, ``bytes`` or path object; a name with a NUL is
    refused with ValueError, as ``open()`` refuses it, and so is a FIFO,
    socket or device, which GDAL would block reading.  GDAL's messages
    about a source it opens all the same (a coordinate system it cannot
    read) are issued as GDALWarning at the caller's line and kept on the
    dataset's ``messages``.

    ``driver`` is a ``Driver`` object or a short name such as "GTiff": only
    that driver is tried, and the ``open_options`` names are checked against
    its open options (FormatError with the nearest name).  With a Driver
    object its chosen open options apply too, under the keywords.  ``None``
    lets GDAL choose, and passes the options on unchecked.

    Raster and vector data open as bands and layers (a container such as a
    netCDF file with several variables lists them in ``subdatasets``); a
    source that only opens as arrays (Zarr, HDF5, netCDF groups) is opened
    as multidimensional data.  ``multidimensional=True`` asks for arrays
    only, ``False`` never for arrays.  (GDAL's open options are upper case,
    so no option can be mistaken for these keywords.)
    """
    from .geodatabase import GeoDatabase

    source = fs_path(path)
    refuse_special_file(source)
    drivers, options = _driver_and_options(driver, open_options)
    update_flag = gdalconst.OF_UPDATE if update else 0
    if multidimensional is None:
        kinds = [_CLASSIC, gdalconst.OF_MULTIDIM_RASTER]
    elif multidimensional:
        kinds = [gdalconst.OF_MULTIDIM_RASTER]
    else:
        kinds = [_CLASSIC]
    failures: list[GDALError] = []
    for kind in kinds:
        flags = kind | update_flag | gdalconst.OF_VERBOSE_ERROR
        try:
            with collect() as messages:
                handle = _open(source, flags, drivers, options, read_only=not update)
        except GDALError as exc:
            failures.append(exc)
            continue
        return GeoDatabase(handle, claim_temporary=False,
                           mode="update" if update else "read-only", messages=messages)
    where = repr(source) + (f" with driver {drivers[0]}" if drivers else "")
    if update:
        where += " for update"
    reasons: list[str] = []
    for failure in failures:
        reason = str(failure).removeprefix(f"{failure.function} failed: ")
        if reason not in reasons:
            reasons.append(reason)
    raise GDALError(
        f"cannot open {where}: {'; '.join(reasons)}",
        function="OpenEx",
        messages=[m for failure in failures for m in failure.messages],
    ) from failures[-1]


def _driver_and_options(driver: Any, given: dict[str, Any]) -> tuple[list[str], dict[str, Any]]:
    if driver is None:
        return [], dict(given)
    from .driver import Driver

    if isinstance(driver, str):
        chosen: dict[str, Any] = {}
        name = driver
    elif isinstance(driver, Driver):
        chosen = driver.open_options
        name = driver.name
    else:
        raise TypeError(f"driver must be a Driver, a driver's short name or None, "
                        f"got {type(driver).__name__}")
    # A driver object of its own: the caller's keeps the options it had.
    checker = Driver(name)
    if given:
        checker.set_open_options(**given)
    return [checker.name], {**chosen, **checker.open_options}


@contextlib.contextmanager
def _config(key: str, value: str) -> Iterator[None]:
    """``key`` set to ``value`` on this thread only, for the block."""
    before = call_gdal_fun(_gdal.GetThreadLocalConfigOption, key, None)
    call_gdal_fun(_gdal.SetThreadLocalConfigOption, key, value)
    try:
        yield
    finally:
        call_gdal_fun(_gdal.SetThreadLocalConfigOption, key, before)


def _open(source: str, flags: int, drivers: list[str], options: dict[str, Any],
          read_only: bool) -> Any:
    if not read_only:
        return call_gdal_fun(_gdal.OpenEx, source, flags, drivers, options, [], stacklevel=None)
    # GDAL reads GDAL_PAM_ENABLED once per dataset, when it first sets up
    # the dataset's auxiliary metadata, and keeps the answer for the
    # dataset's life; some drivers do that at open, GeoTIFF on the first
    # metadata read.  Both happen here, so the sidecar stays off for this
    # dataset only, whatever is done with it later, and other datasets
    # keep the user's setting.
    with _config("GDAL_PAM_ENABLED", "NO"):
        handle = call_gdal_fun(_gdal.OpenEx, source, flags, drivers, options, [], stacklevel=None)
        call_gdal_fun(handle.GetMetadata, stacklevel=None)
        for i in range(1, handle.RasterCount + 1):
            call_gdal_fun(handle.GetRasterBand(i).GetMetadata, stacklevel=None)
    return handle
