"""Opening GDAL datasets and holding one open for the user."""

from __future__ import annotations

import os
import warnings
import weakref
from collections.abc import Mapping, Sequence
from types import TracebackType
from typing import Any

import osgeo.gdal
from osgeo import _gdal, gdalconst

from .dataset_views import Array, Band, Layer
from .dtypes import RaterDataType
from .error import GDALError, GDALWarning
from .gdalcall import MEM_ROOT, call_gdal_fun, temp_path_token

__all__ = ["GeoDatabase", "open_dataset", "open_file"]

MODES = ("update", "read-only")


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
    inside a /vsizip/ archive cannot give.  Flags without gdal.OF_UPDATE
    open read-only and nothing is written to the source.  Raises GDALError
    with GDAL's messages (from both attempts, on ``.messages``) when the
    source cannot be opened.  What is opened stays the caller's: closing
    the GeoDatabase never removes it.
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
    if drivers:
        where += f" with driver{'s' if len(drivers) > 1 else ''} {', '.join(drivers)}"
    mode = "update" if verbose & gdalconst.OF_UPDATE else "read-only"
    try:
        return GeoDatabase(attempt(verbose), claim_temporary=False, mode=mode)
    except GDALError as first:
        if not verbose & gdalconst.OF_UPDATE:
            raise GDALError(
                f"cannot open {where}: {_reason(first)}",
                function="OpenEx",
                messages=first.messages,
            ) from first
        try:
            return GeoDatabase(attempt(verbose & ~gdalconst.OF_UPDATE), claim_temporary=False,
                               mode="read-only")
        except GDALError as second:
            reason = _reason(second)
            # A missing file fails both attempts alike: saying it twice only
            # hides that there was one reason.
            if _reason(first) != reason:
                reason += f" (opening it for update had failed first: {_reason(first)})"
            raise GDALError(
                f"cannot open {where}: {reason}",
                function="OpenEx",
                messages=first.messages + second.messages,
            ) from second


def _reason(exc: GDALError) -> str:
    return str(exc).removeprefix(f"{exc.function} failed: ")


class GeoDatabase:
    """An open GDAL dataset (raster, vector, multidimensional, or several).

    ``handle`` is the binding's dataset object.  ``close()`` (or leaving a
    ``with`` block) flushes it and lets GDAL close it.  GDAL finishes
    closing when the last reference to ``handle`` is gone, so keep none of
    your own past ``close()``.

    What is on disk or in memory stays, with one exception: a dataset
    created with no path (``create(None)``) lives at a path the package made
    up with :func:`~.gdalcall.mem_temp_path`, which nobody else knows, and
    closing releases it, that is the in-memory files GDAL lists as the
    dataset's own (its file list, taken while it is still open).  A path
    the caller named, opened or created, in memory or on disk, is never
    removed.  ``claim_temporary=False`` keeps even such a temporary: the
    GeoDatabase then only closes the dataset.

    ``mode`` says how the dataset was opened, "update" or "read-only"; the
    binding cannot tell, so whoever opened the handle says so (a dataset
    just created is open for update).

    ``band(i)``, ``layer(name_or_index)`` and ``array(name)`` give views
    that reach GDAL through this object: once it is closed they raise
    ValueError instead of touching a dataset that is gone.
    """

    def __init__(
        self,
        handle: osgeo.gdal.Dataset,
        *,
        claim_temporary: bool = True,
        mode: str = "update",
    ) -> None:
        if handle is None:
            raise TypeError("GeoDatabase needs an open GDAL dataset, got None")
        if not isinstance(handle, osgeo.gdal.Dataset):
            raise TypeError(
                f"GeoDatabase needs an osgeo.gdal.Dataset, got {type(handle).__name__}"
            )
        if mode not in MODES:
            raise ValueError(f"mode must be 'update' or 'read-only', got {mode!r}")
        self._mode = mode
        self._handle: osgeo.gdal.Dataset | None = handle
        self._path: str = handle.GetDescription()
        self._driver_name: str = handle.GetDriver().ShortName
        self._token: str | None = None
        self._born: set[str] = set()
        token = temp_path_token(self._path) if claim_temporary else None
        # Two GeoDatabases over the same temporary (one wrapping the other's
        # handle) would release it twice, the first while the second is in
        # use: the first one to claim it owns it.
        if token is not None and _owners.setdefault(token, self) is self:
            self._token = token
            # Files the create wrote that no list names (ILWIS's .mp#,
            # NWT_GRD's .tab): only its creator knew the name until now.
            self._born = _entries(token)

    @property
    def handle(self) -> osgeo.gdal.Dataset:
        """The binding's dataset; raises ValueError once closed."""
        if self._handle is None:
            raise ValueError(
                f"GeoDatabase {self._path!r} is closed; open the source again to use it"
            )
        return self._handle

    @property
    def mode(self) -> str:
        """"update" or "read-only", as the dataset was opened or created."""
        return self._mode

    @property
    def closed(self) -> bool:
        return self._handle is None

    @property
    def path(self) -> str:
        """The dataset's description, for a file its name."""
        return self._path

    @property
    def temporary(self) -> bool:
        """Whether closing releases the dataset's in-memory files."""
        return self._token is not None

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

    @property
    def multidimensional(self) -> bool:
        """Whether GDAL opened the data as arrays in groups rather than as bands.

        ``Driver.open`` with a raster driver asks for multidimensional data
        too, so a Zarr or HDF5 source comes as arrays under a root group,
        with no bands; so does a netCDF one opened with
        gdal.OF_MULTIDIM_RASTER.  (A dataset with bands may have a root
        group as well, as a Zarr raster does: it counts as a raster.)
        """
        return self.band_count == 0 and self._root_group() is not None

    @property
    def array_names(self) -> tuple[str, ...]:
        """The names of the arrays in the root group; () without one."""
        root = self._root_group()
        return tuple(root.GetMDArrayNames() or ()) if root is not None else ()

    @property
    def subdatasets(self) -> list[tuple[str, str]]:
        """(name, description) of each subdataset GDAL lists; open a name to use it."""
        return [(name, text) for name, text in self.handle.GetSubDatasets() or ()]

    def band(self, index: int) -> Band:
        """A view of raster band ``index``, counted from 1 as GDAL counts bands."""
        return Band(self, index)

    def layer(self, key: int | str) -> Layer:
        """A view of a vector layer, by name or by index from 0 as GDAL counts layers."""
        return Layer(self, key)

    def array(self, name: str) -> Array:
        """A view of a multidimensional array of the root group (or by full name "/g/a")."""
        return Array(self, name)

    def _root_group(self) -> Any:
        return self.handle.GetRootGroup()

    def close(self) -> None:
        """Flush and release the dataset; closing again does nothing."""
        handle, self._handle = self._handle, None
        if handle is None:
            return
        token, self._token = self._token, None
        owned: set[str] = set()
        before: set[str] = set()
        try:
            if token is not None:
                before = _entries(token)
                # Before the flush GDAL lists the sidecars it is about to
                # write (a changed .aux.xml); after it, what the flush made.
                owned.update(_file_list(handle))
            call_gdal_fun(_gdal.Dataset_FlushCache, handle)
        finally:
            if token is not None:
                owned.update(_file_list(handle))
                owned.add(self._path)
                owned.update(self._born)
                driver = handle.GetDriver().ShortName
            # Dropping the last reference is what makes GDAL close the dataset.
            # Dropped inside the call wrapper, what GDAL reports while closing
            # (a GeoPackage raster never georeferenced) is raised as GDALError
            # instead of being printed as an error the deallocator ignored.
            held = [handle]
            del handle
            try:
                call_gdal_fun(_gdal_close, held)
            finally:
                if token is not None:
                    if _owners.get(token) is self:
                        del _owners[token]
                    owned.update(_reopened_file_list(self._path, driver))
                    # What the flush, the close and the reopen wrote under the
                    # token is the dataset's too, listed or not (GML's .xsd).
                    owned.update(_entries(token) - before)
                    _release(token, owned)

    def __enter__(self) -> GeoDatabase:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()

    def copy_to(self, driver: Any, out_dst: str | os.PathLike[str] | None = None) -> GeoDatabase:
        """A copy written with ``driver`` (a Driver or a short name); None: in memory.

        Rasters go through GDAL's CreateCopy (so COG, PNG, JPEG write too),
        vector data through its vector translation, with the driver's
        chosen creation options.  An in-memory copy is released on close.
        """
        from .writing import copy_to
        return copy_to(self, driver, out_dst)

    def create_layer(self, name: str, geometry: Any = "Unknown", srs: Any = None,
                     fields: Mapping[str, str] | None = None, **options: Any) -> None:
        """Add a layer: an OGR geometry type name or code, an EPSG code or other
        definition (or an osr.SpatialReference), field names to OGR field type
        names, and layer creation options by name.
        """
        from .writing import create_layer
        create_layer(self, name, geometry, srs, fields, **options)

    def __repr__(self) -> str:
        if self._handle is None:
            return f"<GeoDatabase {self._path!r} closed>"
        parts = []
        if self.band_count:
            parts.append(f"{self.xsize}x{self.ysize}, {_count(self.band_count, 'band')}")
        if self.layer_count:
            parts.append(_count(self.layer_count, "layer"))
        if self.multidimensional:
            parts.append(f"multidimensional, {_count(len(self.array_names), 'array')}")
        subdatasets = len(self.subdatasets)
        if subdatasets:
            parts.append(_count(subdatasets, "subdataset"))
        held = ", ".join(parts) or "empty"
        return f"<GeoDatabase {self._path!r} {self.driver} {held}, {self._mode}>"

    def _repr_html_(self) -> str:
        """The notebook view: what the dataset holds, laid out as in the driver views."""
        from .dataset_html import dataset_html

        return dataset_html(self)


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}{'' if n == 1 else 's'}"


# token -> the GeoDatabase that releases that temporary; weak, so a
# GeoDatabase dropped unclosed leaves nothing behind here.
_owners: weakref.WeakValueDictionary[str, GeoDatabase] = weakref.WeakValueDictionary()


def _gdal_close(held: list[osgeo.gdal.Dataset]) -> None:
    held.clear()


# The name a failure at close is reported under: what GDAL runs then.
_gdal_close.__qualname__ = _gdal_close.__name__ = "GDALClose"


def _file_list(handle: osgeo.gdal.Dataset) -> list[str]:
    # An empty name stands for a file GDAL wrote but did not note (a new
    # shapefile's .prj in GDAL 3.6).
    return [f for f in handle.GetFileList() or [] if f]


def _reopened_file_list(path: str, driver: str) -> list[str]:
    """The file list of a fresh read-only open of ``path``; [] if it won't open.

    The list of the dataset in use can miss files: GDAL looks for sidecars
    among the names it saw at open time, so an .aux.xml written since is
    not listed once flushed, and a new shapefile's .prj shows as "".
    Opened afresh, the dataset lists what it consists of now.
    """
    if _gdal.VSIStatL(path) is None:  # nothing was written (a MEM dataset)
        return []
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", GDALWarning)
            again = call_gdal_fun(
                _gdal.OpenEx, path, gdalconst.OF_RASTER | gdalconst.OF_VECTOR, [driver], [], []
            )
    except GDALError:
        return []
    return _file_list(again) if again is not None else []


def _entries(token: str) -> set[str]:
    """The paths of the entries of the in-memory folder named by ``token``."""
    names = call_gdal_fun(_gdal.ReadDir, MEM_ROOT) or []
    return {f"{MEM_ROOT}/{name}" for name in names if name.startswith(token)}


def _release(token: str, files: set[str]) -> None:
    """Remove the files of the temporary named by ``token``.

    GDAL's list may name files that are not the dataset's own: a VRT lists
    its sources.  Only those under the temporary's own name go: that name
    is unique to the dataset, and every file it makes (``<token>.tif.aux.xml``,
    ``<token>.shx``, ``<token>T.dbf``, ``<token>.zarr/...``) starts with it.
    A folder so named goes whole (a Zarr store, PDS4's table folder, which
    gains files at close that no list names).  Some drivers list a name in
    another letter case than the one they wrote (MiraMon's ``T.DBF``).
    """
    prefix = f"{MEM_ROOT}/{token}"
    present = _entries(token)
    by_case = {p.casefold(): p for p in present}
    targets = set()
    for path in files:
        if not path.startswith(prefix):
            continue
        top, inside, _ = path[len(MEM_ROOT) + 1:].partition("/")
        path = f"{MEM_ROOT}/{top}" if inside else path
        targets.add(path if path in present else by_case.get(path.casefold(), path))
    for path in sorted(targets):
        stat = _gdal.VSIStatL(path)
        if stat is None:  # listed but never written, or gone with its folder
            continue
        remove = _gdal.RmdirRecursive if stat.IsDirectory() else _gdal.Unlink
        call_gdal_fun(remove, path)


# Last: it builds GeoDatabase objects, so it needs this module complete.
from .dataset_open import open_dataset  # noqa: E402
