"""Calling GDAL's binding functions with their messages captured."""

from __future__ import annotations

import contextlib
import os
import sys
import threading
import warnings
import weakref
from collections.abc import Callable, Iterator, Mapping
from types import FrameType
from typing import Any

from osgeo import _gdal

from .error import CE_FAILURE, CE_WARNING, GDALError, GDALMessage, GDALWarning
from .paths import refuse_nul
# The in-memory temporaries' names, kept importable from here for the
# modules that have always taken them from this one.
from .temporary import MEM_ROOT, mem_temp_path, temp_path_token

__all__ = [
    "MEM_ROOT",
    "call_gdal_fun",
    "collect",
    "mem_temp_path",
    "messages_for",
    "option_list",
    "temp_path_token",
]

_UNREADABLE = ("GDAL's message could not be read: it names a path whose bytes are not UTF-8 "
               "(does the path exist, and is it a dataset?)")
_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep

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


def _text(value: str, what: str) -> str | bytes:
    refuse_nul(value, what)
    # A name os.fsdecode made of bytes that are not UTF-8 holds lone
    # surrogates, which the binding cannot encode ("not a string"); its
    # bytes are what the file system knows, and the binding takes bytes.
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        return os.fsencode(value)
    return value


def _argument(value: Any) -> Any:
    if isinstance(value, str):
        return _text(value, "argument")
    if isinstance(value, Mapping):
        value = option_list(value)
    elif isinstance(value, os.PathLike):
        path = os.fspath(value)
        if isinstance(path, bytes):
            refuse_nul(os.fsdecode(path), "path")
            return path
        return _text(path, "path")
    if isinstance(value, (list, tuple)) and any(isinstance(v, str) for v in value):
        # Options ("KEY=VALUE"), driver names, sibling file names.
        return type(value)(_text(v, "option") if isinstance(v, str) else v for v in value)
    return value


class _Calls(threading.local):
    def __init__(self) -> None:
        self.collectors: list[tuple[list[GDALMessage], bool]] = []
        self.last: tuple[Any, tuple[GDALMessage, ...]] = (None, ())


_calls = _Calls()


@contextlib.contextmanager
def collect(quiet: bool = False) -> Iterator[list[GDALMessage]]:
    """Gather the messages of every :func:`call_gdal_fun` call in this thread in the block.

    Yields the list they are appended to.  ``quiet=True`` also keeps their
    warnings from being issued: for the package's own looks at a dataset,
    whose complaints are not the user's.  Only this thread's calls, and no
    warning filter, are touched.
    """
    gathered: list[GDALMessage] = []
    _calls.collectors.append((gathered, quiet))
    try:
        yield gathered
    finally:
        _calls.collectors.pop()


def messages_for(result: Any) -> tuple[GDALMessage, ...]:
    """GDAL's messages of the latest call in this thread, if it returned ``result``; else ()."""
    ref, messages = _calls.last
    return messages if ref is not None and ref() is result else ()


def _remember(result: Any, messages: list[GDALMessage]) -> None:
    # Only a Python class's instance is referred to weakly: its dealloc clears
    # the references.  SWIG 4.3's bare SwigPyObject takes weak references but
    # never clears them, so one outliving its object points at freed memory
    # and crashes the interpreter when it goes (Debian unstable's binding).
    weakly = result is not None and any("__weakref__" in vars(k) for k in type(result).__mro__)
    ref = weakref.ref(result) if weakly else None
    _calls.last = (ref, tuple(messages))


def _user_level() -> int:
    """The stacklevel, from call_gdal_fun's caller, of the first frame outside this package."""
    frame: FrameType | None = sys._getframe(2)
    level = 2
    while frame is not None and frame.f_code.co_filename.startswith(_PACKAGE):
        frame = frame.f_back
        level += 1
    return level


def call_gdal_fun(fn: Callable[..., Any], *args: Any, stacklevel: int | None = 2) -> Any:
    """Call a GDAL binding function and return its result, or raise GDALError.

    Every mapping argument becomes a "KEY=VALUE" list (bools as YES/NO) and
    every path object (``os.PathLike``, e.g. ``pathlib.Path``) its string,
    which is all the binding takes for a file name.  A ``str`` argument, an
    option key or value, or a string in a list argument that holds a NUL
    raises ValueError, as ``open()`` does: GDAL would read it cut short.  A
    name with bytes that are not UTF-8 (as ``os.fsdecode`` gives it) is
    passed as its bytes.

    GDAL's messages go to a handler of ours rather than stderr.  A
    create/open function that returns an object succeeds whatever GDAL
    said along the way (a GeoJSON naming an unknown coordinate system
    opens without one, as GDAL opens it).  Otherwise the call fails,
    raising :class:`GDALError` with GDAL's messages, when GDAL reports
    CE_Failure/CE_Fatal, when the binding raises (``gdal.UseExceptions()``
    is on), or when a create/open function returns None.  The messages of
    a call that succeeds are issued as :class:`GDALWarning` through
    :func:`warnings.warn`, pointing at the caller (``stacklevel`` as
    :func:`warnings.warn` counts it; None: the first caller outside this
    package, the user's line), and :func:`messages_for` gives them for the
    object returned.
    """
    args = tuple(_argument(a) for a in args)
    named_in_bytes = any(isinstance(a, bytes) for a in args)
    messages: list[GDALMessage] = []

    def handler(*message: Any) -> None:
        if len(message) == 3:
            messages.append(GDALMessage(*message))
        else:
            # The binding calls with no arguments a message it cannot decode
            # (a name with bytes that are not UTF-8), leaving its
            # UnicodeDecodeError set, which the binding function then fails on.
            messages.append(GDALMessage(CE_FAILURE, 0, _UNREADABLE))

    raised: RuntimeError | None = None
    result = None
    _gdal.ErrorReset()
    _gdal.PushErrorHandler(handler)
    try:
        states = _exception_states(fn)
        try:
            result = fn(*args)
        except RuntimeError as exc:  # what GDAL 3.6's binding raises with exceptions on
            raised = exc if str(exc) or not named_in_bytes else RuntimeError(_UNREADABLE)
        except (SystemError, UnicodeDecodeError):
            # The binding could not decode GDAL's message naming such a path,
            # and failed on it: GDAL's reason is lost.
            if not named_in_bytes:
                raise
            raised = RuntimeError(_UNREADABLE)
        finally:
            for set_, state in reversed(states):
                set_(state)
    finally:
        _gdal.PopErrorHandler()

    quiet = False
    for gathered, hush in _calls.collectors:
        gathered.extend(messages)
        quiet = quiet or hush
    made = _returns_object(fn)
    failures = [m for m in messages if m.level >= CE_FAILURE]
    no_result = result is None and made
    if made and result is not None and raised is None:
        failures = []
    ok = not (failures or raised or no_result)
    if not quiet:
        level = _user_level() if stacklevel is None else stacklevel
        for m in messages:
            # A failure's own messages are the GDALError's.
            if m.level == CE_WARNING or (ok and m.level > CE_WARNING):
                warnings.warn(GDALWarning(m.text), stacklevel=level)
    if ok:
        _remember(result, messages)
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
