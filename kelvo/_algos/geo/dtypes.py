"""GDAL raster data types and conversion of user-given types to GDAL codes."""

from __future__ import annotations

import enum
import numbers
import sys
from typing import Any

from osgeo import gdal, gdalconst

from .error import FormatError

__all__ = ["RaterDataType", "get_raster_dtype_code"]


def _members() -> list[tuple[str, int]]:
    """(name, code) for every GDT_* of this GDAL, each code's own name first.

    A code's own name is the one GDAL gives it (GDALGetDataTypeName); another
    constant for the same code (GDT_UInt8 beside GDT_Byte from GDAL 3.13)
    follows it and becomes an alias of that member.
    """
    by_code: dict[int, list[str]] = {}
    for constant in sorted(dir(gdalconst)):
        if constant.startswith("GDT_") and constant != "GDT_TypeCount":
            by_code.setdefault(getattr(gdalconst, constant), []).append(constant.removeprefix("GDT_"))
    members: list[tuple[str, int]] = []
    for code, names in sorted(by_code.items()):
        own = str(gdal.GetDataTypeName(code))
        names.sort(key=lambda name: name != own)
        members.extend((name, code) for name in names)
    return members


# Taken from this GDAL's own constants so a type it lacks (Int8 before 3.7,
# Float16 before 3.11) never appears and the codes can't drift from the library.
# Built from a computed list, which type checkers cannot follow: to them it
# is an IntEnum whose members they do not know.
RaterDataType = enum.IntEnum("RaterDataType", _members(), module=__name__)  # type: ignore[misc]
RaterDataType.__doc__ = "GDAL's raster data types (GDT_*), by name and code."

_BY_FOLDED_NAME = {name.casefold(): member for name, member in RaterDataType.__members__.items()}
# numpy's names that differ from GDAL's; the others match it ignoring case.
_NUMPY_ALIASES = {"uint8": "Byte", "complex64": "CFloat32", "complex128": "CFloat64"}
for _alias, _gdal_name in _NUMPY_ALIASES.items():
    if _gdal_name in RaterDataType.__members__:
        _BY_FOLDED_NAME.setdefault(_alias, RaterDataType[_gdal_name])


def _valid() -> str:
    aliases: dict[int, list[str]] = {}
    for name, member in RaterDataType.__members__.items():
        if name != member.name:
            aliases.setdefault(member.value, []).append(name)
    return ", ".join(
        f"{t.name} ({t.value}{''.join(', also ' + a for a in aliases.get(t.value, []))})"
        for t in RaterDataType
    )


def _from_numpy(dtype: Any) -> RaterDataType | None:
    """The GDAL type for a numpy dtype or scalar type; None if not numpy's."""
    # A numpy object can only exist if numpy was imported: no import needed here.
    np = sys.modules.get("numpy")
    if np is None:
        return None
    if not (isinstance(dtype, np.dtype) or (isinstance(dtype, type) and issubclass(dtype, np.generic))):
        return None
    dt = np.dtype(dtype)
    found = _BY_FOLDED_NAME.get(dt.name)
    if found is None or dt.kind == "b":
        raise FormatError(
            f"numpy dtype {dt.name!r} has no GDAL raster type; use one of: {_valid()}"
        )
    return found


def get_raster_dtype_code(dtype: Any) -> int:
    """The GDAL type code (GDT_*) for ``dtype``.

    Accepts a code (int), a :class:`RaterDataType`, a type name in any case
    as this GDAL names or takes it ("Float32", "byte", "UInt8" and "Float16"
    where GDAL has them, also numpy's "uint8"), or a numpy dtype / scalar type.
    Raises :class:`FormatError` for a value with no GDAL type (an unknown
    name or code, numpy float16/object/bool...) and :class:`TypeError` for
    something that is not a type description at all (bool, float, None...).
    """
    if isinstance(dtype, RaterDataType):
        return int(dtype)
    if isinstance(dtype, bool):
        raise TypeError(f"a bool ({dtype!r}) is not a raster data type; use one of: {_valid()}")
    if isinstance(dtype, numbers.Integral):
        try:
            return int(RaterDataType(int(dtype)))
        except ValueError:
            raise FormatError(
                f"{int(dtype)} is not a GDAL raster data type code; use one of: {_valid()}"
            ) from None
    if isinstance(dtype, str):
        found = _BY_FOLDED_NAME.get(dtype.strip().casefold())
        if found is None and dtype.strip():
            # A name this GDAL takes that is no constant's (GDAL matches
            # names ignoring case, as the table above does).
            code = gdal.GetDataTypeByName(dtype.strip())
            if code:
                found = RaterDataType(code)
        if found is None:
            raise FormatError(f"unknown raster data type {dtype!r}; use one of: {_valid()}")
        return int(found)
    found = _from_numpy(dtype)
    if found is not None:
        return int(found)
    raise TypeError(
        f"cannot read a raster data type from {dtype!r} ({type(dtype).__name__}); "
        f"give a name, a GDAL code or a numpy dtype, one of: {_valid()}"
    )
