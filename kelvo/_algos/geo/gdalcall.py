"""Calling GDAL's binding functions with their messages captured."""

from __future__ import annotations

import hashlib
import hmac
import os
import secrets
import sys
import warnings
from collections.abc import Callable, Mapping
from typing import Any

from osgeo import _gdal

from .error import CE_FAILURE, CE_WARNING, GDALError, GDALMessage, GDALWarning

__all__ = ["call_gdal_fun", "mem_temp_path", "option_list", "temp_path_token"]

MEM_ROOT = "/vsimem/kelvo"

# Temporary paths are signed rather than recorded: a list of the paths handed
# out would grow with every dataset made and never wrapped (a failed create,
# a raw handle dropped by its caller), while a signature costs no state and
# still cannot be produced by anyone outside this process, so a path a user
# writes by hand under /vsimem/kelvo/ is never mistaken for one of ours.
_TEMP_KEY = secrets.token_bytes(32)
_NONCE_HEX = 16
_TAG_HEX = 16

# Return types in the binding's signatures that are not a new object, so a
# None from a "Create..." / "Open..." function returning them is not a failure.
_NOT_AN_OBJECT = {"void", "int", "bool", "double", "CPLErr", "OGRErr"}


def option_list(options: Mapping[Any, Any]) -> list[str]:
    """``{"COMPRESS": "LZW", "TILED": True}`` -> ``["COMPRESS=LZW", "TILED=YES"]``.

    GDAL's binding only takes "KEY=VALUE" sequences for ``char **`` options.
    A value of None is an option left unset and is not passed: GDAL would
    read the text "None".
    """
    return [
        f"{key}={('YES' if value else 'NO') if isinstance(value, bool) else value}"
        for key, value in options.items() if value is not None
    ]


def _tag(nonce: str) -> str:
    return hmac.new(_TEMP_KEY, nonce.encode("ascii"), hashlib.sha256).hexdigest()[:_TAG_HEX]


def mem_temp_path(ext: str = "") -> str:
    """A fresh path under ``/vsimem/kelvo/`` ending in ``.ext`` (or no suffix).

    The name is a token only this process can make (see
    :func:`temp_path_token`): a dataset created there is a temporary that
    :class:`~.geodatabase.GeoDatabase` releases when it is closed.
    """
    ext = ext.lstrip(".")
    nonce = secrets.token_hex(_NONCE_HEX // 2)
    return f"{MEM_ROOT}/{nonce}{_tag(nonce)}" + (f".{ext}" if ext else "")


def temp_path_token(path: str) -> str | None:
    """The token naming ``path`` if :func:`mem_temp_path` made it here, else None.

    Files whose names start with that token (``<token>.tif.aux.xml``,
    ``<token>.shx``, or anything inside ``<token>.zarr/``) belong to the one
    dataset created at ``path``.
    """
    prefix = MEM_ROOT + "/"
    if not isinstance(path, str) or not path.startswith(prefix):
        return None
    name = path[len(prefix):]
    if "/" in name:
        return None
    token = name.partition(".")[0]
    if len(token) != _NONCE_HEX + _TAG_HEX:
        return None
    nonce, tag = token[:_NONCE_HEX], token[_NONCE_HEX:]
    return token if hmac.compare_digest(tag, _tag(nonce)) else None


def _name(fn: Callable[..., Any]) -> str:
    return getattr(fn, "__qualname__", None) or getattr(fn, "__name__", None) or repr(fn)


def _returns_object(fn: Callable[..., Any]) -> bool:
    """Whether ``fn`` creates or opens an object, so None means it failed."""
    name = _name(fn)
    if "Create" not in name and "Open" not in name:
        return False
    # SWIG writes the C signature as the first docstring line: "f(...) -> Dataset"
    # (from GDAL 3.7 after an empty line).
    signature = (getattr(fn, "__doc__", None) or "").lstrip().partition("\n")[0]
    _, arrow, returned = signature.rpartition("->")
    return bool(arrow) and returned.strip() not in _NOT_AN_OBJECT


def _exception_states(fn: Callable[..., Any]) -> list[tuple[Callable[[int], None], int]]:
    """Turn the binding's exceptions off for this thread for a call of ``fn``.

    Returns what to hand back to restore the state found.  From GDAL 3.7
    the binding, with exceptions on, puts a handler of its own over ours for
    the call and raises from it, so ours sees none of the call's failure
    messages.  A thread-local setting of the binding module that ``fn``
    belongs to (each module has its own) keeps that handler out for this
    call alone; the user's own setting, global or thread-local, and whether
    they ever chose one, are left as they were.  GDAL 3.6 has no such
    setting and needs none: there our handler sees every message anyway.
    """
    names = {"osgeo._gdal"}
    module = getattr(fn, "__module__", None)
    if isinstance(module, str) and module.startswith("osgeo."):
        leaf = module[len("osgeo."):]
        names.add(module if leaf.startswith("_") else f"osgeo._{leaf}")
    saved = []
    for name in sorted(names):
        binding = sys.modules.get(name)
        get = getattr(binding, "_GetExceptionsLocal", None)
        set_ = getattr(binding, "_SetExceptionsLocal", None)
        if get is None or set_ is None:
            continue
        saved.append((set_, get()))
        set_(0)
    return saved


def _argument(value: Any) -> Any:
    if isinstance(value, Mapping):
        return option_list(value)
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    return value


def call_gdal_fun(fn: Callable[..., Any], *args: Any, stacklevel: int = 2) -> Any:
    """Call a GDAL binding function and return its result, or raise GDALError.

    Every mapping argument becomes a "KEY=VALUE" list (bools as YES/NO) and
    every path object (``os.PathLike``, e.g. ``pathlib.Path``) its string,
    which is all the binding takes for a file name.
    GDAL's messages go to a handler of ours rather than stderr.  The call
    fails, raising :class:`GDALError` with GDAL's messages, when GDAL reports
    CE_Failure/CE_Fatal, when the binding raises (``gdal.UseExceptions()``
    is on), or when a create/open function returns None.  CE_Warning
    messages do not fail the call: they are re-emitted as
    :class:`GDALWarning` through :func:`warnings.warn`, pointing at the
    caller (``stacklevel`` as :func:`warnings.warn` counts it; the package's
    own wrappers raise it so that a warning names the user's line).
    """
    args = tuple(_argument(a) for a in args)
    messages: list[GDALMessage] = []

    def handler(level: int, number: int, text: str) -> None:
        messages.append(GDALMessage(level, number, text))

    raised: RuntimeError | None = None
    result = None
    _gdal.ErrorReset()
    _gdal.PushErrorHandler(handler)
    try:
        states = _exception_states(fn)
        try:
            result = fn(*args)
        except RuntimeError as exc:  # what GDAL 3.6's binding raises with exceptions on
            raised = exc
        finally:
            for set_, state in reversed(states):
                set_(state)
    finally:
        _gdal.PopErrorHandler()

    for m in messages:
        if m.level == CE_WARNING:
            warnings.warn(GDALWarning(m.text), stacklevel=stacklevel)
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
