"""Making layers: ``GeoDatabase.create_layer`` and what it reads its arguments with.

A layer asked for is made whole or not at all: its fields are checked
before GDAL is asked, a layer that fails on a field is taken away again,
and one that replaces another (``OVERWRITE=YES``) is complete before the old
one goes.
"""

from __future__ import annotations

import secrets
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

from osgeo import _gdal, _osr, ogr, osr

from .error import FormatError, GDALError, closest
from .gdalcall import call_gdal_fun, option_list
from .option_lists import match_name
from .option_merge import checked, with_chosen
from .paths import refuse_nul

if TYPE_CHECKING:
    from .geodatabase import GeoDatabase

__all__ = ["create_layer", "geometry_type", "spatial_reference"]

# Byte orders and WKB flavours share the wkb prefix with the geometry types.
_NOT_GEOMETRY = {"NDR", "XDR", "VARIANTISO", "VARIANTOLDOGC", "VARIANTPOSTGIS"}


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
        hint = closest(geometry, spellings)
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
            hint = closest(str(type_name), list(spelled))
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

    The constructor warns (GDAL 3.10, 3.13: "Neither osr.UseExceptions() nor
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


def _layer_list(handle: Any) -> str | None:
    # A dataset may narrow its driver's list (GDAL asks the dataset first).
    own = handle.GetMetadataItem("DS_LAYER_CREATIONOPTIONLIST")
    return own if isinstance(own, str) and own else None


def _true(value: Any) -> bool:
    # As GDAL reads a boolean option: anything but NO, FALSE, OFF and 0.
    if isinstance(value, str):
        return value.strip().upper() not in ("NO", "FALSE", "OFF", "0")
    return bool(value)


def create_layer(db: GeoDatabase, name: str, geometry: Any = "Unknown", srs: Any = None,
                 fields: Mapping[str, str] | None = None, *, check_options: bool = True,
                 **options: Any) -> None:
    """Make a layer ``name`` in ``db``, with its fields; nothing when anything is wrong.

    ``options`` are layer creation options, names matched as GDAL matches
    them (any ASCII letter case, aliases, wildcards); the layer creation
    defaults configured for the driver are added to those not given.  All
    of them are checked first against the dataset's own layer option list
    (or else the driver's), as :func:`~.options.check` does: any problem (an
    unknown name, with a did-you-mean; a value GDAL would ignore, or read
    wrapped past 32 bits) raises one FormatError listing them all, before
    anything is made.  ``check_options=False`` hands them to GDAL as given,
    to warn about and ignore what it does not take.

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
    overwrite_key = None
    if Driver(driver_name).is_vector:
        from .driver import VectorDriver, read_xml_to_dict

        vector = VectorDriver(driver_name)
        own = _layer_list(handle)
        catalogue = read_xml_to_dict(own) if own else vector.creation_options_info
        values = with_chosen(catalogue, vector.creation_options, options)
        _refuse_nul_in(values)
        values = checked(vector, "layer", values, check_options, list_text=own)
        # Given in the call or configured as a default, in any letter case.
        overwrite_key = next((key for key in values
                              if (match_name(catalogue, key) or ("",))[0] == "OVERWRITE"), None)
    else:
        values = {key: value for key, value in options.items() if value is not None}
        _refuse_nul_in(values)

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


def _refuse_nul_in(values: Mapping[str, Any]) -> None:
    for entry in option_list(values):
        refuse_nul(entry, "layer creation option")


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
