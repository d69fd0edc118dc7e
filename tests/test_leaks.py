"""Reference and memory leaks, through scripts/leakcheck.py with fewer calls.

The same cases as the script (every member against fakes, a subset against
GDAL), and proof that the checker catches each kind of leak it claims to.
"""
import ctypes
import importlib.util
import os
import sys
import tracemalloc

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "scripts", "leakcheck.py")
FAKE_CALLS = 3000
REAL_CALLS = 300


@pytest.fixture(scope="module")
def leakcheck():
    spec = importlib.util.spec_from_file_location("leakcheck", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module   # dataclasses look their module up there
    try:
        spec.loader.exec_module(module)
        yield module
    finally:
        sys.modules.pop(spec.name, None)


@pytest.fixture
def traced():
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    yield
    if started:
        tracemalloc.stop()


def leaking(results):
    return [r.line() for r in results if r.leaked]


def test_no_member_leaks_against_fakes(drv, leakcheck, traced):
    with leakcheck.fake_world(drv) as world:
        cases = leakcheck.fake_cases(drv, world)
        results = leakcheck.run_cases(cases, FAKE_CALLS, leakcheck.common_watch(drv))
    assert len(results) == len(cases) > 100
    assert leaking(results) == []


def test_no_leaks_against_gdal(drv, leakcheck, traced, tmp_path):
    cases = leakcheck.real_cases(drv, str(tmp_path))
    results = leakcheck.run_cases(cases, REAL_CALLS, leakcheck.common_watch(drv))
    assert len(results) == len(cases)
    assert leaking(results) == []


def test_every_member_has_a_fake_case(drv, leakcheck):
    with leakcheck.fake_world(drv) as world:
        names = " ".join(c.name for c in leakcheck.fake_cases(drv, world))
    for cls in (drv.Driver, drv.RasterDriver, drv.VectorDriver, drv.DriveStatistics):
        for member in vars(cls):
            if member in ("__module__", "__doc__", "__dict__", "__weakref__"):
                continue
            label = f"{cls.__name__}.{member}"
            if member == "__init__":
                label = f"{cls.__name__}("
            elif member in ("__repr__", "__str__", "__len__", "__getitem__"):
                label = f"{cls.__name__}.{member}"
            assert label in names, label
    assert "_to_driver_shadow_(" in names and "read_xml_to_dict(" in names


# --- the checker can fail ---------------------------------------------------------

KEPT = []


class Keeping:
    """An xet that keeps something of every document it parses."""

    def __init__(self, keep):
        self.keep = keep

    def fromstring(self, text):
        KEPT.append(self.keep(text))
        raise ValueError("not parsed")


@pytest.mark.parametrize("keep, shows_as", [
    (lambda text: [text], "objects"),          # a new container per call
    (lambda text: bytes(48), "blocks"),        # untracked memory per call
    (lambda text: text, "refcount"),           # only a reference to an existing object
])
def test_checker_catches_a_leaking_collaborator(drv, leakcheck, rebind, traced, keep, shows_as):
    if shows_as == "blocks" and sys.getallocatedblocks() == 0:
        pytest.skip("no block counts without pymalloc (as under PYTHONMALLOC=malloc)")
    text = "<never parsed/>"
    rebind(xet=Keeping(keep))
    case = leakcheck.Case("leaky xet", lambda: drv.read_xml_to_dict(text), ValueError, watch=(text,))
    try:
        result = leakcheck.check(case, FAKE_CALLS, leakcheck.common_watch(drv))
    finally:
        KEPT.clear()
    assert result.leaked
    assert any(shows_as in p for p in result.problems), result.problems
    assert result.first_round is not None  # confirmed by a second run


def test_checker_catches_a_lost_reference_in_native_code(drv, leakcheck, fake_gdal):
    # Py_IncRef from C, as a missing Py_DECREF in the extension would be:
    # nothing is allocated, only the watched refcount shows it.
    from fakes import raster_shadow
    shadow = raster_shadow("LEAKY")
    gdal = fake_gdal(shadow)
    d = drv.Driver("LEAKY")
    leaked = []

    def short_name(s):
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(s))
        leaked.append(1)
        return s.name
    gdal.Driver_ShortName_get = short_name
    case = leakcheck.Case("incref", lambda: d.name, watch=(shadow,))
    try:
        result = leakcheck.check(case, FAKE_CALLS, leakcheck.common_watch(drv))
    finally:
        for _ in leaked:
            ctypes.pythonapi.Py_DecRef(ctypes.py_object(shadow))
    assert result.leaked
    assert result.worst_ref[0] >= FAKE_CALLS
    assert result.worst_ref[1] == leakcheck._short(shadow)


def test_checker_lets_one_time_growth_pass(leakcheck, traced):
    cache = []
    count = [0]

    def call():
        count[0] += 1
        if count[0] == 1500:      # during the first measured run, once
            cache.extend(range(100_000))
    result = leakcheck.check(leakcheck.Case("grows once", call), 2000, warmup=100)
    assert not result.leaked, result.line()
    assert result.first_round is not None and result.first_round.leaked


@pytest.mark.parametrize("case, message", [
    (lambda lc: lc.Case("says it raises", lambda: None, TypeError), "expected TypeError"),
    (lambda lc: lc.Case("fails instead", lambda: 1 / 0), "raised ZeroDivisionError"),
    (lambda lc: lc.Case("wrong failure", lambda: 1 / 0, KeyError), "raised ZeroDivisionError"),
])
def test_checker_refuses_a_case_that_does_not_do_its_job(leakcheck, case, message):
    with pytest.raises(AssertionError, match=message):
        leakcheck.check(case(leakcheck), 10)


def test_main_exit_status(drv, leakcheck, monkeypatch, capsys):
    assert leakcheck.main(["--iterations", "500", "--real-iterations", "0",
                           "--only", "Driver.name", "--no-tracemalloc"]) == 0
    assert "leakcheck: 1 of 1 cases clean, 0 leaking" in capsys.readouterr().out

    real_fake_cases = leakcheck.fake_cases

    def with_a_leak(drv, world):
        kept = []
        return real_fake_cases(drv, world) + [
            leakcheck.Case("Driver.name (leaking)", lambda: kept.append([drv.Driver("FAKE").name]))]
    monkeypatch.setattr(leakcheck, "fake_cases", with_a_leak)
    assert leakcheck.main(["--iterations", "500", "--real-iterations", "0",
                           "--only", "Driver.name", "--no-tracemalloc"]) == 1
    out = capsys.readouterr().out
    assert "Driver.name (leaking)" in out and "LEAK" in out and "leakcheck: 1 of 2 cases clean, 1 leaking" in out
