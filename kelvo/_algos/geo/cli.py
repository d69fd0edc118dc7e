"""The package's command line: ``python3 -m kelvo._algos.geo COMMAND``.

Plain text on stdout, errors on stderr; no colour and no pager, so the
output reads the same in a terminal, through a pipe and in a file.
"""

from __future__ import annotations

import argparse
import json
import shutil
import sys
import textwrap
from collections.abc import Callable, Sequence
from typing import Any, TextIO

from osgeo import gdal

from . import check_command, formats
from .driver import Driver
from .error import GDALError, closest
from .gdalversion import UPDATE_FLAG_SINCE
from .paths import is_special_file

__all__ = [
    "CODES",
    "COMMANDS",
    "NOT_FOUND",
    "PROG",
    "USAGE",
    "Subcommands",
    "build_parser",
    "cmd_for",
    "cmd_format",
    "cmd_formats",
    "cmd_identify",
    "gdal_code",
    "main",
]

PROG = "python3 -m kelvo._algos.geo"

# Exit statuses: 1 when the answer is "none" (a path nobody recognises, a
# name nobody writes), 2 for a wrong command line, as argparse does.
NOT_FOUND, USAGE = 1, 2

# gdalinfo --formats' own letters and meaning (GDALGeneralCmdLineProcessor).
CODES = ("r: opens, w: writes (CreateCopy), w+: creates and updates (Create), "
         "o: does not write (ro: read-only), u: updates in place (GDAL 3.11+), "
         "v: virtual I/O, s: subdatasets")


def _since_text() -> str:
    major, minor = divmod(UPDATE_FLAG_SINCE // 100, 10000)
    return f"{major}.{minor // 100}"


def _update_note(which: str) -> str:
    return (f"GDAL {gdal.__version__} does not say {which} "
            f"(drivers publish it from GDAL {_since_text()})")


def _kind_text(rec: dict[str, Any]) -> str:
    kinds = [k for k, on in (("raster", rec["raster"]), ("multidim", rec["multidimensional"]),
                             ("vector", rec["vector"])) if on]
    return ",".join(kinds) or "-"


def gdal_code(rec: dict[str, Any]) -> str:
    """The code ``gdalinfo --formats`` prints for a :func:`formats.table`
    record: ``r`` when it opens; ``w+`` when it creates (Create), else ``w``
    when it writes a copy (CreateCopy), else ``o``; ``u`` updates in place
    (printed from GDAL 3.11, the first whose drivers say so); ``v`` virtual
    I/O; ``s`` subdatasets.  "rw+vs" for GTiff on 3.6 ("rw+uvs" on 3.13),
    "ro" for DERIVED."""
    write = "w+" if rec["create"] else "w" if rec["create_copy"] else "o"
    return (("r" if rec["open"] else "") + write + ("u" if rec["update"] else "")
            + ("v" if rec["virtual_io"] else "") + ("s" if rec["subdatasets"] else ""))


def _say(out: TextIO, line: str) -> None:
    """Writes one line that may hold a name from the command line.

    A name that is not valid in the locale's encoding arrives as
    surrogate escapes; a stream that cannot write them gets them as
    backslash escapes, rather than the command dying half way."""
    try:
        out.write(line + "\n")
    except UnicodeEncodeError:
        encoding = getattr(out, "encoding", None) or "utf-8"
        out.write((line + "\n").encode(encoding, "backslashreplace").decode(encoding))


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
    rows = [("NAME", "KIND", "CODE", "LONG NAME")]
    rows += [(r["name"], _kind_text(r), gdal_code(r), r["long_name"]) for r in records]
    _columns(rows, out)
    what = {None: "", "raster": " raster", "vector": " vector"}[args.kind]
    noun = "driver" if len(records) == 1 else "drivers"
    out.write(f"\n{len(records)}{what} {noun}{' that write' if args.writable else ''}. "
              f"Codes as gdalinfo --formats: {CODES}.\n")
    return 0


def _suggestion(name: str, records: list[dict[str, Any]]) -> str | None:
    """The short name the user most likely meant, with its long name when
    it was the long name that matched."""
    candidates: dict[str, tuple[str, str]] = {}
    for r in records:
        candidates.setdefault(r["name"].casefold(), (r["name"], ""))
        if r["long_name"]:
            candidates.setdefault(r["long_name"].casefold(), (r["name"], r["long_name"]))
    wanted = name.casefold()
    found = closest(name, candidates)
    if found is None:
        # A word of a long name: "shapefile" for "ESRI Shapefile".
        found = next((candidates[c] for c in candidates if wanted and wanted in c.split()), None)
    if found is None:
        return None
    short, long_name = found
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


def _driver_names(words: Sequence[str]) -> list[tuple[str, Driver | None]]:
    """The words of the command line as driver names: the longest run of
    words that names a driver is one name, since "format ESRI Shapefile
    GTiff" arrives unquoted as three words."""
    found: list[tuple[str, Driver | None]] = []
    i = 0
    while i < len(words):
        for k in range(len(words), i, -1):
            name = " ".join(words[i:k])
            d = formats.find(name)
            if d is not None:
                found.append((name, d))
                i = k
                break
        else:
            found.append((words[i], None))
            i += 1
    return found


def cmd_format(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    named = _driver_names(args.name)
    unknown = [name for name, d in named if d is None]
    if unknown:
        records = formats.table()
        for name in unknown:
            hint = _suggestion(name, records)
            _say(err, f"{PROG} format: no driver is named {name!r}"
                 + (f"; did you mean {hint}?" if hint else ""))
        _say(err, f"('{PROG} formats' lists every driver)")
    drivers = [d for _, d in named if d is not None]
    if args.json:
        found = [_format_json(d) for d in drivers]
        if found:
            # One name gives its record, several names a list of them.
            _print_json(found[0] if len(named) == 1 else found, out)
    else:
        for i, d in enumerate(drivers):
            if i:
                out.write("\n")
            _describe(d, out)
    return USAGE if unknown else 0


def _format_json(d: Driver) -> dict[str, Any]:
    rec = formats.record(d)
    rec["options"] = {
        key: [{"name": name, **entry} for name, entry in catalogue.items()]
        for key, catalogue in formats.option_catalogues(d).items()}
    return rec


def _describe(d: Driver, out: TextIO) -> None:
    rec = formats.record(d)
    catalogues = formats.option_catalogues(d)
    update = _yes(rec["update"])
    if rec["update"] is None:
        update += f": {_update_note('it')}"
    facts = [
        ("kind", _kind_text(rec)),
        ("opens", _yes(rec["open"])),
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


def cmd_identify(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    status = 0
    for path in args.paths:
        # One path that fails must not hide the answers for the rest.
        try:
            if is_special_file(path):
                _say(out, f"{path}: not read: not a regular file or folder")
                status = NOT_FOUND
                continue
            d = formats.identify(path, args.kind, open=args.open)
        except FileNotFoundError:
            _say(out, f"{path}: not found")
            status = NOT_FOUND
            continue
        except (GDALError, ValueError) as exc:
            _say(out, f"{path}: not recognised")
            _say(err, f"{PROG} identify: {path}: {exc}")
            status = NOT_FOUND
            continue
        if d is None:
            _say(out, f"{path}: not recognised")
            status = NOT_FOUND
        else:
            _say(out, f"{path}: {_title(d.name, d.long_name)}")
    return status


def cmd_for(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    status = 0
    for path in args.paths:
        try:
            found = formats.drivers_for(path, args.kind)
        except ValueError as exc:
            found = []
            _say(err, f"{PROG} for: {exc}")
        else:
            if not found:
                what = {None: "driver", "raster": "raster driver",
                        "vector": "vector driver"}[args.kind]
                _say(err, f"{PROG} for: no {what} writes {path!r}: none lists its extension "
                     "or a connection prefix it starts with")
        if not found:
            status = NOT_FOUND
        if len(args.paths) == 1:
            _columns([(d.name, d.long_name) for d in found], out)
        else:
            _say(out, f"{path}: " + (", ".join(d.name for d in found) or "none"))
    return status


def _kind_options(parser: argparse.ArgumentParser, what: str) -> None:
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--raster", dest="kind", action="store_const", const="raster",
                       help=f"only raster {what}")
    group.add_argument("--vector", dest="kind", action="store_const", const="vector",
                       help=f"only vector {what}")


Subcommands = Any   # argparse's private _SubParsersAction


def _add_formats(sub: Subcommands) -> None:
    p = sub.add_parser(
        "formats", help="list the registered drivers",
        description="List the registered drivers, one line each: short name, kind, "
                    f"gdalinfo --formats' code ({CODES}) and long name.")
    _kind_options(p, "drivers")
    p.add_argument("--writable", action="store_true",
                   help="only drivers that write (through Create or CreateCopy)")
    p.add_argument("--json", action="store_true",
                   help="print the records of formats.table() as JSON instead")
    p.set_defaults(run=cmd_formats)


def _add_format(sub: Subcommands) -> None:
    p = sub.add_parser(
        "format", help="describe drivers",
        description="Describe each driver named: identity, capabilities, extensions and "
                    "its creation, open and layer creation options. Names with spaces "
                    "may be given unquoted. Exits 2 when any name is unknown.")
    p.add_argument("name", metavar="NAME", nargs="+",
                   help="a driver's short name, in any letter case")
    p.add_argument("--json", action="store_true",
                   help="print the driver's table record with its full option lists as JSON "
                        "(a list of them for several names)")
    p.set_defaults(run=cmd_format)


def _add_identify(sub: Subcommands) -> None:
    p = sub.add_parser(
        "identify", help="name the driver that claims each path",
        description="Name the driver that claims each path: GDAL's Identify, which "
                    "reads the file's first bytes without opening it as a dataset, or "
                    "with --open the driver a read-only open picks. FIFOs, sockets and "
                    "devices are never read. Exits 1 when any path is missing, not "
                    "recognised or not read.")
    p.add_argument("paths", metavar="PATH", nargs="+",
                   help="a file, a directory or a GDAL name such as /vsizip/a.zip/b.tif")
    _kind_options(p, "drivers")
    p.add_argument("--open", action="store_true",
                   help="open each path read-only (writing nothing) and name the driver "
                        "that opened it")
    p.set_defaults(run=cmd_identify)


def _add_for(sub: Subcommands) -> None:
    p = sub.add_parser(
        "for", help="list the drivers that would write each path",
        description="List the drivers that would write a dataset of that name, best first "
                    "(the first is the one GDAL's utilities pick); with several paths, one "
                    "line per path. Exits 1 when no driver writes some path.")
    p.add_argument("paths", metavar="PATH", nargs="+",
                   help="a name to write, e.g. out.tif or PG:dbname=gis")
    _kind_options(p, "writers")
    p.set_defaults(run=cmd_for)


# The subcommands in the order --help lists them: each adds its parser to
# the subparsers given, with set_defaults(run=...) naming the function that
# runs it as run(args, out, err) -> exit status.  A new command is one more
# entry here.
COMMANDS: list[Callable[[Subcommands], object]] = [_add_formats, _add_format, _add_identify,
                                                   _add_for, check_command.add_parser]


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="GDAL's format drivers: list them, look them up, find the driver "
                    "that claims a file or the drivers that write a name.",
        epilog=f"'{PROG} COMMAND --help' describes each command.")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for add in COMMANDS:
        add(sub)
    return parser


def main(argv: Sequence[str] | None = None, out: TextIO | None = None,
         err: TextIO | None = None) -> int:
    """Runs one command; returns its exit status (argparse exits by itself
    on a wrong command line)."""
    args = build_parser().parse_args(argv)
    status: int = args.run(args, out or sys.stdout, err or sys.stderr)
    return status
