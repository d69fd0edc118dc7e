"""Explains a missing compiled module instead of a bare ModuleNotFoundError.

From a checkout's root, the source tree's ``kelvo`` package comes first on
``sys.path`` and shadows an installed copy; without an in-tree build its
compiled ``driver`` module is then not found at all. The finder below is the
last one asked: it is only reached when every other finder failed, and then
raises an ImportError that says what happened and what to do.
"""

from __future__ import annotations

import importlib.machinery
import sys

# pathlib only when there is something to explain: the finder is installed
# by every import of the package, which must stay cheap.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import pathlib
    from collections.abc import Sequence
    from importlib.machinery import ModuleSpec
    from types import ModuleType

__all__ = ["MissingBuildError", "install"]

COMPILED = __name__.rpartition(".")[0] + ".driver"


def _here() -> pathlib.Path:
    import pathlib

    return pathlib.Path(__file__).resolve().parent


class MissingBuildError(ModuleNotFoundError):
    """The compiled driver module is missing where the package was imported from."""


def _installed_copies() -> list[pathlib.Path]:
    """Builds of the compiled module elsewhere on sys.path, for this interpreter."""
    import pathlib

    here = _here()
    suffixes = importlib.machinery.EXTENSION_SUFFIXES
    found: list[pathlib.Path] = []
    for entry in sys.path:
        folder = pathlib.Path(entry or ".").resolve() / "kelvo" / "_algos" / "geo"
        if folder == here or not folder.is_dir():
            continue
        for suffix in suffixes:
            candidate = folder / ("driver" + suffix)
            if candidate.is_file():
                found.append(candidate)
                break
    return found


def _message() -> str:
    here = _here()
    lines = [
        f"the compiled module {COMPILED} is not built in {here}, where kelvo was imported "
        f"from ({sys.implementation.cache_tag}, looked for driver{{{', '.join(importlib.machinery.EXTENSION_SUFFIXES)}}})."
    ]
    copies = _installed_copies()
    script = here.parent.parent.parent / "scripts" / "build.sh"
    build = f"sh {script}" if script.is_file() else "sh scripts/build.sh (in a checkout)"
    if copies:
        lines.append(
            "This source tree shadows the installed copy at "
            + ", ".join(str(c) for c in copies)
            + ": run Python from another folder than the checkout (or drop the checkout "
            "from sys.path) to use it,"
        )
        lines.append(f"or build the extension into the tree: {build}")
    else:
        lines.append(
            f"Build it into the tree with: {build} "
            "(or install the package: pip install --no-build-isolation .)"
        )
    return "\n".join(lines)


class _Finder:
    """Last on sys.meta_path: answers only for the compiled module, only to explain."""

    @classmethod
    def find_spec(cls, name: str, path: Sequence[str] | None = None,
                  target: ModuleType | None = None) -> ModuleSpec | None:
        if name != COMPILED:
            return None
        raise MissingBuildError(_message(), name=name)


def install() -> None:
    """Put the finder last on sys.meta_path, once."""
    finders: list[object] = list(sys.meta_path)
    if _Finder not in finders:
        sys.meta_path.append(_Finder)
