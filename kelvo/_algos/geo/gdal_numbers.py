"""Numbers as GDAL reads option values, by GDAL version.

GDAL reads integer options with C ``atoi``, which wraps past 2^31, and
float options with ``CPLStrtod``, which was glibc's ``strtod`` until GDAL
3.8 and fast_float since (no hexadecimal, no ``nan(...)``, a lone ``+``
read as nothing); its infinity and NaN words changed again after 3.10.
"""

from __future__ import annotations

import functools
import math
import re

from .gdalversion import version_num

__all__ = ["FAST_FLOAT_SINCE", "LATER_RULES_SINCE", "atoi", "gdal_version", "strtol",
           "strtod"]

# What glibc's strtod reads whole (GDAL before 3.8): decimal and hexadecimal
# numbers, inf, infinity and nan(...) in any case, after C white space.
_STRTOD = re.compile(
    rb"[ \t\n\v\f\r]*[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?"
    rb"|0[xX](?:[0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)(?:[pP][+-]?[0-9]+)?"
    rb"|(?i:inf(?:inity)?|nan(?:\([0-9A-Za-z_]*\))?))")
# What fast_float reads whole (GDAL 3.8 and later, after one '+' is skipped).
_FAST_FLOAT = re.compile(rb"-?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
# The spellings CPLStrtod itself takes for infinities and NaN from 3.8 on.
_FAST_FLOAT_WORDS = {b"-inf": -math.inf, b"-Inf": -math.inf, b"-INF": -math.inf,
                     b"-Infinity": -math.inf, b"inf": math.inf, b"Inf": math.inf,
                     b"INF": math.inf, b"Infinity": math.inf, b"nan": math.nan,
                     b"NaN": math.nan}
_ATOI = re.compile(rb"[ \t\n\v\f\r]*([+-]?[0-9]+)")

FAST_FLOAT_SINCE = 3_08_00_00
# Read in the 3.10 and 3.13 sources, which differ; taken to change with 3.11:
# infinities and NaN in any letter case, no alias "" matching an empty name,
# and a list's <OtherValues> letting any value of a string-select through.
LATER_RULES_SINCE = 3_11_00_00

# The GDAL a process runs does not change under it.
gdal_version = functools.cache(version_num)


def atoi(text: bytes) -> int:
    """C ``atoi``: ``strtol`` (clamped to 64 bits) cut to a 32-bit int."""
    match = _ATOI.match(text)
    if match is None:
        return 0
    value = max(-(2 ** 63), min(2 ** 63 - 1, int(match.group(1))))
    return (value + 2 ** 31) % 2 ** 32 - 2 ** 31


def strtol(text: bytes) -> int | None:
    """The number ``strtol`` reads, before atoi cuts it; None when none."""
    match = _ATOI.match(text)
    return None if match is None else int(match.group(1))


def strtod(text: bytes, version: int | None = None) -> float | None:
    """``CPLStrtod`` read to the end of ``text``; None when it stops short."""
    version = gdal_version() if version is None else version
    fast = version >= FAST_FLOAT_SINCE
    spaces = b" \r\n\t" if fast else b" "
    start = text.lstrip(spaces)
    if start.startswith((b"-1.#QNAN", b"-1.#IND", b"1.#QNAN", b"1.#SNAN")):
        return math.nan
    if start[:7].upper() == b"-1.#INF":
        return -math.inf
    if start[:6].upper() == b"1.#INF":
        return math.inf
    if not fast:
        if start == b"-inf":
            return -math.inf
        if _STRTOD.fullmatch(start) is None:
            # strtod reads nothing from an empty text: its end is reached.
            return 0.0 if start == b"" and text == start else None
        number = start.strip(b" \t\n\v\f\r")
        try:
            return float(number)
        except ValueError:
            pass
        if number.lower().lstrip(b"+-").startswith(b"nan"):
            return math.nan
        return float.fromhex(number.decode("ascii"))
    if start.startswith(b"+"):
        start = start[1:]
    if start == b"":
        return 0.0
    if version >= LATER_RULES_SINCE:
        word = start.lower()
        if word in (b"-infinity", b"-inf", b"infinity", b"inf", b"nan"):
            return -math.inf if word.startswith(b"-") else math.nan if word == b"nan" else math.inf
    elif start in _FAST_FLOAT_WORDS:
        return _FAST_FLOAT_WORDS[start]
    if _FAST_FLOAT.fullmatch(start) is None:
        return None
    return float(start)
