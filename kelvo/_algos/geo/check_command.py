"""``python3 -m kelvo._algos.geo check``: option values checked from a shell.

The same problems :func:`~.options.check` finds, one a line (or JSON);
exit status 1 when there are any, 2 for a wrong command line.
"""

from __future__ import annotations

import argparse
import json
from typing import TextIO

from osgeo import gdal

from .error import closest
from .options import check

__all__ = ["add_parser", "run"]

PROG = "python3 -m kelvo._algos.geo check"
PROBLEMS, USAGE = 1, 2


def add_parser(sub: argparse._SubParsersAction) -> argparse.ArgumentParser:  # type: ignore[type-arg]
    """Register the ``check`` command on the command line's subparsers."""
    p: argparse.ArgumentParser = sub.add_parser(
        "check", help="check option values for a driver",
        description="Check option values for a driver as GDAL would, before anything is "
                    "written: creation options by default. Prints the problems one a line; "
                    "exits 1 when there are any.")
    p.add_argument("driver", metavar="DRIVER", help="the driver's short name, in any letter case")
    p.add_argument("-co", dest="values", metavar="KEY=VALUE", action="append", default=[],
                   help="an option value (repeat for more)")
    kind = p.add_mutually_exclusive_group()
    kind.add_argument("--layer", dest="kind", action="store_const", const="layer",
                      help="the values are layer creation options")
    kind.add_argument("--open", dest="kind", action="store_const", const="open",
                      help="the values are open options")
    kind.add_argument("--dataset", dest="kind", action="store_const", const="dataset",
                      help="the values are dataset creation options (of a vector driver too)")
    p.add_argument("--trial", action="store_true",
                   help="also make a small dataset with the values and report what GDAL says")
    p.add_argument("--json", action="store_true",
                   help="print the problems as a JSON list of records")
    p.set_defaults(run=run, kind="creation")
    return p


def run(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    handle = gdal.GetDriverByName(args.driver)
    if handle is None:
        names = [gdal.GetDriver(i).ShortName for i in range(gdal.GetDriverCount())]
        hint = closest(args.driver, names)
        err.write(f"{PROG}: no driver is named {args.driver!r}"
                  + (f"; did you mean {hint!r}?" if hint else "") + "\n")
        return USAGE
    values = {}
    for item in args.values:
        key, sep, value = item.partition("=")
        if not sep or not key:
            err.write(f"{PROG}: -co {item!r} is not KEY=VALUE\n")
            return USAGE
        values[key] = value
    from .driver import Driver
    problems = check(Driver(handle.ShortName), args.kind, values, trial=args.trial)
    if args.json:
        json.dump([p._asdict() for p in problems], out, indent=2, default=str)
        out.write("\n")
    else:
        for problem in problems:
            out.write(problem.message + "\n")
    return PROBLEMS if problems else 0
