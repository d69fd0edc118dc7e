"""Writing datasets: copies with another driver, new layers, datasets in memory.

``GeoDatabase.copy_to`` and ``GeoDatabase.create_layer`` are thin methods
over :func:`copy_to` and :func:`~.layer_create.create_layer`;
:func:`in_memory_failure` turns a failed ``create(None)`` into the reason a
user can act on.  A copy to a file is written beside its destination and
moved into place once complete (:mod:`.replace`), after the refusals of
:mod:`.copy_checks`.
"""

from __future__ import annotations

import os
import traceback
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

from osgeo import _gdal, gdal, gdalconst

from . import options as _options
from .copy_checks import (is_connection, refuse_escaping_layer_names,
                          refuse_source_as_destination, source_files, superseded_files)
from .error import FormatError, GDALError
from .gdalcall import MEM_ROOT, call_gdal_fun, mem_temp_path, option_list, temp_path_token
from .layer_create import create_layer
from .paths import fs_path, refuse_nul
from .replace import Stage, can_stage, exists

if TYPE_CHECKING:
    from .geodatabase import GeoDatabase

__all__ = ["copy_to", "create_layer", "discard_temporary", "in_memory_failure"]

# Drivers whose datasets live in memory whatever the path: they need no
# virtual file system to be made without one.  ("Memory" is the vector one
# until GDAL 3.11 merges it into MEM and deprecates the name; the package
# never picks it, but a user may.)
MEMORY_DRIVERS = ("MEM", "Memory")

# Formats most people write each kind of data with, named first (after those
# the destination's name asks for) when a driver cannot write that kind.
_COMMON_WRITERS = {"vector": ("GPKG", "GeoJSON", "FlatGeobuf", "ESRI Shapefile"),
                   "raster": ("GTiff", "COG")}

# Drivers whose one file names its sources by their path relative to its own
# folder: staged in that folder, so the paths come out as at the destination.
_NAMES_FILES_RELATIVE_TO_ITSELF = ("VRT",)


def _flag(drv: Any, item: str) -> bool:
    return (drv.GetMetadataItem(item) or "").upper() == "YES"


# --------------------------------------------------------------------------
# Datasets in memory


def in_memory_failure(drv: Any, path: Any, exc: GDALError) -> GDALError | None:
    """The error to raise instead of ``exc`` when ``drv`` cannot write in memory.

    ``path`` is where the dataset was to be made.  Only a path the package
    made up for a dataset without one (``create(None)``, ``copy_to(d)``)
    counts: the user never saw it, so GDAL's complaint about it explains
    nothing.  A driver without virtual I/O cannot write there at all; one
    with virtual I/O for reading only (netCDF) fails naming the path.  None
    when ``exc`` is some other failure.
    """
    if not isinstance(path, str) or temp_path_token(path) is None:
        return None
    drv = _gdal_driver(drv)
    if drv is None or drv.ShortName in MEMORY_DRIVERS:
        return None
    if _flag(drv, "DCAP_VIRTUALIO"):
        if not any(path in m.text for m in exc.messages) and path not in str(exc):
            return None
        why = "its virtual file support is for reading only"
    else:
        why = "it has no virtual file support"
    return GDALError(
        f"the {drv.ShortName} driver cannot create datasets in memory ({why}): "
        f"give a path to create the dataset on disk instead of None",
        function=exc.function, messages=exc.messages)


def discard_temporary(path: str) -> None:
    """Remove what a failed write left at a path :func:`mem_temp_path` made.

    Nobody else knows the path, so nobody else could ever remove it.
    """
    token = temp_path_token(path)
    if token is None:
        return
    for name in gdal.ReadDir(MEM_ROOT) or []:
        if name == token or name.startswith(token + "."):
            full = f"{MEM_ROOT}/{name}"
            stat = gdal.VSIStatL(full)
            if stat is not None:
                call_gdal_fun(_gdal.RmdirRecursive if stat.IsDirectory() else _gdal.Unlink, full)


def _gdal_driver(drv: Any) -> Any:
    if isinstance(drv, gdal.Driver):
        return drv
    name = getattr(drv, "name", None)
    if isinstance(name, str):  # a Driver object of the package
        return gdal.GetDriverByName(name)
    if isinstance(drv, str):
        return gdal.GetDriverByName(drv)
    try:  # the binding's bare driver handle
        return gdal.GetDriverByName(_gdal.Driver_ShortName_get(drv))
    except (TypeError, RuntimeError):
        return None


# --------------------------------------------------------------------------
# copy_to


def _suggested_writers(kind: str, path: str | None) -> str:
    """The drivers that can write ``kind`` data, those a user would pick first.

    First those the destination's name asks for, then the common formats
    for the kind, then the drivers of that kind alone, then the rest (raster
    formats with a vector side, and the other way round), each in registry
    order.  A list cut short says where to find all of them.
    """
    from .formats import drivers_for, writers
    every = writers(kind)
    names = [d.name for d in every]
    wanted: list[str] = []
    if path is not None:
        wanted += [d.name for d in drivers_for(path, kind) if d.name in names]
    wanted += [n for n in _COMMON_WRITERS[kind] if n in names]
    other = "is_vector" if kind == "raster" else "is_raster"
    wanted += [d.name for d in every if not getattr(d, other)]
    wanted += names
    ordered = list(dict.fromkeys(wanted))
    text = _options._listing(ordered, 12)
    if len(ordered) > 12:
        text = (text[:-1] + f"; formats.writers({kind!r}) lists them all, as does "
                f"'python3 -m kelvo._algos.geo formats --{kind} --writable')")
    return text


def _can_write(drv: Any, kind: str) -> bool:
    # Either way will do for both kinds: vector translation, too, copies
    # through CreateCopy with a driver that has no Create.
    return _flag(drv, f"DCAP_{kind.upper()}") and (
        _flag(drv, "DCAP_CREATE") or _flag(drv, "DCAP_CREATECOPY"))


def _target(driver: Any, kind: str) -> Any:
    """The package's driver object to write ``kind`` data with."""
    from .driver import Driver, RasterDriver, VectorDriver

    if isinstance(driver, Driver):
        return driver
    if not isinstance(driver, str):
        raise TypeError(f"driver must be a Driver or a driver short name, "
                        f"not {type(driver).__name__}")
    found = Driver(refuse_nul(driver, "driver name"))
    # A short name brings the defaults configured for that kind of data.
    if kind == "raster" and found.is_raster:
        return RasterDriver(found.name)
    if kind == "vector" and found.is_vector:
        return VectorDriver(found.name)
    return found


def _creation_values(target: Any, wanted: str) -> dict[str, Any] | None:
    """``target``'s chosen creation values; None if they are not of the ``wanted`` list.

    A driver object's creation options are its dataset options or its
    layer options, as the object that first built them chose.
    """
    catalogue = target.creation_options_info
    source = _options.catalogue_source(target._get_metadata_item_, "creation", catalogue,
                                       target.is_raster)
    if source != wanted:
        return None
    return {k: v for k, v in target.creation_options.items() if v is not None}


def _refuse_nul_in_options(values: Mapping[str, Any], what: str) -> None:
    for entry in option_list(values):
        refuse_nul(entry, what)


def copy_to(db: GeoDatabase, driver: Any, out_dst: str | os.PathLike[str] | None = None
            ) -> GeoDatabase:
    """Write ``db`` with ``driver`` and return the copy, open.

    Rasters go through GDAL's CreateCopy, so drivers that write only that
    way (COG, PNG, JPEG, ...) can write them; vector datasets through GDAL's
    vector translation (what ogr2ogr does).  ``driver`` is a Driver,
    RasterDriver or VectorDriver, whose chosen creation options are used,
    or a short name (then the configured defaults are).  ``out_dst=None``
    writes to memory; closing the copy releases it.

    A copy to a file is written beside the destination and moved into
    place once complete, so a copy that fails leaves what was there as it
    was.  A destination the source reads is refused, and so are layer
    names from the source that would name files outside a folder written
    one file per layer (they are not laundered).
    """
    src = db.handle
    kind = "raster" if src.RasterCount or db.multidimensional else "vector"
    target = _target(driver, kind)
    drv = gdal.GetDriverByName(target.name)
    path = None if out_dst is None else fs_path(out_dst, "out_dst")
    if not _can_write(drv, kind):
        raise FormatError(f"the {target.name} driver cannot write {kind} data; "
                          f"drivers that can: " + _suggested_writers(kind, path))
    write = _raster_copy if kind == "raster" else _vector_copy
    if path is None:
        from .geodatabase import GeoDatabase
        path = mem_temp_path(target.extension)
        try:
            handle = write(drv, target, path, src)
        except GDALError as exc:
            _release_partial(exc)
            discard_temporary(path)
            better = in_memory_failure(drv, path, exc)
            if better is None:
                raise
            raise better from exc
        return GeoDatabase(handle)

    if kind == "vector" and drv.ShortName not in MEMORY_DRIVERS \
            and not is_connection(drv, path):   # a table name names no file
        refuse_escaping_layer_names(src, drv, path)
    sources = source_files(src)
    refuse_source_as_destination(path, sources)
    # What a raster driver writes, some driver reads (GTiff reads COG); a
    # vector driver that cannot open (PGDUMP) writes what GDAL cannot read.
    readable = _flag(drv, "DCAP_OPEN") or kind == "raster"
    if drv.ShortName in MEMORY_DRIVERS or is_connection(drv, path) or not can_stage(path) \
            or not readable:
        # Nothing to stage beside: a database, a driver writing nowhere, a
        # virtual file system without a rename that replaces in one step
        # (archives, network stores), or a copy that could not be opened
        # again once moved into place.
        if exists(path) and drv.ShortName not in MEMORY_DRIVERS \
                and not is_connection(drv, path):
            why = (f"{drv.ShortName} writes what GDAL cannot open again" if can_stage(path)
                   else "this file system cannot rename a finished copy into place")
            raise ValueError(
                f"cannot replace {path!r} safely: GDAL deletes what is there before it "
                f"writes, so a copy that failed would leave nothing, and {why}; remove it "
                f"first or write elsewhere")
        handle = write(drv, target, path, src)
        return _wrap(handle, mode="update")

    stage = Stage(path, beside=drv.ShortName in _NAMES_FILES_RELATIVE_TO_ITSELF)
    try:
        # Closing writes what the driver keeps to the end (sidecars, indexes,
        # the GeoJSON's closing bracket): all of it belongs in the stage, and
        # a failure then is the copy's.  Only the list holds the dataset, so
        # emptying it inside the call is what closes it.
        from .geodatabase import _gdal_close
        held = [write(drv, target, stage.path, src)]
        call_gdal_fun(_gdal_close, held, stacklevel=4)
        superseded = superseded_files(path)
    except GDALError as exc:
        _release_partial(exc)
        stage.discard()
        raise _as_destination(exc, stage.path, path) from None
    except BaseException as exc:
        _release_partial(exc)
        stage.discard()
        raise
    stage.commit(protected=sources, superseded=superseded)
    return _reopen(drv, path, kind, db.multidimensional)


def _release_partial(exc: BaseException) -> None:
    """Close what a failed write left open before its files are removed.

    GDAL can return a half-written dataset along with its failure (the
    vector translation does); the frames of the traceback still hold it,
    and closing it once its folder is gone would write there again.  What
    GDAL says while closing it adds nothing to the failure being raised.
    """
    _gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        traceback.clear_frames(exc.__traceback__)
    finally:
        _gdal.PopErrorHandler()


def _as_destination(exc: GDALError, staged: str, path: str) -> GDALError:
    """``exc`` naming the destination where GDAL named the staged copy."""
    def text(t: str) -> str:
        return t.replace(staged, path)
    return GDALError(text(str(exc)), function=exc.function,
                     messages=[m._replace(text=text(m.text)) for m in exc.messages])


def _wrap(handle: Any, mode: str) -> GeoDatabase:
    from .geodatabase import GeoDatabase
    # A path the caller named is theirs, whatever it looks like: never a
    # temporary to release.
    return GeoDatabase(handle, claim_temporary=False, mode=mode)


def _reopen(drv: Any, path: str, kind: str, multidimensional: bool) -> GeoDatabase:
    """The copy just moved to ``path``, open for update where the driver can, else read-only."""
    from .geodatabase import open_file
    flags = gdalconst.OF_RASTER if kind == "raster" else gdalconst.OF_VECTOR
    if multidimensional:
        flags = gdalconst.OF_MULTIDIM_RASTER
    # COG writes what GTiff reads: a driver that cannot open lets GDAL choose.
    drivers = [drv.ShortName] if _flag(drv, "DCAP_OPEN") else []
    update = gdalconst.OF_UPDATE if _flag(drv, "DCAP_CREATE") else 0
    return open_file(path, flags | update, drivers, None, None)


def _raster_copy(drv: Any, target: Any, path: str, src: Any) -> Any:
    values = _creation_values(target, _options.CREATION_LIST)
    if values is None:
        # A driver object holding layer options: the configured raster defaults.
        from .driver import RasterDriver
        values = _creation_values(RasterDriver(target.name), _options.CREATION_LIST) or {}
    _refuse_nul_in_options(values, "creation option")
    # Not strict, as gdal_translate: a format that cannot hold the data
    # exactly (Float32 as PNG) writes what it can and says so in a warning.
    return call_gdal_fun(_gdal.Driver_CreateCopy, drv, path, src, 0, values, None, None,
                         stacklevel=5)


def _vector_copy(drv: Any, target: Any, path: str, src: Any) -> Any:
    layer_values = _creation_values(target, _options.LAYER_LIST) or {}
    dataset_values = _creation_values(target, _options.CREATION_LIST) or {}
    _refuse_nul_in_options(layer_values, "layer creation option")
    _refuse_nul_in_options(dataset_values, "creation option")
    translate, _, _ = gdal.VectorTranslateOptions(  # (options, progress, progress data)
        format=drv.ShortName, datasetCreationOptions=option_list(dataset_values),
        layerCreationOptions=option_list(layer_values))
    handle = call_gdal_fun(_gdal.wrapper_GDALVectorTranslateDestName, path, src, translate,
                           None, None, stacklevel=5)
    if handle is None:  # the translation reports failure by its result alone
        raise GDALError(f"writing {path!r} with {drv.ShortName} failed and GDAL gave no reason",
                        function="VectorTranslate")
    return handle
