"""Checks on the paths and names the package hands to GDAL.

GDAL takes C strings, so a NUL inside a Python string silently cuts the name
short there: "keep.png\\0.tif" would reach GDAL as "keep.png".  Python's own
``open()`` refuses such names, and so does everything here.

GDAL also reads the first bytes of whatever it is asked to identify or open;
on a FIFO with no writer, or a character device, that read never returns.
:func:`is_special_file` tells such paths apart before GDAL is asked.
"""

from __future__ import annotations

import os
import stat

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

__all__ = ["fs_path", "is_special_file", "refuse_nul", "refuse_special_file", "special_file_kind"]


def refuse_nul(value: str, what: str) -> str:
    """``value`` unchanged, or ValueError when it holds a NUL character."""
    if "\0" in value:
        raise ValueError(f"embedded null character in {what} {value!r}: GDAL would read it cut short at the NUL")
    return value


def fs_path(path: Any, what: str = "path") -> str:
    """The path as GDAL gets it: a ``str`` (bytes decoded as ``os.fsdecode`` does), NUL refused.

    Raises TypeError for what is neither ``str``, ``bytes`` nor ``os.PathLike``.
    """
    value = os.fsdecode(os.fspath(path))
    return refuse_nul(value, what)


def is_special_file(path: str) -> bool:
    """True when ``path`` names an existing file that is neither regular nor a folder.

    FIFOs, sockets and devices: reading their header can block forever.  Paths
    that do not exist on disk (GDAL's /vsi* names, connection strings) are not
    special here.
    """
    return special_file_kind(path) is not None


_KINDS = ((stat.S_ISFIFO, "a FIFO (named pipe)"), (stat.S_ISSOCK, "a socket"),
          (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"))


def special_file_kind(path: str | bytes) -> str | None:
    """What ``path`` is when :func:`is_special_file` holds ("a FIFO (named pipe)", ...), else None."""
    try:
        mode = os.stat(path).st_mode
    except (OSError, ValueError):
        return None
    if stat.S_ISREG(mode) or stat.S_ISDIR(mode):
        return None
    return next((kind for test, kind in _KINDS if test(mode)), "not a regular file")


def refuse_special_file(path: str | bytes, what: str = "path") -> None:
    """ValueError when ``path`` is a FIFO, socket or device, which GDAL would block reading."""
    kind = special_file_kind(path)
    if kind is not None:
        raise ValueError(
            f"{what} {os.fsdecode(path)!r} is {kind}, not a regular file or folder: GDAL would "
            "wait on it for data that may never come; give the path of a file or folder")
