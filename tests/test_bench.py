"""The bench scripts run and print their tables; what the times and counts are is not checked."""
import os
import platform
import re
import shutil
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


BENCH = PERF.parent


def bench(script, *args, timeout=600):
    proc = subprocess.run([sys.executable, str(BENCH / script), *args],
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


RATIO = r"\d+\.\d\d"
VERDICT = r"(met|not met)"
# The member rows' goal: at the floor on 3.11, ahead of plain Python elsewhere.
AT_FLOOR = sys.version_info[:2] == (3, 11)
MEMBER_GOAL = re.escape("<=1.00") if AT_FLOOR else re.escape("<python")
MEMBER_SUMMARY = "at or under the floor" if AT_FLOOR else "ahead of plain Python"


# Slow: each case runs the interpreter under valgrind (and the sanitizer
# build's preloaded runtimes cannot come first there).
@pytest.mark.slow
@pytest.mark.skipif(shutil.which("valgrind") is None,
                    reason="valgrind is not installed (sh scripts/bootstrap.sh --bench)")
@pytest.mark.parametrize("args, header, row, summary", [
    (["--members", "--only", "compress", "--twice"], "operation", re.escape(
        "rd.compress_modes (built)") + rf" +\d+ +\d+ +\d+ +{RATIO} +{RATIO} +{MEMBER_GOAL}"
     rf" +{VERDICT} +\d+", rf"[01] of 1 rows {MEMBER_SUMMARY}"),
    (["--only", "identify"], "task", re.escape("formats.identify(tif)")
     + rf" +\d+ +\d+ +{RATIO} +<=1\.20 +{VERDICT} +\d+", None),
])
def test_count_prints_instruction_counts_and_goals(args, header, row, summary):
    lines = bench("count.py", *args)
    assert lines[0].startswith(f"Python {platform.python_version()} ({sys.executable})")
    assert "instructions per call (callgrind)" in lines[0]
    head, table = rows(lines, header)
    assert len(table) == (2 if summary else 1)
    assert re.fullmatch(row, table[0]), table[0]
    if summary:
        assert re.fullmatch(summary, table[1]), table[1]
    if "--twice" in args:
        assert any(re.fullmatch(r"second run: the largest change of any ratio is \d+\.\d\d% of it "
                                r"\((NOT )?repeatable: within 0\.5%, 0\.01 at a ratio of 2\)",
                                line) for line in lines), lines


def test_count_names_what_an_interpreter_lacks(tmp_path):
    # A venv without the system's packages: the same interpreter, no osgeo
    # (nor one from PYTHONPATH, where another GDAL's binding may be put).
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(tmp_path / "venv")],
                   check=True, timeout=120)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    proc = subprocess.run([sys.executable, str(BENCH / "count.py"),
                           "--python", str(tmp_path / "venv" / "bin" / "python"),
                           "--only", "name"], capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode != 0
    assert "cannot import GDAL's binding and the driver module" in proc.stderr
    assert "No module named 'osgeo'" in proc.stderr
    assert "build_gdal_binding.sh" in proc.stderr


@pytest.mark.parametrize("args, labels", [
    (["--only", "identify"], ["formats.identify(tif)"]),
    (["--only", "import"], []),
])
def test_tasks_prints_the_package_rows(args, labels):
    lines = bench("tasks.py", "--quick", "--repeat", "1", *args)
    if labels:
        head, table = rows(lines, "task")
        assert head.split()[:4] == ["task", "package", "raw", "package/raw"]
        assert [row.split("  ")[0] for row in table] == labels
    else:
        table = []
        assert not any(line.startswith("task") for line in lines)
    for row in table:
        assert re.search(rf"{TIME} +{TIME} +{RATIO} +<=\d\.\d\d +{VERDICT}$", row), row
    imports = [line for line in lines if line.startswith("import driver module")]
    assert len(imports) == (1 if "import" in args else 0)
    for line in imports:
        assert re.search(rf"{TIME} \(3 fresh interpreters, median\) goal <=5ms: {VERDICT}$", line)


def test_growth_with_gc_prints_module_and_floor_and_restores_globals():
    import runpy

    from kelvo._algos.geo import driver
    before = dict(vars(driver))
    namespace = runpy.run_path(str(BENCH / "growth.py"), run_name="growth")
    perf_before = {name: vars(namespace["perf"])[name] for name in namespace["BOUND"]}
    assert namespace["main"](["--quick", "--repeat", "1", "--only", "stats.rasters"]) == 0
    assert vars(driver) == before
    assert {name: vars(namespace["perf"])[name] for name in namespace["BOUND"]} == perf_before
    lines = bench("growth.py", "--quick", "--repeat", "1", "--only", "lookup")
    head, table = rows(lines, "growth, gc on")
    assert len(table) == 1 and table[0].startswith('name lookup stats["<last name>"] (per driver)')
    assert re.search(rf"({TIME} +){{4}}{RATIO} +{RATIO} +{RATIO} +<=1\.05 +{VERDICT}$", table[0])
