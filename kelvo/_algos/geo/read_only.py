"""A dataset opened read-only that refuses, at the call, what would change it.

GDAL lets a read-only dataset take changes it cannot make to the source and
keeps them in a sidecar, or writes them anyway: statistics go to an
``.aux.xml`` or an EHdr ``.stx``, a no-data value rewrites an ERS, MFF2 or
VRT header, and a GeoPackage fails only at close ("attempt to write a
readonly database").  So the binding's objects of a read-only GeoDatabase
(the dataset, its bands and layers, its groups, arrays and attributes) are
given a class of their own, a
subclass of GDAL's, whose changing methods raise
:class:`io.UnsupportedOperation` (an OSError and a ValueError, what a file
opened for reading raises on a write) before GDAL is asked.  Everything
else is GDAL's own method.
"""

from __future__ import annotations

import functools
import io
from typing import Any

from osgeo import gdal, ogr

__all__ = ["ReadOnlyAttribute", "ReadOnlyBand", "ReadOnlyDataset", "ReadOnlyGroup",
           "ReadOnlyLayer", "ReadOnlyMDArray", "guard"]

_DATASET_CHANGES = (
    "AddBand", "AddFieldDomain", "AddRelationship", "BuildOverviews", "ClearStatistics",
    "CopyLayer", "CreateLayer", "CreateMaskBand", "DeleteFieldDomain", "DeleteLayer",
    "DeleteRelationship", "SetDescription", "SetGCPs", "SetGCPs2", "SetGeoTransform",
    "SetMetadata", "SetMetadataItem", "SetProjection", "SetSpatialRef", "SetStyleTable",
    "UpdateFieldDomain", "UpdateRelationship", "WriteArray", "WriteRaster",
)
_BAND_CHANGES = (
    "ComputeStatistics", "CreateMaskBand", "DeleteNoDataValue", "Fill", "SetCategoryNames",
    "SetColorInterpretation", "SetColorTable", "SetDefaultHistogram", "SetDefaultRAT",
    "SetDescription", "SetMetadata", "SetMetadataItem", "SetNoDataValue",
    "SetNoDataValueAsInt64", "SetNoDataValueAsUInt64", "SetOffset", "SetRasterCategoryNames",
    "SetRasterColorInterpretation", "SetRasterColorTable", "SetScale", "SetStatistics",
    "SetUnitType", "WriteArray", "WriteRaster",
)
_ARRAY_CHANGES = (
    "ClearStatistics", "ComputeStatistics", "CreateAttribute", "DeleteAttribute",
    "DeleteNoDataValue", "Rename", "Resize", "SetNoDataValue", "SetNoDataValueDouble",
    "SetNoDataValueInt64", "SetNoDataValueRaw", "SetNoDataValueString", "SetNoDataValueUInt64",
    "SetOffset", "SetScale", "SetSpatialRef", "SetUnit", "Write", "WriteArray",
    "WriteStringArray",
)
_GROUP_CHANGES = (
    "CreateAttribute", "CreateDimension", "CreateGroup", "CreateMDArray", "CreateVectorLayer",
    "DeleteAttribute", "DeleteGroup", "DeleteMDArray", "DeleteVectorLayer", "Rename",
)
_ATTRIBUTE_CHANGES = (
    "Rename", "Write", "WriteDouble", "WriteDoubleArray", "WriteInt", "WriteInt64",
    "WriteIntArray", "WriteRaw", "WriteString", "WriteStringArray",
)
_LAYER_CHANGES = (
    "AlterFieldDefn", "AlterGeomFieldDefn", "CreateFeature", "CreateField", "CreateFields",
    "CreateGeomField", "DeleteFeature", "DeleteField", "ReorderField", "ReorderFields",
    "Rename", "SetDescription", "SetFeature", "SetMetadata", "SetMetadataItem",
    "SetStyleTable", "UpdateFeature", "UpsertFeature",
)


def _refusal(kind: str, method: str) -> io.UnsupportedOperation:
    return io.UnsupportedOperation(
        f"{kind}.{method}: the dataset was opened read-only, and this call would change it "
        "(GDAL would write the change into the source or a sidecar file beside it); "
        "open it with open_dataset(path, update=True) to change it")


def _refuse(kind: str, method: str) -> Any:
    def refused(self: Any, *args: Any, **kwargs: Any) -> Any:
        raise _refusal(kind, method)
    refused.__name__ = refused.__qualname__ = method
    return refused


def _returning(wrap: Any, method: Any) -> Any:
    @functools.wraps(method)
    def guarded(self: Any, *args: Any, **kwargs: Any) -> Any:
        return wrap(method(self, *args, **kwargs))
    return guarded


def _members(base: type, kind: str, changes: tuple[str, ...],
             returning: dict[str, Any] | None = None) -> dict[str, Any]:
    """The refusing methods for ``changes``, and ``returning`` methods whose result is guarded."""
    members = {name: _refuse(kind, name) for name in changes if hasattr(base, name)}
    for name, wrap in (returning or {}).items():
        if hasattr(base, name):
            members[name] = _returning(_swapping(wrap), getattr(base, name))
    return members


def _swapping(cls_name: str) -> Any:
    """What gives results of ``cls_name``'s GDAL base class that read-only class, lists too."""
    def swap(found: Any) -> Any:
        cls = globals()[cls_name]
        if isinstance(found, list):
            return [swap(item) for item in found]
        if found is not None and type(found) is cls.__bases__[0]:
            found.__class__ = cls
        return found
    return swap


# The binding carries no types, so its classes are Any to a type checker,
# which then refuses them as bases: each class line below says so to it.
_ATTRIBUTES = {"GetAttribute": "ReadOnlyAttribute", "GetAttributes": "ReadOnlyAttribute"}


class ReadOnlyAttribute(gdal.Attribute):  # type: ignore[misc]
    """An attribute of a read-only dataset's group or array."""

    locals().update(_members(gdal.Attribute, "Attribute", _ATTRIBUTE_CHANGES))


class ReadOnlyMDArray(gdal.MDArray):  # type: ignore[misc]
    """A multidimensional array of a read-only dataset."""

    locals().update(_members(gdal.MDArray, "MDArray", _ARRAY_CHANGES, {
        **_ATTRIBUTES, "GetView": "ReadOnlyMDArray", "Transpose": "ReadOnlyMDArray",
        "GetUnscaled": "ReadOnlyMDArray", "GetMask": "ReadOnlyMDArray",
        "AsClassicDataset": "ReadOnlyDataset"}))

    def GetStatistics(self, *args: Any, **kwargs: Any) -> Any:  # noqa: N802 (GDAL's name)
        """Statistics already known; forcing them (the default) would compute and store them: refused."""
        approx_ok = args[0] if args else kwargs.pop("approx_ok", False)
        force = args[1] if len(args) > 1 else kwargs.pop("force", True)
        found = gdal.MDArray.GetStatistics(self, approx_ok, False, *args[2:], **kwargs)
        if force and (found is None or not getattr(found, "valid_count", 0)):
            raise _refusal("MDArray", "GetStatistics")
        return found


class ReadOnlyGroup(gdal.Group):  # type: ignore[misc]
    """A group of a read-only multidimensional dataset."""

    locals().update(_members(gdal.Group, "Group", _GROUP_CHANGES, {
        **_ATTRIBUTES, "OpenGroup": "ReadOnlyGroup", "OpenGroupFromFullname": "ReadOnlyGroup",
        "OpenMDArray": "ReadOnlyMDArray", "OpenMDArrayFromFullname": "ReadOnlyMDArray",
        "ResolveMDArray": "ReadOnlyMDArray", "OpenVectorLayer": "ReadOnlyLayer"}))


class ReadOnlyLayer(ogr.Layer):  # type: ignore[misc]
    """An OGR layer of a read-only dataset."""

    locals().update(_members(ogr.Layer, "Layer", _LAYER_CHANGES))


class ReadOnlyBand(gdal.Band):  # type: ignore[misc]
    """A raster band of a read-only dataset."""

    locals().update(_members(gdal.Band, "Band", _BAND_CHANGES, {
        "GetOverview": "ReadOnlyBand", "GetMaskBand": "ReadOnlyBand"}))

    def GetStatistics(self, approx_ok: Any, force: Any) -> Any:  # noqa: N802 (GDAL's name)
        """Statistics already known; forcing them would compute and store them: refused."""
        found = gdal.Band.GetStatistics(self, approx_ok, 0)
        if force and (found is None or found[3] < 0):
            raise _refusal("Band", "GetStatistics")
        return found


class ReadOnlyDataset(gdal.Dataset):  # type: ignore[misc]
    """A GDAL dataset opened read-only."""

    locals().update(_members(gdal.Dataset, "Dataset", _DATASET_CHANGES, {
        "GetRasterBand": "ReadOnlyBand", "GetLayer": "ReadOnlyLayer",
        "GetLayerByName": "ReadOnlyLayer", "GetLayerByIndex": "ReadOnlyLayer",
        "ExecuteSQL": "ReadOnlyLayer", "GetRootGroup": "ReadOnlyGroup"}))


def guard(handle: gdal.Dataset) -> gdal.Dataset:
    """``handle`` itself, from now on refusing what would change the dataset."""
    if type(handle) is gdal.Dataset:
        handle.__class__ = ReadOnlyDataset
    return handle
