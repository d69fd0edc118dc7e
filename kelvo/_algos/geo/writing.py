"""Writing datasets: copies with another driver, new layers, datasets in memory.

``GeoDatabase.copy_to`` and ``GeoDatabase.create_layer`` are thin methods
over :func:`copy_to` and :func:`~.layer_create.create_layer`.  Both check
their option values first (:func:`~.options.resolve_options`), so a value
GDAL would ignore or crash on is refused before anything is written.  A
copy to a file is written beside its destination and moved into place once
complete (:mod:`.replace`), after the refusals of :mod:`.copy_checks`.  A
copy in memory lives at a path of :mod:`.temporary`, which also tells why
a driver cannot write there.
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
from .gdalcall import call_gdal_fun, collect, option_list
from .gdalmeta import has_flag
from .layer_create import create_layer
from .option_merge import by_option_name, checked, with_chosen
from .paths import fs_path, refuse_nul
from .replace import Stage, can_stage, exists
from .temporary import MEMORY_DRIVERS, failed_create, mem_temp_path

if TYPE_CHECKING:
    from .geodatabase import GeoDatabase

__all__ = ["copy_to", "create_layer"]

# Formats most people write each kind of data with, named first (after those
# the destination's name asks for) when a driver cannot write that kind.
_COMMON_WRITERS = {"vector": ("GPKG", "GeoJSON", "FlatGeobuf", "ESRI Shapefile"),
                   "raster": ("GTiff", "COG")}

# Drivers whose one file names its sources by their path relative to its own
# folder: staged in that folder, so the paths come out as at the destination.
_NAMES_FILES_RELATIVE_TO_ITSELF = ("VRT",)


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
    text = _options.listing(ordered, 12)
    if len(ordered) > 12:
        text = (text[:-1] + f"; formats.writers({kind!r}) lists them all, as does "
                f"'python3 -m kelvo._algos.geo formats --{kind} --writable')")
    return text


def _can_write(drv: Any, kind: str) -> bool:
    # Either way will do for both kinds: vector translation, too, copies
    # through CreateCopy with a driver that has no Create.
    return has_flag(drv, f"DCAP_{kind.upper()}") and (
        has_flag(drv, "DCAP_CREATE") or has_flag(drv, "DCAP_CREATECOPY"))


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


def _chosen(target: Any, wanted: str) -> dict[str, Any] | None:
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


def _resolved(owner: Any, kind: str, chosen: Mapping[str, Any], given: Mapping[str, Any],
              check: bool, what: str) -> dict[str, Any]:
    """The values of one option list for GDAL: chosen, then given, checked unless ``check`` is off."""
    values = with_chosen(owner.creation_options_info, chosen, given)
    for entry in option_list(values):
        refuse_nul(entry, what)
    values = checked(owner, kind, values, check)
    return by_option_name(owner.creation_options_info, values)


def _copy_options(target: Any, kind: str, given: Mapping[str, Any], check: bool
                  ) -> tuple[dict[str, Any], dict[str, Any]]:
    """(dataset creation options, layer creation options) for the copy, checked.

    The options given join the list ``target``'s chosen values are of: a
    raster copy's creation options (the configured raster defaults when
    ``target`` holds layer options), a vector copy's layer options for a
    driver object holding those (a VectorDriver), else its dataset options.
    """
    if kind == "raster":
        owner, chosen = target, _chosen(target, _options.CREATION_LIST)
        if chosen is None:
            from .driver import RasterDriver
            owner = RasterDriver(target.name)
            chosen = _chosen(owner, _options.CREATION_LIST) or {}
        return _resolved(owner, "creation", chosen, given, check, "creation option"), {}
    layer = _chosen(target, _options.LAYER_LIST)
    if layer is not None:
        return {}, _resolved(target, "layer", layer, given, check, "layer creation option")
    dataset = _chosen(target, _options.CREATION_LIST) or {}
    return _resolved(target, "dataset", dataset, given, check, "creation option"), {}


def copy_to(db: GeoDatabase, driver: Any, out_dst: str | os.PathLike[str] | None = None, *,
            check_options: bool = True, **options: Any) -> GeoDatabase:
    """Write ``db`` with ``driver`` and return the copy, open.

    Rasters go through GDAL's CreateCopy, so drivers that write only that
    way (COG, PNG, JPEG, ...) can write them; vector datasets through GDAL's
    vector translation (what ogr2ogr does).  ``driver`` is a Driver,
    RasterDriver or VectorDriver, whose chosen creation options are used,
    or a short name (then the configured defaults are).  ``out_dst=None``
    writes to memory; closing the copy releases it.

    ``options`` join the driver's chosen creation options, replacing those
    they name: a raster copy's creation options, a vector copy's layer
    options (for a VectorDriver or a short name; a Driver holding its
    dataset list takes dataset options), names matched as GDAL matches
    them (any ASCII letter case, aliases, wildcards).  Every value is
    checked first, as :func:`~.options.check` checks it: any problem (an
    unknown name, with a did-you-mean; a value GDAL would ignore; a number
    that wraps past 32 bits, which can crash a driver) raises one
    FormatError listing them all, before anything is written.
    ``check_options=False`` hands the values to GDAL as given, to warn
    about and ignore what it does not take, as gdal_translate does.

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
    values = _copy_options(target, kind, options, check_options)

    def write(at: str) -> Any:
        if kind == "raster":
            return _raster_copy(drv, at, src, values[0])
        return _vector_copy(drv, at, src, *values)

    # Made as the source was: a subclass's copy is of that subclass too.
    made = type(db)
    if path is None:
        path = mem_temp_path(target.extension)
        try:
            handle = write(path)
        except GDALError as exc:
            _release_partial(exc)
            better = failed_create(drv, path, exc)
            if better is None:
                raise
            raise better from exc
        return made(handle)

    if kind == "vector" and drv.ShortName not in MEMORY_DRIVERS \
            and not is_connection(drv, path):   # a table name names no file
        refuse_escaping_layer_names(src, drv, path)
    sources = source_files(src)
    refuse_source_as_destination(path, sources)
    # What a raster driver writes, some driver reads (GTiff reads COG); a
    # vector driver that cannot open (PGDUMP) writes what GDAL cannot read.
    readable = has_flag(drv, "DCAP_OPEN") or kind == "raster"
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
        # A path the caller named is theirs, whatever it looks like: never a
        # temporary to release.
        return made(write(path), claim_temporary=False, mode="update")

    stage = Stage(path, beside=drv.ShortName in _NAMES_FILES_RELATIVE_TO_ITSELF)
    try:
        # Closing writes what the driver keeps to the end (sidecars, indexes,
        # the GeoJSON's closing bracket): all of it belongs in the stage, and
        # a failure then is the copy's.  Only the list holds the dataset, so
        # emptying it inside the call is what closes it.
        held = [write(stage.path)]
        call_gdal_fun(_gdal_close, held, stacklevel=None)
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
    return _reopen(made, drv, path, kind, db.multidimensional)


def _gdal_close(held: list[Any]) -> None:
    held.clear()


# The name a failure at close is reported under: what GDAL runs then.
_gdal_close.__qualname__ = _gdal_close.__name__ = "GDALClose"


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


def _reopen(made: type[GeoDatabase], drv: Any, path: str, kind: str, multidimensional: bool
            ) -> GeoDatabase:
    """The copy just moved to ``path``, open for update where the driver can, else read-only.

    A driver that creates may still open for reading only (or not open
    what it wrote for update): then the copy opens read-only.
    """
    flags = gdalconst.OF_RASTER if kind == "raster" else gdalconst.OF_VECTOR
    if multidimensional:
        flags = gdalconst.OF_MULTIDIM_RASTER
    flags |= gdalconst.OF_VERBOSE_ERROR
    # COG writes what GTiff reads: a driver that cannot open lets GDAL choose.
    drivers = [drv.ShortName] if has_flag(drv, "DCAP_OPEN") else []
    if has_flag(drv, "DCAP_CREATE"):
        try:
            return _open_copy(made, path, flags | gdalconst.OF_UPDATE, drivers)
        except GDALError:
            pass
    try:
        return _open_copy(made, path, flags, drivers)
    except GDALError as exc:
        raise GDALError(f"the copy was written to {path!r} but cannot be opened again: {exc}",
                        function=exc.function, messages=exc.messages) from exc


def _open_copy(made: type[GeoDatabase], path: str, flags: int, drivers: list[str]
               ) -> GeoDatabase:
    # GDAL's complaints about a copy it opens all the same stay on the copy.
    with collect() as messages:
        handle = call_gdal_fun(_gdal.OpenEx, path, flags, drivers, [], [], stacklevel=None)
    mode = "update" if flags & gdalconst.OF_UPDATE else "read-only"
    return made(handle, claim_temporary=False, mode=mode, messages=messages)


def _raster_copy(drv: Any, path: str, src: Any, values: Mapping[str, Any]) -> Any:
    # Not strict, as gdal_translate: a format that cannot hold the data
    # exactly (Float32 as PNG) writes what it can and says so in a warning.
    return call_gdal_fun(_gdal.Driver_CreateCopy, drv, path, src, 0, values, None, None,
                         stacklevel=None)


def _vector_copy(drv: Any, path: str, src: Any, dataset_values: Mapping[str, Any],
                 layer_values: Mapping[str, Any]) -> Any:
    translate, _, _ = gdal.VectorTranslateOptions(  # (options, progress, progress data)
        format=drv.ShortName, datasetCreationOptions=option_list(dataset_values),
        layerCreationOptions=option_list(layer_values))
    handle = call_gdal_fun(_gdal.wrapper_GDALVectorTranslateDestName, path, src, translate,
                           None, None, stacklevel=None)
    if handle is None:  # the translation reports failure by its result alone
        raise GDALError(f"writing {path!r} with {drv.ShortName} failed and GDAL gave no reason",
                        function="VectorTranslate")
    return handle
