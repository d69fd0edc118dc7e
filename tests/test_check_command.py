"""``python3 -m kelvo._algos.geo check``, run as a user runs it."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from kelvo._algos.geo.driver import Driver
from kelvo._algos.geo.options import check

ROOT = Path(__file__).resolve().parents[1]
PYTHONPATH = os.pathsep.join(filter(None, [str(ROOT), os.environ.get("PYTHONPATH")]))


def run(*args):
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    proc = subprocess.run([sys.executable, "-m", "kelvo._algos.geo", "check", *args], cwd=ROOT,
                          env=env, capture_output=True, text=True, timeout=120)
    assert "Traceback" not in proc.stderr, proc.stderr
    return proc.returncode, proc.stdout, proc.stderr


@pytest.mark.parametrize("args, kind, values", [
    (["gtiff", "-co", "COMPRESS=DEFLAT", "-co", "ZLEVEL=x", "-co", "TILED=YES"], "creation",
     {"COMPRESS": "DEFLAT", "ZLEVEL": "x", "TILED": "YES"}),
    (["GPKG", "--dataset", "-co", "VERSIO=1.2"], "dataset", {"VERSIO": "1.2"}),
    (["GPKG", "--layer", "-co", "GEOMETRY_NAM=g"], "layer", {"GEOMETRY_NAM": "g"}),
    (["GTiff", "--open", "-co", "NUM_THREAD=2"], "open", {"NUM_THREAD": "2"}),
])
def test_problems_one_a_line_and_exit_1(args, kind, values):
    status, out, err = run(*args)
    expected = check(Driver(args[0]), kind, values)
    assert status == 1 and err == "" and expected
    assert out.splitlines() == [p.message for p in expected]
    status, out, _ = run(*args, "--json")
    assert status == 1 and json.loads(out) == [
        {"option": p.option, "value": p.value, "message": p.message, "judge": p.judge}
        for p in expected]


def test_clean_values_exit_0_and_the_trial_speaks():
    assert run("GPKG", "--dataset", "-co", "VERSION=1.2") == (0, "", "")
    args = ("GTiff", "-co", "COMPRESS=LZW", "-co", "PREDICTOR=5")
    assert run(*args)[0] == 0
    status, out, _ = run(*args, "--trial")
    assert status == 1 and out == ("GDAL, writing a trial GTiff dataset: trial file: PREDICTOR=5 "
                                   "is not supported.\n")


@pytest.mark.parametrize("args, message", [
    (["GTif", "-co", "A=1"], "no driver is named 'GTif'; did you mean 'GTiff'?"),
    (["GTiff", "-co", "COMPRESS"], "-co 'COMPRESS' is not KEY=VALUE"),
])
def test_wrong_command_lines_exit_2(args, message):
    status, out, err = run(*args)
    assert status == 2 and out == "" and message in err
