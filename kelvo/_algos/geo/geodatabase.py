"""Opening GDAL datasets and holding one open for the user."""

from __future__ import annotations

import contextlib
import os
import threading
import weakref
from collections.abc import Callable, Iterator, Mapping, Sequence
from types import TracebackType
from typing import Any

import osgeo.gdal
from osgeo import _gdal, gdalconst

from .dataset_views import Array, Band, Layer
from .dtypes import RaterDataType
from .error import GDALMessage
from .dataset_open import open_source, open_with
from .gdalcall import call_gdal_fun, collect, messages_for
from .read_only import guard
from .temporary import Temporary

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
    inside a /vsizip/ archive cannot give.  A dataset opened read-only
    (without gdal.OF_UPDATE, or by that fallback) refuses changes at the
    call, so nothing is written to the source.  ``in_src`` with a NUL, or
    naming a FIFO or device, raises ValueError before GDAL is asked.  GDAL's
    complaints about a source it opens all the same are warnings at the
    caller's line and stay on the dataset's ``messages``.  Raises GDALError
    with GDAL's messages (from both attempts, on ``.messages``) when the
    source cannot be opened.  What is opened stays the caller's: closing
    the GeoDatabase never removes it.
    """
    handle, mode, messages = open_with(in_src, flags, allowed_drivers, open_ops, sibling_files)
    return GeoDatabase(handle, claim_temporary=False, mode=mode, messages=messages)


def open_dataset(
    path: str | os.PathLike[str],
    driver: Any = None,
    *,
    update: bool = False,
    multidimensional: bool | None = None,
    check_options: bool = True,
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
    that driver is tried, and the ``open_options`` are checked against its
    open options first, as ``options.check`` checks them: names matched as
    GDAL matches them (any ASCII letter case, aliases, wildcards, so
    ``num_threads=2`` is NUM_THREADS), values as GDAL reads them.  Any
    problem (an unknown name gets the nearest one) raises FormatError,
    its ``.problems`` listing them all, before anything is opened;
    ``check_options=False`` hands the options to GDAL as given.  With a
    Driver object its chosen open options apply too, under the keywords.
    ``None`` lets GDAL choose, and passes the options on unchecked.

    Raster and vector data open as bands and layers (a container such as a
    netCDF file with several variables lists them in ``subdatasets``); a
    source that only opens as arrays (Zarr, HDF5, netCDF groups) is opened
    as multidimensional data.  ``multidimensional=True`` asks for arrays
    only, ``False`` never for arrays.  (No GDAL open option is named like
    these keywords.)
    """
    handle, mode, messages = open_source(
        path, driver, update=update, multidimensional=multidimensional,
        check_options=check_options, open_options=open_options)
    return GeoDatabase(handle, claim_temporary=False, mode=mode, messages=messages)


class GeoDatabase:
    """An open GDAL dataset (raster, vector, multidimensional, or several).

    ``handle`` is the binding's dataset object.  ``close()`` (or leaving a
    ``with`` block) flushes it and lets GDAL close it.  GDAL finishes
    closing when the last reference to ``handle`` is gone, so keep none of
    your own past ``close()``.

    What is on disk or in memory stays, with one exception: a dataset
    created with no path (``create(None)``, ``copy_to(driver)``) lives at a
    path the package made up for it (:mod:`.temporary`), and closing
    releases it: the in-memory files that belong to it.  So does dropping
    the GeoDatabase unclosed, when it is collected; ``close()`` releases
    it at once.  Only the first GeoDatabase over a dataset at exactly such
    a path made by the package is a temporary: a path the caller named,
    opened or created, in memory or on disk, is never removed, whatever
    its name.  ``claim_temporary=False`` keeps even a temporary: the
    GeoDatabase then only closes the dataset.

    ``mode`` is "update" or "read-only": the access GDAL gave the dataset
    (a PNG copy is read-only whatever was asked), or read-only where the
    opener says so.  A read-only dataset refuses, at the call, what would
    change it (:mod:`.read_only`), through ``handle`` and the objects taken
    from it, rather than let GDAL write into the source or beside it.

    ``messages`` are GDAL's messages from opening or creating the dataset:
    what it reported though it gave the dataset (also issued as
    GDALWarning), e.g. a coordinate system it could not read.

    ``band(i)``, ``layer(name_or_index)`` and ``array(name)`` give views
    that reach GDAL through this object: each use holds the dataset for the
    length of the call, so a ``close()`` from another thread waits for it
    to finish, and once closed they raise ValueError instead of touching a
    dataset that is gone.  Uses of one dataset from several threads take
    turns, as GDAL needs: a dataset is not safe to use from two at once.
    """

    def __init__(
        self,
        handle: osgeo.gdal.Dataset,
        *,
        claim_temporary: bool = True,
        mode: str = "update",
        messages: Sequence[GDALMessage] | None = None,
    ) -> None:
        if handle is None:
            raise TypeError("GeoDatabase needs an open GDAL dataset, got None")
        if not isinstance(handle, osgeo.gdal.Dataset):
            raise TypeError(
                f"GeoDatabase needs an osgeo.gdal.Dataset, got {type(handle).__name__}"
            )
        if mode not in MODES:
            raise ValueError(f"mode must be 'update' or 'read-only', got {mode!r}")
        # Vector drivers of OGR's making leave GDAL's access unset (read-only)
        # on datasets they open for update: only a raster's is told.
        if handle.RasterCount and _access(handle) == gdalconst.GA_ReadOnly:
            mode = "read-only"
        self._mode = mode
        self.messages: tuple[GDALMessage, ...] = (
            tuple(messages) if messages is not None else messages_for(handle))
        if mode == "read-only":
            guard(handle)
        self._path: str = os.fsdecode(handle.GetDescription())
        self._driver_name: str = handle.GetDriver().ShortName
        temporary = Temporary.claim(self._path) if claim_temporary else None
        self._state = _State(handle, temporary)

    def __del__(self) -> None:
        # Dropped unclosed, a temporary is released as this object goes:
        # nothing else would ever free it.  (Not weakref.finalize: on
        # CPython 3.11 each one costs None a reference for good.)
        state = getattr(self, "_state", None)
        if state is not None and state.temporary is not None and state.handle is not None:
            try:
                state.close(quiet=True)
            except Exception:  # noqa: S110 - nobody is left to tell
                pass

    @contextlib.contextmanager
    def _using(self, what: Callable[[], str] | None = None) -> Iterator[osgeo.gdal.Dataset]:
        """The dataset, held for the block: ``close()`` waits for it to end.

        ValueError once closed; ``what`` names the view for that message.
        """
        # No local names the dataset: a traceback through this frame would
        # keep it open past close().
        state = self._state
        with state.lock:
            if state.handle is None:
                if what is not None:
                    raise ValueError(
                        f"{what()} of {self._path!r} cannot be used: the dataset is closed; "
                        "open the source again and take a new view")
                raise ValueError(
                    f"GeoDatabase {self._path!r} is closed; open the source again to use it")
            yield state.handle

    @property
    def handle(self) -> osgeo.gdal.Dataset:
        """The binding's dataset; raises ValueError once closed.

        Objects taken from it (bands, layers) are not held for you: another
        thread's ``close()`` can free them under you.  The views are.
        """
        handle = self._state.handle
        if handle is None:
            raise ValueError(
                f"GeoDatabase {self._path!r} is closed; open the source again to use it"
            )
        return handle

    @property
    def mode(self) -> str:
        """"update" or "read-only", as GDAL gave access to the dataset."""
        return self._mode

    @property
    def closed(self) -> bool:
        return self._state.handle is None

    @property
    def path(self) -> str:
        """The dataset's description, for a file its name."""
        return self._path

    @property
    def temporary(self) -> bool:
        """Whether closing releases the dataset's in-memory files."""
        return self._state.temporary is not None

    @property
    def driver(self) -> str:
        """The short name of the GDAL driver, e.g. "GTiff"."""
        with self._using() as h:
            return str(h.GetDriver().ShortName)

    @property
    def driver_name(self) -> str:
        """The driver's short name as the dataset was opened, known after ``close()`` too."""
        return self._driver_name

    @property
    def band_count(self) -> int:
        with self._using() as h:
            return int(h.RasterCount)

    @property
    def xsize(self) -> int:
        """Raster width; 0 for a dataset without bands (GDAL says 512 there)."""
        with self._using() as h:
            return int(h.RasterXSize) if h.RasterCount else 0

    @property
    def ysize(self) -> int:
        """Raster height; 0 for a dataset without bands."""
        with self._using() as h:
            return int(h.RasterYSize) if h.RasterCount else 0

    @property
    def raster_size(self) -> tuple[int, int]:
        """(xsize, ysize)."""
        with self._using():
            return self.xsize, self.ysize

    @property
    def band_dtypes(self) -> tuple[RaterDataType, ...]:
        """The data type of each band, first band first."""
        with self._using() as h:
            return tuple(
                RaterDataType(h.GetRasterBand(i).DataType) for i in range(1, h.RasterCount + 1)
            )

    @property
    def layer_count(self) -> int:
        with self._using() as h:
            return int(h.GetLayerCount())

    @property
    def layer_names(self) -> tuple[str, ...]:
        with self._using() as h:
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
        with self._using() as h:
            return h.RasterCount == 0 and h.GetRootGroup() is not None

    @property
    def array_names(self) -> tuple[str, ...]:
        """The names of the arrays in the root group; () without one."""
        with self._using() as h:
            root = h.GetRootGroup()
            return tuple(root.GetMDArrayNames() or ()) if root is not None else ()

    @property
    def subdatasets(self) -> list[tuple[str, str]]:
        """(name, description) of each subdataset GDAL lists; open a name to use it."""
        with self._using() as h:
            return [(name, text) for name, text in h.GetSubDatasets() or ()]

    def band(self, index: int) -> Band:
        """A view of raster band ``index``, counted from 1 as GDAL counts bands."""
        return Band(self, index)

    def layer(self, key: int | str) -> Layer:
        """A view of a vector layer, by name or by index from 0 as GDAL counts layers."""
        return Layer(self, key)

    def array(self, name: str) -> Array:
        """A view of a multidimensional array of the root group (or by full name "/g/a")."""
        return Array(self, name)

    def close(self) -> None:
        """Flush and release the dataset; closing again does nothing.

        Waits for a view's call in another thread to finish first.  An
        in-memory temporary is released however the close goes; a failure
        GDAL reports while closing is raised as GDALError after that.
        """
        self._state.close()

    def __enter__(self) -> GeoDatabase:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()

    def copy_to(self, driver: Any, out_dst: str | os.PathLike[str] | None = None, *,
                check_options: bool = True, **options: Any) -> GeoDatabase:
        """A copy written with ``driver`` (a Driver or a short name); None: in memory.

        Rasters go through GDAL's CreateCopy (so COG, PNG, JPEG write too),
        vector data through its vector translation, with the driver's
        chosen creation options and ``options``, checked before anything is
        written (``check_options=False``: GDAL judges them).  An in-memory
        copy is released on close.
        """
        from .writing import copy_to
        with self._using():
            return copy_to(self, driver, out_dst, check_options=check_options, **options)

    def create_layer(self, name: str, geometry: Any = "Unknown", srs: Any = None,
                     fields: Mapping[str, str] | None = None, **options: Any) -> None:
        """Add a layer: an OGR geometry type name or code, an EPSG code or other
        definition (or an osr.SpatialReference), field names to OGR field type
        names, and layer creation options by name.
        """
        from .writing import create_layer
        with self._using():
            create_layer(self, name, geometry, srs, fields, **options)

    def __repr__(self) -> str:
        try:
            with self._using():
                return self._summary()
        except ValueError:
            return f"<GeoDatabase {self._path!r} closed>"

    def _summary(self) -> str:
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


def _access(handle: osgeo.gdal.Dataset) -> int | None:
    """GDAL's access to the dataset (GA_ReadOnly or GA_Update); None where it cannot be asked.

    The binding has no GetAccess, so GDAL's C function is called on the
    dataset the binding holds.
    """
    get = _gdal_get_access()
    if get is None:
        return None
    try:
        return int(get(int(handle.this)))
    except (AttributeError, TypeError, ValueError):
        return None


_GET_ACCESS: list[Any] = []


def _gdal_get_access() -> Any:
    if not _GET_ACCESS:
        import ctypes  # on the first dataset: importing it costs every import of the package

        try:
            # The binding's own library resolves GDAL's symbols.
            get = ctypes.CDLL(_gdal.__file__).GDALGetAccess
            get.argtypes, get.restype = [ctypes.c_void_p], ctypes.c_int
        except (OSError, AttributeError):
            get = None
        _GET_ACCESS.append(get)
    return _GET_ACCESS[0]


class _State:
    """What a GeoDatabase holds open: the dataset, its temporary, and the lock uses take.

    Kept apart from the GeoDatabase, which views and users hold: what is
    here is only ever reached through it.
    """

    __slots__ = ("handle", "temporary", "lock")

    def __init__(self, handle: osgeo.gdal.Dataset, temporary: Temporary | None) -> None:
        self.handle: osgeo.gdal.Dataset | None = handle
        self.temporary = temporary
        self.lock = threading.RLock()

    def close(self, quiet: bool = False) -> None:
        with self.lock:
            if self.handle is None:
                return
            # Handed over in a list that _close empties: no frame here may keep
            # the dataset alive past the point where GDAL is to close it.
            held = [self.handle]
            self.handle = None
            with collect(quiet=quiet):
                _close(held, self.temporary)


def _close(held: list[osgeo.gdal.Dataset], temporary: Temporary | None) -> None:
    handle = held.pop()
    driver = None
    failure: BaseException | None = None
    try:
        if temporary is not None:
            # Before the flush GDAL lists the sidecars it is about to
            # write (a changed .aux.xml); after it, what the flush made.
            temporary.note(handle)
        call_gdal_fun(_gdal.Dataset_FlushCache, handle, stacklevel=None)
    except BaseException as exc:  # raised once the dataset is closed and released
        failure = _frameless(exc)
    try:
        if temporary is not None:
            temporary.note(handle)
            driver = handle.GetDriver().ShortName
    except BaseException as exc:
        failure = failure or _frameless(exc)
    # Dropping the last reference is what makes GDAL close the dataset.
    # Dropped inside the call wrapper, what GDAL reports while closing (a
    # GeoPackage raster never georeferenced) is raised as GDALError instead
    # of being printed as an error the deallocator ignored.
    dataset = weakref.ref(handle)
    held = [handle]
    del handle
    try:
        call_gdal_fun(_gdal_close, held, stacklevel=None)
    finally:
        if temporary is not None:
            temporary.release_once_closed(dataset, driver)
    if failure is not None:
        raise failure


def _frameless(exc: BaseException) -> BaseException:
    """``exc`` without its tracebacks, whose frames hold the dataset (the flush's arguments).

    Held, they would keep the dataset open past its close.
    """
    seen: set[int] = set()
    link: BaseException | None = exc
    while link is not None and id(link) not in seen:
        seen.add(id(link))
        link.__traceback__ = None
        link = link.__cause__ or link.__context__
    return exc


def _gdal_close(held: list[osgeo.gdal.Dataset]) -> None:
    held.clear()


# The name a failure at close is reported under: what GDAL runs then.
_gdal_close.__qualname__ = _gdal_close.__name__ = "GDALClose"

