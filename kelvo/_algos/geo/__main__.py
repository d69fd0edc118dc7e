"""``python3 -m kelvo._algos.geo``: see :mod:`kelvo._algos.geo.cli`."""

import os
import sys

from .cli import main

try:
    status = main()
    sys.stdout.flush()
except BrokenPipeError:
    # The reader went away (`... formats | head`): not an error of ours.
    # Point stdout at nothing so the interpreter's final flush stays quiet.
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    status = 1
sys.exit(status)
