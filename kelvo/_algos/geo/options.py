"""Checking option values before GDAL sees them.

GDAL validates creation, layer creation and open options only as it
creates or opens, and then merely warns: a mistyped compression name gives
an uncompressed file.  :func:`check` asks the same questions beforehand,
answering them as GDAL's own validation does (which names it matches, how
it reads numbers and booleans), and says what would be right.
"""

from __future__ import annotations

import difflib
import re
from collections.abc import Iterable, Mapping
from typing import Any, NamedTuple

from .error import _closest

__all__ = ["OptionProblem", "check", "view_problems"]

CREATION_LIST = "DMD_CREATIONOPTIONLIST"
LAYER_LIST = "DS_LAYER_CREATIONOPTIONLIST"
OPEN_LIST = "DMD_OPENOPTIONLIST"

_KINDS = {"creation": (CREATION_LIST, LAYER_LIST), "open": (OPEN_LIST,)}

# GDAL's boolean spellings, compared without regard to case.
_TRUE = ("YES", "TRUE", "ON")
_FALSE = ("NO", "FALSE", "OFF")

# What CPLStrtod reads to the end of the text: decimal and hexadecimal
# numbers, inf and nan.
_FLOAT = re.compile(
    r"\s*[+-]?(?:(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?"
    r"|0[xX](?:[0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)(?:[pP][+-]?\d+)?"
    r"|inf(?:inity)?|nan(?:\([0-9A-Za-z_]*\))?)",
    re.IGNORECASE,
)
_ATOI = re.compile(r"\s*([+-]?\d+)")

# A long list of choices reads badly in one line of a message.
_MAX_LISTED = 16


class OptionProblem(NamedTuple):
    """One option value GDAL would not take as given.

    ``option`` is the name as the driver's catalogue spells it (for a name
    nothing matches, the name as given), ``value`` the value as given and
    ``message`` what is wrong and what would be right.
    """

    option: str
    value: Any
    message: str


def check(driver: Any, kind: str = "creation",
          values: Mapping[str, Any] | None = None) -> list[OptionProblem]:
    """The problems GDAL would find with option values for ``driver``.

    ``kind`` is "creation" (checked against ``driver.creation_options_info``,
    for a VectorDriver its layer creation options) or "open" (against
    ``driver.open_options_info``).  ``values`` maps option names to values;
    None checks the values chosen on the driver (``creation_options`` or
    ``open_options``).  A value of None is unset and not checked.

    Names are matched as GDAL matches them: in any letter case, through an
    option's ``alias`` or ``deprecated_alias``, and against wildcard names
    such as ``VAR_*``.  For a RasterDriver an option GDAL applies to vector
    data only is a problem, and the other way round for a VectorDriver.
    An empty list means GDAL takes every value.
    """
    if kind not in _KINDS:
        raise ValueError(f"kind must be 'creation' or 'open', not {kind!r}")
    if kind == "creation":
        catalogue = driver.creation_options_info
        if values is None:
            values = driver.creation_options
    else:
        catalogue = driver.open_options_info
        if values is None:
            values = driver.open_options
    if not isinstance(values, Mapping):
        raise TypeError(f"values must be a mapping of option names to values, "
                        f"not {type(values).__name__}")
    source = catalogue_source(driver._get_metadata_item_, kind, catalogue, driver.is_raster)
    return check_catalogue(
        catalogue, values,
        what=_what(kind, source), container=driver.name, scope=_scope_of(driver),
        value_aliases=value_aliases(driver._get_metadata_item_(source)),
        skip=("APPEND_SUBDATASET",) if source == CREATION_LIST else ())


def _scope_of(driver: Any) -> str | None:
    from .driver import RasterDriver, VectorDriver
    if isinstance(driver, RasterDriver):
        return "raster"
    if isinstance(driver, VectorDriver):
        return "vector"
    return None


def _what(kind: str, source: str) -> str:
    return {CREATION_LIST: "creation option", LAYER_LIST: "layer creation option",
            OPEN_LIST: "open option"}.get(source, f"{kind} option")


def catalogue_source(metadata_item: Any, kind: str, catalogue: Mapping[str, Any],
                     is_raster: bool) -> str:
    """Which of the driver's option lists ``catalogue`` was read from.

    A driver's creation catalogue is either its dataset list or its layer
    list, and which one is fixed by the driver object that first built it,
    so it is told by the names it holds.
    """
    candidates = _KINDS[kind]
    if len(candidates) == 1:
        return candidates[0]
    names = list(catalogue)
    for item in candidates:
        if names and _option_names(metadata_item(item)) == names:
            return item
    return CREATION_LIST if is_raster else LAYER_LIST


def _option_names(xml_text: str) -> list[str]:
    root = _parse(xml_text)
    if root is None:
        return []
    seen: dict[str, None] = {}
    for option in root:
        if "name" in option.attrib:
            seen[option.attrib["name"]] = None
    return list(seen)


def _parse(xml_text: str | None) -> Any:
    from .base import xet
    if not xml_text:
        return None
    try:
        return xet.fromstring(xml_text)
    except xet.ParseError:
        return None


def value_aliases(xml_text: str | None) -> dict[str, dict[str, str]]:
    """Per option name, each value alias (``<Value alias="2">STANDARD``) to its value.

    The catalogue keeps only the text of each ``<Value>``, so the aliases
    GDAL accepts come from the option list itself.
    """
    root = _parse(xml_text)
    if root is None:
        return {}
    found: dict[str, dict[str, str]] = {}
    for option in root:
        name = option.attrib.get("name")
        for value in option:
            for attr in ("alias", "deprecated_alias"):
                alias = value.attrib.get(attr)
                if name is not None and alias is not None and value.text is not None:
                    found.setdefault(name, {})[alias] = value.text
    return found


def value_text(value: Any) -> str:
    """The text GDAL gets for ``value`` (as ``call_gdal_fun`` writes it)."""
    if isinstance(value, bool):
        return "YES" if value else "NO"
    return f"{value}"


def match_name(catalogue: Mapping[str, Any], key: str) -> tuple[str, str] | None:
    """The catalogue option GDAL takes ``key`` for, and how: None when none.

    Options are tried in catalogue order, the first that matches wins, as
    GDAL walks its list: a name ending or starting in ``*`` matching the
    rest of the key, the name itself, or its alias, in any letter case.
    """
    folded = key.upper()
    for name, entry in catalogue.items():
        upper = str(name).upper()
        if upper.endswith("*") and folded.startswith(upper[:-1]):
            return name, "wildcard"
        if upper.startswith("*") and len(folded) > len(upper) and folded.endswith(upper[1:]):
            return name, "wildcard"
        if upper == folded:
            return name, "name" if name == key else "case"
        attrs = entry if isinstance(entry, Mapping) else {}
        alias = attrs.get("alias", attrs.get("deprecated_alias"))
        if alias is not None and str(alias).upper() == folded:
            return name, "alias"
    return None


def check_catalogue(catalogue: Mapping[str, Any], values: Mapping[Any, Any], *,
                    what: str, container: str, scope: str | None,
                    value_aliases: Mapping[str, Mapping[str, str]],
                    skip: Iterable[str] = ()) -> list[OptionProblem]:
    """:func:`check` on a catalogue and what is known of its driver."""
    skipped = {s.upper() for s in skip}
    keys = [str(k) for k in values]
    validate_names = True
    if what == "open option":
        # GDAL's own switch for open options it should not question.
        for key, value in values.items():
            if str(key).upper() == "VALIDATE_OPEN_OPTIONS" and value is not None:
                validate_names = value_text(value).upper() not in (*_FALSE, "0")
        skipped.add("VALIDATE_OPEN_OPTIONS")
    problems = []
    for key, value in zip(keys, values.values()):
        if value is None or key.upper() in skipped:
            continue
        forgiving = key.startswith("@")  # GDAL: "@NAME" may be unknown to the driver
        bare = key[1:] if forgiving else key
        found = match_name(catalogue, bare)
        if found is None:
            if validate_names and not forgiving:
                problems.append(OptionProblem(key, value, _unknown(bare, catalogue, what,
                                                                   container)))
            continue
        name, how = found
        entry = catalogue[name]
        attrs = entry if isinstance(entry, Mapping) else {}
        # A wildcard stands for many names: the one given is the option.
        shown_name = bare if how == "wildcard" else name
        given = f"{bare}={value!r} (an alias of {name})" if how == "alias" else (
            f"{shown_name}={value!r}")
        message = _scope_problem(shown_name, attrs, scope) or _value_problem(
            given, value, attrs, value_aliases.get(name, {}))
        if message:
            problems.append(OptionProblem(shown_name, value, message))
    return problems


def _unknown(key: str, catalogue: Mapping[str, Any], what: str, container: str) -> str:
    names = [str(n) for n in catalogue if "*" not in str(n)]
    aliases = {}
    for name, entry in catalogue.items():
        if isinstance(entry, Mapping):
            for attr in ("alias", "deprecated_alias"):
                if entry.get(attr):
                    aliases[str(entry[attr])] = str(name)
    # A wildcard name is suggested by what its star leaves: "VAR" is near VAR_*.
    patterns = {str(n).strip("*"): str(n) for n in catalogue if "*" in str(n)}
    if not catalogue:
        return f"{key} is not {_a(what)} of {container}, which lists none"
    hint = _closest(key, names + list(aliases) + list(patterns))
    text = f"{key} is not {_a(what)} of {container}"
    if hint in patterns:
        return text + f": did you mean a name of the form {patterns[hint]}?"
    if hint:
        return text + f": did you mean {aliases.get(hint, hint)!r}?"
    return text + f"; it lists {_listing(catalogue)}"


def _a(noun: str) -> str:
    return ("an " if noun[:1] in "aeiou" else "a ") + noun


def _listing(names: Iterable[Any], limit: int = _MAX_LISTED) -> str:
    names = [str(n) for n in names]
    if len(names) > limit:
        return ", ".join(names[:limit]) + f", ... ({len(names)} in all)"
    return ", ".join(names)


def _scope_problem(name: str, attrs: Mapping[str, Any], scope: str | None) -> str | None:
    given = attrs.get("scope")
    if scope is None or not isinstance(given, str):
        return None
    scopes = {s.strip().lower() for s in given.split(",") if s.strip()}
    if not scopes or scope in scopes:
        return None
    other = " and ".join(sorted(scopes))
    return f"{name} applies to {other} data only; GDAL ignores it for {scope} data"


def _atoi(text: Any) -> int:
    match = _ATOI.match(str(text))
    return int(match.group(1)) if match else 0


def _atof(text: Any) -> float | None:
    text = str(text).strip()
    try:
        return float(text)
    except ValueError:
        pass
    try:
        return float.fromhex(text)
    except ValueError:
        return None


def _value_problem(given: str, value: Any, attrs: Mapping[str, Any],
                   aliases: Mapping[str, str]) -> str | None:
    kind = str(attrs.get("type", "")).strip().lower()
    # GDAL reads the value from "KEY=VALUE" past any blanks after the "=".
    text = value_text(value).lstrip(" \t")
    if kind in ("int", "integer", "unsigned int", "float") and text == "":
        # GDAL's check lets an empty number through, and the drivers then
        # ignore it with a warning of their own.
        return f"{given} is empty: give a number, or None to leave it unset"
    if kind in ("int", "integer", "unsigned int"):
        unsigned = kind == "unsigned int"
        allowed = "0123456789+" if unsigned else "0123456789+-"
        noun = "an unsigned integer" if unsigned else "an integer"
        if isinstance(value, float) and value.is_integer() and all(c in allowed for c in
                                                                  str(int(value))):
            return f"{given} is not {noun}: give {int(value)}"
        if any(c not in allowed for c in text):
            return f"{given} is not {noun}"
        return _range_problem(given, _atoi(text), attrs, _atoi)
    if kind == "float":
        if _FLOAT.fullmatch(text) is None:
            return f"{given} is not a number"
        number = _atof(text)
        return None if number is None else _range_problem(given, number, attrs, _atof)
    if kind == "boolean":
        if text.upper() not in _TRUE + _FALSE:
            return (f"{given} is not a boolean: use True or False "
                    f"(or YES/NO, TRUE/FALSE, ON/OFF)")
        return None
    if kind == "string-select":
        return _select_problem(given, text, attrs.get("value"), aliases)
    if kind == "string":
        maxsize = attrs.get("maxsize")
        if maxsize is not None:
            size, limit = len(text.encode("utf-8")), _atoi(maxsize)
            if size > limit:
                return f"{given} is {size} bytes long, above the maximum size {limit}"
    return None


def _range_problem(given: str, number: float, attrs: Mapping[str, Any], read: Any) -> str | None:
    low, high = attrs.get("min"), attrs.get("max")
    low_n = read(low) if low is not None else None
    high_n = read(high) if high is not None else None
    if low_n is not None and number < low_n:
        return f"{given} is below the minimum {low}"
    if high_n is not None and number > high_n:
        return f"{given} is above the maximum {high}"
    return None


def _select_problem(given: str, text: str, listed: Any,
                    aliases: Mapping[str, str]) -> str | None:
    if isinstance(listed, str):
        listed = [listed]
    choices = [v for v in (listed or []) if isinstance(v, str)]
    folded = text.upper()
    if any(folded == v.upper() for v in choices) or any(
            folded == a.upper() for a in aliases):
        return None
    shown = [f"{v} ({', '.join(a for a, t in aliases.items() if t == v)})"
             if v in aliases.values() else v for v in choices]
    message = f"{given} is not one of {_listing(shown)}" if shown else (
        f"{given} is not a value this option lists")
    spellings = {v.upper(): v for v in choices}
    spellings.update({a.upper(): t for a, t in aliases.items()})
    close = difflib.get_close_matches(folded, list(spellings), n=1)
    if close:
        message += f": did you mean {spellings[close[0]]!r}?"
    return message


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

    is_raster = (metadata_item("DCAP_RASTER") or "").upper() == "YES"
    source = catalogue_source(metadata_item, kind, catalogue, is_raster)
    problems = check_catalogue(
        catalogue, values, what=_what(kind, source), container=name,
        scope={"Raster": "raster", "Vector": "vector"}.get(str(info.get("Category"))),
        value_aliases=value_aliases(metadata_item(source)),
        skip=("APPEND_SUBDATASET",) if source == CREATION_LIST else ())
    return {p.option: p.message for p in problems}
