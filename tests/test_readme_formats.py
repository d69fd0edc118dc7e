"""The README's section on formats and the command line, run as written."""
from __future__ import annotations

import doctest
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest
from geo_samples import make_samples

ROOT = Path(__file__).resolve().parents[1]
TITLE = "## Which driver? `formats` and the command line"


def _section() -> str:
    text = (ROOT / "README.md").read_text()
    start = text.index(TITLE)
    return text[start:text.index("\n## ", start + len(TITLE))]


@pytest.fixture
def files(tmp_path, monkeypatch):
    """The files the section names, in the folder it runs in."""
    (tmp_path / "made").mkdir()
    samples = make_samples(tmp_path / "made")
    (tmp_path / "image.tif").write_bytes(samples["image.tif"].read_bytes())
    (tmp_path / "cut_short.tif").write_bytes(samples["truncated.tif"].read_bytes())
    (tmp_path / "notes.txt").write_bytes(samples["notes.txt"].read_bytes())
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.filterwarnings("ignore::kelvo._algos.geo.error.GDALWarning")   # the damaged file's
def test_the_python_example_runs_as_shown(files):
    pytest.importorskip("pandas", reason="the example shows formats.frame(), which needs pandas")
    code = "\n".join(re.findall(r"```python\n(.*?)```", _section(), re.S))
    test = doctest.DocTestParser().get_doctest(code, {}, TITLE, "README.md", 0)
    assert len(test.examples) >= 8
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0


def _shell_examples():
    block = re.search(r"```sh\n(.*?)```", _section(), re.S)[1]
    examples, command = [], None
    for line in block.splitlines():
        if line.startswith("$ "):
            command = [line[2:].split("#")[0].strip(), []]
            examples.append(command)
        else:
            command[1].append(line)
    return examples


def test_the_shell_examples_print_what_they_show(files):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        filter(None, [str(ROOT), os.environ.get("PYTHONPATH")])))
    shown = [(c, out) for c, out in _shell_examples() if out]
    assert len(shown) >= 5
    for command, expected in shown:
        argv = shlex.split(command.replace("/usr/bin/python3", sys.executable))
        pipe = argv.index("|") if "|" in argv else None
        proc = subprocess.run(argv[:pipe], cwd=files, env=env, capture_output=True, text=True,
                              timeout=120)
        got = (proc.stdout + proc.stderr).splitlines()
        if pipe is not None:           # "| head -4"
            got = got[:int(argv[-1].lstrip("-"))]
        assert got == expected, command
