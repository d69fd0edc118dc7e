"""Exceptions and warnings raised by the geo package."""

from __future__ import annotations

from collections import namedtuple
from collections.abc import Mapping

# Not typing's: importing typing costs every import of the driver module
# more than all the rest of it.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Sequence
    from typing import Any, NamedTuple, TypeVar, overload

    _T = TypeVar("_T")

__all__ = [
    "CE_DEBUG",
    "CE_FAILURE",
    "CE_FATAL",
    "CE_WARNING",
    "FormatError",
    "GDALError",
    "GDALMessage",
    "GDALWarning",
    "cannot_open",
    "closest",
]

# GDAL's CPLErr levels, as handed to an error handler.
CE_DEBUG, CE_WARNING, CE_FAILURE, CE_FATAL = 1, 2, 3, 4


if TYPE_CHECKING:
    class GDALMessage(NamedTuple):
        level: int  # CE_DEBUG .. CE_FATAL
        number: int  # CPLE_* error number
        text: str
else:
    # The same record as typing.NamedTuple makes, without importing typing.
    GDALMessage = namedtuple("GDALMessage", ("level", "number", "text"))
    GDALMessage.__annotations__ = {"level": int, "number": int, "text": str}
GDALMessage.__doc__ = "One message GDAL reported through its error handler."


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

    @property
    def reason(self) -> str:
        """GDAL's explanation alone, without the leading "<function> failed: "."""
        return str(self).removeprefix(f"{self.function} failed: ")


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


if TYPE_CHECKING:
    @overload
    def closest(name: str, accepted: Mapping[str, _T]) -> _T | None: ...  # type: ignore[overload-overlap]
    @overload
    def closest(name: str, accepted: Iterable[str]) -> str | None: ...


def closest(name: str, accepted: Mapping[str, _T] | Iterable[str]) -> _T | str | None:
    """The accepted spelling the user most likely meant by ``name``, or None.

    The package's one "did you mean": spellings are compared case-folded
    (so "compress" finds COMPRESS as an exact match), by difflib's ratio
    with its usual cutoff of 0.6.  ``accepted`` is the spellings, or a
    mapping from each spelling to what to answer when it is the nearest
    (a name's canonical form, a value an alias stands for, ...).  Among
    spellings that fold alike the last one given counts.
    """
    # Imported here, as in the message below: only a mistake needs them.
    import difflib

    answers: Mapping[str, _T] | Mapping[str, str] = (
        accepted if isinstance(accepted, Mapping) else {a: a for a in accepted})
    folded = {spelling.casefold(): spelling for spelling in answers}
    close = difflib.get_close_matches(name.casefold(), list(folded), n=1)
    return answers[folded[close[0]]] if close else None



def cannot_open(
    source: str,
    failures: Sequence[GDALError],
    *,
    drivers: Sequence[str] = (),
    for_update: bool = False,
    reason: str | None = None,
) -> GDALError:
    """The error for ``source`` that no attempt could open, to raise from the last failure.

    Says what was tried ("cannot open 'x.tif' with driver GTiff for update")
    and why: ``reason``, or else each attempt's distinct reason, in order.
    Carries every attempt's GDAL messages, as an ``OpenEx`` failure.
    """
    where = repr(source)
    if drivers:
        where += f" with driver{'s' if len(drivers) > 1 else ''} {', '.join(drivers)}"
    if for_update:
        where += " for update"
    if reason is None:
        reasons: list[str] = []
        for failure in failures:
            if failure.reason not in reasons:
                reasons.append(failure.reason)
        reason = "; ".join(reasons)
    return GDALError(
        f"cannot open {where}: {reason}",
        function="OpenEx",
        messages=[m for failure in failures for m in failure.messages],
    )


def _rejected_options_message(errors: Sequence[str], all_sels: Mapping[str, Any]) -> str:
    import textwrap

    if isinstance(errors, str):
        errors = [errors]
    accepted = sorted(all_sels)
    lines = []
    for name in errors:
        hint = closest(str(name), accepted)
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
