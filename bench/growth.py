"""How cost grows with the registry and the option lists, the garbage collector on.

bench/perf.py's growth table times its cases with the collector off. Users
run with it on, and then a loop that keeps many objects alive pays for the
collections it triggers, more per item the more there are. This table times
the same cases (perf.py's fakes and set-ups, taken from it) with the
collector on, each beside its floor: the same work as straight-line Python
on the same fake ``_gdal`` (perf.py's own floors where they fit, run against
the fake), built as the module builds it (one object per driver, a list, a
dict per option).

A row shows the time per driver (or option) at 1,000 and 10,000 of them for
the module and the floor, and each one's growth (columns "module" and
"floor"): the time per item at 10,000 over that at 1,000. Module and
floor are timed in turn, in three rounds, each giving its own ratio; the row
holds the median of the rounds.
Each round's module growth is also divided by that round's floor growth,
so load from elsewhere during a round moves both sides of it alike; the
goal is that the median of these, "module/floor", is at most 1.05: the
module's growth no worse than the floor's, 0.05 allowed for timing noise.

Run: /usr/bin/python3 bench/growth.py [--repeat N] [--quick] [--only TEXT] [--check]
The exit status is 0 (a measure) unless --check is given: then it is 1 when
a goal does not hold.
"""
from __future__ import annotations

import argparse
import gc
import platform
import statistics
import sys
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import perf  # noqa: E402

mod = perf.mod
NOISE = 0.05
SIZES = (1_000, 10_000)


def _yes(g, h, item):
    return (g.MajorObject_GetMetadataItem(h, item) or "").upper() == "YES"


def floor_lookup(g, pairs, n):
    last = f"fake{n - 1:05d}"

    def lookup():
        for h, dr in pairs:
            if g.Driver_ShortName_get(h).lower() == last:
                return dr
    return lookup


def floor_report(g, pairs, n):
    def report():
        rows = []
        rasters = vectors = 0
        for h, _ in pairs:
            rasters += _yes(g, h, "DCAP_RASTER")
        for h, _ in pairs:
            vectors += _yes(g, h, "DCAP_VECTOR")
        rows.append({"Rasters": rasters, "Vectors": vectors, "Total": len(pairs)})
        for i, (h, _) in enumerate(pairs):
            kinds = []
            if _yes(g, h, "DCAP_RASTER"):
                kinds.append("Raster")
            if _yes(g, h, "DCAP_VECTOR"):
                kinds.append("Vector")
            rows.append([i, g.Driver_ShortName_get(h), "/".join(kinds),
                         g.MajorObject_GetMetadataItem(h, "DMD_EXTENSION") or "",
                         _yes(g, h, "DCAP_CREATE"), _yes(g, h, "DCAP_UPDATE"),
                         _yes(g, h, "DCAP_VIRTUALIO")])
        rows.append(["", "name", "category", "extension", "creatable", "updatable",
                     "virtualio"])
        return len(rows)
    return report


# Per case, the floor made from (fake _gdal, its (handle, driver) pairs, size).
# perf.py's floors read perf's globals _gdal, PAIRS and XML, bound to the
# fake's while they run.
FLOORS = {
    "snapshot DriveStatistics()": lambda g, pairs, n: perf.floor_drive_statistics,
    'name lookup stats["<last name>"]': floor_lookup,
    "capability list stats.rasters": lambda g, pairs, n: perf.floor_rasters,
    "registry report stats._repr_html_() (all rows)": floor_report,
    "catalogue RasterDriver(..).creation_options_info": lambda g, pairs, n: perf.floor_read_xml,
}

BOUND = ("_gdal", "PAIRS", "XML")


def floor_globals(g):
    """perf's globals for its floors to read the fake `g` through."""
    perf._gdal = g
    pairs = [(dr._driver, dr) for dr in perf.floor_drive_statistics()._drivers]
    return {"_gdal": g, "PAIRS": pairs,
            "XML": g.MajorObject_GetMetadataItem(g.GetDriver(0), "DMD_CREATIONOPTIONLIST")}


def _handles(x):
    drivers = x._drivers if hasattr(x, "_drivers") else x
    if isinstance(drivers, list):
        return [dr._driver["NAME"] for dr in drivers]
    return drivers._driver["NAME"] if hasattr(drivers, "_driver") else drivers


def check_floors(cases):
    """Each floor finds what its module row finds, on a small fake registry."""
    saved = mod._gdal, {name: vars(perf)[name] for name in BOUND}
    try:
        for label, _, setup in cases:
            g, module = setup(10)
            bound = floor_globals(g)
            floor = FLOORS[label](g, bound["PAIRS"], 10)
            vars(perf).update(bound)
            got, want = floor(), module()
            if not label.startswith("registry report"):  # both count the table's entries
                got, want = _handles(got), _handles(want)
            if got != want:
                raise SystemExit(f"the floor of {label} gives {got!r}, the module {want!r}")
    finally:
        mod._gdal = saved[0]
        vars(perf).update(saved[1])


def growth(cases, repeat, target):
    saved_mod = {name: vars(mod)[name] for name in ("_gdal", "env", "gdata")}
    saved_perf = {name: vars(perf)[name] for name in BOUND}
    # As in perf.py's table: every row of the report, built into a list.
    mod.env = types.SimpleNamespace(RasterConfig={}, VectorConfig={}, JupyterShowMaxShape=(0, 0))
    mod.gdata = types.SimpleNamespace(KELVOHTMLTable=lambda *args: perf.FastTable())
    width = max(len(f"{label} (per {unit})") for label, unit, _ in cases) + 1
    print(f"{'growth, gc on: time per item':{width}} {'module 1k':>9} {'10k':>9} "
          f"{'floor 1k':>9} {'10k':>9} {'module':>7} {'floor':>7} {'module/floor':>13} {'goal':>6}")
    failed = []
    try:
        check_floors(cases)
        for label, unit, setup in cases:
            made = {}
            for n in SIZES:
                g, module = setup(n)
                bound = floor_globals(g)
                made[n] = (g, bound, module, FLOORS[label](g, bound["PAIRS"], n))
            numbers = {}
            for n, (g, bound, module, floor) in made.items():
                mod._gdal = g
                vars(perf).update(bound)
                numbers[n] = perf.calibrate([module, floor], target)
            per_item = {(who, n): [] for who in (0, 1) for n in SIZES}
            ratios = ([], [])
            for _ in range(perf.ROUNDS):
                round_items = {key: [] for key in per_item}
                for _ in range(repeat):
                    for n, (g, bound, module, floor) in made.items():
                        mod._gdal = g
                        vars(perf).update(bound)
                        for who, fn in enumerate((module, floor)):
                            round_items[who, n].append(perf.clock(fn, numbers[n]) / numbers[n] / n)
                for who in (0, 1):
                    ratios[who].append(statistics.median(round_items[who, SIZES[1]])
                                       / statistics.median(round_items[who, SIZES[0]]))
                for key, values in round_items.items():
                    per_item[key] += values
            del made
            medians = {key: statistics.median(v) for key, v in per_item.items()}
            rm, rf = statistics.median(ratios[0]), statistics.median(ratios[1])
            # Paired by round, so load from elsewhere during one round moves both.
            relative = statistics.median(a / b for a, b in zip(*ratios))
            holds = relative <= 1 + NOISE
            if not holds:
                failed.append(label)
            cells = [perf.ns(medians[who, n]) for who in (0, 1) for n in SIZES]
            print(f"{label + ' (per ' + unit + ')':{width}} "
                  + " ".join(f"{c:>9}" for c in cells)
                  + f" {rm:7.2f} {rf:7.2f} {relative:13.2f} {'<=' + format(1 + NOISE, '.2f'):>6}"
                  f" {'met' if holds else 'not met':>7}")
    finally:
        vars(mod).update(saved_mod)
        vars(perf).update(saved_perf)
    return failed


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.partition("\n")[0])
    parser.add_argument("--repeat", type=int, help="repeats per round (default 15, quick 3)")
    parser.add_argument("--quick", action="store_true", help="short timings, few repeats")
    parser.add_argument("--only", metavar="TEXT", help="only the rows whose label has TEXT")
    parser.add_argument("--check", action="store_true", help="exit 1 when a goal fails")
    args = parser.parse_args(argv)
    repeat = args.repeat or (3 if args.quick else 15)
    target = 0.004 if args.quick else 0.025
    cases = [c for c in perf.growth_cases() if not args.only or args.only in c[0]]
    print(f"Python {platform.python_version()}, GDAL {perf.gdal.__version__}; fakes for "
          f"_gdal whose functions are all builtins; the garbage collector on; {repeat} "
          f"repeats in {perf.ROUNDS} rounds of ~{target * 1e3:.0f} ms per timing")
    gc.collect()
    gc.enable()
    failed = growth(cases, repeat, target)
    if failed:
        print(f"\n{len(failed)} goal(s) not met: " + "; ".join(failed))
    return 1 if (args.check and failed) else 0


if __name__ == "__main__":
    perf.settle()
    sys.exit(main())
