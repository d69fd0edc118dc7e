"""In-memory temporaries: the datasets the package makes under ``/vsimem/kelvo/``.

A dataset created without a path (``create(None)``, ``copy_to(driver)``)
lives at a path made here, named by a random token.  The token is
remembered when it is made, and the package releases what belongs to it
exactly once: when the GeoDatabase that claimed it is closed or dropped, or
when the create that was to use it fails.  Nothing is recognised by the
look of its name: a path a user writes by hand, even one carrying a live
token, is never taken for a temporary, and never removed.

What belongs to a token is one rule, :func:`belongs`: an entry of
``/vsimem/kelvo/`` whose name starts with the token.  GDAL names every file
of a dataset after the dataset's own name, so that covers the dataset
(``<token>.tif``), its sidecars (``<token>.tif.aux.xml``, ``<token>.shx``),
siblings a driver derives from the stem (``<token>T.dbf``), and a folder
dataset with everything in it (``<token>.zarr/``).

A create or copy that fails at such a path is cleaned up here too
(:func:`discard`), and :func:`in_memory_failure` says why, when
the driver cannot write in memory at all.
"""

from __future__ import annotations

import os
import threading
import weakref
from collections import OrderedDict
from collections.abc import Iterable

from osgeo import _gdal, gdal, gdalconst

from .error import GDALError
from .gdalmeta import has_flag

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

__all__ = [
    "MEMORY_DRIVERS",
    "MEM_ROOT",
    "Temporary",
    "belongs",
    "discard",
    "entries",
    "failed_create",
    "in_memory_failure",
    "release_deferred",
    "mem_temp_path",
    "temp_path_token",
]

MEM_ROOT = "/vsimem/kelvo"
# Drivers whose datasets live in memory whatever the path: they need no
# virtual file system to be made without one.  ("Memory" is the vector one
# until GDAL 3.11 merges it into MEM and deprecates the name; the package
# never picks it, but a user may.)
MEMORY_DRIVERS = ("MEM", "Memory")
_PREFIX = MEM_ROOT + "/"
_TOKEN_BYTES = 16

# token -> path, for the paths handed out in this thread and not yet
# claimed: a claim follows its hand-out at once, in the same thread
# (create(None), copy_to).  A path handed out and never claimed (a create
# refused before GDAL was asked, a raw handle never wrapped) would stay for
# good, so only the latest few are kept.
class _Pending(threading.local):
    def __init__(self) -> None:
        self.paths: OrderedDict[str, str] = OrderedDict()


_pending = _Pending()
_PENDING_KEPT = 4
# token -> path, for the temporaries claimed by a GeoDatabase and not yet
# released: a second claim of the same path (a copy written over a live
# temporary) is not a temporary of its own.
_live: dict[str, str] = {}
_lock = threading.Lock()


# Temporaries whose dataset outlived its close (a handle the caller kept),
# released once it is gone: (temporary, driver), and the weak references
# that tell when, kept alive here.
_deferred: list[tuple[Temporary, str | None]] = []
_watching: set[weakref.ref[Any]] = set()


def release_deferred() -> None:
    """Release the temporaries whose kept handles are gone by now.

    Done at every next use of temporaries anyway; a caller that counts
    what is in memory calls it first.
    """
    while _deferred:
        temporary, driver = _deferred.pop()
        temporary.release(driver)


def mem_temp_path(ext: str = "") -> str:
    """A fresh path under ``/vsimem/kelvo/`` ending in ``.ext`` (or no suffix).

    Its token is remembered as the package's own: the first GeoDatabase
    over a dataset at exactly this path, made in this thread, releases it
    on close.
    """
    release_deferred()
    ext = ext.lstrip(".")
    token = os.urandom(_TOKEN_BYTES).hex()
    path = _PREFIX + token + (f".{ext}" if ext else "")
    pending = _pending.paths
    pending[token] = path
    while len(pending) > _PENDING_KEPT:
        pending.popitem(last=False)
    return path


def _token_in(path: Any) -> str | None:
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if not isinstance(path, str) or not path.startswith(_PREFIX):
        return None
    name = path[len(_PREFIX):]
    token = name[:2 * _TOKEN_BYTES]
    return token if len(token) == 2 * _TOKEN_BYTES else None


def temp_path_token(path: Any) -> str | None:
    """The token of ``path`` if :func:`mem_temp_path` handed out exactly this path, else None.

    Only until the temporary is released or discarded.
    """
    token = _token_in(path)
    if token is None:
        return None
    if _pending.paths.get(token) == path:
        return token
    with _lock:
        return token if _live.get(token) == path else None


def belongs(token: str, path: str) -> bool:
    """Whether ``path`` is one of the temporary's files: an entry named from its token."""
    return path.startswith(_PREFIX + token)


def entries(token: str) -> set[str]:
    """The top-level entries of ``/vsimem/kelvo/`` that belong to ``token``."""
    names = _gdal.ReadDir(MEM_ROOT) or []
    found = (f"{_PREFIX}{os.fsdecode(name)}" for name in names)
    return {path for path in found if belongs(token, path)}


def _quietly(fn: Any, *args: Any) -> Any:
    """``fn(*args)``, GDAL's messages kept off stderr; None where the binding raises.

    The package's own housekeeping: what GDAL says about it is not the
    user's concern, and nothing is left to be done about a failure.
    """
    _gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        return fn(*args)
    except RuntimeError:  # the binding's exceptions, where the user turned them on
        return None
    finally:
        _gdal.PopErrorHandler()


def _remove(paths: Iterable[str]) -> None:
    for path in sorted(set(paths)):
        stat = _gdal.VSIStatL(path)
        if stat is None:  # listed but never written, or gone with its folder
            continue
        _quietly(_gdal.RmdirRecursive if stat.IsDirectory() else _gdal.Unlink, path)


def _forget(token: str) -> None:
    _pending.paths.pop(token, None)
    with _lock:
        _live.pop(token, None)


def discard(path: Any) -> None:
    """Remove what a failed create left at a path :func:`mem_temp_path` made.

    Nobody else knows the path, so nobody else could ever remove it.  A path
    the package did not hand out is left alone.  The path stays known as
    the package's (:func:`temp_path_token`) among the latest handed out, so
    that the failure can still be explained as one of a dataset in memory.
    """
    token = temp_path_token(path)
    if token is not None:
        _remove(entries(token))


def failed_create(drv: Any, path: Any, exc: GDALError) -> GDALError | None:
    """After ``exc`` failed a create at ``path``: what it left there removed, and the better error.

    The one clean-up for every create and copy the package makes at a path
    it made up: :func:`discard` (a path the user named is left alone), then
    :func:`in_memory_failure`'s reason, or None to raise ``exc`` itself.
    """
    discard(path)
    return in_memory_failure(drv, path, exc)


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
    name = _driver_name(drv)
    if name is None or name in MEMORY_DRIVERS:
        return None
    handle = gdal.GetDriverByName(name)
    if handle is None:
        return None
    if has_flag(handle, "DCAP_VIRTUALIO"):
        if not any(path in m.text for m in exc.messages) and path not in str(exc):
            return None
        why = "its virtual file support is for reading only"
    else:
        why = "it has no virtual file support"
    return GDALError(
        f"the {name} driver cannot create datasets in memory ({why}): "
        f"give a path to create the dataset on disk instead of None",
        function=exc.function, messages=exc.messages)


def _driver_name(drv: Any) -> str | None:
    """The short name of a driver given as the binding's, the package's or by name."""
    if isinstance(drv, str):
        return drv
    name = getattr(drv, "name", None)  # a Driver object of the package
    if isinstance(name, str):
        return name
    short = getattr(drv, "ShortName", None)  # the binding's driver proxy
    if isinstance(short, str):
        return short
    try:  # the binding's bare driver handle
        found = _gdal.Driver_ShortName_get(drv)
    except (TypeError, RuntimeError):
        return None
    return found if isinstance(found, str) else None


def _file_list(handle: Any) -> list[str]:
    # An empty name stands for a file GDAL wrote but did not note (a new
    # shapefile's .prj in GDAL 3.6).
    return [os.fsdecode(f) for f in handle.GetFileList() or [] if f]


class Temporary:
    """One claimed temporary, from its GeoDatabase's creation to its release.

    ``claim(path)`` makes one for the first dataset at a path the package
    made; ``note(handle)`` gathers the files GDAL lists while the dataset is
    open (called before and after the flush at close); ``release(driver)``,
    once the dataset is closed, removes what belongs to the token among
    what was listed, what the create wrote, and what appeared during the
    close.  A release happens however the close went.
    """

    __slots__ = ("token", "path", "_files", "_before", "_released")

    def __init__(self, token: str, path: str) -> None:
        self.token = token
        self.path = path
        # Files the create wrote that no list names (ILWIS's .mp#,
        # NWT_GRD's .tab): only the creator knew the name until now.
        self._files: set[str] = entries(token)
        self._files.add(path)
        self._before: set[str] | None = None
        self._released = False

    @classmethod
    def claim(cls, path: str) -> Temporary | None:
        """The temporary at ``path`` if the package made that path and nobody claimed it yet."""
        token = _token_in(path)
        if token is None:
            return None
        if _pending.paths.get(token) != path:
            return None
        del _pending.paths[token]
        with _lock:
            _live[token] = path
        return cls(token, path)

    def note(self, handle: Any) -> None:
        """Take the dataset's file list now (before the flush: the sidecars it will write)."""
        if self._before is None:
            self._before = entries(self.token)
        self._files.update(_file_list(handle))

    def release_once_closed(self, dataset: weakref.ref[Any], driver: str | None) -> None:
        """Release now if the dataset (a weak reference to its proxy) is gone, else once it goes.

        Files removed under a dataset still open are written again, or
        crash GDAL, when it closes at last (DXF writes its trailer then): a
        handle the caller kept past ``close()`` holds it open.  The dataset
        closes just after its last proxy is collected, so the release waits
        for the package's next use of temporaries.
        """
        still = dataset()
        if still is None:
            self.release(driver)
            return

        def gone(ref: weakref.ref[Any]) -> None:
            _watching.discard(ref)
            _deferred.append((self, driver))

        _watching.add(weakref.ref(still, gone))

    def release(self, driver: str | None) -> None:
        """Remove the temporary's files; the dataset must be closed by now."""
        release_deferred()
        if self._released:
            return
        self._released = True
        try:
            if driver is not None:
                self._files.update(_reopened_file_list(self.path, driver))
            # What the flush, the close and the reopen wrote under the token
            # is the dataset's too, listed or not (GML's .xsd).
            self._files.update(entries(self.token) - (self._before or set()))
            _remove(_targets(self.token, self._files))
        finally:
            _forget(self.token)


def _targets(token: str, files: set[str]) -> set[str]:
    """What to remove of ``files``: those belonging to ``token``, folders whole.

    GDAL's list may name files that are not the dataset's own: a VRT lists
    its sources; only those of the token go.  A folder so named goes whole
    (a Zarr store, PDS4's table folder, which gains files at close that no
    list names).  Some drivers list a name in another letter case than the
    one they wrote (MiraMon's ``T.DBF``).
    """
    present = entries(token)
    by_case = {p.casefold(): p for p in present}
    targets = set()
    for path in files:
        if not belongs(token, path):
            continue
        top, inside, _ = path[len(_PREFIX):].partition("/")
        path = _PREFIX + top if inside else path
        targets.add(path if path in present else by_case.get(path.casefold(), path))
    return targets


def _reopened_file_list(path: str, driver: str) -> list[str]:
    """The file list of a fresh read-only open of ``path``; [] if it won't open.

    The list of the dataset in use can miss files: GDAL looks for sidecars
    among the names it saw at open time, so an .aux.xml written since is
    not listed once flushed, and a new shapefile's .prj shows as "".
    Opened afresh, the dataset lists what it consists of now.
    """
    if _gdal.VSIStatL(path) is None:  # nothing was written (a MEM dataset)
        return []
    again = _quietly(_gdal.OpenEx, path, gdalconst.OF_RASTER | gdalconst.OF_VECTOR, [driver],
                     [], [])
    return _file_list(again) if again is not None else []
