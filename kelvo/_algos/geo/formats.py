"""Finding GDAL drivers by file name or by content, and the registry as data.

>>> [d.name for d in drivers_for("roads.gpkg")]
['GPKG']
>>> identify("image.tif").name             # without opening the dataset
'GTiff'
>>> table()[0]["name"], len(table("vector")) > 0
('VRT', True)

Everything here is built on the driver module's classes: each answer comes
from a fresh :class:`~.driver.DriveStatistics` snapshot, so drivers that GDAL
registers later are seen by the next call.
"""

from __future__ import annotations

import errno
import os
from typing import TYPE_CHECKING, Any

from osgeo import gdal

from .driver import DriveStatistics, Driver
from .gdalcall import call_gdal_fun
from .gdalversion import publishes_update

if TYPE_CHECKING:
    import pandas

__all__ = ["COLUMNS", "KINDS", "drivers_for", "frame", "identify", "table", "writers"]

KINDS = ("raster", "vector")

# The keys of every table() record, in this order.
COLUMNS = (
    "name",
    "long_name",
    "raster",
    "vector",
    "multidimensional",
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

_IDENTIFY_FLAGS = {None: 0, "raster": gdal.OF_RASTER, "vector": gdal.OF_VECTOR}

PathType = str | bytes | os.PathLike


def _registry() -> list[Driver]:
    """A fresh snapshot of the registered drivers, in registry order."""
    stats = DriveStatistics()
    return [stats[i] for i in range(len(stats))]


def _check_kind(kind: object) -> str | None:
    if kind is None or (isinstance(kind, str) and kind in KINDS):
        return kind
    raise ValueError(f'kind must be None, "raster" or "vector", not {kind!r}')


def _path_name(path: PathType) -> str:
    # os.fspath raises the interpreter's own TypeError for anything else.
    return os.fsdecode(os.fspath(path))


def _flag(d: Driver, item: str) -> bool:
    # The driver module's own rule for its flags: the item, upper-cased, is YES.
    return d._get_metadata_item_(item).upper() == "YES"


def _words(d: Driver, item: str) -> list[str]:
    return d._get_metadata_item_(item).split()


def _is_kind(d: Driver, kind: str | None) -> bool:
    if kind == "raster":
        return d.is_raster
    if kind == "vector":
        return d.is_vector
    return True


def _writes(d: Driver, kind: str | None) -> bool:
    if not (d.creatable or _flag(d, "DCAP_CREATECOPY")):
        return False
    if kind is None:
        return d.is_raster or d.is_vector
    return _is_kind(d, kind)


def _extensions(d: Driver) -> list[str]:
    """DMD_EXTENSIONS, plus DMD_EXTENSION should a driver list it alone."""
    exts = d.extensions
    single = d.extension
    if single and single.lower() not in (e.lower() for e in exts):
        exts.append(single)
    return exts


def writers(kind: str | None = None) -> list[Driver]:
    """Every driver that can write ``kind`` ("raster", "vector" or None for
    either), through Create or CreateCopy, in registry order."""
    kind = _check_kind(kind)
    return [d for d in _registry() if _writes(d, kind)]


def _names_match(name: str, d: Driver) -> bool:
    lowered = name.rstrip("/").lower()
    if any(lowered.endswith("." + ext.lower()) for ext in _extensions(d)):
        return True
    prefix = d._get_metadata_item_("DMD_CONNECTION_PREFIX")
    return bool(prefix) and name.lower().startswith(prefix.lower())


def drivers_for(path: PathType, kind: str | None = None) -> list[Driver]:
    """The drivers that can write a dataset named ``path``, best first.

    Best first is registry order, the order in which GDAL's own utilities
    pick a driver when none is named: the first is the one ``gdal_translate``
    (raster) or ``ogr2ogr`` (vector) would use.  A name matches a driver that
    lists its extension (whole, any letter case, compound ones such as
    ``shp.zip`` too) or whose connection prefix it starts with (``PG:``).
    An empty list when no driver matches.
    """
    kind = _check_kind(kind)
    name = _path_name(path)
    return [d for d in writers(kind) if _names_match(name, d)]


def _exists(name: str) -> bool:
    if name.startswith("/vsi"):
        # GDAL's virtual file systems: only GDAL can tell what is there.
        return gdal.VSIStatL(name) is not None
    return os.path.exists(name)


def identify(path: PathType, kind: str | None = None) -> Driver | None:
    """The driver GDAL would open ``path`` with, found without opening it.

    ``None`` when something is at ``path`` (a file, a directory such as a
    Zarr store) that no driver recognises.  Names that are no file but that
    a driver recognises (``PG:dbname=...``, ``NETCDF:"x.nc":var``) give
    that driver.  Raises :class:`FileNotFoundError` when nothing is there.
    """
    kind = _check_kind(kind)
    name = _path_name(path)
    handle = call_gdal_fun(gdal.IdentifyDriverEx, name, _IDENTIFY_FLAGS[kind])
    if handle is not None:
        return Driver(handle)
    if not _exists(name):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), name)
    return None


def _catalogues(d: Driver) -> dict[str, dict[str, dict[str, Any]]]:
    """The driver's three option catalogues, each read by a fresh driver
    object so that neither form of the creation options hides the other."""
    name = d.name
    return {
        # raster=True reads the dataset creation options for any driver.
        "creation_options": Driver(name)._set_creation_options_info_(True),
        "open_options": Driver(name)._set_open_options_info_(),
        # raster=False reads the layer creation options, which only vector
        # drivers have.
        "layer_creation_options": (
            Driver(name)._set_creation_options_info_(False) if d.is_vector else {}
        ),
    }


def _help_url(d: Driver) -> str | None:
    topic = d._get_metadata_item_("DMD_HELPTOPIC")
    if not topic:
        return None
    if "://" in topic:
        return topic
    return HELP_ROOT + topic.lstrip("/")


def _update(d: Driver, known: bool) -> bool | None:
    if known:
        return d.updatable
    # Before GDAL publishes the flag, a missing one means "cannot say".
    return True if d.updatable else None


def _record(d: Driver, update_known: bool) -> dict[str, Any]:
    options = _catalogues(d)
    return {
        "name": d.name,
        "long_name": d.long_name,
        "raster": d.is_raster,
        "vector": d.is_vector,
        "multidimensional": _flag(d, "DCAP_MULTIDIM_RASTER"),
        "create": d.creatable,
        "create_copy": _flag(d, "DCAP_CREATECOPY"),
        "update": _update(d, update_known),
        "virtual_io": d.virtualio,
        "subdatasets": _flag(d, "DMD_SUBDATASETS"),
        "extensions": _extensions(d),
        "connection_prefix": d._get_metadata_item_("DMD_CONNECTION_PREFIX") or None,
        "help_url": _help_url(d),
        "creation_dtypes": _words(d, "DMD_CREATIONDATATYPES"),
        "creation_field_types": _words(d, "DMD_CREATIONFIELDDATATYPES"),
        "sql_dialects": _words(d, "DMD_SUPPORTED_SQL_DIALECTS"),
        "multiple_layers": _flag(d, "DCAP_MULTIPLE_VECTOR_LAYERS"),
        "creation_options": list(options["creation_options"]),
        "open_options": list(options["open_options"]),
        "layer_creation_options": list(options["layer_creation_options"]),
    }


def table(kind: str | None = None) -> list[dict[str, Any]]:
    """One plain record per registered driver of ``kind``, in registry order.

    The keys are :data:`COLUMNS`.  Flags are bools except ``update``, which
    is None where GDAL cannot say (before 3.11 no driver publishes it).
    Records hold only str, bool, None and lists of str, so
    ``json.dumps(table())`` works.
    """
    kind = _check_kind(kind)
    known = publishes_update()
    return [_record(d, known) for d in _registry() if _is_kind(d, kind)]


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
