"""Checking option values against one of GDAL's option lists, before GDAL sees them.

GDAL validates creation, layer creation and open options only as it
creates or opens, and then merely warns: a mistyped compression name gives
an uncompressed file.  :func:`check_list` asks the same questions of one
list text beforehand and reaches the answers GDAL's own validator
(``GDALValidateOptions``) reaches on the running GDAL: names matched in
ASCII letter case only, through aliases and wildcards; integers read as C
``atoi`` reads them, wrapping past 2^31; floats as ``CPLStrtod`` reads
them, which changed in GDAL 3.8; the names the validator skips on
purpose.  Where the package is stricter than the validator (an option of
the other kind of data, a blank after a name, a number past 32 bits, a
list that names no options) the message says so.

This module knows option lists and GDAL's driver handles only, not the
package's driver objects: the driver's own notebook view asks it
(:func:`view_problems`), and :mod:`.options` puts the driver objects'
checks on top of it.  Option lists are parsed once per list text and kept
(a bounded cache), so a check costs little more than reading a built
catalogue.
"""

from __future__ import annotations

import re
from collections.abc import Iterable, Mapping
from typing import Any, NamedTuple

from .error import closest
from .gdalmeta import has_flag
from .gdal_numbers import LATER_RULES_SINCE, atoi, gdal_version, strtod, strtol
from .option_lists import Option, find_option, fold, recent_list

__all__ = ["CREATION_LIST", "GDAL", "LAYER_LIST", "OPEN_LIST", "STRICT", "TRIAL", "OptionProblem",
           "OptionProblems", "catalogue_list", "catalogue_source", "check_list", "listing", "option_noun",
           "value_text", "view_problems"]

CREATION_LIST = "DMD_CREATIONOPTIONLIST"
LAYER_LIST = "DS_LAYER_CREATIONOPTIONLIST"
OPEN_LIST = "DMD_OPENOPTIONLIST"

# Who judges a problem: GDAL's own validator would refuse the value too;
# only the package does, on purpose (the message says why); GDAL said so
# while making a trial dataset.
GDAL, STRICT, TRIAL = "gdal", "strict", "trial"

# GDAL's boolean spellings, compared in ASCII letter case.
_TRUE = (b"YES", b"TRUE", b"ON")
_FALSE = (b"NO", b"FALSE", b"OFF")

_INT32 = (-(2 ** 31), 2 ** 31 - 1)

# From which GDAL on (as GDAL numbers versions) its creation option check
# leaves a name alone, the driver core handling it for every driver.
_SKIPPED_SINCE = {b"APPEND_SUBDATASET": 0, b"COPY_SRC_MDD": 3_08_00_00,
                  b"SRC_MDD": 3_08_00_00, b"SKIP_HOLES": 3_10_00_00}

# A long list of choices reads badly in one line of a message.
_MAX_LISTED = 16



class OptionProblem(NamedTuple):
    """One option value GDAL would not take as given.

    ``option`` is the name as the driver's list spells it (for a name
    nothing matches, the name as given), ``value`` the value as given and
    ``message`` what is wrong and what would be right.  ``judge`` is
    "gdal" when GDAL's own option check refuses it too, "strict" when only
    the package does, on purpose (the message says why), and "trial" when
    GDAL said it while making a trial dataset.
    """

    option: str
    value: Any
    message: str
    judge: str = GDAL


class OptionProblems(list[OptionProblem]):
    """The problems :func:`.options.check` found: a list, with a notebook view."""

    driver: str = ""
    kind: str = ""

    def _repr_html_(self) -> str:
        from .option_html import problems_html
        return problems_html(self)


# --------------------------------------------------------------------------
# check


def value_text(value: Any) -> str:
    """The text GDAL gets for ``value`` (as ``call_gdal_fun`` writes it)."""
    if isinstance(value, bool):
        return "YES" if value else "NO"
    return f"{value}"


def option_noun(source: str) -> str:
    """What an option of the list ``source`` (a metadata item) is called in a message."""
    return {CREATION_LIST: "creation option", LAYER_LIST: "layer creation option",
            OPEN_LIST: "open option"}[source]


def catalogue_source(metadata_item: Any, kind: str, catalogue: Mapping[str, Any],
                     is_raster: bool) -> str:
    """Which of the driver's option lists ``catalogue`` was read from.

    A driver's creation catalogue is either its dataset list or its layer
    list, and which one is fixed by the driver object that first built it,
    so it is told by the names it holds.
    """
    return catalogue_list(metadata_item, kind, catalogue, is_raster)[0]


def catalogue_list(metadata_item: Any, kind: str, catalogue: Mapping[str, Any],
                   is_raster: bool) -> tuple[str, str | None, bool]:
    """:func:`catalogue_source`, with the text of that list when it was read on the way.

    ``(item, text, read)``: ``read`` says whether ``text`` is the list's
    text as just read (None for no list); otherwise the caller reads it.
    A long list costs more to read from GDAL than to check a few values.
    """
    if kind == "open":
        return OPEN_LIST, None, False
    read: dict[str, str | None] = {}
    if catalogue:
        names = tuple(catalogue)
        owner = str(getattr(getattr(metadata_item, "__self__", None), "name", ""))
        for item in (CREATION_LIST, LAYER_LIST):
            text = read[item] = metadata_item(item)
            options = recent_list(text, (owner, item))
            if options is not None and options.names == names:
                return item, text, True
    item = CREATION_LIST if is_raster else LAYER_LIST
    return item, read.get(item), item in read


def check_list(xml_text: str | None, values: Mapping[Any, Any], *, what: str, container: str,
               scope: str | None, creation: bool = False, open_list: bool = False,
               version: int | None = None) -> list[OptionProblem]:
    """:func:`.options.check` on one option list text and what is known of its driver.

    ``creation`` says it is a driver's dataset creation list, whose check
    skips the names GDAL's driver core handles; ``open_list`` that it is an
    open option list, whose unknown names ``VALIDATE_OPEN_OPTIONS=NO``
    lets through.
    """
    version = gdal_version() if version is None else version
    options = recent_list(xml_text, (container, what))
    entries = [(str(k), v, value_text(v)) for k, v in values.items() if v is not None]
    if creation:
        entries = _without_skipped(entries, version)
    texts = [f"{key}={text}" for key, _, text in entries]
    problems: list[OptionProblem] = []
    for i, (key, value, _) in enumerate(entries):
        raw_key, _, raw_value = _split(texts[i])
        stripped = raw_key.rstrip(" \t")
        if fold(stripped) == b"VALIDATE_OPEN_OPTIONS":
            continue
        forgiving = stripped.startswith("@")
        bare = stripped[1:] if forgiving else stripped
        if stripped != raw_key and options:
            # Reported, and then checked as GDAL's check reads it.
            problems.append(OptionProblem(key, value, (
                f"{key!r} has a blank after the name: GDAL's option check reads it as "
                f"{stripped!r}, but the driver looks names up as written and never sees "
                f"it; remove the blank"), STRICT))
        if options is None:
            if not forgiving:
                problems.append(OptionProblem(key, value, (
                    f"{bare} is not {_a(what)} of {container}, which lists none "
                    f"(GDAL's option check lets any name pass then; the driver has no "
                    f"such option)"), STRICT))
            continue
        option = find_option(options, fold(bare), version)
        if option is None:
            if not forgiving and not (open_list and not _validate_names(texts[i:])):
                message = _unknown(bare, options, what, container)
                if open_list and not _validate_names(texts):
                    message += (" (VALIDATE_OPEN_OPTIONS=NO, as GDAL reads it, silences only "
                                "the names given before it)")
                problems.append(OptionProblem(key, value, message))
            continue
        wildcard = "*" in option.name and option.folded != fold(bare)
        shown = bare if wildcard else option.name
        given = (f"{bare}={value!r} (an alias of {option.name})"
                 if option.alias and option.alias == fold(bare) and option.folded != fold(bare)
                 else f"{shown}={value!r}")
        scope_message = _scope_problem(shown, option, scope)
        if scope_message:
            problems.append(OptionProblem(shown, value, scope_message, STRICT))
            continue
        found = _value_problem(given, value, raw_value.encode("utf-8", "surrogatepass"),
                               option, version)
        if found:
            problems.append(OptionProblem(shown, value, *found))
    return problems


def _split(text: str) -> tuple[str, str, str]:
    """CPLParseNameValue: the name before the first '=' or ':', the value after."""
    cut = min((i for i in (text.find("="), text.find(":")) if i >= 0), default=-1)
    return text[:cut], text[cut], text[cut + 1:].lstrip(" \t")


# GDAL version -> the names its check leaves alone: made once per version.
_skipped_by_version: dict[int, frozenset[bytes]] = {}


def _without_skipped(entries: list[tuple[str, Any, str]], version: int
                     ) -> list[tuple[str, Any, str]]:
    skipped = _skipped_by_version.get(version)
    if skipped is None:
        skipped = _skipped_by_version[version] = frozenset(
            name for name, since in _SKIPPED_SINCE.items() if version >= since)
    if version >= 3_10_00_00:
        result = []
        for entry in entries:
            name = entry[0]
            if fold(name) not in skipped or "=" in name or ":" in name:
                result.append(entry)
        return result
    # Before 3.10 only the first APPEND_SUBDATASET goes, when it is written
    # exactly; another spelling with blanks is then checked as any name.
    if not any(fold(e[0]) == b"APPEND_SUBDATASET" for e in entries):
        return entries
    for i, entry in enumerate(entries):
        if fold(entry[0].rstrip(" ")) == b"APPEND_SUBDATASET":
            return entries[:i] + entries[i + 1:]
    return entries


def _validate_names(rest: list[str]) -> bool:
    """CPLFetchBool(rest, "VALIDATE_OPEN_OPTIONS", true): GDAL looks only from here on."""
    for text in rest:
        cut = len("VALIDATE_OPEN_OPTIONS")
        if fold(text[:cut]) == b"VALIDATE_OPEN_OPTIONS" and text[cut:cut + 1] in ("=", ":"):
            return fold(text[cut + 1:]) not in (b"NO", b"FALSE", b"OFF", b"0")
    return True


def _unknown(key: str, options: tuple[Option, ...], what: str, container: str) -> str:
    names = [o.name for o in options if "*" not in o.name]
    aliases = {o.alias_text: o.name for o in options if o.alias_text}
    # A wildcard name is suggested by what its star leaves: "VAR" is near VAR_*.
    patterns = {o.name.replace("*", "").strip("_"): o.name for o in options if "*" in o.name}
    hint = closest(key, names + list(aliases) + list(patterns))
    text = f"{key} is not {_a(what)} of {container}"
    if not options:
        return text + ", whose list names none"
    if hint in patterns:
        return text + f": did you mean a name of the form {patterns[hint]}?"
    if hint:
        return text + f": did you mean {aliases.get(hint, hint)!r}?"
    return text + f"; it lists {listing(o.name for o in options)}"


def _a(noun: str) -> str:
    return ("an " if noun[:1] in "aeiou" else "a ") + noun


def listing(names: Iterable[Any], limit: int = _MAX_LISTED) -> str:
    """``names`` joined for a message, the first ``limit`` of a longer list and the count."""
    names = [str(n) for n in names]
    if len(names) > limit:
        return ", ".join(names[:limit]) + f", ... ({len(names)} in all)"
    return ", ".join(names)


def _scope_problem(name: str, option: Option, scope: str | None) -> str | None:
    if scope is None or not option.scope or scope in option.scope:
        return None
    other = " and ".join(sorted(option.scope))
    return (f"{name} applies to {other} data only; GDAL ignores it for {scope} data "
            f"(its option check does not look at this)")


def _value_problem(given: str, value: Any, text: bytes, option: Option, version: int
                   ) -> tuple[str, str] | None:
    kind = option.type
    if kind in (b"INT", b"INTEGER", b"UNSIGNED INT"):
        return _int_problem(given, value, text, option, unsigned=kind == b"UNSIGNED INT")
    if kind == b"FLOAT":
        number = strtod(text, version)
        if number is None:
            return f"{given} is not a number", GDAL
        found = _range_problem(given, number, option, lambda t: strtod(t, version) or 0.0)
        if found:
            return found, GDAL
        if text.strip() == b"" or text == b"+":
            return _empty(given), STRICT
        return None
    if kind == b"BOOLEAN":
        if fold(text.decode("utf-8", "surrogatepass")) not in _TRUE + _FALSE:
            return (f"{given} is not a boolean: use True or False "
                    f"(or YES/NO, TRUE/FALSE, ON/OFF)"), GDAL
        return None
    if kind == b"STRING-SELECT":
        return _select_problem(given, text, option)
    if kind == b"STRING" and option.maxsize is not None:
        limit = atoi(option.maxsize)
        if len(text) > limit:
            return f"{given} is {len(text)} bytes long, above the maximum size {limit}", GDAL
    return None


def _empty(given: str) -> str:
    return (f"{given} is empty: give a number, or None to leave it unset (GDAL's option "
            f"check lets an empty number pass; the driver then ignores it)")


def _int_problem(given: str, value: Any, text: bytes, option: Option, unsigned: bool
                 ) -> tuple[str, str] | None:
    allowed = b"0123456789+" if unsigned else b"0123456789+-"
    noun = "an unsigned integer" if unsigned else "an integer"
    if text.strip(allowed):
        if isinstance(value, float) and value.is_integer() and (value >= 0 or not unsigned):
            return f"{given} is not {noun}: give {int(value)}", GDAL
        return f"{given} is not {noun}", GDAL
    read = atoi(text)
    found = _range_problem(given, read, option, atoi)
    wide = strtol(text)
    if found:
        if wide is not None and wide != read:
            found = found.replace(f"{given} is", f"{given} is beyond 32 bits: GDAL reads it "
                                                 f"as {read}, which is", 1)
        return found, GDAL
    if text == b"":
        return _empty(given), STRICT
    if re.fullmatch(rb"[+-]?[0-9]+", text) is None:
        return (f"{given} is not {noun} as written: GDAL reads it as {read} (its option "
                f"check only looks at the characters)"), STRICT
    if wide != read:
        return (f"{given} is beyond the 32-bit integers GDAL reads ({_INT32[0]} to "
                f"{_INT32[1]}): C atoi wraps it to {read} (GDAL's option check lets it "
                f"pass)"), STRICT
    return None


def _range_problem(given: str, number: float, option: Option, read: Any) -> str | None:
    if option.min is not None and number < read(option.min):
        return f"{given} is below the minimum {option.min.decode('utf-8', 'replace')}"
    if option.max is not None and number > read(option.max):
        return f"{given} is above the maximum {option.max.decode('utf-8', 'replace')}"
    return None


def _select_problem(given: str, text: bytes, option: Option) -> tuple[str, str] | None:
    folded = text.upper()
    if folded in option.values or folded in option.value_aliases:
        return None
    if option.other_values and gdal_version() >= LATER_RULES_SINCE:
        return None
    shown = option.shown_values
    if folded == b"" and "" in shown:
        return (f"{given}: the list names an empty value, but GDAL's option check does not "
                f"take one; leave the option unset (None) instead"), GDAL
    message = f"{given} is not one of {listing(shown)}" if shown else (
        f"{given} is not a value this option lists")
    close = closest(text.decode("utf-8", "replace").upper(), list(option.spellings))
    if close:
        message += f": did you mean {option.spellings[close]!r}?"
    return message, GDAL


# --------------------------------------------------------------------------
# For the driver's notebook view


def view_problems(info: Mapping[str, Any], title: str, catalogue: Any) -> dict[str, str]:
    """For a driver's notebook view: each chosen value that fails, by option name.

    The view is handed the driver's summary and its catalogues only, so the
    driver is found again by its short name ("Name"), the kind of data it
    stands for by its category ("Raster" or "Vector"; both: either), and
    the catalogue's kind by the section title.
    """
    from osgeo import gdal

    kind = {"Creation Options": "creation", "Open Options": "open"}.get(title)
    name = info.get("Name")
    if kind is None or not isinstance(name, str) or not isinstance(catalogue, Mapping):
        return {}
    values = {key: entry["current"] for key, entry in catalogue.items()
              if isinstance(entry, Mapping) and entry.get("current") is not None}
    handle = gdal.GetDriverByName(name) if values else None
    if handle is None:
        return {}

    def metadata_item(item: str) -> str:
        return handle.GetMetadataItem(item) or ""

    is_raster = has_flag(handle, "DCAP_RASTER")
    source, text, read = catalogue_list(metadata_item, kind, catalogue, is_raster)
    problems = check_list(
        text if read else metadata_item(source), values, what=option_noun(source), container=name,
        scope={"Raster": "raster", "Vector": "vector"}.get(str(info.get("Category"))),
        creation=source == CREATION_LIST, open_list=source == OPEN_LIST)
    return {p.option: p.message for p in problems}
