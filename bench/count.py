"""Instructions per call of the driver module's members and the package's tasks.

The rows are bench/perf.py's (module, its plain-Python twin and the floor of
binding calls it must make) and bench/tasks.py's (package function against
the raw loop it replaces), taken from those files. Instead of timing them,
this counts the instructions each executes, with Debian's valgrind
(``--tool=callgrind``, the harness in bench/callgrind.py): a count does not
move with the load of the machine, so two runs give the same ratios.

How a figure is made: the program runs under callgrind with collection off;
each measurement calls the row's callable N times inside libffi's
``ffi_call`` (the loop handed to ctypes as a callback), the one function
whose instructions are collected, and callgrind writes a profile part at
each return from it. The same loop over an empty callable with the same N
is measured right after and subtracted, so a figure is what the callable
does beyond being called, per call. Each callable is warmed on a fresh copy
of the loop first, N is a power of two (fewer calls for costlier rows, see
``calls_for``), each count is made in three rounds and the median kept.
The string hash seed is fixed (PYTHONHASHSEED=0) and address space
randomisation is off where the system allows it (bench/callgrind.py).
Before the first count the program makes 5,000 driver proxies, so every
row, whichever rows are chosen, finds the binding as a long-running program
does (see ``steady_state``: on 3.13 this alone adds some 460 instructions
to every binding call with a proxy argument).

Goals: on CPython 3.11 (the build that may read the interpreter's
internals) every member row at or under 1.00x its floor; on any other
interpreter (the public-API build) every member row ahead of plain Python,
module/floor under python/floor. The task rows keep bench/tasks.py's goals.

Run: /usr/bin/python3 bench/count.py [--python PATH] [--only TEXT]
                                     [--members | --tasks] [--twice] [--check]
``--python`` counts on another interpreter: it needs the extension built for
it in the tree and GDAL's binding for it on PYTHONPATH, as
scripts/bench_other_pythons.sh arranges. ``--twice`` runs the whole count
a second time and prints how far any ratio moved, relative to it (within
0.5% counts as repeatable: 0.01 at a ratio of 2). The exit status is 0 (a
measure) unless --check is given: then it is 1 when a goal does not hold.
"""
from __future__ import annotations

import argparse
import gc
import json
import math
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import callgrind  # noqa: E402

ROUNDS = 3
BUDGET = 0.05  # seconds of (valgrind-slowed) calls per measurement
MOST_CALLS = 256
REPEATABLE = 0.005  # the largest relative change of a ratio from one run to the next


def calls_for(fn):
    """A power of two of calls worth about BUDGET seconds: the row's count
    does not depend on it, its run time does."""
    for _ in range(3):
        fn()  # valgrind translates code as it first runs: not part of a call's time
    each = min(_seconds(fn) for _ in range(3))
    if each * MOST_CALLS <= BUDGET:
        return MOST_CALLS
    return max(1, 2 ** int(math.log2(max(1.0, BUDGET / each))))


def _seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


# --- the counted program ---------------------------------------------------------------

PROXIES = 5000


def steady_state(gdal):
    """Brings the binding to the state a program reaches once it has made
    many driver proxies, whatever rows ran before: SWIG's wrappers drop the
    proxy class's type version at every proxy made, and from CPython 3.13 a
    class that has been given 1000 versions gets no more, so attribute
    lookups on its instances stop being cached for the rest of the process
    (every binding call with a proxy argument looks up `this`)."""
    count = gdal.GetDriverCount()
    for i in range(PROXIES):
        gdal.GetDriver(i % count).ShortName


def worker(args):
    import perf
    import tasks
    from osgeo import gdal

    counter = callgrind.Counter()
    meta = {"python": sys.version.split()[0], "gdal": gdal.__version__,
            "drivers": gdal.GetDriverCount(), "members": [], "tasks": []}
    with tempfile.TemporaryDirectory(prefix="kelvo-count-") as folder:
        groups = []
        if not args.tasks:
            perf.check_floors()
            groups.append(("members", [(label, goal, (m, p, f))
                                       for label, m, p, f, goal in perf.OPERATIONS]))
        if not args.members:
            rows = tasks.tasks(folder)
            tasks.check_raw(rows)
            groups.append(("tasks", [(label, goal, (pk, raw)) for label, pk, raw, goal in rows]))
        steady_state(gdal)
        gc.collect()
        gc.disable()
        for group, rows in groups:
            for label, goal, fns in rows:
                if args.only and args.only not in label:
                    continue
                calls = min(calls_for(fn) for fn in fns)
                for r in range(ROUNDS):
                    for i, fn in enumerate(fns):
                        counter.per_call([group, label, i, r], fn, calls)
                meta[group].append({"label": label, "goal": goal, "calls": calls})
    meta["labels"] = counter.labels
    print(json.dumps(meta))


# --- the parent ----------------------------------------------------------------------------

def count(python, args):
    """{(group, label): [instructions per call of each variant]} and the run's facts."""
    argv = [str(HERE / "count.py"), "--worker"]
    if args.only:
        argv += ["--only", args.only]
    if args.members:
        argv.append("--members")
    if args.tasks:
        argv.append("--tasks")
    out, totals = callgrind.run(python, argv, callgrind.hash_seeded(), cwd=ROOT)
    meta = json.loads(out.strip().splitlines()[-1])
    if len(totals) != len(meta["labels"]):
        raise SystemExit(f"{len(meta['labels'])} measurements made, but callgrind wrote "
                         f"{len(totals)} profile parts")
    by_label = dict(zip(map(json.dumps, meta["labels"]), totals))
    figures = {}
    for group in ("members", "tasks"):
        for row in meta[group]:
            variants = []
            for i in range(3 if group == "members" else 2):
                per_round = []
                for r in range(ROUNDS):
                    key = [group, row["label"], i, r]
                    spent = by_label[json.dumps(key)] - by_label[json.dumps(["empty", key])]
                    per_round.append(spent / row["calls"])
                variants.append(statistics.median(per_round))
            figures[(group, row["label"])] = variants
    return figures, meta


def internals_build(meta):
    return meta["python"].startswith("3.11.")


def members_table(figures, meta):
    rows = meta["members"]
    if not rows:
        return []
    at_floor = internals_build(meta)
    print(f"{'operation':47} {'module':>9} {'python':>9} {'floor':>9} {'module/floor':>12} "
          f"{'python/floor':>12} {'goal':>7} {'':7} calls")
    failed = []
    for row in rows:
        m, p, f = figures[("members", row["label"])]
        rm, rp = m / f, p / f
        holds = rm <= 1.00 if at_floor else rm < rp
        if not holds:
            failed.append(row["label"])
        print(f"{row['label']:47} {m:9.0f} {p:9.0f} {f:9.0f} {rm:12.2f} {rp:12.2f} "
              f"{'<=1.00' if at_floor else '<python':>7} {'met' if holds else 'not met':>7} "
              f"{row['calls']:5}")
    met = len(rows) - len(failed)
    goal = "at or under the floor" if at_floor else "ahead of plain Python"
    print(f"{met} of {len(rows)} rows {goal}")
    return failed


def tasks_table(figures, meta):
    rows = meta["tasks"]
    if not rows:
        return []
    print(f"{'task':40} {'package':>11} {'raw':>11} {'package/raw':>11} {'goal':>6} {'':7} calls")
    failed = []
    for row in rows:
        pk, raw = figures[("tasks", row["label"])]
        ratio = pk / raw
        holds = ratio <= row["goal"]
        if not holds:
            failed.append(row["label"])
        print(f"{row['label']:40} {pk:11.0f} {raw:11.0f} {ratio:11.2f} "
              f"{'<=' + format(row['goal'], '.2f'):>6} {'met' if holds else 'not met':>7} "
              f"{row['calls']:5}")
    return failed


def ratios(figures):
    return {key: [v / values[-1] for v in values[:-1]] for key, values in figures.items()}


def usable(python):
    probe = subprocess.run([python, "-c", "import osgeo.gdal, kelvo._algos.geo.driver"],
                           capture_output=True, text=True, cwd=ROOT)
    if probe.returncode != 0:
        raise SystemExit(
            f"{python} cannot import GDAL's binding and the driver module:\n"
            f"{probe.stderr.strip().splitlines()[-1]}\n"
            "build the extension for it (sh scripts/bench_other_pythons.sh does both) and put "
            "the folder printed by `sh scripts/build_gdal_binding.sh PYTHON` on PYTHONPATH")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.partition("\n")[0])
    parser.add_argument("--python", default=sys.executable,
                        help="the interpreter to count on (default: this one)")
    parser.add_argument("--only", metavar="TEXT", help="only the rows whose label has TEXT")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--members", action="store_true", help="only the member rows")
    which.add_argument("--tasks", action="store_true", help="only the package task rows")
    parser.add_argument("--twice", action="store_true",
                        help="count twice and show how far the ratios moved")
    parser.add_argument("--check", action="store_true", help="exit 1 when a goal fails")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        worker(args)
        return 0

    usable(args.python)
    figures, meta = count(args.python, args)
    print(f"Python {meta['python']} ({args.python}), GDAL {meta['gdal']}, {meta['drivers']} "
          f"drivers; instructions per call (callgrind), median of {ROUNDS} rounds; "
          + ("address randomisation off" if callgrind.fixed_addresses() else
             "address randomisation ON (setarch -R is not allowed here): "
             "rows that read files may move by a few percent between runs"))
    print()
    failed = members_table(figures, meta)
    if meta["members"] and meta["tasks"]:
        print()
    failed += tasks_table(figures, meta)
    if args.twice:
        again, _ = count(args.python, args)
        first, second = ratios(figures), ratios(again)
        # Relative: a ratio of 80 that moves by 0.1 is as steady as one of 1 moving by 0.001.
        moved = max((abs(a - b) / a for key in first for a, b in zip(first[key], second[key])),
                    default=0.0)
        print(f"\nsecond run: the largest change of any ratio is {moved:.2%} of it "
              f"({'repeatable' if moved < REPEATABLE else 'NOT repeatable'}: "
              f"within {REPEATABLE:.1%}, 0.01 at a ratio of 2)")
    if failed:
        print(f"\n{len(failed)} goal(s) not met: " + "; ".join(failed))
    return 1 if (args.check and failed) else 0


if __name__ == "__main__":
    sys.exit(main())
