"""bench/perf.py runs and prints its tables; what the times are is not checked."""
import re
import subprocess
import sys
from pathlib import Path

import pytest

PERF = Path(__file__).resolve().parent.parent / "bench" / "perf.py"
NUMBER = r"\d+(\.\d+)?"
TIME = NUMBER + r"(ns|us|ms)"


def run(*args):
    proc = subprocess.run([sys.executable, str(PERF), "--quick", "--repeat", "1", *args],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def rows(lines, header_start):
    """The rows of the table whose header begins with header_start."""
    start = next(i for i, line in enumerate(lines) if line.startswith(header_start))
    table = []
    for line in lines[start + 1:]:
        if not line.strip():
            break
        table.append(line)
    return lines[start], table


@pytest.mark.parametrize("args, first, growth", [
    (["--only", "name"], ["d.name", "d.long_name"], ['name lookup stats["<last name>"]']),
    (["--only", "name", "--no-growth"], ["d.name", "d.long_name"], None),
    (["--only", "stats.rasters", "--growth"], None, ["capability list stats.rasters"]),
])
def test_prints_the_tables_asked_for(args, first, growth):
    lines = run(*args)
    if first is None:
        assert not any(line.startswith("operation") for line in lines)
    else:
        header, table = rows(lines, "operation")
        assert header.split() == ["operation", "module", "python", "floor", "module/floor",
                                  "python/floor", "goal", "holds"]
        assert [row.split("  ")[0] for row in table] == first
        for row in table:
            cells = row.split()[-7:]
            assert all(re.fullmatch(TIME, c) for c in cells[:3]), row
            assert all(re.fullmatch(NUMBER, c) for c in cells[3:5]), row
            assert re.fullmatch(r"<=" + NUMBER, cells[5]) and cells[6] in ("yes", "NO"), row
    if growth is None:
        assert not any(line.startswith("growth") for line in lines)
    else:
        header, table = rows(lines, "growth")
        assert header.split()[-7:] == ["10", "100", "1,000", "10,000", "10k/1k", "goal", "holds"]
        assert [row.split(" (per ")[0] for row in table] == growth
        for row in table:
            cells = row.split()[-7:]
            assert all(re.fullmatch(TIME, c) for c in cells[:4]), row
            assert re.fullmatch(NUMBER, cells[4]) and cells[5] == "<=1.20", row
            assert cells[6] in ("yes", "NO"), row


def test_leaves_the_module_as_it_found_it():
    # The growth table binds fakes in the module it imported; a run in this
    # process must give every global back.
    import runpy

    from kelvo._algos.geo import driver
    before = dict(vars(driver))
    namespace = runpy.run_path(str(PERF), run_name="perf")
    assert namespace["mod"] is driver
    assert namespace["main"](["--quick", "--repeat", "1", "--growth", "--only", "catalogue"]) == 0
    assert vars(driver) == before
