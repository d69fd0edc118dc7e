"""Writing a dataset beside its destination and moving it into place when complete.

GDAL deletes what is at a destination before it writes there, so a copy that
then fails has already destroyed the old data.  A :class:`Stage` is a hidden
folder beside the destination, on the same file system: the copy is written
inside it under the destination's own name (so files that name each other,
a GML and its .xsd, a PDS4 label and its image, still agree), and only once
it is complete are its files renamed into place.  A rename within one file
system replaces a file in one step, so at no moment is the destination
missing or half written; a copy that fails leaves it as it was and takes the
stage away.

Disk paths and ``/vsimem/`` paths can be staged; GDAL's other virtual file
systems (archives, network stores) have no rename that replaces in one step.
"""

from __future__ import annotations

import errno
import os
import posixpath
import secrets
import shutil
import stat
import tempfile
from collections.abc import Iterable
from typing import Any

from osgeo import _gdal

from .gdalcall import call_gdal_fun

__all__ = ["Stage", "StageConflict", "can_stage", "comparable", "exists"]

_VSIMEM = "/vsimem/"


class StageConflict(ValueError):
    """The staged copy would overwrite something it must not."""


def can_stage(path: str) -> bool:
    """Whether a dataset written for ``path`` can be staged beside it."""
    return path.startswith(_VSIMEM) or not path.startswith("/vsi")


def comparable(path: str) -> str:
    """``path`` in a form two names of one file share: the real path on disk."""
    if path.startswith("/vsi"):
        return posixpath.normpath(path)
    return os.path.realpath(path)


def exists(path: str) -> bool:
    """Whether anything is at ``path`` (a dangling link counts), on disk or in GDAL's /vsi."""
    if path.startswith("/vsi"):
        return _gdal.VSIStatL(path) is not None
    return os.path.lexists(path)


class _Disk:
    @staticmethod
    def make_folder(parent: str, name: str) -> str:
        return tempfile.mkdtemp(prefix=f".{name}.", suffix=".kelvo-partial", dir=parent or ".")

    @staticmethod
    def kind(path: str) -> str | None:
        # A link to a folder is the folder GDAL would write into; a dangling
        # link is a name taken all the same.
        try:
            mode = os.stat(path).st_mode
        except FileNotFoundError:
            return "file" if os.path.lexists(path) else None
        return "folder" if stat.S_ISDIR(mode) else "file"

    @staticmethod
    def names(folder: str) -> list[str]:
        return sorted(os.listdir(folder))

    @staticmethod
    def mkdir(path: str) -> None:
        os.mkdir(path)

    @staticmethod
    def replace(source: str, target: str) -> None:
        os.replace(source, target)

    @staticmethod
    def unlink(path: str) -> None:
        os.unlink(path)

    @staticmethod
    def remove_tree(path: str) -> None:
        shutil.rmtree(path, ignore_errors=True)


class _Memory:
    @staticmethod
    def make_folder(parent: str, name: str) -> str:
        folder = posixpath.join(parent, f".{name}.{secrets.token_hex(8)}.kelvo-partial")
        call_gdal_fun(_gdal.Mkdir, folder, 0o700)
        return folder

    @staticmethod
    def kind(path: str) -> str | None:
        found = _gdal.VSIStatL(path)
        if found is None:
            return None
        return "folder" if found.IsDirectory() else "file"

    @staticmethod
    def names(folder: str) -> list[str]:
        return sorted(n for n in _gdal.ReadDir(folder) or [] if n not in (".", ".."))

    @staticmethod
    def mkdir(path: str) -> None:
        call_gdal_fun(_gdal.Mkdir, path, 0o755)

    @staticmethod
    def replace(source: str, target: str) -> None:
        if call_gdal_fun(_gdal.Rename, source, target) != 0:
            raise OSError(errno.EIO, f"cannot move {source!r} to {target!r}")

    @staticmethod
    def unlink(path: str) -> None:
        call_gdal_fun(_gdal.Unlink, path)

    @staticmethod
    def remove_tree(path: str) -> None:
        if _gdal.VSIStatL(path) is not None:
            _gdal.RmdirRecursive(path)


class Stage:
    """A hidden folder beside ``destination`` to write its replacement in.

    ``path`` is where to write: the destination's name inside the folder.
    Raises PermissionError, with the destination left untouched, when the
    destination's folder takes no new entries: there is then nowhere to
    write a replacement that could be moved into place.

    ``beside=True`` stages a single-file dataset that names other files by
    their path relative to its own (a VRT and its sources) under a hidden
    name in the destination's own folder instead, so those paths come out
    as they would at the destination.
    """

    def __init__(self, destination: str, beside: bool = False) -> None:
        if not can_stage(destination):
            raise ValueError(f"{destination!r} is not on a file system a copy can be staged on")
        self._fs: Any = _Memory if destination.startswith(_VSIMEM) else _Disk
        join = posixpath.join if self._fs is _Memory else os.path.join
        split = posixpath.split if self._fs is _Memory else os.path.split
        self._join = join
        trimmed = destination.rstrip("/") or destination
        self.parent, self.name = split(trimmed)
        self.destination = join(self.parent, self.name) if self.parent else self.name
        self._beside = beside
        try:
            if beside:
                self.folder = self.parent
                self._staged_name = f".{self.name}.{secrets.token_hex(8)}.kelvo-partial"
                self.path = self._at(self._staged_name)
                self._probe(self.path)
            else:
                self.folder = self._fs.make_folder(self.parent, self.name)
                self.path = join(self.folder, self.name)
        except PermissionError as exc:
            raise PermissionError(
                exc.errno,
                f"cannot write the copy: its folder takes no new files, so nothing could be "
                f"written beside {destination!r} and moved into place (and "
                f"{destination!r} is left as it was); write it to a folder you can write to",
                self.parent or ".") from exc
        except OSError as exc:   # no such folder, or a file where the folder should be
            raise type(exc)(exc.errno, f"cannot write the copy to {destination!r}: "
                                       f"{exc.strerror}", self.parent or ".") from exc

    def _probe(self, path: str) -> None:
        # Whether the folder takes a new file, asked before GDAL writes.
        if self._fs is _Disk:
            os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
            os.unlink(path)

    def _at(self, name: str) -> str:
        return self._join(self.parent, name) if self.parent else name

    def _beside_entries(self) -> list[str]:
        """The names GDAL wrote beside the destination: the staged name and its sidecars."""
        return [n for n in self._fs.names(self.parent or ".") if n.startswith(self._staged_name)]

    def _plan(self) -> tuple[list[str], list[tuple[str, str]], list[str]]:
        """(folders to make, (staged, final) files to move, conflicts)."""
        fs, join = self._fs, self._join
        folders: list[str] = []
        moves: list[tuple[str, str]] = []
        conflicts: list[str] = []

        def walk(staged: str, final: str, inside_existing: bool) -> None:
            there = fs.kind(final)
            if fs.kind(staged) == "folder":
                if there == "file":
                    conflicts.append(f"{final!r} is a file, where the copy is a folder")
                    return
                if there is None:
                    folders.append(final)
                for name in fs.names(staged):
                    walk(join(staged, name), join(final, name), there is not None)
            elif there == "folder":
                conflicts.append(f"{final!r} is a folder, where the copy writes a file")
            elif there is not None and inside_existing:
                # An existing folder gains the copy's files beside its own; GDAL
                # itself refuses to write a layer over one already there.
                conflicts.append(f"{final!r} is already there")
            else:
                moves.append((staged, final))

        if self._beside:
            for name in self._beside_entries():
                walk(self._at(name), self._at(self.name + name[len(self._staged_name):]), False)
            return folders, moves, conflicts
        for name in fs.names(self.folder):
            walk(join(self.folder, name), self._at(name), False)
        return folders, moves, conflicts

    def commit(self, protected: Iterable[str] = (), superseded: Iterable[str] = ()) -> None:
        """Move the staged files into place and take the stage away.

        ``protected`` are files that must survive (the source's own): a copy
        that would replace or remove one is refused with StageConflict, before
        anything moves, and the stage is taken away.  ``superseded`` are the
        old dataset's files, removed once the new ones are in place unless
        the copy wrote the same names.
        """
        try:
            folders, moves, conflicts = self._plan()
            finals = {comparable(final) for _, final in moves}
            old = [p for p in superseded if comparable(p) not in finals]
            keep = {comparable(p) for p in protected}
            hit = sorted(p for p in [final for _, final in moves] + old if comparable(p) in keep)
            if hit:
                raise StageConflict(
                    f"cannot write the copy to {self.destination!r}: it would replace or remove "
                    f"{', '.join(repr(h) for h in hit)}, which the source reads; write the copy "
                    f"elsewhere")
            if conflicts:
                shown = "; ".join(conflicts[:3])
                if len(conflicts) > 3:
                    shown += f"; and {len(conflicts) - 3} more"
                raise StageConflict(
                    f"cannot write the copy to {self.destination!r}: {shown}; nothing was "
                    f"changed: remove what is in the way or write elsewhere")
            for folder in folders:
                self._fs.mkdir(folder)
            for staged, final in moves:
                self._fs.replace(staged, final)
            for path in old:
                if self._fs.kind(path) == "file":
                    self._fs.unlink(path)
        finally:
            self.discard()

    def discard(self) -> None:
        """Remove the stage and whatever was written in it."""
        if not self._beside:
            self._fs.remove_tree(self.folder)
            return
        for name in self._beside_entries():
            path = self._at(name)
            if self._fs.kind(path) == "folder":
                self._fs.remove_tree(path)
            else:
                self._fs.unlink(path)
