"""GDAL's own option validator, called on the libgdal the binding loaded.

The binding does not wrap ``GDALValidateCreationOptions``; ctypes reaches
it through the binding's extension module, whose symbol look-up searches
the libgdal it was linked with, so the answers are those of the GDAL in
use.  What the validator says goes to a handler pushed for the call and
popped after it: nothing of the process's error handling is changed.

Open option lists have no exported validator of their own.  They are
checked as a dataset's layer list (``GDALDataset::ValidateLayerCreationOptions``,
the same ``GDALValidateOptions`` underneath); only GDAL's
``VALIDATE_OPEN_OPTIONS=NO`` switch, which open lists alone honour, is not
exercised that way.
"""

from __future__ import annotations

import ctypes
import functools
from collections.abc import Sequence
from typing import Any, NamedTuple

from osgeo import _gdal, gdal

__all__ = ["Verdict", "available", "validate_creation", "validate_list"]

_HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, ctypes.c_char_p)
_LAYER_CHECK = "_ZN11GDALDataset28ValidateLayerCreationOptionsEPKPKc"


class Verdict(NamedTuple):
    """What GDAL's validator answered: whether it takes the options, and its words."""

    ok: bool
    messages: tuple[str, ...]


@functools.cache
def _library() -> Any:
    lib = ctypes.CDLL(_gdal.__file__)
    lib.GDALGetDriverByName.restype = ctypes.c_void_p
    lib.GDALGetDriverByName.argtypes = [ctypes.c_char_p]
    lib.GDALValidateCreationOptions.restype = ctypes.c_int
    lib.GDALValidateCreationOptions.argtypes = [ctypes.c_void_p,
                                                ctypes.POINTER(ctypes.c_char_p)]
    lib.CPLPushErrorHandler.argtypes = [_HANDLER]
    lib.CPLPopErrorHandler.argtypes = []
    return lib


def available(kind: str = "creation") -> bool:
    """Whether this GDAL lets the validator for ``kind`` lists be called."""
    try:
        lib = _library()
        return kind == "creation" or hasattr(lib, _LAYER_CHECK)
    except (OSError, AttributeError):
        return False


def _argv(texts: Sequence[str]) -> Any:
    array = (ctypes.c_char_p * (len(texts) + 1))()
    for i, text in enumerate(texts):
        array[i] = text.encode("utf-8", "surrogatepass")
    array[len(texts)] = None
    return array


def _run(call: Any) -> Verdict:
    lib = _library()
    messages: list[str] = []

    def handler(level: int, number: int, text: bytes) -> None:
        if level >= 2:  # warnings and errors; debug output is no verdict
            messages.append(text.decode("utf-8", "replace"))

    callback = _HANDLER(handler)  # kept alive until popped
    lib.CPLPushErrorHandler(callback)
    try:
        ok = call()
    finally:
        lib.CPLPopErrorHandler()
    return Verdict(bool(ok), tuple(messages))


def validate_creation(driver_name: str, texts: Sequence[str]) -> Verdict:
    """``GDALValidateCreationOptions`` of the registered driver, on "KEY=VALUE" texts."""
    lib = _library()
    handle = lib.GDALGetDriverByName(driver_name.encode())
    if not handle:
        raise ValueError(f"no driver is named {driver_name!r}")
    argv = _argv(texts)
    return _run(lambda: lib.GDALValidateCreationOptions(handle, argv))


def validate_list(xml_text: str, texts: Sequence[str]) -> Verdict:
    """``GDALValidateOptions`` on any option list text, as a layer list."""
    lib = _library()
    check = getattr(lib, _LAYER_CHECK)
    check.restype = ctypes.c_int
    check.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p)]
    dataset = gdal.GetDriverByName("MEM").Create("", 1, 1, 0)
    dataset.SetMetadataItem("DS_LAYER_CREATIONOPTIONLIST", xml_text)
    pointer = int(dataset.this)
    argv = _argv(texts)
    try:
        return _run(lambda: check(pointer, argv))
    finally:
        del dataset
