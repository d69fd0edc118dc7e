"""options.check against GDAL's own validator, over every option of every driver.

GDAL's validator (``GDALValidateOptions``, run by Create, CreateCopy,
CreateLayer and OpenEx) is called through ctypes on the libgdal the binding
loaded.  Cases are made per option from its type: valid values, invalid
ones, the bounds and one past them, values that wrap past 2^31 with C atoi,
the number spellings GDAL's versions read differently, and the name in
other letter cases, through its alias and with letters that only Unicode
folding turns into ASCII.  Each case is checked alone.
"""

import collections
import math
import re

import pytest
from osgeo import gdal

from kelvo._algos.geo import gdal_numbers, gdal_validator, options
from kelvo._algos.geo.gdalversion import version_num

pytestmark = pytest.mark.skipif(not gdal_validator.available("layer"),
                                reason="this GDAL exports no validator to call")

# The classes in which the package judges more strictly than GDAL's validator
# on purpose, each told by its message: GDAL passes the value, and the
# message says why the package does not.
STRICT_CLASSES = {
    "wraps past 32 bits": r"is beyond the 32-bit integers GDAL reads .* C atoi wraps it to "
                          r"-?\d+ \(GDAL's option check lets it pass\)$",
    "empty number": r"is empty: give a number, or None to leave it unset \(GDAL's option check "
                    r"lets an empty number pass; the driver then ignores it\)$",
    "integer with stray signs": r"is not an (unsigned )?integer as written: GDAL reads it as "
                                r"-?\d+ \(its option check only looks at the characters\)$",
    "blank after a name": r"has a blank after the name: GDAL's option check reads it as .*"
                          r"remove the blank$",
    "driver with no list": r"which lists none \(GDAL's option check lets any name pass then; "
                           r"the driver has no such option\)$",
    "other kind of data": r"applies to \w+ data only; GDAL ignores it for \w+ data \(its option "
                          r"check does not look at this\)$",
}

INT_CASES = ["0", "1", "-1", "+7", "x", "1.5", "\uff11", "\u0663", "+", "", "5-3", "+-2",
             "2147483647", "2147483648", "4294967297", "-2147483649", "99999999999999999999",
             "256.0", " 4", "1e3"]
FLOAT_CASES = ["1.5", "-inf", "inf", "INF", "Infinity", "-Infinity", "iNf", "nan", "NaN", "NAN",
               "nan(1)", "0x10", "0x1p3", "1e400", "+", "", "1.#INF", "-1.#IND", "1.#QNAN",
               ".5", "5.", "1,5", "\u0661", "-", "+-1", "++1", "\n2", "1e", "infinity", "+inf",
               "-nan", "\u00bd"]
BOOL_CASES = ["YES", "no", "On", "off", "1", "ye\u017f", "maybe", "", "TRUE "]


def _number_cases(option, base):
    found = list(base)
    for bound in (option.min, option.max):
        if bound is None:
            continue
        text = bound.decode()
        found += [text, "-" + text, text + "1"]
        if re.fullmatch(r"-?\d+", text):
            n = int(text)
            found += [str(n - 1), str(n + 1), str(n + 2 ** 32), str(n - 2 ** 32)]
    return found


def _value_cases(option):
    kind = option.type
    if kind in (b"INT", b"INTEGER", b"UNSIGNED INT"):
        return _number_cases(option, INT_CASES)
    if kind == b"FLOAT":
        return _number_cases(option, FLOAT_CASES)
    if kind == b"BOOLEAN":
        return BOOL_CASES
    if kind == b"STRING-SELECT":
        listed = [v.decode() for v in option.values[:6]]
        return (listed + [v.lower() for v in listed[:3]]
                + [a.decode() for a in option.value_aliases[:3]]
                + [v.replace("S", "\u017f").replace("I", "\u0131") for v in listed[:4]]
                + ["x", "", "\u017f"])
    if kind == b"STRING" and option.maxsize is not None:
        n = gdal_numbers.atoi(option.maxsize)
        return ["x", "", "x" * n, "x" * (n + 1), "\u00e9" * (n // 2 + 1)]
    return ["x"]


def _name_cases(option):
    name = option.name.replace("*", "AB") if "*" in option.name else option.name
    found = [name, name.lower(), name + " ", "@" + name, name + "_NOT_REALLY"]
    if "S" in name:
        found.append(name.replace("S", "\u017f"))  # long s: str.upper() makes it S
    if "I" in name:
        found.append(name.replace("I", "\u0131"))  # dotless i: str.upper() makes it I
    if option.alias_text:
        found.append(option.alias_text.lower())
    return found


def _lists():
    """(driver, kind, list text, parsed options) for every list of every driver."""
    for i in range(gdal.GetDriverCount()):
        d = gdal.GetDriver(i)
        for item, kind in ((options.CREATION_LIST, "creation"), (options.LAYER_LIST, "layer"),
                           (options.OPEN_LIST, "open")):
            text = d.GetMetadataItem(item)
            parsed = options.parse_list(text)
            if parsed:
                yield d.ShortName, kind, text, parsed


def _gdal_verdict(driver, kind, text, entry):
    if kind == "creation":
        return gdal_validator.validate_creation(driver, [entry])
    return gdal_validator.validate_list(text, [entry])


def _strict_class(message):
    matches = [name for name, pattern in STRICT_CLASSES.items() if re.search(pattern, message)]
    assert len(matches) == 1, message
    return matches[0]


def test_check_agrees_with_gdals_validator_on_every_option_of_every_driver():
    agree, strict, wrong = 0, collections.Counter(), []
    lists = 0
    for driver, kind, text, parsed in _lists():
        lists += 1
        for option in parsed:
            name = option.name.replace("*", "AB") if "*" in option.name else option.name
            cases = [(name, v) for v in _value_cases(option)]
            cases += [(k, "x" if option.type == b"STRING" else _value_cases(option)[0])
                      for k in _name_cases(option)]
            for key, value in cases:
                verdict = _gdal_verdict(driver, kind, text, f"{key}={value}")
                found = options.check_list(text, {key: value}, what="option", container=driver,
                                           scope=None, creation=kind == "creation",
                                           open_list=kind == "open")
                by_gdal = [p for p in found if p.judge == options.GDAL]
                by_package = [p for p in found if p.judge == options.STRICT]
                if bool(by_gdal) != (not verdict.ok):
                    wrong.append((driver, kind, key, value, verdict, found))
                elif by_package:
                    strict.update(_strict_class(p.message) for p in by_package)
                else:
                    agree += 1
    assert lists > 100  # every driver with a list: a registry this small is another GDAL
    assert wrong == [], f"{len(wrong)} disagreements, e.g. {wrong[:5]}"
    assert agree > 10_000
    # Each named class was met, and nothing stricter hides outside them.
    assert set(strict) == {"wraps past 32 bits", "empty number", "integer with stray signs",
                           "blank after a name"}, strict


@pytest.mark.parametrize("values, pattern", [
    ({"X": 1}, "driver with no list"),
])
def test_the_strict_classes_outside_the_sweep_are_named_too(values, pattern):
    from kelvo._algos.geo.driver import RasterDriver, VectorDriver
    (problem,) = options.check(RasterDriver("MEM"), "open", values)
    assert problem.judge == "strict" and _strict_class(problem.message) == pattern
    (problem,) = options.check(VectorDriver("GPKG"), "open", {"ZOOM_LEVEL": 3})
    assert problem.judge == "strict" and _strict_class(problem.message) == "other kind of data"
    # GDAL's validator takes both.
    assert gdal_validator.validate_list(gdal.GetDriverByName("GPKG").GetMetadataItem(
        "DMD_OPENOPTIONLIST"), ["ZOOM_LEVEL=3"]).ok


V36, V310, V313 = 3_06_02_00, 3_10_03_00, 3_13_03_00


@pytest.mark.parametrize("text, v36, v310, v313", [
    # Hexadecimal and nan(...) were glibc strtod's; fast_float (3.8) reads neither.
    ("0x10", 16.0, None, None), ("0x1p3", 8.0, None, None), ("nan(1)", math.nan, None, None),
    # A lone '+' reads as nothing, to the end, once fast_float skips it.
    ("+", None, 0.0, 0.0), ("+-1", None, -1.0, -1.0), ("", 0.0, 0.0, 0.0),
    ("INFINITY", math.inf, None, math.inf), ("NAN", math.nan, None, math.nan),
    ("Infinity", math.inf, math.inf, math.inf), ("-inf", -math.inf, -math.inf, -math.inf),
    ("1.#INF", math.inf, math.inf, math.inf), ("-1.#IND", math.nan, math.nan, math.nan),
    ("\n2", 2.0, 2.0, 2.0), ("\v2", 2.0, None, None), ("1e", None, None, None),
    ("1,5", None, None, None), ("\u0661", None, None, None), (" .5", 0.5, 0.5, 0.5),
])
def test_floats_read_as_each_gdal_reads_them(text, v36, v310, v313):
    for version, expected in ((V36, v36), (V310, v310), (V313, v313)):
        got = gdal_numbers.strtod(text.encode(), version)
        if expected is None or got is None:
            assert got is expected, (version, text, got)
        else:
            assert got == expected or (math.isnan(got) and math.isnan(expected)), (version, text)


@pytest.mark.parametrize("text, read", [
    ("2147483647", 2147483647), ("2147483648", -2147483648), ("4294967297", 1),
    ("-2147483649", 2147483647), ("99999999999999999999", -1), ("+-5", 0), ("5-3", 5),
    ("", 0), ("\u0663", 0),
])
def test_integers_read_as_c_atoi_reads_them(text, read):
    assert gdal_numbers.atoi(text.encode()) == read


def test_the_running_gdal_reads_numbers_as_its_version_says():
    # Whichever GDAL runs, the replica picks its rules by the version.
    text = gdal.GetDriverByName("GTiff").GetMetadataItem("DMD_CREATIONOPTIONLIST")
    for value in ("0x10", "+", "nan(1)", "INFINITY"):
        ok = gdal_validator.validate_creation("GTiff", [f"MAX_Z_ERROR={value}"]).ok
        assert (gdal_numbers.strtod(value.encode()) is not None) == ok, value
        assert bool(options.check_list(text, {"MAX_Z_ERROR": value}, what="o", container="c",
                                       scope=None, creation=True)) == (not ok or value == "+")


def test_names_gdal_skips_on_purpose_pass_as_on_the_running_gdal():
    text = gdal.GetDriverByName("COG").GetMetadataItem("DMD_CREATIONOPTIONLIST")
    for name in ("APPEND_SUBDATASET", "COPY_SRC_MDD", "SRC_MDD", "SKIP_HOLES",
                 "VALIDATE_OPEN_OPTIONS", "append_subdataset"):
        ok = gdal_validator.validate_creation("COG", [f"{name}=YES"]).ok
        found = options.check_list(text, {name: "YES"}, what="creation option",
                                   container="COG", scope=None, creation=True)
        assert (found == []) == ok, (name, found)
    # The versions tell which: 3.6 skips only APPEND_SUBDATASET, 3.10 SKIP_HOLES too.
    for version, skipped in ((V36, {"APPEND_SUBDATASET"}),
                             (V310, {"APPEND_SUBDATASET", "COPY_SRC_MDD", "SRC_MDD",
                                     "SKIP_HOLES"})):
        passed = {n for n in ("APPEND_SUBDATASET", "COPY_SRC_MDD", "SRC_MDD", "SKIP_HOLES")
                  if not options.check_list(text, {n: "YES"}, what="o", container="COG",
                                            scope=None, creation=True, version=version)}
        assert passed == skipped, version
    if version_num() < 3_08_00_00:
        assert not gdal_validator.validate_creation("COG", ["SKIP_HOLES=YES"]).ok


def test_validate_open_options_counts_only_for_the_names_before_it(tmp_path):
    # GDAL reads the switch from the list that is left at each name: OpenEx itself.
    path = str(tmp_path / "a.tif")
    gdal.GetDriverByName("GTiff").Create(path, 4, 4, 1)
    from kelvo._algos.geo.driver import RasterDriver
    for order in (["NO_SUCH=1", "VALIDATE_OPEN_OPTIONS=NO"],
                  ["VALIDATE_OPEN_OPTIONS=NO", "NO_SUCH=1"]):
        messages = []
        gdal.PushErrorHandler(lambda level, number, text: messages.append(text))
        try:
            gdal.OpenEx(path, open_options=order)
        finally:
            gdal.PopErrorHandler()
        values = dict(entry.split("=") for entry in order)
        found = options.check(RasterDriver("GTiff"), "open", values)
        assert bool(found) == any("NO_SUCH" in m for m in messages), order


def test_the_middle_wildcard_and_the_empty_name_follow_the_version():
    xml = ('<CreationOptionList><Option name="PLAIN" type="boolean"/>'
           '<Option name="A_*_B" type="int"/></CreationOptionList>')
    for version, middle, empty_matches in ((V36, False, True), (V310, True, True),
                                           (V313, True, False)):
        found = options.check_list(xml, {"A_X_B": "1"}, what="o", container="c", scope=None,
                                   version=version)
        assert (found == []) == middle, version
        # Before 3.11 an option without an alias has the alias "": the empty name is it.
        found = options.check_list(xml, {"": "YES"}, what="o", container="c", scope=None,
                                   version=version)
        assert (found == []) == empty_matches, version
    ok = gdal_validator.validate_list(xml, ["=YES"]).ok
    assert ok == (options.check_list(xml, {"": "YES"}, what="o", container="c",
                                     scope=None) == [])
