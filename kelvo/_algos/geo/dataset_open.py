"""Opening a dataset's handle: read-only by default, writing nothing unless asked to.

The opening itself, without the object that holds the dataset: it gives
:mod:`.geodatabase` a handle and GDAL's messages, and geodatabase's
``open_dataset`` and ``open_file`` wrap them.  Both explain a failure
through :func:`.error.cannot_open`.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator, Mapping, Sequence
from typing import Any

from osgeo import _gdal, gdalconst

from .error import GDALError, GDALMessage, cannot_open
from .gdalcall import call_gdal_fun, collect
from .options import resolve_options, with_chosen
from .paths import fs_path, refuse_special_file

__all__ = ["Opened", "open_source", "open_with"]

_CLASSIC = gdalconst.OF_RASTER | gdalconst.OF_VECTOR

Opened = tuple[Any, str, list[GDALMessage]]
"""What an open gives: the dataset handle, its mode ("update" or "read-only"), GDAL's messages."""


def open_source(
    path: str | os.PathLike[str],
    driver: Any = None,
    *,
    update: bool = False,
    multidimensional: bool | None = None,
    check_options: bool = True,
    open_options: Mapping[str, Any] | None = None,
) -> Opened:
    """The opening of ``geodatabase.open_dataset``, as a handle; its docstring says how."""
    source = fs_path(path)
    refuse_special_file(source)
    drivers, options = _driver_and_options(driver, dict(open_options or {}), check_options)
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
        return handle, "update" if update else "read-only", messages
    raise cannot_open(source, failures, drivers=drivers, for_update=update) from failures[-1]


def open_with(
    path: str | os.PathLike[str],
    flags: int,
    allowed_drivers: Sequence[str] | None,
    open_ops: Mapping[str, Any] | Sequence[str] | None,
    sibling_files: Sequence[str] | None,
) -> Opened:
    """The opening of ``geodatabase.open_file``, as a handle: GDAL's extended open.

    An open for update that fails is tried once more read-only.
    """
    source = fs_path(path)
    refuse_special_file(source)
    # The binding rejects None for its list arguments ("not a sequence") but
    # turns an empty list into NULL, which GDAL reads as "not given": no
    # driver filter, and for siblings "look on disk".  A non-empty sibling
    # list is taken as the whole directory listing, so sidecars (.dbf, .tfw)
    # missing from it are not found.
    drivers = list(allowed_drivers or [])
    options = open_ops or []
    siblings = list(sibling_files or [])
    # Without OF_VERBOSE_ERROR a failed open says nothing, leaving no reason.
    verbose = int(flags) | gdalconst.OF_VERBOSE_ERROR

    def attempt(open_flags: int) -> Opened:
        with collect() as messages:
            handle = call_gdal_fun(_gdal.OpenEx, source, open_flags, drivers, options, siblings,
                                   stacklevel=None)
        return handle, "update" if open_flags & gdalconst.OF_UPDATE else "read-only", messages

    try:
        return attempt(verbose)
    except GDALError as first:
        if not verbose & gdalconst.OF_UPDATE:
            raise cannot_open(source, [first], drivers=drivers) from first
        try:
            return attempt(verbose & ~gdalconst.OF_UPDATE)
        except GDALError as second:
            reason = second.reason
            # A missing file fails both attempts alike: saying it twice only
            # hides that there was one reason.
            if first.reason != reason:
                reason += f" (opening it for update had failed first: {first.reason})"
            raise cannot_open(source, [first, second], drivers=drivers,
                              reason=reason) from second


def _driver_and_options(driver: Any, given: dict[str, Any], check_options: bool
                        ) -> tuple[list[str], dict[str, Any]]:
    if driver is None:
        return [], given
    from .driver import Driver

    if isinstance(driver, str):
        target = Driver(driver)  # its chosen values: the configured defaults
    elif isinstance(driver, Driver):
        target = driver
    else:
        raise TypeError(f"driver must be a Driver, a driver's short name or None, "
                        f"got {type(driver).__name__}")
    chosen = {k: v for k, v in target.open_options.items() if v is not None}
    given = resolve_options(target, "open", given, check_values=check_options)
    return [target.name], with_chosen(target.open_options_info, chosen, given)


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
