"""Finding GDAL drivers by file name or by content, and the registry as data.

>>> [d.name for d in drivers_for("roads.gpkg")]
['GPKG']
>>> identify("image.tif").name             # GDAL's Identify: the file is not opened
'GTiff'
>>> identify("image.tif", open=True).name  # the driver an open picks, read-only
'GTiff'
>>> table()[0]["name"], len(table("vector")) > 0
('VRT', True)

Every answer is read from GDAL's registry at the call, straight from the
drivers' metadata, so drivers that GDAL registers, deregisters or changes
later are seen by the next call.  The one thing remembered is the option
names of each option list, keyed by the list's own text.
"""

from __future__ import annotations

import errno
import os
import re
from stat import S_ISDIR, S_ISREG
import warnings
import xml.etree.ElementTree as ET
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from osgeo import _gdal, gdal

from .driver import Driver
from .error import CE_WARNING, GDALWarning
from .gdalmeta import is_yes
from .gdalversion import publishes_update
from .paths import fs_path, is_special_file

if TYPE_CHECKING:
    import pandas

__all__ = [
    "COLUMNS",
    "HELP_ROOT",
    "KINDS",
    "PathType",
    "drivers_for",
    "find",
    "frame",
    "identify",
    "option_catalogues",
    "record",
    "table",
    "writers",
]

KINDS = ("raster", "vector")

# The keys of every table() record, in this order.
COLUMNS = (
    "name",
    "long_name",
    "raster",
    "vector",
    "multidimensional",
    "open",
    "create",
    "create_copy",
    "update",
    "virtual_io",
    "subdatasets",
    "extensions",
    "connection_prefix",
    "help_url",
    "creation_dtypes",
    "creation_field_types",
    "sql_dialects",
    "multiple_layers",
    "creation_options",
    "open_options",
    "layer_creation_options",
)

HELP_ROOT = "https://gdal.org/"

_KIND_FLAGS = {None: 0, "raster": gdal.OF_RASTER, "vector": gdal.OF_VECTOR}
_KIND_ITEMS = {"raster": "DCAP_RASTER", "vector": "DCAP_VECTOR"}

PathType = str | bytes | os.PathLike[str] | os.PathLike[bytes]

# Straight to the binding's functions: the registry walks below call them a
# few hundred times per answer, and the proxy methods only forward to them.
_item = _gdal.MajorObject_GetMetadataItem
_driver_at = _gdal.GetDriver
_driver_count = _gdal.GetDriverCount

# From GDAL 3.7 the binding, with exceptions on, puts a handler of its own
# over ours for a call; a thread-local "off" keeps it out (3.6 has neither).
_get_local_exceptions: Callable[[], int] | None = getattr(_gdal, "_GetExceptionsLocal", None)
_set_local_exceptions: Callable[[int], None] | None = getattr(_gdal, "_SetExceptionsLocal", None)


def _check_kind(kind: object) -> str | None:
    if kind is None or (isinstance(kind, str) and kind in KINDS):
        return kind
    raise ValueError(f'kind must be None, "raster" or "vector", not {kind!r}')


def _is_kind(md: dict[str, str], kind: str | None) -> bool:
    return kind is None or is_yes(md.get(_KIND_ITEMS[kind]))


def _writes(md: dict[str, str], kind: str | None) -> bool:
    """Create or CreateCopy, for ``kind`` (None: raster or vector data; a
    GNM driver "creates" networks, which is neither)."""
    if not (is_yes(md.get("DCAP_CREATE")) or is_yes(md.get("DCAP_CREATECOPY"))):
        return False
    if kind is None:
        return is_yes(md.get("DCAP_RASTER")) or is_yes(md.get("DCAP_VECTOR"))
    return is_yes(md.get(_KIND_ITEMS[kind]))


def _metadata(handle: Any) -> dict[str, str]:
    return handle.GetMetadata_Dict() or {}


def _extension_list(md: dict[str, str]) -> list[str]:
    # GDAL's own rule (gdalinfo --formats -json): DMD_EXTENSIONS, else the
    # single DMD_EXTENSION of drivers that list no others.
    return (md.get("DMD_EXTENSIONS") or md.get("DMD_EXTENSION") or "").split()


def writers(kind: str | None = None) -> list[Driver]:
    """Every driver that can write ``kind`` ("raster", "vector" or None for
    either), through Create or CreateCopy, in registry order."""
    kind = _check_kind(kind)
    found = []
    for i in range(_driver_count()):
        handle = _driver_at(i)
        if _writes(_metadata(handle), kind):
            found.append(Driver(handle))
    return found


def _suffixes(name: str) -> set[str]:
    """Every extension the last part of ``name`` could end in, lower case:
    ``a.shp.zip`` -> {"shp.zip", "zip"}; a trailing ``/`` (a folder such as
    ``x.zarr/``) does not count."""
    leaf = name.rstrip("/").rpartition("/")[2].lower()
    parts = leaf.split(".")[1:]
    return {".".join(parts[k:]) for k in range(len(parts))}


def drivers_for(path: PathType, kind: str | None = None) -> list[Driver]:
    """The drivers that can write a dataset named ``path``, best first.

    Best first is registry order, the order in which GDAL's own utilities
    pick a driver when none is named: the first is the one ``gdal_translate``
    (raster) or ``ogr2ogr`` (vector) would use.  A name matches a driver that
    lists its extension (whole, any letter case, compound ones such as
    ``shp.zip`` too; a trailing ``/`` is ignored) or whose connection prefix
    it starts with (``PG:``).  An empty list when no driver matches.
    """
    kind = _check_kind(kind)
    name = fs_path(path)
    suffixes = _suffixes(name)
    lowered = name.lower()
    found = []
    for i in range(_driver_count()):
        handle = _driver_at(i)
        # The name first: it rules out nearly every driver in two reads.
        exts = _item(handle, "DMD_EXTENSIONS") or _item(handle, "DMD_EXTENSION")
        if not (exts and suffixes and not suffixes.isdisjoint(exts.lower().split())):
            prefix = _item(handle, "DMD_CONNECTION_PREFIX")
            if not (prefix and lowered.startswith(prefix.lower())):
                continue
        if _writes(_metadata(handle), kind):
            found.append(Driver(handle))
    return found


# GDAL's file systems that read a file of the local disk named inside them:
# /vsigzip//tmp/x.gz, /vsizip/{/tmp/a.zip}/b.tif, chained as /vsitar//vsigzip//...
_ARCHIVES = re.compile(r"/vsi(?:zip|gzip|tar|7z|rar)/")


def _reads_a_stream(name: str) -> bool:
    """Whether a /vsi name has GDAL read standard input, or a FIFO, socket
    or device of the local disk through an archive or compressed file."""
    if name.startswith("/vsistdin"):
        return True
    inner = name
    while (match := _ARCHIVES.match(inner)) is not None:
        inner = inner[match.end():].lstrip("{")
    if inner == name or not inner.startswith("/"):
        return False
    if inner.startswith("/vsistdin"):
        return True
    # The archive is the first part of the rest that is a file on disk.
    parts = inner.replace("}", "").split("/")
    for end in range(2, len(parts) + 1):
        here = "/".join(parts[:end])
        if is_special_file(here):
            return True
        if not os.path.isdir(here):
            break
    return False


# The tail of GDAL's message for an open no driver takes: the None answer
# itself, so not repeated as a warning.
_NOT_RECOGNISED = "not recognized as a supported file format."


def _ask_gdal(fn: Any, arg: str | bytes, flags: int) -> Any:
    """``fn(arg, flags)``'s result, or None when it fails; GDAL's messages
    become GDALWarnings (two frames up: the user's call of identify).

    A failure message on the way is some driver's trouble with the file,
    not the answer (GDAL goes on to the next driver), so it does not fail
    the call either.  GDAL 3.6's binding, with its exceptions on, raises
    when the last message was a failure and the result is lost: then the
    answer is None, as GDAL gives none.  The error state itself is left to
    GDAL, whose drivers read it.

    Most files give no message at all, and a Python handler costs more than
    a quick identification: the call runs under GDAL's own quiet handler,
    and only when GDAL's (per-thread) message counter says it spoke is it
    asked again with a handler that keeps every message; both calls only
    read.  The counter is zeroed by any error reset, which GDAL 3.6's
    binding makes before every call with its exceptions on, so it is zeroed
    first and read before the handler is popped."""
    saved = _exceptions_off()
    _gdal.ErrorReset()
    _gdal.PushErrorHandler()  # GDAL's quiet handler, without looking up its name
    try:
        result = fn(arg, flags)
        spoke = _gdal.GetErrorCounter() > 0
    except RuntimeError:
        result, spoke = None, True
    finally:
        _gdal.PopErrorHandler()
        _exceptions_back(saved)
    if not spoke:
        return result

    messages: list[str] = []

    def handler(level: int, number: int, text: str) -> None:
        if level >= CE_WARNING:   # not CPL_DEBUG's chatter
            messages.append(text)

    saved = _exceptions_off()
    _gdal.PushErrorHandler(handler)
    try:
        result = fn(arg, flags)
    except RuntimeError as exc:
        if str(exc) not in messages:
            messages.append(str(exc))
        result = None
    finally:
        _gdal.PopErrorHandler()
        _exceptions_back(saved)
    for text in messages:
        if text and not (result is None and text.endswith(_NOT_RECOGNISED)):
            warnings.warn(GDALWarning(text), stacklevel=3)
    return result


def _exceptions_off() -> int | None:
    """Turns the binding's exceptions off for this thread (GDAL 3.7+: with
    them on it puts a handler of its own over ours); the state to restore."""
    if _set_local_exceptions is None or _get_local_exceptions is None:
        return None
    saved = _get_local_exceptions()
    _set_local_exceptions(0)
    return saved


def _exceptions_back(saved: int | None) -> None:
    if saved is not None and _set_local_exceptions is not None:
        _set_local_exceptions(saved)


def _opened_driver(arg: str | bytes, flags: int) -> Any:
    """The driver an open, read-only, picks; the dataset is closed at once.

    Opening alone writes nothing a driver keeps beside the file, save the
    PAM side file (``.aux.xml``) some drivers save at close; PAM is off for
    this thread during the open, and the read-only flag does the rest."""
    was = gdal.GetThreadLocalConfigOption("GDAL_PAM_ENABLED", None)
    gdal.SetThreadLocalConfigOption("GDAL_PAM_ENABLED", "NO")
    try:
        ds = gdal.OpenEx(arg, flags | gdal.OF_READONLY)
        if ds is None:
            return None
        handle = ds.GetDriver()
        ds = None
        return handle
    finally:
        gdal.SetThreadLocalConfigOption("GDAL_PAM_ENABLED", was)


def identify(path: PathType, kind: str | None = None, *, open: bool = False) -> Driver | None:
    """The driver that claims ``path``: GDAL's Identify, or with
    ``open=True`` the driver a read-only open picks.

    Without ``open`` this is ``gdal.IdentifyDriverEx``: the first driver, in
    registry order, whose quick test on the name and the file's first bytes
    says yes.  Nothing is opened as a dataset, so a damaged file is still
    named, and the answer is not always the driver an open would end with
    (a raster-only GeoPackage asked as vector answers GPKG; CSV files that
    GRIB claims open as CSV).  ``open=True`` opens ``path`` read-only, with
    the flag for ``kind``, closes it at once and writes nothing, and answers
    the driver that opened it, or None when no driver can.

    ``None`` when something is at ``path`` (a file, a directory such as a
    Zarr store) that no driver claims, and for a FIFO, socket or device,
    which is never read (a read could wait forever for a writer).  Names
    that are no file but that a driver claims (``PG:dbname=...``,
    ``NETCDF:"x.nc":var``) give that driver.  ``/vsistdin/``, and a FIFO,
    socket or device read through ``/vsigzip/``, ``/vsizip/`` and the like,
    are never read either: None.  Raises
    :class:`FileNotFoundError` when nothing is there and no driver claims
    the name, and ValueError for a name holding a NUL.  Names that are not
    UTF-8 reach GDAL as the bytes they are on disk.  GDAL's messages, also
    those of drivers that fail on the file, are given as GDALWarnings.
    """
    try:
        flags = _KIND_FLAGS[kind]
    except (KeyError, TypeError):
        _check_kind(kind)
        raise
    name: str = path if type(path) is str else os.fsdecode(os.fspath(path))
    if "\0" in name:
        fs_path(name)  # raises its ValueError
    # One stat of the name, whose answer also says later whether anything
    # is there: a FIFO, socket or device is never read (a read could wait
    # forever for a writer).
    try:
        mode: int | None = os.stat(name).st_mode
    except (OSError, ValueError):
        mode = None
    if mode is not None and not (S_ISREG(mode) or S_ISDIR(mode)):
        return None
    if name.startswith("/vsi") and _reads_a_stream(name):
        return None
    # The binding encodes a str as UTF-8, which a name decoded with
    # surrogateescape is not; the name's own bytes always reach the file.
    arg: str | bytes = name if name.isascii() else os.fsencode(name)
    if open:
        handle = _ask_gdal(_opened_driver, arg, flags)
    else:
        handle = _ask_gdal(_gdal.IdentifyDriverEx, arg, flags)
    if handle is not None:
        # The SWIG pointer itself: the driver module takes it without the
        # proxy's Python-level repr.
        return Driver(handle.this)
    # Nothing on disk; in GDAL's virtual file systems only GDAL can tell.
    if mode is None and not (name.startswith("/vsi") and gdal.VSIStatL(arg) is not None):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), name)
    return None


# Option list text -> its option names.  Keyed by the text itself, so a
# driver whose list changes is read afresh; a registry holds a few hundred.
_OPTION_NAMES: dict[str, list[str]] = {}


def _option_names(text: str | None) -> list[str]:
    if not text:
        return []
    names = _OPTION_NAMES.get(text)
    if names is None:
        # A name listed twice (DGN lists two) is one option.
        names = list(dict.fromkeys(
            o.get("name") or "" for o in ET.fromstring(text).iter("Option")))
        _OPTION_NAMES[text] = names
    return list(names)


def _help_url(md: dict[str, str]) -> str | None:
    topic = md.get("DMD_HELPTOPIC")
    if not topic:
        return None
    if "://" in topic:
        return topic
    return HELP_ROOT + topic.lstrip("/")


def _update(md: dict[str, str], known: bool) -> bool | None:
    updates = is_yes(md.get("DCAP_UPDATE"))
    if known:
        return updates
    # Before GDAL publishes the flag, a missing one means "cannot say".
    return True if updates else None


def _record(name: str, md: dict[str, str], update_known: bool) -> dict[str, Any]:
    vector = is_yes(md.get("DCAP_VECTOR"))
    return {
        "name": name,
        "long_name": md.get("DMD_LONGNAME", ""),
        "raster": is_yes(md.get("DCAP_RASTER")),
        "vector": vector,
        "multidimensional": is_yes(md.get("DCAP_MULTIDIM_RASTER")),
        "open": is_yes(md.get("DCAP_OPEN")),
        "create": is_yes(md.get("DCAP_CREATE")),
        "create_copy": is_yes(md.get("DCAP_CREATECOPY")),
        "update": _update(md, update_known),
        "virtual_io": is_yes(md.get("DCAP_VIRTUALIO")),
        "subdatasets": is_yes(md.get("DMD_SUBDATASETS")),
        "extensions": _extension_list(md),
        "connection_prefix": md.get("DMD_CONNECTION_PREFIX") or None,
        "help_url": _help_url(md),
        "creation_dtypes": md.get("DMD_CREATIONDATATYPES", "").split(),
        "creation_field_types": md.get("DMD_CREATIONFIELDDATATYPES", "").split(),
        "sql_dialects": md.get("DMD_SUPPORTED_SQL_DIALECTS", "").split(),
        "multiple_layers": is_yes(md.get("DCAP_MULTIPLE_VECTOR_LAYERS")),
        "creation_options": _option_names(md.get("DMD_CREATIONOPTIONLIST")),
        "open_options": _option_names(md.get("DMD_OPENOPTIONLIST")),
        # Only vector drivers have layers to create.
        "layer_creation_options": (
            _option_names(md.get("DS_LAYER_CREATIONOPTIONLIST")) if vector else []),
    }


def table(kind: str | None = None) -> list[dict[str, Any]]:
    """One plain record per registered driver of ``kind``, in registry order.

    The keys are :data:`COLUMNS`.  Flags are bools except ``update``, which
    is None where GDAL cannot say (before 3.11 no driver publishes it);
    ``open`` is whether the driver opens datasets at all.  Records hold only
    str, bool, None and lists of str, so ``json.dumps(table())`` works.
    """
    kind = _check_kind(kind)
    known = publishes_update()
    records = []
    for i in range(_driver_count()):
        handle = _driver_at(i)
        md = _metadata(handle)
        if _is_kind(md, kind):
            records.append(_record(handle.ShortName, md, known))
    return records


def find(name: str) -> Driver | None:
    """The registered driver whose short name is ``name`` in any letter
    case (``"gtiff"``), or None."""
    wanted = name.casefold()
    for i in range(_driver_count()):
        handle = _driver_at(i)
        if handle.ShortName.casefold() == wanted:
            return Driver(handle)
    return None


def record(driver: Driver) -> dict[str, Any]:
    """The :func:`table` record of one driver."""
    handle = gdal.GetDriverByName(driver.name)
    return _record(driver.name, _metadata(handle), publishes_update())


def option_catalogues(driver: Driver) -> dict[str, dict[str, dict[str, Any]]]:
    """The driver's three option catalogues, as the driver module reads them
    (type, default, values, ... per option name), under the keys
    ``creation_options``, ``open_options`` and ``layer_creation_options``
    (empty for a driver that is not a vector driver).

    Each is read by a fresh driver object, so that neither form of the
    creation options hides the other."""
    name = driver.name
    return {
        # raster=True reads the dataset creation options for any driver.
        "creation_options": Driver(name)._set_creation_options_info_(True),
        "open_options": Driver(name)._set_open_options_info_(),
        # raster=False reads the layer creation options.
        "layer_creation_options": (
            Driver(name)._set_creation_options_info_(False) if driver.is_vector else {}
        ),
    }


def frame(kind: str | None = None) -> pandas.DataFrame:
    """:func:`table` as a pandas ``DataFrame`` indexed by ``name``."""
    try:
        import pandas
    except ImportError as exc:
        raise ImportError(
            "formats.frame() needs pandas, which is not installed; on Debian "
            "install python3-pandas (apt-get install python3-pandas), or use "
            "formats.table(), the same records as plain data",
            name="pandas",
        ) from exc
    return pandas.DataFrame(table(kind), columns=list(COLUMNS)).set_index("name")
