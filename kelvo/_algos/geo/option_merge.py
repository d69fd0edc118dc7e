"""The option values a writer hands GDAL: those chosen on a driver, then those given in the call.

A name given in the call replaces the chosen value of the option it stands
for, whichever spelling either uses (``compress`` replaces ``COMPRESS``, an
alias its option), as GDAL would read both as one option.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from .option_lists import match_name

__all__ = ["with_chosen"]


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
