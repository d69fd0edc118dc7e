"""Checking option values for the package's driver objects, before GDAL sees them.

:func:`check` takes a Driver (RasterDriver, VectorDriver) or a short name,
finds the option list its question is about and the values chosen on it,
and asks :mod:`.option_check`, which judges the values as GDAL's own
validator (``GDALValidateOptions``) would on the running GDAL; with
``trial=True`` it also asks GDAL itself (:mod:`.option_trial`).
:func:`resolve_options` is what writers and openers call: the same check,
raising :class:`~.error.FormatError` with every problem before anything is
written or opened.  Option names are matched here as GDAL matches them (any
ASCII letter case, aliases, wildcards); the driver module's setters keep
their exact rule.
"""

from __future__ import annotations

import sys
from collections.abc import Mapping

from .error import FormatError
from .gdal_numbers import atoi, strtod
from .option_check import (CREATION_LIST, GDAL, LAYER_LIST, OPEN_LIST, STRICT, TRIAL,
                           OptionProblem, OptionProblems, catalogue_list, catalogue_source,
                           check_list, listing, option_noun, value_text, view_problems)
from .option_lists import match_name, parse_list

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

__all__ = ["CREATION_LIST", "GDAL", "KINDS", "LAYER_LIST", "OPEN_LIST", "STRICT", "TRIAL",
           "OptionProblem", "OptionProblems", "atoi", "catalogue_source", "check", "check_list",
           "listing", "match_name", "option_values", "parse_list", "resolve_options", "strtod",
           "value_text", "view_problems", "with_chosen"]

# "creation" is the list the driver object's creation catalogue holds (a
# VectorDriver's: its layer list); the others name one list outright.
KINDS = ("creation", "dataset", "layer", "open")
_LIST_OF_KIND = {"dataset": CREATION_LIST, "layer": LAYER_LIST, "open": OPEN_LIST}

_DRIVER_MODULE = f"{__package__}.driver"


def check(driver: Any, kind: str = "creation", values: Mapping[str, Any] | None = None, *,
          trial: bool = False, list_text: str | None = None) -> OptionProblems:
    """The problems GDAL would find with option values for ``driver``.

    ``driver`` is a Driver (RasterDriver, VectorDriver) or a short name.
    ``kind`` is "creation" (the list of ``driver.creation_options_info``:
    for a VectorDriver its layer creation options), "dataset" (the
    driver's dataset creation options, for a vector driver too), "layer"
    (layer creation options) or "open".  ``values`` maps option names to
    values; None checks the values chosen on the driver.  A value of None
    is unset and not checked.

    Names are matched as GDAL matches them: in any ASCII letter case,
    through an option's ``alias`` or ``deprecated_alias``, and against
    wildcard names such as ``VAR_*``.  For a RasterDriver an option GDAL
    applies to vector data only is a problem, and the other way round for
    a VectorDriver.  ``trial=True`` then asks GDAL itself, making a small
    dataset with the values that pass (see :mod:`.option_trial`), and adds
    what GDAL says.  ``list_text`` checks against that option list instead
    of the driver's (a dataset's own layer list, which GDAL asks first).
    An empty list means GDAL takes every value.
    """
    target, source, values, read = _resolve_request(driver, kind, values)
    text: str | None
    if list_text is not None:
        text = list_text
    elif read:
        text = read[0]
    else:
        text = target._get_metadata_item_(source)
    problems = check_list(
        text, values, what=option_noun(source),
        container=target.name, scope=_scope_of(target), creation=source == CREATION_LIST,
        open_list=source == OPEN_LIST)
    if trial and source != OPEN_LIST:
        from .option_trial import trial_problems
        # Only what passes goes to GDAL: a value past 32 bits can crash a
        # driver, and GDAL's words on the rest would repeat the check's.
        clean = {k: v for k, v in values.items() if v is not None and not check_list(
            text, {k: v}, what="", container="", scope=_scope_of(target),
            creation=source == CREATION_LIST)}
        problems.extend(trial_problems(target, source, clean))
    result = OptionProblems(problems)
    result.driver, result.kind = target.name, kind
    return result


def _resolve_request(driver: Any, kind: str, values: Mapping[str, Any] | None
                     ) -> tuple[Any, str, Mapping[str, Any], tuple[str | None, ...]]:
    """The driver object, the metadata item of the list, the values to check,
    and the list's text when it was read on the way (a 1-tuple, else empty)."""
    if kind not in KINDS:
        raise ValueError(f"kind must be one of {', '.join(map(repr, KINDS))}, not {kind!r}")
    target = _driver_object(driver)
    source = _LIST_OF_KIND.get(kind)
    read: tuple[str | None, ...] = ()
    if source != OPEN_LIST and (source is None or values is None):
        # The list the driver object's creation catalogue was read from.
        chosen, text, was_read = catalogue_list(target._get_metadata_item_, "creation",
                                                target.creation_options_info, target.is_raster)
        if source in (None, chosen) and was_read:
            read = (text,)
        source = source or chosen
    if values is None:
        if source == OPEN_LIST:
            values = target.open_options
        elif source == chosen:
            values = target.creation_options
        else:
            values = {}
    if not isinstance(values, Mapping):
        raise TypeError(f"values must be a mapping of option names to values, "
                        f"not {type(values).__name__}")
    return target, source, values, read


def _driver_classes() -> Any:
    """The driver extension, imported here at each call as ``from .driver import`` would.

    The loaded module is taken from ``sys.modules`` directly: a relative
    import statement resolves the package in Python code on every call,
    which costs more than the whole check of a few values.
    """
    found = sys.modules.get(_DRIVER_MODULE)
    if found is None:
        from . import driver as found
    return found


def _driver_object(driver: Any) -> Any:
    Driver = _driver_classes().Driver
    if isinstance(driver, Driver):
        return driver
    if isinstance(driver, str):
        return Driver(driver)
    raise TypeError(f"driver must be a Driver or a driver short name, "
                    f"not {type(driver).__name__}")


def _scope_of(driver: Any) -> str | None:
    classes = _driver_classes()
    return "raster" if isinstance(driver, classes.RasterDriver) else (
        "vector" if isinstance(driver, classes.VectorDriver) else None)


# --------------------------------------------------------------------------
# For writers


def resolve_options(driver: Any, kind: str, values: Mapping[str, Any] | None, *,
                    check_values: bool = True, list_text: str | None = None
                    ) -> dict[str, Any]:
    """The options to hand GDAL for ``driver``, checked first.

    ``kind`` and ``driver`` are as for :func:`check`.  Returns the given
    values without the unset ones (None), keys as given.  Unless
    ``check_values`` is False, every problem :func:`check` finds (an
    unknown name with a did-you-mean, a value GDAL would ignore or read
    otherwise, a number past 32 bits that could crash the driver) raises
    one :class:`~.error.FormatError` listing them all (also as its
    ``.problems``), before anything is written or opened;
    ``check_values=False`` hands everything to GDAL as given, to warn
    about and ignore what it does not take, as GDAL's own tools do.
    ``list_text`` is as for :func:`check`.
    """
    values = {} if values is None else values
    if not isinstance(values, Mapping):
        raise TypeError(f"options must be a mapping of option names to values, "
                        f"not {type(values).__name__}")
    if check_values:
        problems = check(driver, kind, values, list_text=list_text)
        if problems:
            noun = "problem" if len(problems) == 1 else "problems"
            done = "opened" if kind == "open" else "written"
            error = FormatError(
                f"{len(problems)} option {noun} for the {problems.driver} driver; nothing "
                f"was {done} (check_options=False hands the values to GDAL as given):\n"
                + "\n".join(f"  {p.message}" for p in problems))
            error.problems = problems  # type: ignore[attr-defined]
            raise error
    return {str(k): v for k, v in values.items() if v is not None}


def with_chosen(catalogue: Mapping[str, Any], chosen: Mapping[str, Any],
                given: Mapping[str, Any]) -> dict[str, Any]:
    """The values chosen on a driver, then those given, for one option catalogue.

    A given name replaces the chosen value of the option it stands for,
    whichever spelling either uses (names matched as GDAL matches them), so
    GDAL never gets two values for one option.
    """
    if not chosen or not given:
        return {**chosen, **given}
    taken = {(match_name(catalogue, key) or (key,))[0] for key in given}
    kept = {k: v for k, v in chosen.items()
            if (match_name(catalogue, k) or (k,))[0] not in taken}
    return {**kept, **given}


def option_values(driver: Any, kind: str) -> dict[str, Any]:
    """The values chosen on ``driver`` for the ``kind`` list ({} if it holds another)."""
    values = _resolve_request(driver, kind, None)[2]
    return {k: v for k, v in values.items() if v is not None}


