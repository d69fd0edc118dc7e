"""Opening GDAL datasets and holding one open for the user."""

from __future__ import annotations

import os
import posixpath
from collections.abc import Mapping, Sequence
from types import TracebackType
from typing import Any

import osgeo.gdal
from osgeo import _gdal, gdalconst

from .dtypes import RaterDataType
from .error import GDALError
from .gdalcall import call_gdal_fun

__all__ = ["GeoDatabase", "open_file"]

_MEM_PREFIX = "/vsimem/"


def open_file(
    in_src: str | os.PathLike[str],
    flags: int,
    allowed_drivers: Sequence[str] | None,
    open_ops: Mapping[str, Any] | Sequence[str] | None,
    sibling_files: Sequence[str] | None,
) -> GeoDatabase:
    """Open ``in_src`` with GDAL's extended open and return a GeoDatabase.

    The arguments are those of ``GDALOpenEx``: ``flags`` is a mask of
    gdal.OF_* bits, ``allowed_drivers`` the driver short names to try (empty:
    all), ``open_ops`` the open options, ``sibling_files`` the files beside
    the source (empty: GDAL looks on disk).  If the open for update fails,
    the source is opened once more read-only: callers ask for update from
    every driver able to create, which a read-only source such as a file
    inside a /vsizip/ archive cannot give.  Raises GDALError with GDAL's
    messages (from both attempts) when the source cannot be opened.
    """
    path = os.fspath(in_src)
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

    def attempt(open_flags: int) -> Any:
        return call_gdal_fun(_gdal.OpenEx, path, open_flags, drivers, options, siblings)

    where = f"{path!r}"
    hint = ""
    if drivers:
        where += f" with driver(s) {', '.join(drivers)}"
        hint = " (only those drivers were tried; an empty driver list lets GDAL try all)"
    try:
        return GeoDatabase(attempt(verbose))
    except GDALError as first:
        if not verbose & gdalconst.OF_UPDATE:
            raise GDALError(
                f"cannot open {where}: {_reason(first)}{hint}",
                function="OpenEx",
                messages=first.messages,
            ) from first
        try:
            return GeoDatabase(attempt(verbose & ~gdalconst.OF_UPDATE))
        except GDALError as second:
            raise GDALError(
                f"cannot open {where}: for update: {_reason(first)}; "
                f"read-only: {_reason(second)}{hint}",
                function="OpenEx",
                messages=first.messages + second.messages,
            ) from second


def _reason(exc: GDALError) -> str:
    return str(exc).removeprefix(f"{exc.function} failed: ")


class GeoDatabase:
    """An open GDAL dataset (raster, vector or both).

    ``handle`` is the binding's dataset object.  ``close()`` (or leaving a
    ``with`` block) flushes it and lets GDAL close it; a dataset whose path
    is under /vsimem/ is then also unlinked so in-memory datasets don't pile
    up -- pass ``unlink_memory=False`` to keep the in-memory file.  GDAL
    finishes closing when the last reference to ``handle`` is gone, so keep
    none of your own past ``close()``.
    """

    def __init__(self, handle: osgeo.gdal.Dataset, *, unlink_memory: bool = True) -> None:
        if handle is None:
            raise TypeError("GeoDatabase needs an open GDAL dataset, got None")
        if not isinstance(handle, osgeo.gdal.Dataset):
            raise TypeError(
                f"GeoDatabase needs an osgeo.gdal.Dataset, got {type(handle).__name__}"
            )
        self._handle: osgeo.gdal.Dataset | None = handle
        self._path: str = handle.GetDescription()
        self._unlink_memory = unlink_memory

    @property
    def handle(self) -> osgeo.gdal.Dataset:
        """The binding's dataset; raises ValueError once closed."""
        if self._handle is None:
            raise ValueError(
                f"GeoDatabase {self._path!r} is closed; open the source again to use it"
            )
        return self._handle

    @property
    def closed(self) -> bool:
        return self._handle is None

    @property
    def path(self) -> str:
        """The dataset's description, for a file its name."""
        return self._path

    @property
    def driver(self) -> str:
        """The short name of the GDAL driver, e.g. "GTiff"."""
        return self.handle.GetDriver().ShortName

    @property
    def band_count(self) -> int:
        return self.handle.RasterCount

    @property
    def xsize(self) -> int:
        """Raster width; 0 for a dataset without bands (GDAL says 512 there)."""
        return self.handle.RasterXSize if self.band_count else 0

    @property
    def ysize(self) -> int:
        """Raster height; 0 for a dataset without bands."""
        return self.handle.RasterYSize if self.band_count else 0

    @property
    def raster_size(self) -> tuple[int, int]:
        """(xsize, ysize)."""
        return self.xsize, self.ysize

    @property
    def band_dtypes(self) -> tuple[RaterDataType, ...]:
        """The data type of each band, first band first."""
        h = self.handle
        return tuple(
            RaterDataType(h.GetRasterBand(i).DataType) for i in range(1, h.RasterCount + 1)
        )

    @property
    def layer_count(self) -> int:
        return self.handle.GetLayerCount()

    @property
    def layer_names(self) -> tuple[str, ...]:
        h = self.handle
        return tuple(h.GetLayerByIndex(i).GetName() for i in range(h.GetLayerCount()))

    def close(self) -> None:
        """Flush and release the dataset; closing again does nothing."""
        handle, self._handle = self._handle, None
        if handle is None:
            return
        try:
            call_gdal_fun(_gdal.Dataset_FlushCache, handle)
        finally:
            # Dropping the last reference is what makes GDAL close the dataset.
            del handle
            if self._unlink_memory and self._path.startswith(_MEM_PREFIX):
                _unlink_with_sidecars(self._path)

    def __enter__(self) -> GeoDatabase:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        if self._handle is None:
            return f"<GeoDatabase {self._path!r} closed>"
        parts = []
        if self.band_count:
            noun = "band" if self.band_count == 1 else "bands"
            parts.append(f"{self.xsize}x{self.ysize}, {self.band_count} {noun}")
        if self.layer_count:
            noun = "layer" if self.layer_count == 1 else "layers"
            parts.append(f"{self.layer_count} {noun}")
        return f"<GeoDatabase {self._path!r} {self.driver} {', '.join(parts) or 'empty'}>"


def _unlink_with_sidecars(path: str) -> None:
    """Remove an in-memory dataset and the files GDAL keeps beside it.

    Siblings share the stem: x.tif.aux.xml, x.ovr, and for a shapefile
    x.dbf / x.shx.  A dataset that is a folder goes with all it holds.
    """
    folder, name = posixpath.split(path.rstrip("/"))
    stem = posixpath.splitext(name)[0]
    for entry in _gdal.ReadDir(folder) or []:
        if entry == stem or entry.startswith(stem + "."):
            full = posixpath.join(folder, entry)
            if _gdal.Unlink(full) != 0:
                _gdal.RmdirRecursive(full)
