"""The option values a writer hands GDAL: those chosen on a driver, then those given in the call.

A name given in the call replaces the chosen value of the option it stands
for, whichever spelling either uses (``compress`` replaces ``COMPRESS``, an
alias its option), as GDAL would read both as one option.
"""

from __future__ import annotations

import traceback
from collections.abc import Mapping
from typing import Any

from .error import FormatError
from .option_lists import match_name
from .options import resolve_options

__all__ = ["by_option_name", "checked", "with_chosen"]


def checked(driver: Any, kind: str, values: Mapping[str, Any], check: bool,
            list_text: str | None = None) -> dict[str, Any]:
    """:func:`~.options.resolve_options` for a writer, whose refusal holds on to nothing.

    The refusal's frames hold the error itself, and the writer's frame the
    dataset being written from: a cycle that would keep the dataset open
    (and a temporary's memory taken) until the collector runs.  The frames
    lose their variables, and keep their lines for the traceback.
    """
    try:
        return resolve_options(driver, kind, values, check_values=check, list_text=list_text)
    except FormatError as exc:
        traceback.clear_frames(exc.__traceback__)
        raise


def with_chosen(catalogue: Mapping[str, Any], chosen: Mapping[str, Any],
                given: Mapping[str, Any]) -> dict[str, Any]:
    """``chosen`` without the options ``given`` names again, then ``given``.

    ``catalogue`` is the option list both are for; a name it does not know
    stands for itself.
    """
    if not chosen or not given:
        return {**chosen, **given}

    def option(key: str) -> str:
        return (match_name(catalogue, key) or (key,))[0]

    taken = {option(key) for key in given}
    return {**{k: v for k, v in chosen.items() if option(k) not in taken}, **given}


def by_option_name(catalogue: Mapping[str, Any], values: Mapping[str, Any]) -> dict[str, Any]:
    """``values`` with each name given as an alias renamed to the option it stands for.

    A driver reads an alias where it reads the option, but a tool in front
    of it may not: the vector translation sets GPKG's GEOMETRY_NAME from the
    source unless it finds that very name, so ``GEOMETRY_COLUMN`` given
    alone would be ignored.
    """
    renamed: dict[str, Any] = {}
    for key, value in values.items():
        found = match_name(catalogue, key)
        renamed[found[0] if found is not None and found[1] == "alias" else key] = value
    return renamed
