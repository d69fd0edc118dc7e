"""``python3 -m kelvo._algos.geo``: see :mod:`kelvo._algos.geo.cli`."""

import os
import sys

from osgeo import gdal

from .cli import main

# The process is ours: choose GDAL's error mode, as GDAL asks every program
# to, rather than leave it unset (newer bindings warn about that on stderr).
# What the commands call works in either mode (tests run both).
gdal.UseExceptions()

try:
    status = main()
    sys.stdout.flush()
except BrokenPipeError:
    # The reader went away (`... formats | head`): not an error of ours.
    # Point stdout at nothing so the interpreter's final flush stays quiet.
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    status = 1
sys.exit(status)
