"""What the driver module's members cost next to their floor, measured side by side.

The first table times each operation three ways in the same process:

- module: the extension's member;
- python: the same member of the plain-Python twin (tests/twin.py), run on the
  very same driver handles and catalogues;
- floor: only the binding calls the operation must make, written as
  straight-line Python against ``osgeo._gdal`` with the handle in a global:
  no class, no method dispatch, just the reads and the dict and list work.

Every timed callable is a zero-argument function or lambda, so the call that
reaches it costs the same for all three. The number of calls per timing is
calibrated so that the slowest of the three takes about 25 ms; each repeat
times the three over that number of calls, in five slices each, taken in
turn and in a rotating order, so a burst of load from elsewhere falls on all
three alike. A row shows median times per call and the medians of the
per-repeat ratios. "holds" is "yes" when module/floor is within the goal and
the module is faster than the twin. The garbage collector is off while
timing, and the run re-executes itself with PYTHONHASHSEED=0 so that dict
lookups collide alike from one run to the next.

The second table (growth) binds fakes in place of ``_gdal`` whose functions
are all builtins (a dict per driver, ``dict.get`` as the metadata read), so
the fake adds no Python frame of its own and what grows is the module's work.
It shows the time per driver (or per option) at 10 to 10,000 drivers
(options), and whether the time per item at 10,000 stays within 1.2 times
that at 1,000: the repeats run in three rounds, each giving its own
10k/1k ratio, and the row shows the median of the three, so a burst of load
from elsewhere during one round does not decide the row. The registry report is built with every row shown (no display
limit) into a list standing in for the table builder, so it measures the
module's own per-row work rather than the HTML builder's.

Run: /usr/bin/python3 bench/perf.py [--repeat N] [--quick] [--only TEXT]
                                    [--growth | --no-growth] [--check]
The exit status is 0 (a measure, not a test) unless --check is given: then
it is 1 when a goal does not hold.
"""
from __future__ import annotations

import argparse
import functools
import gc
import operator
import os
import platform
import statistics
import sys
import time
import types
import xml.etree.ElementTree as xet
from pathlib import Path


def settle():
    """Keeps one run like the next: a fixed string hash seed, so that dict
    lookups collide alike in every run."""
    if os.environ.get("PYTHONHASHSEED") != "0":
        os.environ["PYTHONHASHSEED"] = "0"
        os.execv(sys.executable, [sys.executable, *sys.orig_argv[1:]])


if __name__ == "__main__":
    settle()

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests"))

from osgeo import _gdal, gdal  # noqa: E402

from fakes import option_list  # noqa: E402
from kelvo._algos.geo import driver as mod  # noqa: E402
from twin import load_twin  # noqa: E402

twin = load_twin()

# --- the objects every row works on ------------------------------------------------

M_Driver, M_RasterDriver, M_DriveStatistics = mod.Driver, mod.RasterDriver, mod.DriveStatistics
M_read_xml_to_dict = mod.read_xml_to_dict
T_Driver, T_RasterDriver, T_DriveStatistics = twin.Driver, twin.RasterDriver, twin.DriveStatistics
T_read_xml_to_dict = twin.read_xml_to_dict

d = M_Driver("GTiff")
vd = mod.VectorDriver("GPKG")
rd = M_RasterDriver("GTiff")
rd.set_creation_options(COMPRESS="LZW")  # builds the catalogue; one value is chosen
stats = M_DriveStatistics()

# The twin's objects hold the very same handles, and rd's twin the very same catalogue.
td = T_Driver(d._driver)
tvd = twin.VectorDriver(vd._driver)
trd = T_RasterDriver(rd._driver)
trd._creation_opts, trd._open_opts = rd._creation_opts, rd._open_opts
tstats = T_DriveStatistics.__new__(T_DriveStatistics)
tstats._drivers = [T_Driver(dr._driver) for dr in stats._drivers]

H = d._driver  # the handle the floors read
VH = vd._driver
CAT = rd._creation_opts
PAIRS = [(dr._driver, dr) for dr in stats._drivers]
XML = _gdal.MajorObject_GetMetadataItem(H, "DMD_CREATIONOPTIONLIST")


class Plain:
    """What a constructor's floor makes: an instance of an empty class."""


# --- floors ----------------------------------------------------------------------------

def floor_category():
    kinds = []
    if (_gdal.MajorObject_GetMetadataItem(H, "DCAP_RASTER") or "").upper() == "YES":
        kinds.append("Raster")
    if (_gdal.MajorObject_GetMetadataItem(H, "DCAP_VECTOR") or "").upper() == "YES":
        kinds.append("Vector")
    return "/".join(kinds)


def floor_dimension():
    dim = "XY"
    if (_gdal.MajorObject_GetMetadataItem(VH, "DCAP_Z_GEOMETRIES") or "").upper() == "YES":
        dim += "Z"
    if (_gdal.MajorObject_GetMetadataItem(VH, "DCAP_MEASURED_GEOMETRIES") or "").upper() == "YES":
        dim += "M"
    return dim


def floor_extension():
    ext = _gdal.MajorObject_GetMetadataItem(H, "DMD_EXTENSION")
    if ext:
        return ext
    exts = (_gdal.MajorObject_GetMetadataItem(H, "DMD_EXTENSIONS") or "").split()
    return exts[0] if exts else ""


def floor_driver_by_name():
    x = _gdal.GetDriverByName("GTiff")
    if "GDALDriverShadow *" in x.__repr__():
        o = Plain()
        o._driver = x
        o._open_opts = {}
        o._creation_opts = {}
        return o


def floor_driver_by_index():
    x = _gdal.GetDriver(5)
    if "GDALDriverShadow *" in x.__repr__():
        o = Plain()
        o._driver = x
        o._open_opts = {}
        o._creation_opts = {}
        return o


def floor_raster_driver():
    x = _gdal.GetDriverByName("GTiff")
    if "GDALDriverShadow *" in x.__repr__():
        o = Plain()
        o._driver = x
        o._open_opts = {}
        o._creation_opts = {}
        if (_gdal.MajorObject_GetMetadataItem(x, "DCAP_RASTER") or "").upper() == "YES":
            return o


def floor_drive_statistics():
    o = Plain()
    o._drivers = []
    for i in range(_gdal.GetDriverCount()):
        x = _gdal.GetDriver(i)
        if "GDALDriverShadow *" in x.__repr__():
            dr = Plain()
            dr._driver = x
            dr._open_opts = {}
            dr._creation_opts = {}
            o._drivers.append(dr)
    return o


def floor_rasters():
    out = []
    for h, dr in PAIRS:
        raster = (_gdal.MajorObject_GetMetadataItem(h, "DCAP_RASTER") or "").upper() == "YES"
        # The category reads the vector flag too, whatever the raster flag said.
        (_gdal.MajorObject_GetMetadataItem(h, "DCAP_VECTOR") or "").upper() == "YES"
        if raster:
            out.append(dr)
    return out


def floor_creatables():
    out = []
    for h, dr in PAIRS:
        if (_gdal.MajorObject_GetMetadataItem(h, "DCAP_CREATE") or "").upper() == "YES":
            out.append(dr)
    return out


def floor_lookup():
    for h, dr in PAIRS:
        if _gdal.Driver_ShortName_get(h).lower() == "gtiff":
            return dr


def floor_read_xml():
    root = xet.fromstring(XML)
    result = {}
    for child in root:
        attrib = child.attrib
        key = attrib.pop("name")
        values = []
        for value in child:
            values.append(value.text)
        if values:
            attrib["value"] = values
        result[key] = attrib
    return result


def floor_creation_options():
    values = {}
    for name, entry in CAT.items():
        if "current" in entry:
            values[name] = entry["current"]
    return values


def floor_set_creation_options():
    kwargs = {"COMPRESS": "LZW"}
    error_keys = []
    for key in kwargs:
        if key not in CAT:
            error_keys.append(key)
    if error_keys:
        raise KeyError(error_keys)
    for key, value in kwargs.items():
        CAT[key]["current"] = value


# (label, module, python, floor, goal)
OPERATIONS = [
    ("d.name", lambda: d.name, lambda: td.name,
     lambda: _gdal.Driver_ShortName_get(H), 1.20),
    ("d.is_raster", lambda: d.is_raster, lambda: td.is_raster,
     lambda: (_gdal.MajorObject_GetMetadataItem(H, "DCAP_RASTER") or "").upper() == "YES", 1.10),
    ("d.long_name", lambda: d.long_name, lambda: td.long_name,
     lambda: _gdal.MajorObject_GetMetadataItem(H, "DMD_LONGNAME") or "", 1.10),
    ('d._get_metadata_item_("DCAP_CREATE")', lambda: d._get_metadata_item_("DCAP_CREATE"),
     lambda: td._get_metadata_item_("DCAP_CREATE"),
     lambda: _gdal.MajorObject_GetMetadataItem(H, "DCAP_CREATE") or "", 1.10),
    ("d.category", lambda: d.category, lambda: td.category, floor_category, 1.08),
    ("vd.dimension", lambda: vd.dimension, lambda: tvd.dimension, floor_dimension, 1.08),
    ("d.extension", lambda: d.extension, lambda: td.extension, floor_extension, 1.20),
    ('Driver("GTiff")', lambda: M_Driver("GTiff"), lambda: T_Driver("GTiff"),
     floor_driver_by_name, 1.03),
    ("Driver(5)", lambda: M_Driver(5), lambda: T_Driver(5), floor_driver_by_index, 1.03),
    ("RasterDriver()", lambda: M_RasterDriver(), lambda: T_RasterDriver(),
     floor_raster_driver, 1.08),
    ("DriveStatistics()", lambda: M_DriveStatistics(), lambda: T_DriveStatistics(),
     floor_drive_statistics, 1.10),
    ("stats.rasters", lambda: stats.rasters, lambda: tstats.rasters, floor_rasters, 1.08),
    ("stats.creatables", lambda: stats.creatables, lambda: tstats.creatables,
     floor_creatables, 1.08),
    ('stats["gtiff"]', lambda: stats["gtiff"], lambda: tstats["gtiff"], floor_lookup, 0.95),
    ("read_xml_to_dict(GTiff creation list)", lambda: M_read_xml_to_dict(XML),
     lambda: T_read_xml_to_dict(XML), floor_read_xml, 0.95),
    ("rd.creation_options (built)", lambda: rd.creation_options,
     lambda: trd.creation_options, floor_creation_options, 0.85),
    ('rd.set_creation_options(COMPRESS="LZW") (built)',
     lambda: rd.set_creation_options(COMPRESS="LZW"),
     lambda: trd.set_creation_options(COMPRESS="LZW"), floor_set_creation_options, 0.90),
    ("rd.compress_modes (built)", lambda: rd.compress_modes, lambda: trd.compress_modes,
     lambda: CAT.get("COMPRESS", {}).get("value", []), 1.20),
]


def check_floors():
    """Each floor computes what its member returns: a wrong floor makes a wrong ratio."""
    def handle(x):
        return _gdal.Driver_ShortName_get(x._driver)

    def same(a, b):
        if hasattr(a, "_drivers"):
            return list(map(handle, a._drivers)) == list(map(handle, b._drivers))
        if hasattr(a, "_driver"):
            return handle(a) == handle(b) and a._creation_opts == b._creation_opts
        return a == b

    for label, module, _, floor, _ in OPERATIONS:
        got, want = floor(), module()
        if not same(got, want):
            raise SystemExit(f"the floor of {label} gives {got!r}, the module {want!r}")


# --- timing ----------------------------------------------------------------------------

def clock(fn, number):
    """Seconds for `number` calls of fn."""
    loop = range(number)
    start = time.perf_counter()
    for _ in loop:
        fn()
    return time.perf_counter() - start


def calibrate(fns, target):
    """Calls per timing so that the slowest of fns takes about `target` seconds."""
    number = 1
    while True:
        slowest = max(clock(fn, number) for fn in fns)
        if slowest >= target / 4 or number >= 1 << 24:
            break
        number *= 4
    return max(1, int(number * target / max(slowest, 1e-9)))


CHUNKS = 5


def side_by_side(fns, repeat, target):
    """Per-call times of each fn for every repeat. Within a repeat each fn runs
    in CHUNKS slices taken in turn with the others, so a burst of load from
    elsewhere falls on all of them alike."""
    number = max(1, calibrate(fns, target) // CHUNKS)
    times = [[] for _ in fns]
    order = list(range(len(fns)))
    for r in range(repeat):
        spent = [0.0] * len(fns)
        for c in range(CHUNKS):
            k = (r + c) % len(order)
            for i in order[k:] + order[:k]:
                spent[i] += clock(fns[i], number)
        for i, total in enumerate(spent):
            times[i].append(total / (number * CHUNKS))
    return times


def main_table(ops, repeat, target):
    print(f"{'operation':47} {'module':>9} {'python':>9} {'floor':>9} "
          f"{'module/floor':>12} {'python/floor':>12} {'goal':>6} {'holds':>5}")
    failed = []
    for label, module, python, floor, goal in ops:
        tm, tp, tf = side_by_side([module, python, floor], repeat, target)
        rm = statistics.median(a / b for a, b in zip(tm, tf))
        rp = statistics.median(a / b for a, b in zip(tp, tf))
        holds = rm <= goal and rm < rp
        if not holds:
            failed.append(label)
        goal_text = f"<={goal:.2f}"
        print(f"{label:47} {ns(statistics.median(tm)):>9} {ns(statistics.median(tp)):>9} "
              f"{ns(statistics.median(tf)):>9} {rm:12.2f} {rp:12.2f} {goal_text:>6}"
              f" {'yes' if holds else 'NO':>5}")
    return failed


def ns(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f}ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.2f}us"
    return f"{seconds * 1e9:.0f}ns"


# --- growth ----------------------------------------------------------------------------

MARKER = "<Swig Object of type 'GDALDriverShadow *' (growth fake)>"


class FastShadow(dict):
    """A driver handle for the growth table, answered at C speed.

    Its items are its metadata, so `dict.get(shadow, item)` is the metadata
    read; "NAME" holds the short name. Its __repr__ is a str's bound __str__,
    so the marker test calls no Python code either.
    """

    __slots__ = ()
    __repr__ = MARKER.__str__


def fast_gdal(shadows):
    """A `_gdal` whose every function is a builtin: the fake adds no Python frames."""
    by_name = {s["NAME"]: s for s in shadows}
    return types.SimpleNamespace(
        GetDriverCount=functools.partial(len, shadows),
        GetDriver=shadows.__getitem__,
        GetDriverByName=by_name.get,
        Driver_ShortName_get=operator.itemgetter("NAME"),
        MajorObject_GetMetadataItem=dict.get,
    )


def registry(n):
    kinds = [{"DCAP_RASTER": "YES"}, {"DCAP_VECTOR": "YES"},
             {"DCAP_RASTER": "YES", "DCAP_VECTOR": "YES", "DCAP_CREATE": "YES"}, {}]
    return [FastShadow(NAME=f"FAKE{i:05d}", DMD_EXTENSION="ext", DCAP_UPDATE="YES",
                       **kinds[i % len(kinds)]) for i in range(n)]


class FastTable(list):
    """The table builder for the report: each method a list's builtin."""

    __slots__ = ()
    add_row = list.append
    add_head = list.append
    set_base_info = list.append
    to_html = list.__len__


SIZES = [10, 100, 1_000, 10_000]


def growth_cases():
    """(label, unit, set-up): the set-up takes a size and gives the fake `_gdal` to
    bind and the zero-argument callable to time while it is bound."""
    def bound(n):
        gdal_fake = fast_gdal(registry(n))
        mod._gdal = gdal_fake
        return gdal_fake, M_DriveStatistics()

    def snapshot(n):
        gdal_fake, _ = bound(n)
        return gdal_fake, M_DriveStatistics

    def lookup(n):
        gdal_fake, s = bound(n)
        last = f"fake{n - 1:05d}"
        return gdal_fake, lambda: s[last]

    def rasters(n):
        gdal_fake, s = bound(n)
        return gdal_fake, lambda: s.rasters

    def report(n):
        gdal_fake, s = bound(n)
        return gdal_fake, s._repr_html_

    def catalogue(n):
        options = [(f"OPT{i}", {"type": "string-select", "default": "A"}, ["A", "B"])
                   for i in range(n)]
        shadow = FastShadow(NAME="FAKE", DCAP_RASTER="YES",
                            DMD_CREATIONOPTIONLIST=option_list(*options))
        return fast_gdal([shadow]), lambda: M_RasterDriver(shadow).creation_options_info

    return [
        ("snapshot DriveStatistics()", "driver", snapshot),
        ('name lookup stats["<last name>"]', "driver", lookup),
        ("capability list stats.rasters", "driver", rasters),
        ("registry report stats._repr_html_() (all rows)", "driver", report),
        ("catalogue RasterDriver(..).creation_options_info", "option", catalogue),
    ]


ROUNDS = 3


def growth_table(cases, repeat, target):
    saved = {name: vars(mod)[name] for name in ("_gdal", "env", "gdata")}
    # Every row of the report is built: no display limit. The builder is a
    # list, so what is timed is the module's own work per row.
    mod.env = types.SimpleNamespace(RasterConfig={}, VectorConfig={}, JupyterShowMaxShape=(0, 0))
    mod.gdata = types.SimpleNamespace(KELVOHTMLTable=lambda *args: FastTable())
    print("Fakes for the growth table: every _gdal function a builtin; the report "
          "shows all rows, built into a list")
    width = max(len(f"{label} (per {unit})") for label, unit, _ in cases) + 1
    print(f"{'growth: time per item':{width}}" + "".join(f"{n:>10,}" for n in SIZES)
          + f" {'10k/1k':>7} {'goal':>6} {'holds':>5}")
    failed = []
    try:
        for label, unit, setup in cases:
            made = {n: setup(n) for n in SIZES}
            numbers = {}
            for n, (gdal_fake, fn) in made.items():
                mod._gdal = gdal_fake
                numbers[n] = calibrate([fn], target)
            # Three rounds, each its own ratio of medians; the row's ratio is
            # the median of the three. A burst of load from elsewhere (a
            # neighbour's test run) that falls on the 10,000 column of one
            # round moves that round alone.
            per_item = {n: [] for n in SIZES}
            ratios = []
            for _ in range(ROUNDS):
                round_items = {n: [] for n in SIZES}
                for _ in range(repeat):
                    for n, (gdal_fake, fn) in made.items():
                        mod._gdal = gdal_fake
                        round_items[n].append(clock(fn, numbers[n]) / numbers[n] / n)
                ratios.append(statistics.median(round_items[10_000])
                              / statistics.median(round_items[1_000]))
                for n in SIZES:
                    per_item[n] += round_items[n]
            del made
            medians = {n: statistics.median(v) for n, v in per_item.items()}
            ratio = statistics.median(ratios)
            holds = ratio <= 1.2
            if not holds:
                failed.append(label)
            print(f"{label + ' (per ' + unit + ')':{width}}"
                  + "".join(f"{ns(medians[n]):>10}" for n in SIZES)
                  + f" {ratio:7.2f} {'<=1.20':>6} {'yes' if holds else 'NO':>5}")
    finally:
        for name, value in saved.items():
            vars(mod)[name] = value
    return failed


# --- main --------------------------------------------------------------------------------

def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.partition("\n")[0])
    parser.add_argument("--repeat", type=int, help="repeats per row (default 15, quick 3)")
    parser.add_argument("--quick", action="store_true", help="short timings, few repeats")
    parser.add_argument("--only", metavar="TEXT", help="only the rows whose label has TEXT")
    tables = parser.add_mutually_exclusive_group()
    tables.add_argument("--growth", action="store_true", help="only the growth table")
    tables.add_argument("--no-growth", action="store_true", help="only the first table")
    parser.add_argument("--check", action="store_true", help="exit 1 when a goal fails")
    args = parser.parse_args(argv)

    repeat = args.repeat or (3 if args.quick else 15)
    target = 0.004 if args.quick else 0.025
    ops = [op for op in OPERATIONS if not args.only or args.only in op[0]]
    cases = [c for c in growth_cases() if not args.only or args.only in c[0]]

    print(f"Python {platform.python_version()}, GDAL {gdal.__version__}, "
          f"{_gdal.GetDriverCount()} drivers; {repeat} repeats of ~{target * 1e3:.0f} ms "
          "per timing; times per call are medians")
    check_floors()
    failed = []
    gc.collect()
    gc.disable()
    try:
        if not args.growth and ops:
            print()
            failed += main_table(ops, repeat, target)
        if not args.no_growth and cases:
            print()
            failed += growth_table(cases, repeat, target)
    finally:
        gc.enable()
    if failed:
        print(f"\n{len(failed)} goal(s) not met: " + "; ".join(failed))
    return 1 if (args.check and failed) else 0


if __name__ == "__main__":
    sys.exit(main())
