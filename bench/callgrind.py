"""Counting the instructions a Python callable executes, with Debian's valgrind.

The harness has two halves, one in each process:

- ``run(python, argv, env)`` (the parent) starts ``python argv...`` under
  ``valgrind --tool=callgrind`` with collection off, ``--toggle-collect``
  and ``--dump-after`` on the marker, libffi's ``ffi_call``. Callgrind then
  counts only what runs inside ``ffi_call``, and writes one profile part per
  call of it; ``run`` returns the program's output and each part's total
  instruction count (Ir), in order.
- ``Counter.measure(fn, calls)`` (the counted program) calls ``fn`` that many
  times inside one ``ffi_call``: the loop is handed to ctypes as a C
  callback and ctypes calls it, so each measurement is one part. Nothing
  else in the program goes through ctypes, so nothing else is counted.

Each count includes a fixed cost (ctypes entering and leaving the callback)
and the loop's own cost per call; ``Counter.per_call`` takes the same count
for an empty callable with the same number of calls and subtracts it, so
what remains is what ``fn`` does beyond being called, divided by the calls.
Each measurement goes through a fresh copy of the loop's code, warmed on the
same callable first, so the interpreter's specialised instructions in the
loop are in the same state for every callable.

Instruction counts do not depend on the load of the machine. What can still
move them between runs is the string hash seed (fixed by the caller with
PYTHONHASHSEED) and where things land in memory: with address space
randomisation, GDAL's identification of a file moved by about 2% from run
to run, so ``run`` starts valgrind through ``setarch -R`` (randomisation
off for that process) where the system allows it, and says so otherwise
(``fixed_addresses`` tells which).
"""
from __future__ import annotations

import ctypes
import functools
import itertools
import os
import re
import shutil
import subprocess
import tempfile
import types
from pathlib import Path

MARKER = "ffi_call"
_CALLBACK = ctypes.CFUNCTYPE(None)


def _loop(fn, calls):
    for _ in itertools.repeat(None, calls):
        fn()


def _empty():
    pass


class Counter:
    """The counted program's half: each ``measure`` is one profile part."""

    def __init__(self):
        self.labels = []

    def measure(self, label, fn, calls, warm=None):
        loop = types.FunctionType(_loop.__code__.replace(), _loop.__globals__)
        loop(fn, max(2, min(20, calls)) if warm is None else warm)
        _CALLBACK(functools.partial(loop, fn, calls))()
        self.labels.append(label)

    def per_call(self, label, fn, calls):
        """Measures fn and, right after, the empty callable with as many calls."""
        self.measure(label, fn, calls)
        self.measure(("empty", label), _empty, calls)


def valgrind():
    found = shutil.which("valgrind")
    if found is None:
        raise SystemExit("valgrind is not installed: apt-get install valgrind "
                         "(sh scripts/bootstrap.sh --bench installs it)")
    return found


@functools.cache
def fixed_addresses():
    """Whether processes can be started with address space randomisation off:
    `setarch -R`, which a container's seccomp profile may forbid."""
    setarch = shutil.which("setarch")
    return setarch is not None and subprocess.run(
        [setarch, "-R", "true"], capture_output=True).returncode == 0


def run(python, argv, env, cwd=None):
    """(stdout, [Ir of each profile part]) of `python argv...` under callgrind."""
    prefix = ["setarch", "-R"] if fixed_addresses() else []
    with tempfile.TemporaryDirectory(prefix="kelvo-callgrind-") as tmp:
        out = Path(tmp) / "cg.out"
        proc = subprocess.run(
            [*prefix, valgrind(), "--tool=callgrind", "-q", "--collect-atstart=no",
             f"--toggle-collect={MARKER}", f"--dump-after={MARKER}",
             f"--callgrind-out-file={out}", str(python), *argv],
            capture_output=True, text=True, env=env, cwd=cwd)
        if proc.returncode != 0:
            raise SystemExit(f"the counted program failed (exit {proc.returncode}):\n"
                             f"{proc.stderr[-4000:]}")
        parts = sorted(Path(tmp).glob("cg.out.*"), key=lambda p: int(p.suffix[1:]))
        return proc.stdout, [_total(p) for p in parts]


_TOTALS = re.compile(r"^(?:summary|totals):\s*(\d+)", re.MULTILINE)


def _total(part: Path) -> int:
    found = _TOTALS.search(part.read_text())
    if found is None:
        raise SystemExit(f"no instruction total in {part}")
    return int(found.group(1))


def hash_seeded(env=None):
    """The environment with the string hash fixed, so dict lookups collide alike."""
    return dict(os.environ if env is None else env, PYTHONHASHSEED="0")
