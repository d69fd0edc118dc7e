"""What a copy must not do, found before GDAL writes: the refusals of ``copy_to``.

GDAL writes where it is told and deletes what is there first.  A copy onto a
file its own source reads destroys the source before it is read; a layer
name from the source such as "../../x" names a file outside the folder a
driver writes one file per layer in.  Both are refused here, up front, and
the files an old dataset at the destination consists of are found, so that
replacing it removes them and nothing else.
"""

from __future__ import annotations

import posixpath
import stat
from typing import Any

from osgeo import _gdal, gdalconst

from .paths import is_special_file
from .replace import comparable

__all__ = ["is_connection", "refuse_escaping_layer_names", "refuse_source_as_destination",
           "source_files", "superseded_files"]

# Characters and names that would take a file named after a layer out of the
# folder it is written to.
_PATH_SEPARATORS = ("/", "\\")
_PATH_NAMES = ("", ".", "..")


def is_connection(drv: Any, path: str) -> bool:
    """Whether ``path`` names a database or service of ``drv`` rather than a file."""
    prefix = drv.GetMetadataItem("DMD_CONNECTION_PREFIX")
    return bool(prefix) and path.upper().startswith(prefix.upper())


def source_files(src: Any) -> set[str]:
    """The files ``src`` reads (a VRT's sources among them), as :func:`comparable` gives them."""
    return {comparable(f) for f in src.GetFileList() or [] if f}


def _writes_a_file_per_layer(drv: Any, path: str) -> bool:
    """Whether ``drv`` writing ``path`` makes a folder with a file named after each layer.

    Drivers that can write a folder (shapefiles, CSV, MapInfo, LIBKML) do so
    where the name is an existing folder or has none of their extensions.
    """
    found = _gdal.VSIStatL(path)
    if found is not None and found.IsDirectory():
        return True
    extensions = (drv.GetMetadataItem("DMD_EXTENSIONS") or "").split()
    return not any(path.lower().endswith("." + e.lower()) for e in extensions)


def refuse_escaping_layer_names(src: Any, drv: Any, path: str) -> None:
    if not _writes_a_file_per_layer(drv, path):
        return
    names = [src.GetLayerByIndex(i).GetName() for i in range(src.GetLayerCount())]
    bad = [n for n in names
           if n in _PATH_NAMES or any(sep in n for sep in _PATH_SEPARATORS)]
    if bad:
        raise ValueError(
            f"cannot write the layer{'s' if len(bad) > 1 else ''} "
            f"{', '.join(repr(n) for n in bad)} into the folder {path!r} with "
            f"{drv.ShortName}: it names a file after each layer, and a layer name with "
            f"'/' or '\\' (or '.', '..', empty) would name a file outside the folder; "
            f"layer names from a source are not changed, so rename the layer in the source "
            f"or write a single file (a name with one of the driver's extensions)")


def refuse_source_as_destination(path: str, sources: set[str]) -> None:
    if comparable(path) in sources:
        raise ValueError(
            f"cannot write the copy to {path!r}: the source reads that file, and writing "
            f"there would destroy it before it is read; write the copy elsewhere")


def _quiet_open(path: str, flags: int) -> Any:
    """The dataset at ``path`` opened read-only, or None; says nothing either way."""
    _gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        return _gdal.OpenEx(path, flags, [], [], [])
    except RuntimeError:  # the binding's exceptions are on
        return None
    finally:
        _gdal.PopErrorHandler()


def superseded_files(path: str) -> list[str]:
    """The files of the dataset now at ``path`` that replacing it removes.

    GDAL deletes the old dataset before writing a new one there (its
    sidecars too: a stale .aux.xml would lend the copy old georeferencing).
    Only files under the destination's own name go: a VRT lists the sources
    it reads, which are not its to remove.
    """
    found = _gdal.VSIStatL(path)
    if found is None or found.IsDirectory():
        return []
    files: list[str] = []
    if stat.S_ISREG(found.mode) and not is_special_file(path):
        old = _quiet_open(path, gdalconst.OF_RASTER | gdalconst.OF_VECTOR)
        files = [f for f in (old.GetFileList() or []) if f] if old is not None else []
        old = None
    folder, name = posixpath.split(comparable(path))
    stem = name.rpartition(".")[0] or name
    mine = [path]
    for f in files:
        where, base = posixpath.split(comparable(f))
        if where == folder and (base == stem or base.startswith(stem + ".")):
            mine.append(f)
    return mine
