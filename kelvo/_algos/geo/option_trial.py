"""Asking GDAL itself about option values: a trial dataset made with them.

Some values pass every static check and are refused only as GDAL writes:
GTiff's ``ZLEVEL=99`` (its range is in the description alone), a
``BLOCKXSIZE`` libtiff will not take for tiles.  :func:`trial_problems`
makes a small dataset with the values, once without them to know what the
driver says anyway, and turns every warning and error GDAL gives with the
values, and not without, into an :class:`~.options.OptionProblem` in
GDAL's words.  The dataset lives in memory where the driver can write
there, else in a temporary folder; either is removed afterwards.  GDAL's
messages go to a handler pushed for the trial and popped after it, and the
binding's exception setting is left as found.
"""

from __future__ import annotations

import contextlib
import os
import re
import shutil
import sys
import tempfile
from collections.abc import Callable, Iterator, Mapping
from typing import Any

from osgeo import _gdal, gdal, ogr, osr

from .gdalcall import mem_temp_path, option_list
from .options import LAYER_LIST, TRIAL, OptionProblem, parse_list
from .temporary import discard_temporary

__all__ = ["trial_problems"]

_SIZE = 64
# Placed somewhere, as tile formats (GeoPackage, MBTiles) refuse a raster
# that is not: web mercator metres around the origin.
_GEOTRANSFORM = (0.0, 10.0, 0.0, 0.0, 0.0, -10.0)


class _Failed(Exception):
    """The trial dataset could not be made; the text says why."""


def trial_problems(driver: Any, source: str, values: Mapping[str, Any]) -> list[OptionProblem]:
    """What GDAL says as it makes a small dataset of ``driver`` with ``values``.

    ``source`` is the metadata item of the list the values belong to (a
    driver's dataset creation list or its layer creation list).  When the
    driver cannot make a trial dataset at all, one problem says so and why.
    """
    values = {str(k): v for k, v in values.items() if v is not None}
    if not values:
        return []
    handle = gdal.GetDriverByName(driver.name)
    make = _maker(handle, source, driver.is_raster)
    if isinstance(make, str):
        return [_cannot(driver.name, make)]
    places = [True, False] if _flag(handle, "DCAP_VIRTUALIO") else [False]
    reason = ""
    for in_memory in places:
        try:
            baseline = _run(make, handle, in_memory, {})
        except _Failed as exc:
            reason = str(exc)
            continue
        try:
            messages = _run(make, handle, in_memory, values)
        except _Failed as exc:
            messages = exc.args[1] if len(exc.args) > 1 else [str(exc)]
        new = [m for m in messages if m not in baseline]
        return _attribute(driver.name, source, values, new)
    return [_cannot(driver.name, reason)]


def _cannot(name: str, reason: str) -> OptionProblem:
    return OptionProblem("", None, f"no trial: the {name} driver cannot make a trial dataset "
                                   f"({reason}); only the static check was made", TRIAL)


def _flag(handle: Any, item: str) -> bool:
    return (handle.GetMetadataItem(item) or "").upper() == "YES"


def _maker(handle: Any, source: str, is_raster: bool) -> Callable[..., Any] | str:
    """How to make the trial dataset, or why it cannot be made."""
    create, copy = _flag(handle, "DCAP_CREATE"), _flag(handle, "DCAP_CREATECOPY")
    raster, vector = _flag(handle, "DCAP_RASTER"), _flag(handle, "DCAP_VECTOR")
    if source == LAYER_LIST:
        if not (vector and create):
            return "it creates no vector datasets to add a layer to"
        return _layer_trial
    if raster and (is_raster or not vector):
        if create:
            return _raster_create
        if copy:
            return _raster_copy
        return "it writes no raster datasets"
    if vector and create:
        return _vector_create
    return "it creates no datasets"


def _dtype(handle: Any) -> int:
    listed = (handle.GetMetadataItem("DMD_CREATIONDATATYPES") or "").split()
    name = "Byte" if not listed or "Byte" in listed else listed[0]
    return gdal.GetDataTypeByName(name)


def _place(ds: Any) -> None:
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(3857)
    ds.SetGeoTransform(_GEOTRANSFORM)
    ds.SetProjection(srs.ExportToWkt())


def _raster_create(handle: Any, path: str, options: list[str]) -> Any:
    ds = handle.Create(path, _SIZE, _SIZE, 1, _dtype(handle), options)
    if ds is not None:
        _place(ds)
        ds.GetRasterBand(1).Fill(1)
    return ds


def _raster_copy(handle: Any, path: str, options: list[str]) -> Any:
    src = gdal.GetDriverByName("MEM").Create("", _SIZE, _SIZE, 1, _dtype(handle))
    _place(src)
    src.GetRasterBand(1).Fill(1)
    return handle.CreateCopy(path, src, 0, options)


def _vector_create(handle: Any, path: str, options: list[str]) -> Any:
    return handle.Create(path, 0, 0, 0, gdal.GDT_Unknown, options)


def _layer_trial(handle: Any, path: str, options: list[str]) -> Any:
    ds = handle.Create(path, 0, 0, 0, gdal.GDT_Unknown, [])
    if ds is None:
        return None
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    # Of no geometry type, with a feature of none: a layer option may well
    # ask for a type (SHPT=ARC) the trial has no business contradicting.
    layer = ds.CreateLayer("trial", srs, ogr.wkbUnknown, options)
    if layer is None:
        ds = None  # closed before its files are removed
        raise _Failed("the layer was not made")
    layer.CreateField(ogr.FieldDefn("name", ogr.OFTString))
    feature = ogr.Feature(layer.GetLayerDefn())
    feature.SetField("name", "a")
    layer.CreateFeature(feature)
    return ds


@contextlib.contextmanager
def _captured(messages: list[str]) -> Iterator[None]:
    """GDAL's warnings and errors into ``messages``, for this thread, for the block.

    With the binding's exceptions on (GDAL 3.7 and later) the binding would
    put a handler of its own over ours; its thread-local setting keeps it
    out for the block and is then put back as it was.
    """
    def handler(level: int, number: int, text: str) -> None:
        if level >= gdal.CE_Warning:
            messages.append(text)

    restore = []
    for name in ("osgeo._gdal", "osgeo._ogr", "osgeo._osr"):
        module = sys.modules.get(name)
        get = getattr(module, "_GetExceptionsLocal", None)
        set_ = getattr(module, "_SetExceptionsLocal", None)
        if get is not None and set_ is not None:
            restore.append((set_, get()))
            set_(0)
    _gdal.PushErrorHandler(handler)
    try:
        yield
    finally:
        _gdal.PopErrorHandler()
        for set_, state in reversed(restore):
            set_(state)


def _run(make: Callable[..., Any], handle: Any, in_memory: bool,
         values: Mapping[str, Any]) -> list[str]:
    """Make, fill and close the trial dataset; GDAL's messages on the way."""
    folder = None
    extension = (handle.GetMetadataItem("DMD_EXTENSION")
                 or (handle.GetMetadataItem("DMD_EXTENSIONS") or "").partition(" ")[0])
    if in_memory:
        path = mem_temp_path(extension)
    else:
        folder = tempfile.mkdtemp(prefix="kelvo-trial-")
        path = os.path.join(folder, "trial." + (extension or "dat"))
    messages: list[str] = []
    try:
        with _captured(messages):
            try:
                ds = make(handle, path, option_list(values))
            except RuntimeError as exc:  # the binding raising all the same
                messages.append(str(exc))
                ds = None
            made = ds is not None
            ds = None  # closing writes, and GDAL may say more then
    finally:
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)
        else:
            discard_temporary(path)
    # The path is made up afresh for every trial: the words around it count.
    base = os.path.basename(path)
    messages = [m.replace(path, "trial file").replace(base, "trial file") for m in messages]
    if not made:
        raise _Failed("; ".join(messages) or "GDAL gave no reason", messages)
    return messages


def _attribute(driver_name: str, source: str, values: Mapping[str, Any],
               messages: list[str]) -> list[OptionProblem]:
    """Each message as a problem of the options it names (by name or by value)."""
    names = _names_for(driver_name, source, values)
    problems = []
    for text in dict.fromkeys(messages):
        hits = [k for k, spellings in names.items()
                if any(_mentions(text, s) for s in spellings)]
        if not hits:
            hits = [k for k, v in values.items() if _mentions(text, _text(v), value=True)]
        if len(hits) == 1:
            key = hits[0]
            problems.append(OptionProblem(key, values[key], f"GDAL, writing a trial "
                                          f"{driver_name} dataset: {text}", TRIAL))
        else:
            keys = hits or list(values)
            problems.append(OptionProblem(", ".join(keys), None, f"GDAL, writing a trial "
                                          f"{driver_name} dataset with "
                                          f"{', '.join(f'{k}={_text(values[k])}' for k in keys)}"
                                          f": {text}", TRIAL))
    return problems


def _names_for(driver_name: str, source: str, values: Mapping[str, Any]) -> dict[str, set[str]]:
    """Each given name with the list's spelling of it and its alias."""
    handle = gdal.GetDriverByName(driver_name)
    options = parse_list(handle.GetMetadataItem(source)) or ()
    found = {}
    for key in values:
        spellings = {key}
        for option in options:
            if key.upper() in (option.name.upper(), option.alias_text.upper()):
                spellings |= {option.name, option.alias_text} - {""}
        found[key] = spellings
    return found


def _text(value: Any) -> str:
    return option_list({"k": value})[0][2:]


def _mentions(text: str, word: str, value: bool = False) -> bool:
    if not word or (value and word.upper() in ("YES", "NO", "TRUE", "FALSE", "ON", "OFF")):
        return False
    return re.search(r"(?<![\w.])" + re.escape(word) + r"(?![\w])", text,
                     re.IGNORECASE) is not None

