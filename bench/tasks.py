"""What the package's everyday answers cost next to the raw loops they replace.

Each row times a package function against what a user writes without it,
over GDAL's binding, side by side in one process as bench/perf.py times its
rows (its calibration, slices and rotation, the garbage collector off):

- ``formats.drivers_for("out.tif")`` against ``osgeo_utils``'
  ``GetOutputDriversFor("out.tif")``: goal no slower;
- ``formats.identify(tif)`` against ``gdal.IdentifyDriverEx(tif)``: within 1.2x;
- ``formats.table()`` against a loop over the registry making the same
  records (checked equal before timing): no slower;
- ``options.check(rd)`` and ``rd._repr_html_()`` (a RasterDriver with a
  creation option chosen) against reading its built catalogue by hand: the
  value checks a user would write, and the same option rows as HTML text:
  within 3x, "a small factor".

The last row is the import of the driver module on top of ``osgeo.gdal``,
each round in a fresh interpreter, timed around the import alone: the
median of the rounds, goal 5 ms ("a few ms"). ``-X importtime`` then names
the modules that import costs most.

Run: /usr/bin/python3 bench/tasks.py [--repeat N] [--quick] [--only TEXT] [--check]
The exit status is 0 (a measure, not a test) unless --check is given: then
it is 1 when a goal does not hold.
"""
from __future__ import annotations

import argparse
import gc
import html
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as xet
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import perf  # noqa: E402  (perf puts the checkout on sys.path)

from osgeo import gdal  # noqa: E402

try:
    from osgeo_utils.auxiliary.util import GetOutputDriversFor
except ImportError:
    # GDAL's utilities come with Debian's binding for its own python3 only.
    GetOutputDriversFor = None

from kelvo._algos.geo import formats, options  # noqa: E402
from kelvo._algos.geo.driver import RasterDriver  # noqa: E402

IMPORT_GOAL = 0.005
IMPORT_LABEL = "import driver module after osgeo.gdal"
FACTOR = 3.0


def sample_tif(folder):
    """A one-pixel GeoTIFF for identify to find."""
    path = os.path.join(folder, "sample.tif")
    gdal.GetDriverByName("GTiff").Create(path, 1, 1, 1).FlushCache()
    return path


# --- the raw loops -----------------------------------------------------------------------

def _yes(md, item):
    return md.get(item, "").upper() == "YES"


def _names(xml_text):
    if not xml_text:
        return []
    return list(dict.fromkeys(o.get("name") for o in xet.fromstring(xml_text)
                              if o.get("name") is not None))


def raw_table():
    """The records of formats.table(), straight from each driver's metadata."""
    update_known = int(gdal.VersionInfo("VERSION_NUM")) >= 3_11_00_00
    records = []
    for i in range(gdal.GetDriverCount()):
        drv = gdal.GetDriver(i)
        md = drv.GetMetadata_Dict()
        exts = md.get("DMD_EXTENSIONS", "").split()
        single = md.get("DMD_EXTENSION", "")
        if single and single.lower() not in [e.lower() for e in exts]:
            exts.append(single)
        topic = md.get("DMD_HELPTOPIC")
        if topic and "://" not in topic:
            topic = "https://gdal.org/" + topic.lstrip("/")
        update = _yes(md, "DCAP_UPDATE")
        vector = _yes(md, "DCAP_VECTOR")
        records.append({
            "name": drv.ShortName,
            "long_name": md.get("DMD_LONGNAME", ""),
            "raster": _yes(md, "DCAP_RASTER"),
            "vector": vector,
            "multidimensional": _yes(md, "DCAP_MULTIDIM_RASTER"),
            "open": _yes(md, "DCAP_OPEN"),
            "create": _yes(md, "DCAP_CREATE"),
            "create_copy": _yes(md, "DCAP_CREATECOPY"),
            "update": update if update_known else (True if update else None),
            "virtual_io": _yes(md, "DCAP_VIRTUALIO"),
            "subdatasets": _yes(md, "DMD_SUBDATASETS"),
            "extensions": exts,
            "connection_prefix": md.get("DMD_CONNECTION_PREFIX") or None,
            "help_url": topic or None,
            "creation_dtypes": md.get("DMD_CREATIONDATATYPES", "").split(),
            "creation_field_types": md.get("DMD_CREATIONFIELDDATATYPES", "").split(),
            "sql_dialects": md.get("DMD_SUPPORTED_SQL_DIALECTS", "").split(),
            "multiple_layers": _yes(md, "DCAP_MULTIPLE_VECTOR_LAYERS"),
            "creation_options": _names(md.get("DMD_CREATIONOPTIONLIST")),
            "open_options": _names(md.get("DMD_OPENOPTIONLIST")),
            "layer_creation_options":
                _names(md.get("DS_LAYER_CREATIONOPTIONLIST")) if vector else [],
        })
    return records


def raw_check(catalogue):
    """The value checks a user writes against a built catalogue: chosen values
    only, a listed value for a select, a number for int and float."""
    problems = []
    for name, entry in catalogue.items():
        if "current" not in entry:
            continue
        value, kind = entry["current"], entry.get("type", "")
        if kind == "string-select" and str(value).upper() not in (
                v.upper() for v in entry.get("value", [])):
            problems.append((name, value))
        elif kind in ("int", "integer", "float"):
            try:
                float(value)
            except (TypeError, ValueError):
                problems.append((name, value))
    return problems


def raw_view(name, category, catalogues):
    """A driver's options as HTML rows, read from its built catalogues."""
    esc = html.escape
    parts = [f"<dl><dt>Name</dt><dd>{esc(name)}</dd><dt>Category</dt><dd>{esc(category)}</dd></dl>"]
    for title, catalogue in catalogues:
        rows = []
        for option, entry in catalogue.items():
            values = "".join(f"<span>{esc(v)}</span>" for v in entry.get("value", ()))
            rows.append(f"<tr><td>{esc(option)}</td><td>{esc(entry.get('type', ''))}</td>"
                        f"<td>{esc(str(entry.get('default', '')))}</td>"
                        f"<td>{esc(str(entry.get('current', '')))}</td><td>{values}</td>"
                        f"<td>{esc(entry.get('description', ''))}</td></tr>")
        parts.append(f"<details><summary>{esc(title)} {len(rows)}</summary>"
                     f"<table>{''.join(rows)}</table></details>")
    return "".join(parts)


# --- the rows ----------------------------------------------------------------------------

def tasks(folder):
    """(label, package, raw, goal) for each task; `folder` holds the sample file."""
    tif = sample_tif(folder)
    rd = RasterDriver("GTiff")
    rd.set_creation_options(COMPRESS="LZW")
    creation, opening = rd.creation_options_info, rd.open_options_info
    category = rd.category
    rows = [
        ('formats.drivers_for("out.tif")', lambda: formats.drivers_for("out.tif"),
         lambda: GetOutputDriversFor("out.tif"), 1.00),
        ("formats.identify(tif)", lambda: formats.identify(tif),
         lambda: gdal.IdentifyDriverEx(tif), 1.20),
        ("formats.table()", formats.table, raw_table, 1.00),
        ("options.check(rd)", lambda: options.check(rd), lambda: raw_check(creation), FACTOR),
        ("rd._repr_html_()", rd._repr_html_,
         lambda: raw_view("GTiff", category, [("Creation Options", creation),
                                              ("Open Options", opening)]), FACTOR),
    ]
    if GetOutputDriversFor is None:
        print("osgeo_utils is not installed for this interpreter: "
              "the drivers_for row is left out", file=sys.stderr)
        del rows[0]
    return rows


def check_raw(rows):
    """The raw loops answer what the package answers, where the answers compare."""
    for label, package, raw, _ in rows:
        if label == "formats.table()" and package() != raw():
            got, want = raw(), package()
            diff = next((a, b) for a, b in zip(got, want) if a != b)
            raise SystemExit(f"the raw table differs from formats.table(): {diff}")
        if label == "options.check(rd)" and (package() != []) != (raw() != []):
            raise SystemExit(f"the raw check says {raw()!r}, options.check {package()!r}")
        if label == "formats.identify(tif)" and package().name != raw().ShortName:
            raise SystemExit(f"identify found {package()!r}, IdentifyDriverEx {raw()!r}")


# --- the import --------------------------------------------------------------------------

IMPORT_PROBE = """
import time
from osgeo import gdal
start = time.perf_counter()
import kelvo._algos.geo.driver
print(time.perf_counter() - start)
"""


def import_seconds(python, rounds, env=None):
    """Seconds to import the driver module on top of osgeo.gdal: one fresh
    interpreter per round."""
    times = []
    for _ in range(rounds):
        out = subprocess.run([python, "-c", IMPORT_PROBE], capture_output=True, text=True,
                             check=True, cwd=perf.ROOT, env=env)
        times.append(float(out.stdout))
    return times


def import_heaviest(python, top, env=None):
    """The modules whose own import time is largest, from -X importtime."""
    probe = "from osgeo import gdal\nimport sys\nprint('--mark--', file=sys.stderr)\n" \
            "import kelvo._algos.geo.driver\n"
    proc = subprocess.run([python, "-X", "importtime", "-c", probe], capture_output=True,
                          text=True, check=True, cwd=perf.ROOT, env=env)
    after = proc.stderr.partition("--mark--")[2]
    rows = []
    for line in after.splitlines():
        if line.startswith("import time:") and "|" in line:
            own, _, name = line[len("import time:"):].split("|")
            if own.strip().isdigit():
                rows.append((int(own), name.strip()))
    return sorted(rows, reverse=True)[:top]


def import_row(python, rounds, env=None):
    seconds = statistics.median(import_seconds(python, rounds, env))
    holds = seconds <= IMPORT_GOAL
    print(f"{IMPORT_LABEL:40} {perf.ns(seconds):>9} "
          f"({rounds} fresh interpreters, median) goal <={IMPORT_GOAL * 1e3:.0f}ms: "
          f"{'met' if holds else 'not met'}")
    heaviest = import_heaviest(python, 5, env)
    print("  heaviest own import times: " + ", ".join(f"{name} {us / 1000:.1f}ms"
                                                      for us, name in heaviest))
    return holds


# --- main --------------------------------------------------------------------------------

def timed_table(rows, repeat, target):
    print(f"{'task':40} {'package':>9} {'raw':>9} {'package/raw':>11} {'goal':>6} {'':7}")
    failed = []
    for label, package, raw, goal in rows:
        tp, tr = perf.side_by_side([package, raw], repeat, target)
        ratio = statistics.median(a / b for a, b in zip(tp, tr))
        holds = ratio <= goal
        if not holds:
            failed.append(label)
        print(f"{label:40} {perf.ns(statistics.median(tp)):>9} {perf.ns(statistics.median(tr)):>9}"
              f" {ratio:11.2f} {'<=' + format(goal, '.2f'):>6} {'met' if holds else 'not met':>7}")
    return failed


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.partition("\n")[0])
    parser.add_argument("--repeat", type=int, help="repeats per row (default 15, quick 3)")
    parser.add_argument("--quick", action="store_true", help="short timings, few repeats")
    parser.add_argument("--only", metavar="TEXT", help="only the rows whose label has TEXT")
    parser.add_argument("--check", action="store_true", help="exit 1 when a goal fails")
    args = parser.parse_args(argv)
    repeat = args.repeat or (3 if args.quick else 15)
    target = 0.004 if args.quick else 0.025
    print(f"Python {platform.python_version()}, GDAL {gdal.__version__}, "
          f"{gdal.GetDriverCount()} drivers; {repeat} repeats of ~{target * 1e3:.0f} ms "
          "per timing; times per call are medians")
    failed = []
    with tempfile.TemporaryDirectory(prefix="kelvo-tasks-") as folder:
        rows = [r for r in tasks(folder) if not args.only or args.only in r[0]]
        check_raw(rows)
        gc.collect()
        gc.disable()
        try:
            if rows:
                print()
                failed += timed_table(rows, repeat, target)
        finally:
            gc.enable()
    if not args.only or args.only in IMPORT_LABEL:
        print()
        if not import_row(sys.executable, 3 if args.quick else 11):
            failed.append(IMPORT_LABEL)
    if failed:
        print(f"\n{len(failed)} goal(s) not met: " + "; ".join(failed))
    return 1 if (args.check and failed) else 0


if __name__ == "__main__":
    perf.settle()
    sys.exit(main())
