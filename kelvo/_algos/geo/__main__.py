"""``python3 -m kelvo._algos.geo``: see :mod:`kelvo._algos.geo.cli`."""

import os
import sys
import warnings
from typing import TextIO

from osgeo import gdal

from .cli import PROG, main

# The process is ours: choose GDAL's error mode, as GDAL asks every program
# to, rather than leave it unset (newer bindings warn about that on stderr).
# What the commands call works in either mode (tests run both).
gdal.UseExceptions()

# A file name that is not valid UTF-8 arrives decoded with surrogate escapes;
# written back the same way it reaches the terminal or the pipe as the bytes
# it is on disk, whatever the locale, instead of ending the command.
if hasattr(sys.stdout, "reconfigure"):
    sys.stdout.reconfigure(errors="surrogateescape")


def _show_warning(message: Warning | str, category: type[Warning], filename: str, lineno: int,
                  file: TextIO | None = None, line: str | None = None) -> None:
    # GDAL's messages are about the user's files, not about a line of ours.
    text = str(message).strip()
    if text:
        print(f"{PROG}: warning: {text}", file=sys.stderr)


warnings.showwarning = _show_warning

try:
    status = main()
    sys.stdout.flush()
except BrokenPipeError:
    # The reader went away (`... formats | head`): not an error of ours.
    # Point stdout at nothing so the interpreter's final flush stays quiet.
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    status = 1
sys.exit(status)
