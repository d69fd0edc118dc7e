"""DriveStatistics: registry snapshot, lookup, capability lists and the notebook report."""
import enum
import gc
import sys
import tracemalloc
import types

import pytest
from osgeo import gdal

from fakes import FakeShadow
from kelvo._algos.geo import base
from kelvo._algos.geo.error import FormatError
from memory import failing, kept_blocks
from optional_numpy import np_case

FIELDS = ["name", "category", "extension", "creatable", "updatable", "virtualio"]


def registry():
    """Five drivers covering every kind and flag combination the lists test."""
    return [
        FakeShadow("Ras", {"DCAP_RASTER": "YES", "DCAP_CREATE": "YES", "DMD_EXTENSION": "tif"}),
        FakeShadow("VEC", {"DCAP_VECTOR": "YES", "DCAP_UPDATE": "yes", "DMD_EXTENSIONS": "shp dbf"}),
        FakeShadow("Both", {"DCAP_RASTER": "YES", "DCAP_VECTOR": "Yes", "DCAP_VIRTUALIO": "YES",
                            "DCAP_CREATE": "YES"}),
        FakeShadow("plain", {}),
        FakeShadow("ras2", {"DCAP_RASTER": "yes", "DCAP_UPDATE": "YES", "DCAP_VIRTUALIO": "NO"}),
    ]


# The row each driver of registry() gives: position, then the six fields.
ROWS = [
    [0, "Ras", "Raster", "tif", True, False, False],
    [1, "VEC", "Vector", "shp", False, True, False],
    [2, "Both", "Raster/Vector", "", True, False, True],
    [3, "plain", "", "", False, False, False],
    [4, "ras2", "Raster", "", False, True, False],
]


@pytest.fixture
def gdal5(fake_gdal):
    return fake_gdal(*registry())


@pytest.fixture
def stats(drv, gdal5):
    return drv.DriveStatistics()


# --- snapshot ------------------------------------------------------------------

def test_snapshot_asks_gdal_once_per_index(drv, gdal5):
    s = drv.DriveStatistics()
    assert gdal5.calls == [("GetDriverCount",)] + [("GetDriver", i) for i in range(5)]
    assert len(s) == 5
    assert all(type(dr) is drv.Driver for dr in s._drivers)
    assert [dr._driver for dr in s._drivers] == gdal5.drivers


def test_snapshot_is_not_updated(drv, gdal5, stats):
    gdal5.drivers.append(FakeShadow("LATE", {"DCAP_RASTER": "YES"}))
    assert len(stats) == 5
    with pytest.raises(FormatError):
        stats["LATE"]
    assert len(drv.DriveStatistics()) == 6


def test_a_driver_that_cannot_be_made_stops_the_snapshot(drv, gdal5):
    # GDAL counts one more driver than it hands out.
    gdal5.GetDriverCount = lambda: 6
    with pytest.raises(FormatError, match=r"^Driver\(None\) is incorrect!$"):
        drv.DriveStatistics()


def test_constructor_takes_no_arguments(drv, gdal5):
    with pytest.raises(TypeError):
        drv.DriveStatistics(5)
    with pytest.raises(TypeError):
        drv.DriveStatistics(count=5)


# --- lookup --------------------------------------------------------------------

@pytest.mark.parametrize("key, position", [
    (0, 0), (4, 4), (-1, 4), (-5, 0), (True, 1), (False, 0),
    ("Ras", 0), ("ras", 0), ("RAS", 0), ("vec", 1), ("bOTH", 2), ("PLAIN", 3), ("Ras2", 4),
])
def test_lookup(stats, key, position):
    assert stats[key] is stats._drivers[position]


class Pos(enum.IntEnum):
    THIRD = 2


@pytest.mark.parametrize("key, expected", [
    (Pos.THIRD, 2),                     # an int subclass is a position
    np_case("np.int64(2)", FormatError),   # an integer that is no int is a name
])
def test_int_subclasses_only_are_positions(stats, key, expected):
    if expected is FormatError:
        with pytest.raises(FormatError, match='^"2" is not a driver!$'):
            stats[key]
    else:
        assert stats[key] is stats._drivers[expected]


def test_int_keys_use_no_names(stats, gdal5):
    gdal5.calls.clear()
    stats[3]
    stats[True]
    assert gdal5.calls == []


@pytest.mark.parametrize("key", [5, -6, 10**30])
def test_int_keys_outside_are_index_errors(stats, key):
    with pytest.raises(IndexError) as info:
        stats[key]
    with pytest.raises(IndexError) as host:
        list(range(5))[key]
    assert str(info.value) == str(host.value)


@pytest.mark.parametrize("key, shown", [
    (" Ras", " Ras"),
    ("Ras ", "Ras "),
    ("tif", "tif"),              # an extension is not a name
    ("", ""),
    (1.0, "1.0"),
    (None, "None"),
    (slice(0, 2), "slice(0, 2, None)"),
    ("NOPE", "NOPE"),            # shown as given, not lower-cased
])
def test_other_keys_are_format_errors(stats, key, shown):
    with pytest.raises(FormatError) as info:
        stats[key]
    assert str(info.value) == f'"{shown}" is not a driver!'


def test_name_lookup_matches_str_of_the_key(drv, fake_gdal):
    fake_gdal(FakeShadow("a"), FakeShadow("None"), FakeShadow("1.5"))
    s = drv.DriveStatistics()
    assert s[None] is s._drivers[1]
    assert s[1.5] is s._drivers[2]


class Key:
    """A key whose text for matching (str) differs from its text in messages (format)."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def __format__(self, spec):
        return f"<key {self.text}>"


def test_keys_match_by_str_and_show_by_format(stats):
    assert stats[Key("RAS")] is stats._drivers[0]
    with pytest.raises(FormatError) as info:
        stats[Key("nope")]
    assert str(info.value) == '"<key nope>" is not a driver!'


def test_first_matching_name_wins_and_the_walk_stops(drv, fake_gdal):
    gdal_ = fake_gdal(FakeShadow("x"), FakeShadow("dup"), FakeShadow("DUP"), FakeShadow("y"))
    s = drv.DriveStatistics()
    gdal_.calls.clear()
    assert s["Dup"] is s._drivers[1]
    assert [c[0] for c in gdal_.calls] == ["Driver_ShortName_get"] * 2


def test_str_of_the_key_propagates_its_error(stats):
    class Unprintable:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError, match="no text"):
        stats[Unprintable()]


def test_iteration_yields_the_elements(stats):
    items = list(stats)
    assert len(items) == len(stats) == 5
    assert all(a is b for a, b in zip(items, (stats[i] for i in range(5))))
    assert all(a is b for a, b in zip(stats, stats._drivers))


def test_empty_registry(drv, fake_gdal):
    fake_gdal()
    s = drv.DriveStatistics()
    assert len(s) == 0 and list(s) == []
    assert (s.rasters, s.vectors, s.creatables, s.updatables, s.virtualios) == ([], [], [], [], [])
    for key in (0, -1):
        with pytest.raises(IndexError):
            s[key]
    with pytest.raises(FormatError, match='^"GTiff" is not a driver!$'):
        s["GTiff"]


# --- capability lists ----------------------------------------------------------

@pytest.mark.parametrize("prop, positions", [
    ("rasters", [0, 2, 4]),
    ("vectors", [1, 2]),
    ("creatables", [0, 2]),
    ("updatables", [1, 4]),
    ("virtualios", [2]),
])
def test_capability_lists(stats, prop, positions):
    first, second = getattr(stats, prop), getattr(stats, prop)
    assert type(first) is list and first is not second
    assert [stats._drivers.index(dr) for dr in first] == positions
    assert all(a is b for a, b in zip(first, second)) and len(first) == len(second)


def test_lists_are_read_afresh(stats, gdal5):
    gdal5.drivers[3].metadata.update(DCAP_VECTOR="YES", DCAP_CREATE="YES")
    assert [dr.name for dr in stats.vectors] == ["VEC", "Both", "plain"]
    assert [dr.name for dr in stats.creatables] == ["Ras", "Both", "plain"]


def test_lists_are_read_only(stats):
    for prop in ("rasters", "vectors", "creatables", "updatables", "virtualios"):
        with pytest.raises(AttributeError):
            setattr(stats, prop, [])


# --- notebook report with fakes ------------------------------------------------

class ReportFakes:
    """A recording table builder, get_sel and display limits for one report."""

    def __init__(self, row_sel, field_sel=((0, 6), (0, 0)), l_fields=6, shape=(7, 9)):
        self.results = [(row_sel, "unused"), (field_sel, l_fields)]
        self.sel_calls = []
        self.log = []
        self.html = "<table>fake</table>"
        self.env = types.SimpleNamespace(JupyterShowMaxShape=shape, RasterConfig={}, VectorConfig={})
        fakes = self

        class Table:
            def __init__(self, *args, **kwargs):
                fakes.log.append(("init", args, kwargs))

            def set_base_info(self, info):
                fakes.log.append(("set_base_info", info))

            def add_row(self, row):
                fakes.log.append(("add_row", row))

            def add_head(self, head):
                fakes.log.append(("add_head", head))

            def to_html(self):
                fakes.log.append(("to_html",))
                return fakes.html

        self.gdata = types.SimpleNamespace(KELVOHTMLTable=Table)

    def get_sel(self, count, limit):
        self.sel_calls.append((count, limit))
        return self.results[len(self.sel_calls) - 1]

    def rows(self):
        return [entry[1] for entry in self.log if entry[0] == "add_row"]


@pytest.fixture
def report(rebind, monkeypatch):
    def _bind(*args, **kwargs):
        fakes = ReportFakes(*args, **kwargs)
        rebind(gdata=fakes.gdata, env=fakes.env)
        monkeypatch.setattr(base, "get_sel", fakes.get_sel)
        return fakes
    return _bind


def test_report_without_tail(stats, report):
    fakes = report(((0, 5), (0, 0)))
    assert stats._repr_html_() is fakes.html
    assert fakes.sel_calls == [(5, 7), (6, 9)]
    assert fakes.log == [
        ("init", (6, 1, 0, False), {}),
        ("set_base_info", {"Rasters": 3, "Vectors": 2, "Total": 5}),
        *[("add_row", row) for row in ROWS],
        ("add_head", [""] + FIELDS),
        ("to_html",),
    ]
    info = fakes.log[1][1]
    assert list(info) == ["Rasters", "Vectors", "Total"]       # order, and > Total together
    first = fakes.rows()[0]
    assert [type(c) for c in first] == [int, str, str, str, bool, bool, bool]


def test_report_with_tail_has_ellipsis_and_true_positions(stats, report):
    fakes = report(((0, 2), (3, 5)), l_fields=6)
    stats._repr_html_()
    assert fakes.rows() == [ROWS[0], ROWS[1], ["..."] * 7, ROWS[3], ROWS[4]]
    kinds = [entry[0] for entry in fakes.log]
    assert kinds == ["init", "set_base_info"] + ["add_row"] * 5 + ["add_head", "to_html"]


def test_ellipsis_width_follows_the_field_count(stats, report):
    fakes = report(((0, 1), (4, 5)), field_sel=((0, 2), (5, 6)), l_fields=3)
    stats._repr_html_()
    assert fakes.log[0] == ("init", (3, 1, 0, False), {})
    # Header and driver rows keep every field; only the ellipsis row follows l_fields.
    assert fakes.rows() == [ROWS[0], ["..."] * 4, ROWS[4]]
    assert fakes.log[-2] == ("add_head", [""] + FIELDS)


@pytest.mark.parametrize("tail, tail_rows", [
    ((0, 0), None),
    ([0, 0], []),        # not equal to the tuple: an ellipsis row, then no tail rows
    ((2, 2), []),        # an empty tail block is still a tail block
])
def test_only_the_tuple_zero_zero_means_no_tail(stats, report, tail, tail_rows):
    fakes = report(((0, 1), tail))
    stats._repr_html_()
    expected = [ROWS[0]] if tail_rows is None else [ROWS[0], ["..."] * 7] + tail_rows
    assert fakes.rows() == expected


def test_head_range_with_a_step(stats, report):
    fakes = report(((0, 5, 2), (0, 0)))
    stats._repr_html_()
    assert fakes.rows() == [ROWS[0], ROWS[2], ROWS[4]]


def test_report_reads_the_registry_through_self(drv, gdal5, report):
    row = types.SimpleNamespace(name="n", category="c", extension="e",
                                creatable=1, updatable=0, virtualio=None)
    asked = []

    class Custom(drv.DriveStatistics):
        def __len__(self):
            return 40

        def __getitem__(self, key):
            asked.append(key)
            return row

        rasters = property(lambda self: [row] * 7)
        vectors = property(lambda self: [row] * 9)

    fakes = report(((0, 2), (38, 40)))
    Custom()._repr_html_()
    assert fakes.sel_calls[0] == (40, 7)
    assert fakes.log[1] == ("set_base_info", {"Rasters": 7, "Vectors": 9, "Total": 40})
    assert asked == [0, 1, 38, 39]
    assert fakes.rows()[0] == [0, "n", "c", "e", 1, 0, None]
    assert fakes.rows()[2:] == [["..."] * 7, [38, "n", "c", "e", 1, 0, None], [39, "n", "c", "e", 1, 0, None]]


def test_inner_functions_show_in_tracebacks(stats, report, gdal5):
    report(((0, 5), (0, 0)))

    def broken(shadow):
        raise KeyError("no name")

    gdal5.Driver_ShortName_get = broken
    with pytest.raises(KeyError) as info:
        stats._repr_html_()
    names, tb = [], info.tb
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_qualname)
        tb = tb.tb_next
    # The report's own steps are named where the error passed, outermost first.
    ours = [n for n in names if n.startswith("DriveStatistics.")]
    assert ours[:3] == ["DriveStatistics._repr_html_",
                        "DriveStatistics._repr_html_.<locals>.set_items",
                        "DriveStatistics._repr_html_.<locals>.get_fields"]


def test_report_of_an_empty_registry(drv, fake_gdal, report):
    fake_gdal()
    fakes = report(((0, 0), (0, 0)))
    drv.DriveStatistics()._repr_html_()
    assert fakes.sel_calls == [(0, 7), (6, 9)]
    assert fakes.log == [
        ("init", (6, 1, 0, False), {}),
        ("set_base_info", {"Rasters": 0, "Vectors": 0, "Total": 0}),
        ("add_head", [""] + FIELDS),
        ("to_html",),
    ]


def test_each_report_is_built_anew(stats, report):
    fakes = report(((0, 1), (0, 0)))
    fakes.results = fakes.results * 2
    stats._repr_html_()
    stats._repr_html_()
    assert [entry[0] for entry in fakes.log].count("init") == 2
    assert len(stats) == 5


@pytest.mark.parametrize("change, error", [
    (dict(shape=(30, 10, 1)), ValueError),                      # limits do not unpack into two
    (dict(shape=(30,)), ValueError),
    (dict(row_sel=((0, 6), (0, 0))), IndexError),               # head block past the end
    (dict(row_sel=((0, 1), (4, 9))), IndexError),               # tail block past the end
    (dict(row_sel=(("0", "2"), (0, 0))), TypeError),            # not range arguments
    (dict(row_sel=((0, 1), None)), TypeError),
])
def test_report_errors(stats, report, change, error):
    args = dict(row_sel=((0, 5), (0, 0)))
    args.update(change)
    fakes = report(**args)
    with pytest.raises(error):
        stats._repr_html_()
    assert ("to_html",) not in fakes.log


def test_get_sel_giving_three_items_is_a_value_error(stats, report):
    fakes = report(((0, 5), (0, 0)))
    fakes.results[1] = (((0, 6), (0, 0)), 6, "extra")
    with pytest.raises(ValueError):
        stats._repr_html_()


def test_report_without_get_sel_in_base(stats, report, monkeypatch):
    report(((0, 5), (0, 0)))
    monkeypatch.delattr(base, "get_sel")
    with pytest.raises(ImportError, match="get_sel"):
        stats._repr_html_()


def test_report_rejects_arguments(stats, report):
    report(((0, 5), (0, 0)))
    with pytest.raises(TypeError):
        stats._repr_html_(True)


# --- real registry -------------------------------------------------------------

@pytest.fixture(scope="module")
def real(drv_module):
    return drv_module.DriveStatistics()


@pytest.fixture(scope="module")
def drv_module():
    from kelvo._algos.geo import driver
    return driver


def test_lookups_and_lists_keep_nothing(real):
    steps = {
        "name": lambda: real["http"],           # the last driver: a full walk
        "position": lambda: real[-1],
        "unknown name": failing(lambda: real["nope"], FormatError),
        "float key": failing(lambda: real[1.5], FormatError),
        "past the end": failing(lambda: real[10**6], IndexError),
        "lists": lambda: (real.rasters, real.vectors, real.creatables, real.updatables, real.virtualios),
    }
    kept = {name: kept_blocks(step, 200 if name == "lists" else 1_000) for name, step in steps.items()}
    assert all(n < 50 for n in kept.values()), kept


def test_real_snapshot(real):
    assert len(real) == gdal.GetDriverCount()
    assert [dr.name for dr in real] == [gdal.GetDriver(i).ShortName for i in range(gdal.GetDriverCount())]


def test_real_lookup_by_name_in_any_case(real):
    position = next(i for i in range(gdal.GetDriverCount()) if gdal.GetDriver(i).ShortName == "GTiff")
    assert real["gtiff"] is real["GTIFF"] is real["GTiff"] is real[position]
    assert real["esri shapefile"].name == "ESRI Shapefile"
    with pytest.raises(IndexError):
        real[len(real)]
    with pytest.raises(FormatError, match='^" GTiff" is not a driver!$'):
        real[" GTiff"]


def test_real_lists_match_gdal_metadata(real):
    def has(i, item):
        return (gdal.GetDriver(i).GetMetadataItem(item) or "").upper() == "YES"

    n = gdal.GetDriverCount()
    for prop, item in [("rasters", "DCAP_RASTER"), ("vectors", "DCAP_VECTOR"), ("creatables", "DCAP_CREATE"),
                       ("updatables", "DCAP_UPDATE"), ("virtualios", "DCAP_VIRTUALIO")]:
        assert [dr.name for dr in getattr(real, prop)] == \
            [gdal.GetDriver(i).ShortName for i in range(n) if has(i, item)], prop
    both = {dr.name for dr in real.rasters} & {dr.name for dr in real.vectors}
    assert "GPKG" in both
    assert len(real.rasters) + len(real.vectors) > len(real)


def test_real_report_renders(real, drv_module):
    rows, _ = drv_module.env.JupyterShowMaxShape
    assert len(real) > rows, "the registry should be longer than a notebook shows"
    html = real._repr_html_()
    assert isinstance(html, str)
    n = len(real)
    (head, tail), _ = base.get_sel(n, rows)
    shown = list(range(*head)) + list(range(*tail))
    hidden = [i for i in range(n) if i not in shown]
    assert "GTiff" in html and real[n - 1].name in html
    assert "kelvo-ell" in html                          # the ellipsis row between head and tail
    assert f"{len(hidden)} rows not shown" in html
    assert f">{shown[-1]}<" in html and f">{hidden[0]}<" not in html
    for key, value in [("Rasters", len(real.rasters)), ("Vectors", len(real.vectors)), ("Total", n)]:
        assert key in html and str(value) in html
    assert html == real._repr_html_()


def growth(step, n):
    """(traced bytes, small-object blocks) still held after n more calls of step."""
    step()
    tracemalloc.start()
    try:
        gc.collect()
        traced, blocks = tracemalloc.get_traced_memory()[0], sys.getallocatedblocks()
        for _ in range(n):
            step()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - traced, sys.getallocatedblocks() - blocks
    finally:
        tracemalloc.stop()


@pytest.mark.slow
@pytest.mark.parametrize("what", ["snapshots", "reports"])
def test_memory_flat(real, drv_module, what):
    step = drv_module.DriveStatistics if what == "snapshots" else real._repr_html_
    traced, blocks = growth(step, 1_000)
    # One object kept per call would be 1,000 blocks.  The byte bound leaves room
    # for a one-off resize of an interpreter table (the interned-string dict can
    # grow by ~400 kB under this load) but not for 1,000 kept reports or snapshots.
    assert blocks < 100
    assert traced < 1_000_000
