"""The extension against its pure-Python twin where the two could part ways.

Each case runs the same scenario on the extension and on the twin (tests/twin.py,
the members written as plain Python classes) and compares what comes out:
the result, the exception and its message, and the calls made into the
collaborators in their order. Cases are grouped by the kind of language rule
they exercise, so the next divergence of the same kind has a place here.
"""
import builtins
import functools
import gc
import inspect
import signal
import subprocess
import sys
import textwrap
import types
import weakref
from pathlib import Path

import pytest

from fakes import FakeGdal, FakeShadow, option_list, raster_shadow, vector_shadow
from twin import load_twin

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture
def real(drv):
    return drv


@pytest.fixture
def twin():
    return load_twin()


@pytest.fixture(params=["extension", "twin"])
def both(request, drv):
    """Each scenario once on the extension and once on the twin."""
    return drv if request.param == "extension" else load_twin()


def outcome(fn):
    try:
        return ("returned", fn())
    except Exception as exc:  # noqa: BLE001 - the exception is the result here
        return ("raised", type(exc).__name__, str(exc))


def run_both(real, twin, monkeypatch, scenario):
    """`scenario(module)` on each module with its own fakes; the outcomes and
    the `_gdal` call logs of both."""
    results = []
    for module in (real, twin):
        gdal = FakeGdal(*scenario.shadows())
        monkeypatch.setitem(vars(module), "_gdal", gdal)
        results.append((outcome(lambda: scenario(module)), [c[0::2] for c in gdal.calls]))
    return results


# ---- indexing protocol ----------------------------------------------------

def test_extension_subscripts_what_extensions_returns(both, monkeypatch):
    class Mapped(both.Driver):
        extensions = property(lambda self: {0: "first"})

    monkeypatch.setitem(vars(both), "_gdal", FakeGdal(FakeShadow("F", {})))
    assert Mapped("F").extension == "first"


def _range_star_error(head):
    """What this interpreter says to range(*head): CPython 3.15 words it anew."""
    try:
        range(*head)
    except TypeError as exc:
        return str(exc)
    raise AssertionError(f"range(*{head!r}) was accepted")


# Up to 3.14 "range() argument after * must be an iterable, not int", from
# 3.15 "Value after * must be an iterable, not int"; then "'str' object cannot
# be interpreted as an integer".
@pytest.mark.parametrize("head", [5, None, (0, "x")])
def test_registry_report_unpacks_selections_as_range_star(real, twin, monkeypatch, head):
    message = _range_star_error(head)
    from kelvo._algos.geo import base
    monkeypatch.setattr(base, "get_sel", lambda count, limit: ((head, (0, 0)), count))
    got = []
    for module in (real, twin):
        monkeypatch.setitem(vars(module), "_gdal", FakeGdal(raster_shadow("R")))
        got.append(outcome(lambda: module.DriveStatistics()._repr_html_()))
    assert got[0] == got[1] == ("raised", "TypeError", message)


# ---- evaluation order -----------------------------------------------------

class Boom(Exception):
    pass


def failing(label):
    def get(self):
        raise Boom(label)
    return property(get)


class BadFormat:
    def __format__(self, spec):
        raise Boom("format")


@pytest.mark.parametrize("name, category, expected", [
    (failing("name"), failing("category"), "name"),
    (property(lambda self: BadFormat()), failing("category"), "format"),
    (property(lambda self: "N"), failing("category"), "category"),
])
def test_text_form_reads_and_formats_each_placeholder_in_turn(real, twin, name, category,
                                                              expected):
    got = []
    for module in (real, twin):
        cls = type("Odd", (module.Driver,), {"name": name, "category": category})
        obj = cls.__new__(cls)
        got.append(outcome(lambda: str(obj)))
    assert got[0] == got[1] == ("raised", "Boom", expected)


def test_snapshot_appends_to_the_list_self_holds_at_each_step(real, twin, monkeypatch):
    got = []
    for module in (real, twin):
        holder = {}

        class Watched(module.DriveStatistics):
            def __init__(self):
                holder["self"] = self
                super().__init__()

        names = ["V", "RV", "N"]

        def fake_driver(i):
            if i == 0:
                holder["self"]._drivers = ["replaced"]
            return names[i]

        monkeypatch.setitem(vars(module), "_gdal", FakeGdal(*(FakeShadow(n) for n in names)))
        monkeypatch.setitem(vars(module), "Driver", fake_driver)
        got.append(Watched()._drivers)
    assert got[0] == got[1] == ["replaced", "V", "RV", "N"]


class NoGet:
    """A configuration value that is truthy but not a mapping."""
    def __bool__(self):
        return True


@pytest.mark.parametrize("cls, config", [("RasterDriver", "RasterConfig"),
                                         ("VectorDriver", "VectorConfig")])
@pytest.mark.parametrize("prop", ["creation_options_info", "open_options_info"])
def test_defaults_method_looked_up_before_the_name_is_read(real, twin, monkeypatch, cls, config,
                                                           prop):
    class Scenario:
        @staticmethod
        def shadows():
            lists = {"DMD_CREATIONOPTIONLIST": option_list(("A", {}, [])),
                     "DS_LAYER_CREATIONOPTIONLIST": option_list(("A", {}, [])),
                     "DMD_OPENOPTIONLIST": option_list(("A", {}, []))}
            return [FakeShadow("F", {"DCAP_RASTER": "YES", "DCAP_VECTOR": "YES", **lists})]

        def __call__(self, module):
            env = types.SimpleNamespace(**{config: {"creation.options": NoGet(),
                                                    "open.options": NoGet()}})
            monkeypatch.setitem(vars(module), "env", env)
            return getattr(getattr(module, cls)("F"), prop)

    (got_real, calls_real), (got_twin, calls_twin) = run_both(real, twin, monkeypatch, Scenario())
    assert got_real == got_twin and got_real[:2] == ("raised", "AttributeError")
    assert calls_real == calls_twin
    assert ("Driver_ShortName_get",) not in calls_real


def driver_in_driver(m):
    outer = m.Driver("R")
    outer._driver = m.Driver("R")
    return outer


# Each key or name is a driver object, whose text form reads from GDAL: the
# reads show whether the message was formatted before the lookup failed.
@pytest.mark.parametrize("call", [
    lambda m: m.RasterDriver(m.Driver("V")),
    lambda m: m.VectorDriver(m.Driver("R")),
    lambda m: m.DriveStatistics()[m.Driver("R")],
    lambda m: m._to_driver_shadow_(driver_in_driver(m), False),
], ids=["raster kind", "vector kind", "registry key", "no driver"])
def test_format_error_is_looked_up_before_the_message_is_formatted(real, twin, monkeypatch, call):
    class Scenario:
        @staticmethod
        def shadows():
            return [raster_shadow("R"), vector_shadow("V")]

        def __call__(self, module):
            monkeypatch.setitem(vars(module), "error", types.SimpleNamespace())
            return call(module)

    (got_real, calls_real), (got_twin, calls_twin) = run_both(real, twin, monkeypatch, Scenario())
    assert got_real == got_twin
    assert got_real[:2] == ("raised", "AttributeError") and "FormatError" in got_real[2]
    assert calls_real == calls_twin


def test_report_looks_up_add_row_before_reading_the_row(real, twin, monkeypatch):
    class TableWithoutRows:
        def __init__(self, *args):
            pass

        def set_base_info(self, info):
            pass

    class Scenario:
        @staticmethod
        def shadows():
            return [raster_shadow("R"), vector_shadow("V")]

        def __call__(self, module):
            gdata = types.SimpleNamespace(KELVOHTMLTable=TableWithoutRows)
            monkeypatch.setitem(vars(module), "gdata", gdata)
            stats = module.DriveStatistics()
            module._gdal.calls.clear()
            return stats._repr_html_()

    (got_real, calls_real), (got_twin, calls_twin) = run_both(real, twin, monkeypatch, Scenario())
    assert got_real == got_twin and got_real[:2] == ("raised", "AttributeError")
    assert calls_real == calls_twin


# ---- import machinery -----------------------------------------------------

CALL_TIME_IMPORTS = [
    ("geodatabase", lambda m: m.Driver("R").open("x.tif")),
    ("geodatabase", lambda m: m.RasterDriver("R").create("x.tif", 2, 2, 1)),
    ("geodatabase", lambda m: m.VectorDriver("V").create("x.shp")),
    ("base", lambda m: m.DriveStatistics()._repr_html_()),
]


@pytest.mark.parametrize("refused, call", CALL_TIME_IMPORTS)
def test_imports_at_call_time_go_through_builtins_import(real, twin, monkeypatch, refused, call):
    seen = []
    original = builtins.__import__

    def hook(name, globals=None, locals=None, fromlist=(), level=0):
        if level == 1:
            seen.append((name, locals, tuple(fromlist), level))
            if name == refused:
                raise ImportError(f"refused .{name}")
        return original(name, globals, locals, fromlist, level)

    got = []
    for module in (real, twin):
        monkeypatch.setitem(vars(module), "_gdal", FakeGdal(raster_shadow("R"), vector_shadow("V")))
        monkeypatch.setitem(vars(module), "call_gdal_fun", lambda fn, *args: "handle")
        seen.clear()
        with monkeypatch.context() as m:
            m.setattr(builtins, "__import__", hook)
            result = outcome(lambda: call(module))
        got.append((result, list(seen)))
    assert got[0] == got[1]
    assert got[0][0] == ("raised", "ImportError", f"refused .{refused}")
    assert got[0][1][-1][0] == refused


def test_import_without_builtins_import(real, twin, monkeypatch):
    got = []
    for module in (real, twin):
        monkeypatch.setitem(vars(module), "_gdal", FakeGdal(raster_shadow("R")))
        d = module.Driver("R")
        original = builtins.__import__
        del builtins.__import__
        try:
            got.append(outcome(lambda: d.open("x.tif")))
        finally:
            builtins.__import__ = original
    assert got[0] == got[1] == ("raised", "ImportError", "__import__ not found")


# ---- mutation during iteration --------------------------------------------

class Tagged:
    def __init__(self, tag):
        self.tag = tag


def kwargs_dicts_holding(value):
    """The live `**kwargs` dicts of the running call that hold `value`."""
    return [r for r in gc.get_referrers(value) if type(r) is dict and "A" in r and r["A"] is value]


class Replacing(dict):
    """A catalogue whose lookups reach into the caller's kwargs dict: the
    check swaps the value for a new object that only that dict holds, the
    lookup swaps it again, which frees the object being stored unless the
    loop holds it."""
    def __contains__(self, key):
        fresh = Tagged("first swap")
        for d in kwargs_dicts_holding(self.given):
            d["A"] = fresh
        self.swapped = weakref.ref(fresh)
        return super().__contains__(key)

    def __getitem__(self, key):
        for d in kwargs_dicts_holding(self.swapped()):
            d["A"] = Tagged("second swap")
        return super().__getitem__(key)


def test_value_replaced_in_kwargs_while_stored(both):
    for _ in range(20):
        opts = Replacing({"A": {}})
        opts.given = Tagged("given")
        d = both.Driver.__new__(both.Driver)
        both.Driver._set_opts_(d, opts, A=opts.given)
        gc.collect()
        assert dict.__getitem__(opts, "A")["current"].tag == "first swap"


class Growing(dict):
    """A catalogue whose membership test keeps adding keys to kwargs."""
    added = 0

    def __contains__(self, key):
        for d in [r for r in gc.get_referrers(self.marker) if type(r) is dict and "A" in r]:
            if Growing.added < 5000:
                Growing.added += 1
                d[f"K{Growing.added}"] = self.marker
        return super().__contains__(key)


def test_kwargs_growing_under_the_walk(real, twin):
    got = []
    for module in (real, twin):
        Growing.added = 0
        opts = Growing({"A": {}})
        opts.marker = Tagged("m")
        d = module.Driver.__new__(module.Driver)
        got.append(outcome(lambda: module.Driver._set_opts_(d, opts, A=opts.marker)))
    assert got[0] == got[1] == ("raised", "RuntimeError", "dictionary changed size during iteration")


def test_catalogue_changing_size_while_values_are_read(real, twin, monkeypatch):
    class Entry(dict):
        def __contains__(self, key):
            self.owner.pop("B", None)
            return super().__contains__(key)

    got = []
    for module in (real, twin):
        catalogue = {}
        for name in "ABC":
            entry = Entry(current=name)
            entry.owner = catalogue
            catalogue[name] = entry
        d = module.Driver.__new__(module.Driver)
        d._creation_opts = catalogue
        monkeypatch.setitem(vars(module), "_gdal", FakeGdal())
        got.append(outcome(lambda: module.Driver.creation_options.fget(d)))
    assert got[0] == got[1] == ("raised", "RuntimeError", "dictionary changed size during iteration")


# ---- signals --------------------------------------------------------------

@pytest.fixture
def alarm():
    """Raises KeyboardInterrupt from a SIGALRM shortly after it is armed."""
    def handler(signum, frame):
        raise KeyboardInterrupt
    previous = signal.signal(signal.SIGALRM, handler)
    yield lambda: signal.setitimer(signal.ITIMER_REAL, 0.02)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def test_interrupt_lands_inside_a_native_registry_walk(both, monkeypatch, alarm):
    """With collaborators that are all C code no bytecode runs in the loop,
    so only the loop itself can notice the signal."""
    count = 20_000_000
    holder = {}

    class Watched(both.DriveStatistics):
        def __init__(self):
            holder["self"] = self
            super().__init__()

    monkeypatch.setitem(vars(both), "_gdal",
                        types.SimpleNamespace(GetDriverCount=functools.partial(int, count)))
    monkeypatch.setitem(vars(both), "Driver", bool)
    alarm()
    with pytest.raises(KeyboardInterrupt):
        Watched()
    assert 0 < len(holder["self"]._drivers) < count


def test_interrupt_lands_inside_a_native_catalogue_walk(both, monkeypatch, alarm):
    entry = {"current": 1}
    catalogue = dict.fromkeys(range(3_000_000), entry)
    d = both.Driver.__new__(both.Driver)
    d._creation_opts = catalogue
    monkeypatch.setitem(vars(both), "_gdal", FakeGdal())
    alarm()
    with pytest.raises(KeyboardInterrupt) as caught:
        d.creation_options
    # Raised inside the member, not after it returned to the caller.
    names = [entry.name for entry in caught.traceback]
    assert any("creation_options" in name for name in names), names


# ---- introspection --------------------------------------------------------

@pytest.mark.parametrize("defaults", [(), (1,), (1, 2), (1, 2, 3), (1, 2, 3, 4, 5)])
@pytest.mark.parametrize("member", ["_to_driver_shadow_", "Driver.open", "RasterDriver._create_"])
def test_signature_places_defaults_as_for_a_python_function(real, twin, member, defaults):
    def fetch(module):
        obj = module
        for part in member.split("."):
            obj = getattr(obj, part)
        return obj

    got = []
    for module in (real, twin):
        fn = fetch(module)
        saved = fn.__defaults__
        fn.__defaults__ = defaults
        try:
            got.append(str(inspect.signature(fn)))
        finally:
            fn.__defaults__ = saved
    assert got[0] == got[1]


# ---- interpreter exit -----------------------------------------------------

DAEMONS = {
    "real GDAL": """
        from kelvo._algos.geo import driver as d
        work = lambda: [d.read_xml_to_dict('<a><o name="x"/></a>') for _ in iter(int, 1)]
    """,
    "fake _gdal": """
        sys.path.insert(0, {tests!r})
        from fakes import FakeGdal, raster_shadow
        from kelvo._algos.geo import driver as d
        d._gdal = FakeGdal(raster_shadow("F"))
        d._gdal.calls = type("Drop", (), {{"append": lambda self, x: None}})()
        r = d.RasterDriver("F")
        work = lambda: [r.category + str(r.is_raster) + r.name for _ in iter(int, 1)]
    """,
}


@pytest.mark.parametrize("case", DAEMONS)
def test_exit_with_daemon_threads_inside_the_module(case):
    program = "import sys, threading, time\n" + textwrap.dedent(
        DAEMONS[case].format(tests=str(ROOT / "tests"))) + textwrap.dedent("""
        for _ in range(4):
            threading.Thread(target=work, daemon=True).start()
        time.sleep(0.2)
    """)
    for _ in range(5):
        done = subprocess.run([sys.executable, "-c", program], cwd=ROOT, capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 0, done.stderr
