"""Exceptions and warnings raised by the geo package."""

from __future__ import annotations

import difflib
import textwrap
from collections.abc import Mapping, Sequence
from typing import Any, NamedTuple

__all__ = ["FormatError", "GDALError", "GDALMessage", "GDALWarning"]

# GDAL's CPLErr levels, as handed to an error handler.
CE_DEBUG, CE_WARNING, CE_FAILURE, CE_FATAL = 1, 2, 3, 4


class GDALMessage(NamedTuple):
    """One message GDAL reported through its error handler."""

    level: int  # CE_DEBUG .. CE_FATAL
    number: int  # CPLE_* error number
    text: str


class GDALError(RuntimeError):
    """A GDAL call failed; the message carries GDAL's own explanation.

    ``function`` is the name of the binding function that failed and
    ``messages`` the :class:`GDALMessage` records GDAL reported during it.
    """

    def __init__(
        self,
        message: str,
        *,
        function: str | None = None,
        messages: Sequence[GDALMessage] = (),
    ) -> None:
        super().__init__(message)
        self.function = function
        self.messages = tuple(messages)


class GDALWarning(UserWarning):
    """A CE_Warning GDAL reported during a call that still succeeded."""


class FormatError(ValueError):
    """A value (an option name, a data type, ...) that GDAL would not accept.

    Either ``FormatError("message")``, or
    ``FormatError(errors=[rejected names], all_sels={accepted name: info})``
    which writes a message naming each rejected option, the nearest accepted
    name where there is one, and the accepted names.
    """

    def __init__(
        self,
        message: str | None = None,
        /,
        *,
        errors: Sequence[str] | None = None,
        all_sels: Mapping[str, Any] | None = None,
    ) -> None:
        if message is not None and (errors is not None or all_sels is not None):
            raise TypeError(
                "FormatError takes either one message or errors=/all_sels=, not both"
            )
        if message is None:
            if errors is None:
                raise TypeError("FormatError needs a message or errors=[...]")
            message = _rejected_options_message(errors, all_sels or {})
        super().__init__(message)
        self.errors = errors
        self.all_sels = all_sels


def _closest(name: str, accepted: Sequence[str]) -> str | None:
    """The accepted name the user most likely meant, or None."""
    # Compared case-folded, so "compress" finds COMPRESS as an exact match.
    folded = {a.casefold(): a for a in accepted}
    close = difflib.get_close_matches(name.casefold(), list(folded), n=1)
    return folded[close[0]] if close else None


def _rejected_options_message(errors: Sequence[str], all_sels: Mapping[str, Any]) -> str:
    if isinstance(errors, str):
        errors = [errors]
    accepted = sorted(all_sels)
    lines = []
    for name in errors:
        hint = _closest(str(name), accepted)
        lines.append(f"  {name!r}" + (f": did you mean {hint!r}?" if hint else ""))
    noun = "option" if len(errors) == 1 else "options"
    head = f"{len(errors)} unknown {noun}:"
    if not accepted:
        tail = "this driver lists no options, so none can be given"
    else:
        # Catalogues run to dozens of names: wrap them rather than one per line.
        names = textwrap.fill(
            ", ".join(accepted), width=76, initial_indent="  ", subsequent_indent="  "
        )
        tail = f"accepted options ({len(accepted)}):\n{names}"
    return "\n".join([head, *lines, tail])
