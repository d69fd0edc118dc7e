"""Calling GDAL's binding functions with their messages captured."""

from __future__ import annotations

import uuid
import warnings
from collections.abc import Callable, Mapping
from typing import Any

from osgeo import _gdal

from .error import CE_FAILURE, CE_WARNING, GDALError, GDALMessage, GDALWarning

__all__ = ["call_gdal_fun", "mem_temp_path", "option_list"]

MEM_ROOT = "/vsimem/kelvo"

# Return types in the binding's signatures that are not a new object, so a
# None from a "Create..." / "Open..." function returning them is not a failure.
_NOT_AN_OBJECT = {"void", "int", "bool", "double", "CPLErr", "OGRErr"}


def option_list(options: Mapping[Any, Any]) -> list[str]:
    """``{"COMPRESS": "LZW", "TILED": True}`` -> ``["COMPRESS=LZW", "TILED=YES"]``.

    GDAL's binding only takes "KEY=VALUE" sequences for ``char **`` options.
    """
    return [
        f"{key}={('YES' if value else 'NO') if isinstance(value, bool) else value}"
        for key, value in options.items()
    ]


def mem_temp_path(ext: str = "") -> str:
    """A fresh path under ``/vsimem/kelvo/`` ending in ``.ext`` (or no suffix)."""
    ext = ext.lstrip(".")
    return f"{MEM_ROOT}/{uuid.uuid4().hex}" + (f".{ext}" if ext else "")


def _name(fn: Callable[..., Any]) -> str:
    return getattr(fn, "__qualname__", None) or getattr(fn, "__name__", None) or repr(fn)


def _returns_object(fn: Callable[..., Any]) -> bool:
    """Whether ``fn`` creates or opens an object, so None means it failed."""
    name = _name(fn)
    if "Create" not in name and "Open" not in name:
        return False
    # SWIG writes the C signature as the first docstring line: "f(...) -> Dataset".
    signature = (getattr(fn, "__doc__", None) or "").partition("\n")[0]
    _, arrow, returned = signature.rpartition("->")
    return bool(arrow) and returned.strip() not in _NOT_AN_OBJECT


def call_gdal_fun(fn: Callable[..., Any], *args: Any) -> Any:
    """Call a GDAL binding function and return its result, or raise GDALError.

    Every mapping argument becomes a "KEY=VALUE" list (bools as YES/NO).
    GDAL's messages go to a handler of ours rather than stderr.  The call
    fails, raising :class:`GDALError` with GDAL's messages, when GDAL reports
    CE_Failure/CE_Fatal, when the binding raises (``gdal.UseExceptions()``
    is on), or when a create/open function returns None.  CE_Warning
    messages do not fail the call: they are re-emitted as
    :class:`GDALWarning` through :func:`warnings.warn`.
    """
    args = tuple(option_list(a) if isinstance(a, Mapping) else a for a in args)
    messages: list[GDALMessage] = []

    def handler(level: int, number: int, text: str) -> None:
        messages.append(GDALMessage(level, number, text))

    raised: RuntimeError | None = None
    result = None
    _gdal.ErrorReset()
    _gdal.PushErrorHandler(handler)
    try:
        result = fn(*args)
    except RuntimeError as exc:  # what the binding raises with exceptions on
        raised = exc
    finally:
        _gdal.PopErrorHandler()

    for m in messages:
        if m.level == CE_WARNING:
            warnings.warn(GDALWarning(m.text), stacklevel=2)
    failures = [m for m in messages if m.level >= CE_FAILURE]
    no_result = result is None and _returns_object(fn)
    if not (failures or raised or no_result):
        return result

    name = _name(fn)
    texts = [m.text for m in failures]
    if raised is not None and str(raised) not in texts:
        texts.append(str(raised))
    if texts:
        reason = "; ".join(texts)
    elif no_result:
        reason = "it returned nothing and GDAL gave no reason"
    else:
        reason = "GDAL gave no reason"
    raise GDALError(f"{name} failed: {reason}", function=name, messages=messages) from raised
