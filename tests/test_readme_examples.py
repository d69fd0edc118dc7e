"""The README's examples of checking options, copying and making layers, run as written."""

import doctest
import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[1] / "README.md"
SECTIONS = ["## Checking option values", "## Copying with another driver", "## Making layers"]


def _section(title):
    text = README.read_text()
    start = text.index(title)
    end = text.find("\n## ", start + len(title))
    return "\n".join(re.findall(r"```python\n(.*?)```", text[start:end], re.S))


@pytest.mark.parametrize("title", SECTIONS)
def test_readme_example_runs_as_shown(title, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)   # the examples write files of their own
    names = {}
    exec("from kelvo._algos.geo.driver import Driver, RasterDriver, VectorDriver", names)
    test = doctest.DocTestParser().get_doctest(_section(title), names, title, str(README), 0)
    assert test.examples, f"no example under {title!r}"
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0
