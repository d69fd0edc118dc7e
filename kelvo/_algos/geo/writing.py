"""Writing datasets: copies with another driver, new layers, datasets in memory.

``GeoDatabase.copy_to`` and ``GeoDatabase.create_layer`` are thin methods
over :func:`copy_to` and :func:`create_layer`; :func:`in_memory_failure`
turns a failed ``create(None)`` into the reason a user can act on.
"""

from __future__ import annotations

import os
import posixpath
import secrets
import stat
import traceback
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

from osgeo import _gdal, _ogr, _osr, gdal, gdalconst, ogr, osr

from . import options as _options
from .error import FormatError, GDALError, _closest
from .gdalcall import MEM_ROOT, call_gdal_fun, mem_temp_path, option_list, temp_path_token
from .paths import fs_path, is_special_file, refuse_nul
from .replace import Stage, can_stage, comparable, exists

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

# Characters and names that would take a file named after a layer out of the
# folder it is written to.
_PATH_SEPARATORS = ("/", "\\")
_PATH_NAMES = ("", ".", "..")

# Byte orders and WKB flavours share the wkb prefix with the geometry types.
_NOT_GEOMETRY = {"NDR", "XDR", "VARIANTISO", "VARIANTOLDOGC", "VARIANTPOSTGIS"}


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


def _is_connection(drv: Any, path: str) -> bool:
    """Whether ``path`` names a database or service of ``drv`` rather than a file."""
    prefix = drv.GetMetadataItem("DMD_CONNECTION_PREFIX")
    return bool(prefix) and path.upper().startswith(prefix.upper())


def _source_files(src: Any) -> set[str]:
    """The files ``src`` reads (a VRT's sources among them), as :func:`comparable` gives them."""
    return {comparable(f) for f in src.GetFileList() or [] if f}


def _writes_a_file_per_layer(drv: Any, path: str) -> bool:
    """Whether ``drv`` writing ``path`` makes a folder with a file named after each layer.

    Drivers that can write a folder (shapefiles, CSV, MapInfo, LIBKML) do so
    where the name is an existing folder or has none of their extensions.
    """
    found = _gdal.VSIStatL(path)
    if found is not None and found.IsDirectory():
        return True
    extensions = (drv.GetMetadataItem("DMD_EXTENSIONS") or "").split()
    return not any(path.lower().endswith("." + e.lower()) for e in extensions)


def _refuse_escaping_layer_names(src: Any, drv: Any, path: str) -> None:
    if not _writes_a_file_per_layer(drv, path):
        return
    names = [src.GetLayerByIndex(i).GetName() for i in range(src.GetLayerCount())]
    bad = [n for n in names
           if n in _PATH_NAMES or any(sep in n for sep in _PATH_SEPARATORS)]
    if bad:
        raise ValueError(
            f"cannot write the layer{'s' if len(bad) > 1 else ''} "
            f"{', '.join(repr(n) for n in bad)} into the folder {path!r} with "
            f"{drv.ShortName}: it names a file after each layer, and a layer name with "
            f"'/' or '\\' (or '.', '..', empty) would name a file outside the folder; "
            f"layer names from a source are not changed, so rename the layer in the source "
            f"or write a single file (a name with one of the driver's extensions)")


def _refuse_source_as_destination(path: str, sources: set[str]) -> None:
    if comparable(path) in sources:
        raise ValueError(
            f"cannot write the copy to {path!r}: the source reads that file, and writing "
            f"there would destroy it before it is read; write the copy elsewhere")


def _quiet_open(path: str, flags: int) -> Any:
    """The dataset at ``path`` opened read-only, or None; says nothing either way."""
    _gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        return _gdal.OpenEx(path, flags, [], [], [])
    except RuntimeError:  # the binding's exceptions are on
        return None
    finally:
        _gdal.PopErrorHandler()


def _superseded_files(path: str) -> list[str]:
    """The files of the dataset now at ``path`` that replacing it removes.

    GDAL deletes the old dataset before writing a new one there (its
    sidecars too: a stale .aux.xml would lend the copy old georeferencing).
    Only files under the destination's own name go: a VRT lists the sources
    it reads, which are not its to remove.
    """
    found = _gdal.VSIStatL(path)
    if found is None or found.IsDirectory():
        return []
    files: list[str] = []
    if stat.S_ISREG(found.mode) and not is_special_file(path):
        old = _quiet_open(path, gdalconst.OF_RASTER | gdalconst.OF_VECTOR)
        files = [f for f in (old.GetFileList() or []) if f] if old is not None else []
        old = None
    folder, name = posixpath.split(comparable(path))
    stem = name.rpartition(".")[0] or name
    mine = [path]
    for f in files:
        where, base = posixpath.split(comparable(f))
        if where == folder and (base == stem or base.startswith(stem + ".")):
            mine.append(f)
    return mine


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

    if kind == "vector":
        _refuse_escaping_layer_names(src, drv, path)
    sources = _source_files(src)
    _refuse_source_as_destination(path, sources)
    # What a raster driver writes, some driver reads (GTiff reads COG); a
    # vector driver that cannot open (PGDUMP) writes what GDAL cannot read.
    readable = _flag(drv, "DCAP_OPEN") or kind == "raster"
    if drv.ShortName in MEMORY_DRIVERS or _is_connection(drv, path) or not can_stage(path) \
            or not readable:
        # Nothing to stage beside: a database, a driver writing nowhere, a
        # virtual file system without a rename that replaces in one step
        # (archives, network stores), or a copy that could not be opened
        # again once moved into place.
        if exists(path) and drv.ShortName not in MEMORY_DRIVERS \
                and not _is_connection(drv, path):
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
        superseded = _superseded_files(path)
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


# --------------------------------------------------------------------------
# create_layer


def _geometry_types() -> dict[str, int]:
    return {name[3:].upper(): value for name, value in vars(ogr).items()
            if name.startswith("wkb") and isinstance(value, int)
            and name[3:].upper() not in _NOT_GEOMETRY}


def geometry_type(geometry: Any) -> int:
    """The OGR geometry type code of a name ("MultiPolygon", any case) or code."""
    types = _geometry_types()
    if isinstance(geometry, bool):
        pass
    elif isinstance(geometry, int):
        if geometry in types.values():
            return geometry
        raise FormatError(f"geometry={geometry!r} is not an OGR geometry type code")
    elif isinstance(geometry, str):
        code = types.get(geometry.replace(" ", "").upper())
        if code is not None:
            return code
        spellings = [n[3:] for n in vars(ogr) if n.startswith("wkb") and n[3:].upper() in types]
        hint = _closest(geometry, spellings)
        raise FormatError(f"geometry={geometry!r} is not an OGR geometry type"
                          + (f": did you mean {hint!r}?" if hint else
                             "; use a name such as 'Point', 'LineString' or 'MultiPolygon'"))
    raise TypeError(f"geometry must be an OGR geometry type name or code, "
                    f"not {type(geometry).__name__}")


def _field_types() -> dict[str, tuple[int, int]]:
    """Field type names, and the subtype names (Boolean, Int16, ...), to (type, subtype)."""
    found = {}
    for code in range(32):  # the binding has no name for the largest code
        name = ogr.GetFieldTypeName(code)
        if name and "(unknown)" not in name.lower():
            found[name.upper()] = (code, ogr.OFSTNone)
    bases = {ogr.OFSTBoolean: ogr.OFTInteger, ogr.OFSTInt16: ogr.OFTInteger,
             ogr.OFSTFloat32: ogr.OFTReal, ogr.OFSTJSON: ogr.OFTString}
    if hasattr(ogr, "OFSTUUID"):
        bases[ogr.OFSTUUID] = ogr.OFTString
    for subtype, base in bases.items():
        found.setdefault(ogr.GetFieldSubTypeName(subtype).upper(), (base, subtype))
    return found


def _field_definitions(fields: Any) -> list[Any]:
    if fields is None:
        return []
    if not isinstance(fields, Mapping):
        raise TypeError(f"fields must be a mapping of field names to OGR field type names, "
                        f"not {type(fields).__name__}")
    types = _field_types()
    spelled = {ogr.GetFieldTypeName(t) if s == ogr.OFSTNone else ogr.GetFieldSubTypeName(s): 0
               for t, s in types.values()}
    definitions = []
    seen: dict[str, str] = {}
    for name, type_name in fields.items():
        refuse_nul(str(name), "field name")
        # OGR finds fields by name in any letter case, and some drivers only
        # notice the clash when the layer is first written.
        twin = seen.setdefault(str(name).casefold(), str(name))
        if twin != str(name):
            raise FormatError(f"fields {twin!r} and {name!r} differ in letter case only, "
                              f"and OGR matches field names in any case: rename one")
        found = types.get(str(type_name).upper()) if isinstance(type_name, str) else None
        if found is None:
            hint = _closest(str(type_name), list(spelled))
            raise FormatError(
                f"field {name!r}: {type_name!r} is not an OGR field type"
                + (f": did you mean {hint!r}?" if hint else "")
                + f"; the types are {', '.join(spelled)}")
        definition = ogr.FieldDefn(str(name), found[0])
        definition.SetSubType(found[1])
        definitions.append(definition)
    return definitions


def _new_spatial_reference() -> Any:
    """An empty ``osr.SpatialReference``, made without its constructor.

    The constructor warns (GDAL 3.9+: "Neither osr.UseExceptions() nor
    osr.DontUseExceptions() has been explicitly called") on behalf of a user
    who never touched osr, and GDAL 3.6's flips osr's process-wide exception
    setting for the length of the call: the package's own objects must do
    neither.
    """
    made = osr.SpatialReference.__new__(osr.SpatialReference)
    _osr.SpatialReference_swiginit(made, call_gdal_fun(_osr.new_SpatialReference, ""))
    return made


def spatial_reference(srs: Any) -> Any:
    """An ``osr.SpatialReference`` from an EPSG code, any user definition, or one."""
    if srs is None or isinstance(srs, osr.SpatialReference):
        return srs
    if isinstance(srs, bool) or not isinstance(srs, (int, str)):
        raise TypeError(f"srs must be an EPSG code, a definition text or an "
                        f"osr.SpatialReference, not {type(srs).__name__}")
    made = _new_spatial_reference()
    # x is east and y north, as the coordinates of features are written.
    made.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    reader: Any
    argument: int | str
    if isinstance(srs, int):
        reader, argument = _osr.SpatialReference_ImportFromEPSG, srs
    else:
        reader, argument = _osr.SpatialReference_SetFromUserInput, refuse_nul(srs, "srs")
    try:
        err = call_gdal_fun(reader, made, argument, stacklevel=5)
    except GDALError as exc:
        raise FormatError(f"srs={srs!r} is not a coordinate system GDAL knows: "
                          f"{str(exc).partition(': ')[2] or exc}") from exc
    if err:
        raise FormatError(f"srs={srs!r} is not a coordinate system GDAL knows")
    return made


def _layer_catalogue(handle: Any, driver_name: str) -> dict[str, Any]:
    from .driver import VectorDriver, read_xml_to_dict

    # A dataset may narrow its driver's list (GDAL asks the dataset first).
    own = handle.GetMetadataItem("DS_LAYER_CREATIONOPTIONLIST")
    if own:
        return read_xml_to_dict(own)
    return VectorDriver(driver_name).creation_options_info


def _true(value: Any) -> bool:
    if isinstance(value, str):
        return value.strip().upper() in ("YES", "TRUE", "ON", "1")
    return bool(value)


def create_layer(db: GeoDatabase, name: str, geometry: Any = "Unknown", srs: Any = None,
                 fields: Mapping[str, str] | None = None, **options: Any) -> None:
    """Make a layer ``name`` in ``db``, with its fields; nothing when anything is wrong.

    ``options`` are layer creation options, checked by name against the
    driver's list as GDAL matches names; the layer creation defaults
    configured for the driver are added to them.

    ``OVERWRITE=YES`` replaces a layer of that name only once the new one
    is complete: the new layer is made, with its fields, under a temporary
    name, and only then is the old one deleted and the new one renamed.
    A driver that cannot rename layers has the new definition tried the
    same way first, then GDAL's own overwrite makes it.  Either way a layer
    that cannot be made leaves the old one as it was.
    """
    from .driver import Driver

    handle = db.handle
    if not isinstance(name, str):
        raise TypeError(f"name must be a str, not {type(name).__name__}")
    refuse_nul(name, "layer name")
    geom_type = geometry_type(geometry)
    reference = spatial_reference(srs)
    definitions = _field_definitions(fields)
    driver_name = handle.GetDriver().ShortName
    values: dict[str, Any] = {}
    overwrite_key = None
    if Driver(driver_name).is_vector:
        catalogue = _layer_catalogue(handle, driver_name)
        matched = {key: _options.match_name(catalogue, key) for key in options}
        unknown = [key for key, found in matched.items() if found is None]
        if unknown:
            raise FormatError(errors=unknown, all_sels=catalogue)
        given = {found[0] for found in matched.values() if found is not None}
        overwrite_key = next((key for key, found in matched.items()
                              if found is not None and found[0] == "OVERWRITE"), None)
        from .driver import VectorDriver
        values = {key: value for key, value in VectorDriver(driver_name).creation_options.items()
                  if key not in given}
    values.update(options)
    values = {key: value for key, value in values.items() if value is not None}
    _refuse_nul_in_options(values, "layer creation option")

    replaced = _layer_index(handle, name)
    if replaced is None or overwrite_key is None or not _true(values.get(overwrite_key)):
        _make_layer(handle, name, reference, geom_type, values, definitions)
        return
    # Replacing: the old layer stays until the new one is complete.
    values.pop(overwrite_key)
    interim = f"{name}_kelvo_new_{secrets.token_hex(4)}"
    layer = _make_layer(handle, interim, reference, geom_type, values, definitions)
    if not (layer.TestCapability(ogr.OLCRename)
            and handle.TestCapability(ogr.ODsCDeleteLayer)):
        _drop_layer(handle, interim)
        values[overwrite_key] = "YES"
        _make_layer(handle, name, reference, geom_type, values, definitions)
        return
    del layer
    if call_gdal_fun(_gdal.Dataset_DeleteLayer, handle, _layer_index(handle, name), stacklevel=4):
        _drop_layer(handle, interim)
        raise GDALError(f"cannot replace layer {name!r}: GDAL did not delete it",
                        function="Dataset.DeleteLayer")
    made = handle.GetLayerByIndex(_layer_index(handle, interim))
    try:
        call_gdal_fun(made.Rename, name, stacklevel=4)
    except GDALError as exc:
        raise GDALError(f"the new layer {name!r} replaced the old one but could not take its "
                        f"name: it is in {db.path!r} as {interim!r} ({exc})",
                        function=exc.function, messages=exc.messages) from exc


def _layer_index(handle: Any, name: str) -> int | None:
    # Drivers match layer names in any letter case (GPKG, SQLite, PostgreSQL).
    wanted = name.casefold()
    for i in range(handle.GetLayerCount()):
        if handle.GetLayerByIndex(i).GetName().casefold() == wanted:
            return i
    return None


def _make_layer(handle: Any, name: str, reference: Any, geom_type: int,
                values: Mapping[str, Any], definitions: list[Any]) -> Any:
    """The layer ``name`` with its fields; on any failure, raise with nothing made."""
    layer = call_gdal_fun(_gdal.Dataset_CreateLayer, handle, name, reference, geom_type, values,
                          stacklevel=5)
    for definition in definitions:
        err = None
        try:
            err = call_gdal_fun(layer.CreateField, definition, stacklevel=5)
        except GDALError:
            _drop_layer(handle, name)
            raise
        if err:
            _drop_layer(handle, name)
            raise GDALError(f"cannot add field {definition.GetName()!r} to layer {name!r} "
                            f"(OGR error {err})", function="Layer.CreateField")
    # Some drivers make the table only when first used (GPKG, which then
    # finds two fields whose names differ in case alone): make it now, so
    # a layer that cannot exist fails here.
    err = None
    try:
        err = call_gdal_fun(layer.SyncToDisk, stacklevel=5)
    except GDALError:
        _drop_layer(handle, name)
        raise
    if err:
        _drop_layer(handle, name)
        raise GDALError(f"cannot make layer {name!r} (OGR error {err})",
                        function="Layer.SyncToDisk")
    return layer


def _drop_layer(handle: Any, name: str) -> None:
    # A layer without the fields asked for is not the layer asked for.  Its
    # removal is a clean-up after the failure being raised: that failure is
    # the news, whatever GDAL says here.
    for i in range(handle.GetLayerCount()):
        if handle.GetLayerByIndex(i).GetName() == name:
            try:
                call_gdal_fun(_gdal.Dataset_DeleteLayer, handle, i)
            except GDALError:
                pass
            return
