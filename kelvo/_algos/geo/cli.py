"""The package's command line: ``python3 -m kelvo._algos.geo COMMAND``.

Plain text on stdout, errors on stderr; no colour and no pager, so the
output reads the same in a terminal, through a pipe and in a file.
"""

from __future__ import annotations

import argparse
import difflib
import json
import shutil
import sys
import textwrap
from collections.abc import Sequence
from typing import Any, TextIO

from osgeo import gdal

from . import check_command, formats
from .driver import Driver
from .error import GDALError
from .gdalversion import UPDATE_FLAG_SINCE, publishes_update

PROG = "python3 -m kelvo._algos.geo"

# Exit statuses: 1 when the answer is "none" (a path nobody recognises, a
# name nobody writes), 2 for a wrong command line, as argparse does.
NOT_FOUND, USAGE = 1, 2

CODES = ("r: opens, w: writes a copy (CreateCopy), +: creates (Create), u: updates in place, "
         "v: virtual I/O, s: subdatasets")


def _since_text() -> str:
    major, minor = divmod(UPDATE_FLAG_SINCE // 100, 10000)
    return f"{major}.{minor // 100}"


def _update_note(which: str = "which drivers update in place") -> str:
    return (f"GDAL {gdal.__version__} does not say {which} "
            f"(drivers publish it from GDAL {_since_text()})")


def _kind_text(rec: dict[str, Any]) -> str:
    kinds = [k for k, on in (("raster", rec["raster"]), ("multidim", rec["multidimensional"]),
                             ("vector", rec["vector"])) if on]
    return ",".join(kinds) or "-"


def _code(rec: dict[str, Any], opens: bool) -> str:
    return "".join(c for c, on in (("r", opens), ("w", rec["create_copy"]), ("+", rec["create"]),
                                   ("u", rec["update"]), ("v", rec["virtual_io"]),
                                   ("s", rec["subdatasets"])) if on)


def _flag_word(d: Driver, item: str) -> bool:
    return d._get_metadata_item_(item).upper() == "YES"


def _records(kind: str | None, writable: bool) -> list[dict[str, Any]]:
    records = formats.table(kind)
    if writable:
        # The same drivers as formats.writers(): a GNM driver "creates"
        # networks, which is neither kind of data.
        names = {d.name for d in formats.writers(kind)}
        records = [r for r in records if r["name"] in names]
    return records


def _print_json(data: Any, out: TextIO) -> None:
    # Configured option defaults may be any Python value: str() keeps them.
    json.dump(data, out, indent=2, default=str)
    out.write("\n")


def _columns(rows: Sequence[Sequence[str]], out: TextIO, indent: str = "") -> None:
    """Rows aligned in columns; the last column is left as it is."""
    if not rows:
        return
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]) - 1)]
    for row in rows:
        cells = [c.ljust(w) for c, w in zip(row, widths)] + [row[-1]]
        out.write((indent + "  ".join(cells)).rstrip() + "\n")


def cmd_formats(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    records = _records(args.kind, args.writable)
    if args.json:
        _print_json(records, out)
        return 0
    opens = {d.name: _flag_word(d, "DCAP_OPEN") for d in formats._registry()}
    rows = [("NAME", "KIND", "CODE", "LONG NAME")]
    rows += [(r["name"], _kind_text(r), _code(r, opens.get(r["name"], False)), r["long_name"])
             for r in records]
    _columns(rows, out)
    what = {None: "", "raster": " raster", "vector": " vector"}[args.kind]
    noun = "driver" if len(records) == 1 else "drivers"
    out.write(f"\n{len(records)}{what} {noun}{' that write' if args.writable else ''}. "
              f"{CODES}.\n")
    if not publishes_update():
        out.write(f"u: {_update_note()}.\n")
    return 0


def _find_driver(name: str) -> Driver | None:
    wanted = name.casefold()
    for d in formats._registry():
        if d.name.casefold() == wanted:
            return d
    return None


def _suggestion(name: str) -> str | None:
    """The short name the user most likely meant, with its long name when
    it was the long name that matched."""
    candidates: dict[str, tuple[str, str]] = {}
    for d in formats._registry():
        candidates.setdefault(d.name.casefold(), (d.name, ""))
        if d.long_name:
            candidates.setdefault(d.long_name.casefold(), (d.name, d.long_name))
    wanted = name.casefold()
    close = difflib.get_close_matches(wanted, list(candidates), n=1, cutoff=0.6)
    if not close:
        # A word of a long name: "shapefile" for "ESRI Shapefile".
        close = [c for c in candidates if wanted and wanted in c.split()][:1]
    if not close:
        return None
    short, long_name = candidates[close[0]]
    if long_name and long_name != short:
        return f"{short!r} ({long_name})"
    return repr(short)


def _title(name: str, long_name: str) -> str:
    return name if long_name in ("", name) else f"{name} ({long_name})"


def _yes(flag: bool | None) -> str:
    return {True: "yes", False: "no", None: "unknown"}[flag]


def _words(values: Sequence[str]) -> str:
    return " ".join(values) if values else "-"


def _allowed(entry: dict[str, Any]) -> str:
    values = entry.get("value")
    if values:
        return ", ".join("(empty)" if v in ("", None) else str(v) for v in values)
    low, high = entry.get("min"), entry.get("max")
    if low is not None and high is not None:
        return f"{low} to {high}"
    if low is not None:
        return f"at least {low}"
    if high is not None:
        return f"at most {high}"
    return ""


def _width() -> int:
    # Piped output has no terminal: a fixed width then, so files are stable.
    return max(60, shutil.get_terminal_size((100, 24)).columns)


def _option_table(title: str, catalogue: dict[str, dict[str, Any]], out: TextIO) -> None:
    if not catalogue:
        out.write(f"\n{title}: none\n")
        return
    out.write(f"\n{title} ({len(catalogue)})\n")
    head = ("NAME", "TYPE", "DEFAULT")
    rows = [(str(n), str(e.get("type", "")), str(e.get("default", ""))) for n, e in
            catalogue.items()]
    widths = [max(len(r[i]) for r in [head, *rows]) for i in range(3)]
    indent = "  "
    start = len(indent) + sum(widths) + 2 * len(widths)
    room = max(20, _width() - start)
    out.write((indent + "  ".join(h.ljust(w) for h, w in zip(head, widths)) + "  VALUES")
              + "\n")
    for row, entry in zip(rows, catalogue.values()):
        lines = textwrap.wrap(_allowed(entry), room, break_on_hyphens=False) or [""]
        first = indent + "  ".join(c.ljust(w) for c, w in zip(row, widths)) + "  " + lines[0]
        out.write(first.rstrip() + "\n")
        for more in lines[1:]:
            out.write(" " * start + more + "\n")


def cmd_format(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    # Unquoted, "format ESRI Shapefile" arrives as two words.
    args.name = " ".join(args.name)
    d = _find_driver(args.name)
    if d is None:
        hint = _suggestion(args.name)
        err.write(f"{PROG} format: no driver is named {args.name!r}"
                  + (f"; did you mean {hint}?" if hint else "") + "\n"
                  f"('{PROG} formats' lists every driver)\n")
        return USAGE
    rec = formats._record(d, publishes_update())
    catalogues = formats._catalogues(d)
    if args.json:
        rec = dict(rec)
        rec["options"] = {
            key: [{"name": name, **entry} for name, entry in catalogue.items()]
            for key, catalogue in catalogues.items()}
        _print_json(rec, out)
        return 0
    update = _yes(rec["update"])
    if rec["update"] is None:
        update += f": {_update_note('it')}"
    facts = [
        ("kind", _kind_text(rec)),
        ("opens", _yes(_flag_word(d, "DCAP_OPEN"))),
        ("creates", _yes(rec["create"]) + " (Create)"),
        ("writes a copy", _yes(rec["create_copy"]) + " (CreateCopy)"),
        ("updates in place", update),
        ("virtual I/O", _yes(rec["virtual_io"])),
        ("subdatasets", _yes(rec["subdatasets"])),
        ("multiple layers", _yes(rec["multiple_layers"])),
        ("extensions", _words(rec["extensions"])),
        ("connection prefix", rec["connection_prefix"] or "-"),
        ("help", rec["help_url"] or "-"),
        ("data types", _words(rec["creation_dtypes"])),
        ("field types", _words(rec["creation_field_types"])),
        ("SQL dialects", _words(rec["sql_dialects"])),
    ]
    long_name = rec["long_name"]
    out.write(rec["name"] + (f": {long_name}" if long_name not in ("", rec["name"]) else "")
              + "\n")
    label = max(len(k) for k, _ in facts) + 2
    room = max(20, _width() - 2 - label)
    for key, value in facts:
        lines = textwrap.wrap(value, room, break_on_hyphens=False) or [""]
        out.write(f"  {key.ljust(label)}{lines[0]}\n")
        for more in lines[1:]:
            out.write(" " * (2 + label) + more + "\n")
    _option_table("Creation options", catalogues["creation_options"], out)
    _option_table("Open options", catalogues["open_options"], out)
    if rec["vector"]:
        _option_table("Layer creation options", catalogues["layer_creation_options"], out)
    return 0


def cmd_identify(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    status = 0
    for path in args.paths:
        try:
            d = formats.identify(path, args.kind)
        except FileNotFoundError:
            out.write(f"{path}: not found\n")
            status = NOT_FOUND
            continue
        except GDALError as exc:
            # One path GDAL failed on must not hide the answers for the rest.
            out.write(f"{path}: not recognised\n")
            err.write(f"{PROG} identify: {path}: {exc}\n")
            status = NOT_FOUND
            continue
        if d is None:
            out.write(f"{path}: not recognised\n")
            status = NOT_FOUND
        else:
            out.write(f"{path}: {_title(d.name, d.long_name)}\n")
    return status


def cmd_for(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    found = formats.drivers_for(args.path, args.kind)
    if not found:
        what = {None: "driver", "raster": "raster driver", "vector": "vector driver"}[args.kind]
        err.write(f"{PROG} for: no {what} writes {args.path!r}: none lists its extension "
                  f"or a connection prefix it starts with\n")
        return NOT_FOUND
    _columns([(d.name, d.long_name) for d in found], out)
    return 0


def _kind_options(parser: argparse.ArgumentParser, what: str) -> None:
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--raster", dest="kind", action="store_const", const="raster",
                       help=f"only raster {what}")
    group.add_argument("--vector", dest="kind", action="store_const", const="vector",
                       help=f"only vector {what}")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="GDAL's format drivers: list them, look one up, find the driver "
                    "that opens a file or the drivers that write a name.",
        epilog=f"'{PROG} COMMAND --help' describes each command.")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    p = sub.add_parser(
        "formats", help="list the registered drivers",
        description="List the registered drivers, one line each: short name, kind, "
                    f"a code ({CODES}) and long name.")
    _kind_options(p, "drivers")
    p.add_argument("--writable", action="store_true",
                   help="only drivers that write (through Create or CreateCopy)")
    p.add_argument("--json", action="store_true",
                   help="print the records of formats.table() as JSON instead")
    p.set_defaults(run=cmd_formats)

    p = sub.add_parser(
        "format", help="describe one driver",
        description="Describe one driver: identity, capabilities, extensions and its "
                    "creation, open and layer creation options.")
    p.add_argument("name", metavar="NAME", nargs="+",
                   help="the driver's short name, in any letter case")
    p.add_argument("--json", action="store_true",
                   help="print the driver's table record with its full option lists as JSON")
    p.set_defaults(run=cmd_format)

    p = sub.add_parser(
        "identify", help="name the driver that opens each path",
        description="Name the driver GDAL would open each path with, without opening it. "
                    "Exits 1 when any path is missing or not recognised.")
    p.add_argument("paths", metavar="PATH", nargs="+",
                   help="a file, a directory or a GDAL name such as /vsizip/a.zip/b.tif")
    _kind_options(p, "drivers")
    p.set_defaults(run=cmd_identify)

    p = sub.add_parser(
        "for", help="list the drivers that would write a path",
        description="List the drivers that would write a dataset of that name, best first "
                    "(the first is the one GDAL's utilities pick). Exits 1 when none.")
    p.add_argument("path", metavar="PATH", help="the name to write, e.g. out.tif or PG:dbname=gis")
    _kind_options(p, "writers")
    p.set_defaults(run=cmd_for)
    check_command.add_parser(sub)
    return parser


def main(argv: Sequence[str] | None = None, out: TextIO | None = None,
         err: TextIO | None = None) -> int:
    """Runs one command; returns its exit status (argparse exits by itself
    on a wrong command line)."""
    args = build_parser().parse_args(argv)
    status: int = args.run(args, out or sys.stdout, err or sys.stderr)
    return status
