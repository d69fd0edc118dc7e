"""Writing datasets: copies with another driver, new layers, datasets in memory.

``GeoDatabase.copy_to`` and ``GeoDatabase.create_layer`` are thin methods
over :func:`copy_to` and :func:`create_layer`; :func:`in_memory_failure`
turns a failed ``create(None)`` into the reason a user can act on.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

from osgeo import _gdal, gdal, ogr, osr

from . import options as _options
from .error import FormatError, GDALError, _closest
from .gdalcall import MEM_ROOT, call_gdal_fun, mem_temp_path, option_list, temp_path_token

if TYPE_CHECKING:
    from .geodatabase import GeoDatabase

__all__ = ["copy_to", "create_layer", "discard_temporary", "in_memory_failure"]

# Drivers whose datasets live in memory whatever the path: they need no
# virtual file system to be made without one.
MEMORY_DRIVERS = ("MEM", "Memory")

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


def _writers(kind: str) -> list[str]:
    """Short names of the drivers able to write ``kind`` data, best first."""
    from .formats import writers
    return [d.name for d in writers(kind)]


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
    found = Driver(driver)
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


def copy_to(db: GeoDatabase, driver: Any, out_dst: str | os.PathLike[str] | None = None
            ) -> GeoDatabase:
    """Write ``db`` with ``driver`` and return the copy, open.

    Rasters go through GDAL's CreateCopy, so drivers that write only that
    way (COG, PNG, JPEG, ...) can write them; vector datasets through GDAL's
    vector translation (what ogr2ogr does).  ``driver`` is a Driver,
    RasterDriver or VectorDriver, whose chosen creation options are used,
    or a short name (then the configured defaults are).  ``out_dst=None``
    writes to memory; closing the copy releases it.
    """
    from .geodatabase import GeoDatabase

    src = db.handle
    kind = "raster" if src.RasterCount or db.multidimensional else "vector"
    target = _target(driver, kind)
    drv = gdal.GetDriverByName(target.name)
    if not _can_write(drv, kind):
        raise FormatError(
            f"the {target.name} driver cannot write {kind} data; drivers that can: "
            + _options._listing(_writers(kind), 12))
    path = os.fspath(out_dst) if out_dst is not None else mem_temp_path(target.extension)
    try:
        if kind == "raster":
            handle = _raster_copy(drv, target, path, src)
        else:
            handle = _vector_copy(drv, target, path, src)
    except GDALError as exc:
        better = None
        if out_dst is None:
            discard_temporary(path)
            better = in_memory_failure(drv, path, exc)
        if better is None:
            raise
        raise better from exc
    return GeoDatabase(handle)


def _raster_copy(drv: Any, target: Any, path: str, src: Any) -> Any:
    values = _creation_values(target, _options.CREATION_LIST)
    if values is None:
        # A driver object holding layer options: the configured raster defaults.
        from .driver import RasterDriver
        values = _creation_values(RasterDriver(target.name), _options.CREATION_LIST) or {}
    # Not strict, as gdal_translate: a format that cannot hold the data
    # exactly (Float32 as PNG) writes what it can and says so in a warning.
    return call_gdal_fun(_gdal.Driver_CreateCopy, drv, path, src, 0, values, None, None,
                         stacklevel=5)


def _vector_copy(drv: Any, target: Any, path: str, src: Any) -> Any:
    layer_values = _creation_values(target, _options.LAYER_LIST) or {}
    dataset_values = _creation_values(target, _options.CREATION_LIST) or {}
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
    for name, type_name in fields.items():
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


def spatial_reference(srs: Any) -> Any:
    """An ``osr.SpatialReference`` from an EPSG code, any user definition, or one."""
    if srs is None or isinstance(srs, osr.SpatialReference):
        return srs
    if isinstance(srs, bool) or not isinstance(srs, (int, str)):
        raise TypeError(f"srs must be an EPSG code, a definition text or an "
                        f"osr.SpatialReference, not {type(srs).__name__}")
    made = osr.SpatialReference()
    # x is east and y north, as the coordinates of features are written.
    made.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    reader: Any
    argument: int | str
    if isinstance(srs, int):
        reader, argument = made.ImportFromEPSG, srs
    else:
        reader, argument = made.SetFromUserInput, srs
    try:
        err = call_gdal_fun(reader, argument, stacklevel=5)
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


def create_layer(db: GeoDatabase, name: str, geometry: Any = "Unknown", srs: Any = None,
                 fields: Mapping[str, str] | None = None, **options: Any) -> None:
    """Make a layer ``name`` in ``db``, with its fields; nothing when anything is wrong.

    ``options`` are layer creation options, checked by name against the
    driver's list as GDAL matches names; the layer creation defaults
    configured for the driver are added to them.
    """
    from .driver import Driver

    handle = db.handle
    if not isinstance(name, str):
        raise TypeError(f"name must be a str, not {type(name).__name__}")
    geom_type = geometry_type(geometry)
    reference = spatial_reference(srs)
    definitions = _field_definitions(fields)
    driver_name = handle.GetDriver().ShortName
    values: dict[str, Any] = {}
    if Driver(driver_name).is_vector:
        catalogue = _layer_catalogue(handle, driver_name)
        matched = {key: _options.match_name(catalogue, key) for key in options}
        unknown = [key for key, found in matched.items() if found is None]
        if unknown:
            raise FormatError(errors=unknown, all_sels=catalogue)
        given = {found[0] for found in matched.values() if found is not None}
        from .driver import VectorDriver
        values = {key: value for key, value in VectorDriver(driver_name).creation_options.items()
                  if key not in given}
    values.update(options)
    values = {key: value for key, value in values.items() if value is not None}
    layer = call_gdal_fun(_gdal.Dataset_CreateLayer, handle, name, reference, geom_type, values,
                          stacklevel=4)
    for definition in definitions:
        err = None
        try:
            err = call_gdal_fun(layer.CreateField, definition, stacklevel=4)
        except GDALError:
            _drop_layer(handle, name)
            raise
        if err:
            _drop_layer(handle, name)
            raise GDALError(f"cannot add field {definition.GetName()!r} to layer {name!r} "
                            f"(OGR error {err})", function="Layer.CreateField")


def _drop_layer(handle: Any, name: str) -> None:
    # A layer without the fields asked for is not the layer asked for.
    for i in range(handle.GetLayerCount()):
        if handle.GetLayerByIndex(i).GetName() == name:
            handle.DeleteLayer(i)
            return
