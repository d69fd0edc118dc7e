"""The README's short tour, run as written in a fresh interpreter at the checkout's root."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from optional_numpy import needs_numpy

ROOT = Path(__file__).resolve().parents[1]
README = ROOT / "README.md"


def _tour():
    text = README.read_text()
    start = text.index("## A short tour")
    end = text.find("\n## ", start + 1)
    blocks = re.findall(r"```python\n(.*?)```", text[start:end], re.S)
    assert blocks, "the tour has no python block"
    return "\n".join(blocks)


def _git(*args):
    return subprocess.run(["git", *args], cwd=ROOT, capture_output=True, text=True,
                          check=True).stdout


@needs_numpy   # the tour reads an array, and counts the driver gdal_array registers
def test_the_tour_runs_as_written_and_writes_nothing_into_the_checkout(tmp_path):
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        pytest.skip("needs git and a checkout")
    pytest.importorskip("kelvo._algos.geo.driver", reason="extension not built")
    # What the tour reads comes with a clone: it is tracked, not left by an earlier run.
    assert _git("ls-files", "examples/data/climate.zarr").split()
    tour = tmp_path / "tour.txt"
    tour.write_text(_tour())
    (tmp_path / "tmp").mkdir()
    before = _git("status", "--porcelain", "--ignored", "--untracked-files=all")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    proc = subprocess.run(
        [sys.executable, "-m", "doctest", "-o", "ELLIPSIS", "-o", "NORMALIZE_WHITESPACE", "-v",
         str(tour)],
        cwd=ROOT, env={**env, "TMPDIR": str(tmp_path / "tmp")},
        capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr
    # "N passed and 0 failed." up to CPython 3.12, "N passed." from 3.13.
    assert re.search(r"(\d+) passed(?: and 0 failed)?\.", proc.stdout).group(1) == str(
        _tour().count("\n>>> ") + _tour().startswith(">>> "))
    assert _git("status", "--porcelain", "--ignored", "--untracked-files=all") == before
    # Its own files went to the temporary folder it was given.
    (work,) = (tmp_path / "tmp").iterdir()
    assert sorted(p.name for p in work.iterdir()) == ["grid.tif", "grid.zip"]
