"""GDAL's option lists as its validator reads them, parsed once per text.

An option list is the XML a driver publishes (``DMD_CREATIONOPTIONLIST``,
``DS_LAYER_CREATIONOPTIONLIST``, ``DMD_OPENOPTIONLIST``).  :func:`parse_list`
keeps each parsed text (a bounded cache), and :func:`find_option` finds the
option GDAL takes a name for: the first in list order whose name, wildcard
or alias matches in ASCII letter case, as GDAL's ``strcasecmp`` compares
(``str.upper()`` would make ``ſ`` an S and ``ı`` an I; GDAL does not).
"""

from __future__ import annotations

import functools
import xml.etree.ElementTree as ET
from collections.abc import Mapping
from typing import Any, NamedTuple

from .gdal_numbers import LATER_RULES_SINCE, gdal_version

__all__ = ["MIDDLE_STAR_SINCE", "Option", "OptionList", "clear_caches", "find_option", "fold",
           "match_name", "matches", "parse_list", "recent_list"]

MIDDLE_STAR_SINCE = 3_10_00_00
_LIST_CACHE_SIZE = 512
_KEYS_KEPT = 256


class Option(NamedTuple):
    """One ``<Option>`` of a list, as GDAL's validator reads it."""

    name: str
    folded: bytes  # the name in ASCII capitals, as UTF-8
    alias: bytes | None  # alias, else deprecated_alias; before 3.11 b"" when neither
    alias_text: str
    type: bytes
    min: bytes | None
    max: bytes | None
    maxsize: bytes | None
    values: tuple[bytes, ...]  # the <Value> texts, folded
    value_aliases: tuple[bytes, ...]  # their alias attributes, folded
    shown_values: tuple[str, ...]  # for messages: "STANDARD (2)"
    spellings: dict[str, str]  # folded value or alias -> the value as listed
    scope: frozenset[str] | None
    other_values: bool = False


def fold(text: str) -> bytes:
    # GDAL compares with strcasecmp: ASCII letters only, so 'ſ' is no 'S'.
    return text.encode("utf-8", "surrogatepass").upper()


class OptionList(tuple[Option, ...]):
    """A parsed option list: its options in order, and what was looked up in it."""

    names: tuple[str, ...]  # each name once, in order: the catalogue's keys
    found: dict[tuple[bytes, int], Option | None]


@functools.lru_cache(maxsize=_LIST_CACHE_SIZE)
def parse_list(xml_text: str | None) -> OptionList | None:
    """The options of an option list text; None when there is no list.

    Kept per text: the lists are fixed for a driver, so parsing each once
    makes a check cost about what reading a built catalogue does.
    """
    if not xml_text:
        return None
    try:
        root = ET.fromstring(xml_text)
    except ET.ParseError:
        return None
    found = []
    for node in root:
        if not isinstance(node.tag, str) or node.tag.upper() != "OPTION":
            continue
        attrs = node.attrib
        name = attrs.get("name", "")
        alias = attrs.get("alias", attrs.get("deprecated_alias"))
        values, aliases, shown = [], [], []
        spellings: dict[str, str] = {}
        for value in node:
            if not isinstance(value.tag, str) or value.tag.upper() != "VALUE":
                continue
            text = value.text or ""
            if value.text is not None:  # GDAL's parser makes no text of <Value></Value>
                values.append(fold(text))
            spellings.setdefault(text.upper(), text)
            names = [value.attrib[a] for a in ("alias", "deprecated_alias") if a in value.attrib]
            for a in names:
                aliases.append(fold(a))
                spellings.setdefault(a.upper(), text)
            shown.append(f"{text} ({', '.join(names)})" if names else text)
        scope = attrs.get("scope")
        found.append(Option(
            name=name, folded=fold(name), alias=None if alias is None else fold(alias),
            alias_text=alias or "", other_values=any(
                isinstance(v.tag, str) and v.tag.upper() == "OTHERVALUES" for v in node),
            type=fold(attrs["type"]) if "type" in attrs else b"",
            min=_bytes(attrs.get("min")), max=_bytes(attrs.get("max")),
            maxsize=_bytes(attrs.get("maxsize")),
            values=tuple(values), value_aliases=tuple(aliases), shown_values=tuple(shown),
            spellings=spellings,
            scope=None if scope is None else frozenset(
                s.strip().lower() for s in scope.split(",") if s.strip())))
    parsed = OptionList(found)
    parsed.names = tuple(dict.fromkeys(o.name for o in found))
    parsed.found = {}
    return parsed


# The last list text seen per driver and list: the binding hands out a new
# string on every read, and comparing it with the last one is much cheaper
# than hashing it for the cache.
_recent: dict[tuple[str, str], tuple[str | None, OptionList | None]] = {}


def recent_list(xml_text: str | None, slot: tuple[str, str]) -> OptionList | None:
    last = _recent.get(slot)
    if last is not None and last[0] == xml_text:
        return last[1]
    parsed = parse_list(xml_text)
    if len(_recent) >= _LIST_CACHE_SIZE:
        _recent.clear()
    _recent[slot] = (xml_text, parsed)
    return parsed


def _bytes(text: str | None) -> bytes | None:
    return None if text is None else text.encode("utf-8", "surrogatepass")


def matches(option: Option, key: bytes, middle_star: bool, later: bool = False) -> bool:
    name = option.folded
    if name.endswith(b"*") and key.startswith(name[:-1]):
        return True
    if name.startswith(b"*") and len(key) > len(name) and key.endswith(name[1:]):
        return True
    star = name.find(b"*")
    if (middle_star and 0 < star < len(name) - 1 and len(key) > star
            and key[:star] == name[:star] and key[star + 1:] == name[star + 1:]):
        return True
    if name == key:
        return True
    if option.alias is None:
        return key == b"" and not later
    return option.alias == key


def find_option(options: OptionList, key: bytes, version: int) -> Option | None:
    memo = options.found
    if (key, version) in memo:
        return memo[key, version]
    middle_star, later = version >= MIDDLE_STAR_SINCE, version >= LATER_RULES_SINCE
    found = next((o for o in options if matches(o, key, middle_star, later)), None)
    if len(memo) >= _KEYS_KEPT:  # names are the user's: keep a bounded few
        memo.clear()
    memo[key, version] = found
    return found


def match_name(catalogue: Mapping[str, Any], key: str) -> tuple[str, str] | None:
    """The catalogue option GDAL takes ``key`` for, and how: None when none.

    Options are tried in catalogue order, the first that matches wins, as
    GDAL walks its list: a wildcard name (``VAR_*``, ``*_TEXT``), the name
    itself, or its alias, in any ASCII letter case.  "how" is "wildcard",
    "name" (exactly), "case" or "alias".
    """
    folded = fold(key)
    middle_star = gdal_version() >= MIDDLE_STAR_SINCE
    for name, entry in catalogue.items():
        attrs = entry if isinstance(entry, Mapping) else {}
        alias = attrs.get("alias", attrs.get("deprecated_alias"))
        option = Option(str(name), fold(str(name)), None if alias is None else fold(str(alias)),
                         "", b"", None, None, None, (), (), (), {}, None)
        if not folded or not matches(option, folded, middle_star):
            continue
        if "*" in option.name and option.folded != folded:
            return option.name, "wildcard"
        if option.folded == folded:
            return option.name, "name" if option.name == key else "case"
        return option.name, "alias"
    return None


def clear_caches() -> None:
    """Forget every parsed list (for measuring what a first check costs)."""
    parse_list.cache_clear()
    _recent.clear()
