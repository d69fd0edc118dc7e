"""The notebook HTML builders, and the same views laid out by a real browser."""

import html
import json
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import textwrap
import zlib
from html.parser import HTMLParser
from pathlib import Path

import pytest

from kelvo._algos.geo import env
from kelvo._algos.geo.gdata import KELVOHTMLDetails, KELVOHTMLSections, KELVOHTMLTable
from kelvo._algos.geo.geodatabase import GeoDatabase
from made import made_geopackage, made_raster, made_zarr

ROOT = Path(__file__).resolve().parents[1]
HOSTILE = "<script>alert(\"x\")</script> & 'q'"

# Everything the builders may emit; a stray tag or attribute means some text
# escaped into markup.
ALLOWED_TAGS = {"div", "style", "dl", "dt", "dd", "details", "summary", "span", "p",
                "table", "thead", "tbody", "tr", "th", "td"}
ALLOWED_ATTRS = {"class", "title", "colspan", "scope", "open"}


class Parsed(HTMLParser):
    """Text, tags and table grids of a builder's output."""

    def __init__(self, markup):
        super().__init__(convert_charrefs=True)
        self.tags, self.attrs, self.text, self.tables = [], set(), [], []
        self._style = False
        self._cell = None
        self.feed(markup)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self.attrs.update(name for name, _ in attrs)
        attrs = dict(attrs)
        self._style = tag == "style"
        if tag == "table":
            self.tables.append([])
        elif tag == "tr":
            self.tables[-1].append([])
        elif tag in ("td", "th"):
            self._cell = {"colspan": int(attrs.get("colspan", 1)), "text": ""}
            self.tables[-1][-1].append(self._cell)

    def handle_endtag(self, tag):
        if tag == "style":
            self._style = False
        if tag in ("td", "th"):
            self._cell = None

    def handle_data(self, data):
        if self._style:
            return
        self.text.append(data)
        if self._cell is not None:
            self._cell["text"] += data

    @property
    def plain(self):
        return "".join(self.text)


def grid(markup, index=-1):
    """Rows of one table of the output, each a list of (text, colspan)."""
    table = Parsed(markup).tables[index]
    return [[(c["text"], c["colspan"]) for c in row] for row in table]


def texts(row):
    return [text for text, _ in row]


@pytest.fixture(scope="module")
def gtiff_catalogues():
    render = load_render_script()
    from osgeo import gdal
    driver = gdal.GetDriverByName("GTiff")
    return {"Creation Options": render.gdal_catalogue(driver, "DMD_CREATIONOPTIONLIST"),
            "Open Options": render.gdal_catalogue(driver, "DMD_OPENOPTIONLIST")}


def load_render_script():
    spec = importlib.util.spec_from_file_location("render_html", ROOT / "scripts" / "render_html.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def details(base=None, *sections):
    view = KELVOHTMLDetails()
    if base is not None:
        view.set_base_info(base)
    for section in sections:
        view.add_details(section)
    return view.to_html()


def table(fields, info, rows=(), head=None, base=None, offset=0, collapsed=False):
    view = KELVOHTMLTable(fields, info, offset, collapsed)
    if base is not None:
        view.set_base_info(base)
    for row in rows:
        view.add_row(row)
    if head is not None:
        view.add_head(head)
    return view.to_html()


# --- escaping ----------------------------------------------------------------

@pytest.mark.parametrize("build", [
    lambda h: details({h: 1}),
    lambda h: details({"Name": h}),
    lambda h: details(None, {h: {}}),
    lambda h: details(None, {"S": {h: {}}}),
    lambda h: details(None, {"S": {"O": {"type": h}}}),
    lambda h: details(None, {"S": {"O": {"default": h, "value": [h]}}}),
    lambda h: details(None, {"S": {"O": {"description": h}}}),
    lambda h: details(None, {"S": {"O": {"current": h, "value": ["a", h]}}}),
    lambda h: details(None, {"S": {"O": {"current": [h, 1]}}}),
    lambda h: details(None, {"S": {"O": {h: h}}}),
    lambda h: details(None, {"S": {"O": h}}),
    lambda h: table(2, 1, base={h: h}),
    lambda h: table(2, 1, base={"Total": h}, collapsed=True),
    lambda h: table(2, 1, head=["", h]),
    lambda h: table(2, 1, rows=[[h, h, [h]]]),
], ids=["label", "base-value", "section", "option", "type", "default", "description",
        "current", "current-list", "extra-attr", "entry-not-dict", "counts", "counts-summary",
        "header", "cell"])
def test_hostile_text_stays_text(build):
    out = build(HOSTILE)
    assert "<script" not in out.lower()
    parsed = Parsed(out)
    assert set(parsed.tags) <= ALLOWED_TAGS
    assert parsed.attrs <= ALLOWED_ATTRS
    assert HOSTILE in parsed.plain


def test_escapes_quotes_so_no_attribute_can_be_broken():
    out = details({"a\"b'c": "x"}, {"S": {"O": {"value": ["v\"><p x='1'"], "default": "v\"><p x='1'"}}})
    assert "\"b" not in out and "'c" not in out and "v\">" not in out
    assert "v\"><p x='1'" in Parsed(out).plain


# --- the table ---------------------------------------------------------------

@pytest.mark.parametrize("row,expected", [
    ([0, "a", "b", "c", "d", "e"], ["0", "a", "b", "c"]),
    ([1, "a"], ["1", "a", "", ""]),
    ([], ["", "", "", ""]),
    (None, ["", "", "", ""]),
    ([2, "a", "b", "c"], ["2", "a", "b", "c"]),
])
def test_rows_are_cut_or_padded_to_the_width(row, expected):
    rows = grid(table(3, 1, rows=[row], head=["", "F1", "F2", "F3", "F4", "F5"]))
    assert texts(rows[0]) == ["", "F1", "F2", "F3"]
    assert texts(rows[1]) == expected
    assert all(span == 1 for _, span in rows[1])


def test_table_is_rectangular_whatever_the_rows():
    rows = [[0, "a", True, 1.5, "x", "y"], [1], ["..."] * 6, [2, "b"], ["..."] * 2,
            (3, "c", False), None, "not a list"]
    out = table(3, 2, rows=rows, head=["", "", "A"])
    widths = {sum(span for _, span in row) for row in grid(out)}
    assert widths == {5}


def test_field_offset_pages_through_wide_rows():
    rows = grid(table(2, 1, rows=[[7, "a", "b", "c", "d"], [8, "a", "b"]],
                      head=["", "A", "B", "C", "D"], offset=2))
    assert [texts(r) for r in rows] == [["", "C", "D"], ["7", "c", "d"], ["8", "", ""]]


@pytest.mark.parametrize("marker", [["..."] * 4, ["..."] * 2, ["\u2026"] * 4, [Ellipsis] * 4])
def test_ellipsis_row_is_one_cell_across_the_table(marker):
    rows = grid(table(3, 1, rows=[[0, "a", "b", "c"], marker, [9, "x", "y", "z"]],
                      head=["", "A", "B", "C"]))
    assert texts(rows[1])[0] == "0" and texts(rows[3])[0] == "9"
    assert len(rows[2]) == 1
    text, span = rows[2][0]
    assert span == 4 and text.strip() == "\u22ee8 rows not shown"


@pytest.mark.parametrize("around", [
    ([0, "a"], ["b", "c"]),       # no positions: nothing to count
    ([0, "a"], [1, "b"]),         # adjacent positions: no gap to count
    ([True, "a"], [9, "b"]),      # a flag is no position
])
def test_ellipsis_row_counts_only_a_real_gap(around):
    before, after = around
    rows = grid(table(1, 1, rows=[before, ["..."] * 2, after]))
    assert texts(rows[1]) == ["\u22ee"]


def test_a_row_with_some_dots_is_data():
    rows = grid(table(3, 1, rows=[[5, "...", "x", "..."]]))
    assert texts(rows[0]) == ["5", "...", "x", "..."]


def test_header_given_after_rows_is_on_top():
    out = table(2, 1, rows=[[0, "r0", 1], ["..."] * 3, [9, "r9", 2]], head=["", "Name", "N"])
    assert out.index("<thead>") < out.index("<tbody>")
    assert out.index("Name") < out.index("r0")
    assert texts(grid(out)[0]) == ["", "Name", "N"]
    assert "<thead>" not in table(2, 1, rows=[[0, "a", "b"]])


def test_last_header_wins():
    view = KELVOHTMLTable(1, 1, 0, False)
    view.add_head(["", "old"])
    view.add_row([0, "a"])
    view.add_head(["", "new"])
    plain = Parsed(view.to_html()).plain
    assert "new" in plain and "old" not in plain


@pytest.mark.parametrize("value,shown", [
    (True, "\u2713 Yes"), (False, "\u2717 No"), (None, ""), (3, "3"), (1.5, "1.5"),
    (["tif", "tiff"], "tif, tiff"), ("<b>", "<b>"),
])
def test_cell_values(value, shown):
    row = grid(table(1, 1, rows=[[0, value]]))[0]
    assert texts(row) == ["0", shown]


def test_bools_are_coloured_as_well_as_worded():
    out = table(2, 0, rows=[[True, False]])
    assert '<span class="kelvo-yes">\u2713 Yes</span>' in out
    assert '<span class="kelvo-no">\u2717 No</span>' in out


def test_counts_are_shown_above_the_table():
    out = table(2, 1, rows=[[0, "a", "b"]], base={"Rasters": 150, "Vectors": 90, "Total": 210})
    plain = Parsed(out).plain
    assert re.search(r"Rasters\s*150.*Vectors\s*90.*Total\s*210", plain)
    assert out.index("Rasters") < out.index("<table")


def test_collapsed_table_sits_in_a_closed_section_with_the_counts():
    out = table(2, 1, rows=[[0, "a", "b"]], base={"Total": 210}, collapsed=True)
    summary = re.search(r"<details[^>]*><summary>(.*?)</summary>", out)
    assert summary and "open" not in out[:summary.start() + 20]
    assert "Total" in summary.group(1) and "210" in summary.group(1)
    assert "<table" in out[summary.end():]


@pytest.mark.parametrize("args,error", [
    ((-1, 1, 0, False), ValueError), ((2, -1, 0, False), ValueError),
    ((2.5, 1, 0, False), TypeError), (("3", 1, 0, False), TypeError),
    ((2, 1, -1, False), ValueError),
])
def test_bad_table_sizes_are_refused(args, error):
    with pytest.raises(error):
        KELVOHTMLTable(*args)


def test_numpy_sizes_are_accepted():
    np = pytest.importorskip("numpy")
    assert len(grid(table(np.int64(2), np.int32(1), rows=[[0]]))[0]) == 3


# --- the details -------------------------------------------------------------

def option_rows(markup):
    """{option name: {column title: cell text}} of the first options table."""
    rows = grid(markup, 0)
    head = texts(rows[0])
    return {r[0][0]: dict(zip(head, texts(r))) for r in rows[1:]}


def test_option_row_shows_every_column():
    entry = {"type": "string-select", "default": "NONE", "description": "Compression",
             "value": ["NONE", "LZW", None], "current": "LZW", "scope": "raster", "min": 1}
    out = details({"Name": "GTiff"}, {"Creation Options": {"COMPRESS": entry}})
    row = option_rows(out)["COMPRESS"]
    assert row["Type"] == "string-select"
    assert row["Default"] == "NONE"
    assert row["Current"] == "LZW"
    assert row["Description"] == "Compression"
    assert row["Values"] == "NONELZW(empty)"
    assert "scope" in row["Other"] and "raster" in row["Other"] and "min" in row["Other"]
    chips = re.findall(r'<span class="kelvo-chip([^"]*)"', out)
    assert chips == [" kelvo-default", " kelvo-chosen", " kelvo-blank"]


def test_no_other_column_without_other_attributes():
    plain = {"O": {"type": "int", "default": "1", "description": "d"}}
    assert "Other" not in texts(grid(details(None, {"S": plain}), 0)[0])


@pytest.mark.parametrize("entry", [
    "a bare string", 42, None, ["x", "y"], {"type": None, "default": 3, "value": "ONE"},
    {"value": 7, "current": object()}, {1: 2, None: None}, {"description": ["a", "b"]},
])
def test_odd_entries_still_render(entry):
    out = details(None, {"S": {"ODD": entry, "FINE": {"type": "int"}}})
    rows = option_rows(out)
    assert set(rows) == {"ODD", "FINE"}
    assert rows["FINE"]["Type"] == "int"


def test_broken_str_does_not_break_the_view():
    class Broken:
        def __str__(self):
            raise RuntimeError("no")
    out = details({"Broken": Broken()}, {"S": {"O": {"current": Broken()}}})
    assert "Broken object" in Parsed(out).plain


@pytest.mark.parametrize("catalogue", [{}, None])
def test_empty_catalogue_still_has_its_section(catalogue):
    out = details(None, {"Open Options": catalogue, "Creation Options": {"A": {}}})
    summaries = re.findall(r"<summary>(.*?)</summary>", out)
    assert len(summaries) == 2 and "Open Options" in summaries[0]
    first = out[out.index("<details"):out.index("</details>")]
    assert "no options" in Parsed(first).plain and "<table" not in first


def test_sections_accumulate_and_base_info_is_replaced():
    view = KELVOHTMLDetails()
    view.set_base_info({"Name": "first"})
    view.add_details({"Creation Options": {"A": {}}})
    view.set_base_info({"Name": "GTiff"})
    view.add_details({"Open Options": {"B": {}}, "Layer Options": {}})
    out = view.to_html()
    titles = re.findall(r"<summary>(.*?)<span", out)
    assert titles == ["Creation Options", "Open Options", "Layer Options"]
    assert "GTiff" in out and "first" not in out
    assert out == view.to_html()


def test_base_info_rows_in_order():
    out = details({"Name": "GTiff", "Category": "Raster", "Creatable": True, "Extension": "tif"})
    pairs = re.findall(r"<dt>(.*?)</dt><dd>(.*?)</dd>", out)
    assert [k for k, _ in pairs] == ["Name", "Category", "Creatable", "Extension"]
    assert Parsed(pairs[2][1]).plain == "\u2713 Yes"


def test_details_refuses_a_non_mapping():
    with pytest.raises(TypeError):
        KELVOHTMLDetails().add_details(["Creation Options"])


# --- odd values: every builder bounded and cycle-safe --------------------------

# Each value goes into every place a builder shows a value; in a fresh
# interpreter, since what goes wrong is endless recursion or an endless loop.
ODD_VALUES = textwrap.dedent("""
    import itertools, json, sys
    from kelvo._algos.geo.gdata import KELVOHTMLDetails, KELVOHTMLSections, KELVOHTMLTable

    class Recursing:
        def __str__(self):
            return str(self)

    loop = []
    loop.append(loop)
    pair = [1]
    pair.append([pair, 2])
    deep = []
    for _ in range(100_000):
        deep = [deep]
    looped = {}
    looped["me"] = looped
    values = {"plain": "x", "self-containing": loop, "mutual": pair, "deep": deep, "dict-loop": looped,
              "recursing-str": Recursing(), "huge-text": "x" * 5_000_000,
              "many-items": list(range(1_000_000)), "endless": itertools.count()}
    sizes = {}
    for name, value in values.items():
        d = KELVOHTMLDetails()
        d.set_base_info({"Name": "GTiff", "Odd": value})
        d.add_details({"Creation Options": {"O": {"current": value, "default": value,
                                                  "value": value, "description": value,
                                                  "other": value}}})
        t = KELVOHTMLTable(2, 1, 0, True)
        t.set_base_info({"Odd": value})
        t.add_row([0, value, value])
        t.add_head(["", "a", "b"])
        s = KELVOHTMLSections()
        s.set_base_info({"Odd": value})
        s.add_table("T", ["a"], [[value]], count=3)
        sizes[name] = [len(b.to_html()) for b in (d, t, s)]
        shown = d.to_html() + t.to_html() + s.to_html()
        sizes[name].append("[...]" in shown)
    print(json.dumps(sizes))
""")


def test_odd_values_render_bounded_and_never_raise():
    out = subprocess.run([sys.executable, "-c", ODD_VALUES], capture_output=True, text=True,
                         timeout=120, cwd=ROOT)
    assert out.returncode == 0, out.stderr[-3000:]
    sizes = json.loads(out.stdout)
    plain = sizes["plain"]
    for name, (*lengths, cycle_shown) in sizes.items():
        # What one value adds to a view is bounded: a few kilobytes per place shown.
        assert all(n < size + 60_000 for n, size in zip(lengths, plain[:3])), (name, lengths)
        # A sequence met again inside itself shows as Python's own repr does.
        assert cycle_shown == (name in ("self-containing", "mutual")), name


def test_a_driver_value_that_contains_itself_still_shows_the_driver():
    code = textwrap.dedent("""
        from kelvo._algos.geo.driver import RasterDriver
        loop = []
        loop.append(loop)
        r = RasterDriver()
        r.set_creation_options(COMPRESS=loop, BLOCKXSIZE=loop)
        out = r._repr_html_()
        print("GTiff" in out, out.count("[...]"))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120, cwd=ROOT)
    assert out.returncode == 0, out.stderr[-3000:]
    shown, cycles = out.stdout.split()
    assert shown == "True" and int(cycles) >= 2


# --- what the caller adds: problems of chosen values, flags nobody publishes ---

def test_problems_are_handed_in_and_a_failing_finder_marks_nothing():
    seen = []

    def finder(info, title, catalogue):
        seen.append((info["Name"], title, sorted(catalogue)))
        return {"A": "A=1 is wrong: give 2"} if title == "S" else {}

    sections = {"S": {"A": {"current": "1"}, "B": {"current": "3"}}, "T": {"A": {"current": "1"}}}
    view = KELVOHTMLDetails(problems=finder)
    view.set_base_info({"Name": "X"})
    view.add_details(sections)
    out = view.to_html()
    assert seen == [("X", "S", ["A", "B"]), ("X", "T", ["A"])]
    assert out.count("kelvo-current kelvo-bad") == 1
    assert "A=1 is wrong: give 2" in Parsed(out).plain

    def broken(info, title, catalogue):
        raise RuntimeError("checker broke")

    view = KELVOHTMLDetails(problems=broken)
    view.add_details(sections)
    assert "kelvo-current kelvo-bad" not in view.to_html()


def test_without_a_finder_the_view_checks_as_gdal_would():
    # The extension's own call: no finder given, the driver view's checker.
    view = KELVOHTMLDetails()
    view.set_base_info({"Name": "GTiff", "Category": "Raster"})
    view.add_details({"Creation Options": {"COMPRESS": {
        "type": "string-select", "value": ["NONE", "LZW"], "current": "LZX"}}})
    out = view.to_html()
    assert "kelvo-bad" in out and "did you mean 'LZW'?" in html.unescape(out)


@pytest.mark.parametrize("notes,shown", [
    ({"flag": "nobody says"}, ["\u2713 Yes", "? unknown", "\u2717 No"]),
    ({}, ["\u2713 Yes", "\u2717 No", "\u2717 No"]),
])
def test_unknown_when_false_is_per_column(notes, shown):
    view = KELVOHTMLTable(3, 1, unknown_when_false=notes)
    view.add_row([0, True, False, False])
    view.add_head(["", "flag", "flag", "other"])
    view.add_head(["", "other", "flag", "other"])
    out = view.to_html()
    assert texts(grid(out)[1])[1:] == shown
    assert ('title="nobody says"' in out) == bool(notes)


def test_dataset_tables_never_take_the_registry_rule(monkeypatch):
    from kelvo._algos.geo import driver_html
    monkeypatch.setattr(driver_html, "publishes_update", lambda: False)
    registry = KELVOHTMLTable(1, 0)
    registry.add_head(["updatable"])
    registry.add_row([False])
    assert "? unknown" in registry.to_html()
    view = KELVOHTMLSections()
    view.add_table("Columns", ["updatable"], [[False]])
    assert texts(grid(view.to_html())[1]) == ["\u2717 No"]


def test_the_style_is_read_once_from_the_package_file():
    css = (ROOT / "kelvo" / "_algos" / "geo" / "gdata.css").read_text(encoding="utf-8")
    outs = [details(None), table(1, 0), KELVOHTMLSections().to_html()]
    for out in outs:
        assert f"<style>\n{css}</style>" in out
    code = textwrap.dedent("""
        import importlib.resources
        from unittest import mock
        reads = mock.Mock(wraps=importlib.resources.files)
        with mock.patch("importlib.resources.files", reads):
            import kelvo._algos.geo.base
            from kelvo._algos.geo import gdata
            before = reads.call_count
            for _ in range(3):
                gdata.KELVOHTMLTable(1, 0).to_html()
                gdata.KELVOHTMLDetails().to_html()
                gdata.KELVOHTMLSections().to_html()
        print(before, reads.call_count)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60, cwd=ROOT)
    assert out.returncode == 0, out.stderr[-2000:]
    # Not read by the import, and read once by the first view.
    assert out.stdout.split() == ["0", "1"]


# --- the dataset view --------------------------------------------------------

def info_of(markup):
    """{label: text} of the summary rows."""
    return {html.unescape(k): Parsed(v).plain
            for k, v in re.findall(r"<dt>(.*?)</dt><dd>(.*?)</dd>", markup)}


def sections_of(markup):
    """{title: (count text, rows as text lists)} of the view's sections, in order."""
    found = {}
    for i, m in enumerate(re.finditer(r'<summary>(.*?)<span class="kelvo-count">(.*?)</span>',
                                      markup)):
        found[html.unescape(m.group(1))] = (m.group(2), [texts(r) for r in grid(markup, i)])
    return found


@pytest.fixture
def vsimem():
    folder = "/vsimem/html-" + os.urandom(8).hex()
    yield folder
    from osgeo import gdal
    gdal.RmdirRecursive(folder)


def srs(epsg):
    from osgeo import osr
    ref = osr.SpatialReference()
    ref.ImportFromEPSG(epsg)
    return ref


GEO_KEYS = ("Coordinate system", "Pixel size", "Origin", "Rotation", "Bounds")


@pytest.mark.parametrize("epsg, transform, shown", [
    (32633, (500000.0, 10.0, 0.0, 4000000.0, 0.0, -10.0),
     {"Coordinate system": "WGS 84 / UTM zone 33N (EPSG:32633)", "Pixel size": "10 \u00d7 -10",
      "Origin": "500000, 4000000", "Bounds": "500000, 3999900 \u2013 500200, 4000000 (EPSG:32633)"}),
    (None, (0.5, 0.25, 0.0, 10.0, 0.0, -0.25),
     {"Pixel size": "0.25 \u00d7 -0.25", "Origin": "0.5, 10", "Bounds": "0.5, 7.5 \u2013 5.5, 10"}),
    # Rotated: the bounds hold all four corners, not just origin and far corner.
    (None, (100.0, 2.0, 0.5, 50.0, 0.25, -2.0),
     {"Pixel size": "2 \u00d7 -2", "Origin": "100, 50", "Rotation": "0.5, 0.25",
      "Bounds": "100, 30 \u2013 145, 55"}),
    (4326, None, {"Coordinate system": "WGS 84 (EPSG:4326)"}),
    (None, None, {}),
], ids=["projected", "transform-only", "rotated", "crs-only", "none"])
def test_raster_georeferencing_and_bounds(vsimem, epsg, transform, shown):
    from osgeo import gdal
    ds = gdal.GetDriverByName("GTiff").Create(vsimem + "/grid.tif", 20, 10, 2, gdal.GDT_UInt16)
    if epsg:
        ds.SetSpatialRef(srs(epsg))
    if transform:
        ds.SetGeoTransform(transform)
    with GeoDatabase(ds) as db:
        info = info_of(db._repr_html_())
    assert {k: v for k, v in info.items() if k in GEO_KEYS} == shown


def test_epsg_code_found_for_a_system_that_lost_it():
    from osgeo import osr
    from kelvo._algos.geo.dataset_views import epsg_code
    utm = osr.SpatialReference()
    utm.ImportFromProj4(srs(32633).ExportToProj4())  # no authority left
    wgs84 = osr.SpatialReference()
    wgs84.SetWellKnownGeogCS("WGS84")
    odd = osr.SpatialReference()
    odd.ImportFromProj4("+proj=tmerc +lat_0=12.3 +lon_0=45.6 +k=0.9 +x_0=7 +y_0=8 +ellps=GRS80")
    assert [epsg_code(s) for s in (srs(3857), wgs84, odd, None)] == [3857, 4326, None, None]
    assert utm.GetAuthorityCode(None) is None  # identifying works on a copy


def test_raster_view_contents(tmp_path):
    path = str(tmp_path / "made.tif")
    made_raster(path).FlushCache()
    from kelvo._algos.geo.geodatabase import open_dataset
    with open_dataset(path) as db:
        out = db._repr_html_()
    assert info_of(out) == {
        "Driver": "GTiff (GeoTIFF)", "Path": path, "Mode": "read-only", "On close": "kept",
        "Raster size": "40 \u00d7 30 pixels", "Bands": "3", "Block size": "16 \u00d7 16",
        "Compression": "DEFLATE", "Interleaving": "band",
        "Coordinate system": "WGS 84 / UTM zone 33N (EPSG:32633)", "Pixel size": "10 \u00d7 -10",
        "Origin": "500000, 4650000", "Bounds": "500000, 4649700 \u2013 500400, 4650000 (EPSG:32633)"}
    assert sections_of(out) == {"Bands": ("3 bands", [
        ["Band", "Type", "No data", "Colour", "Description", "Unit"],
        ["1", "Int16", "-9999", "Red", "red", "dn"],
        ["2", "Int16", "-9999", "Green", "green", ""],  # GeoTIFF: one value for all bands
        ["3", "Int16", "-9999", "Undefined", "", "m"]])}


@pytest.mark.parametrize("setting, shown", [(None, "none"), (-9999, "-9999"), (0.5, "0.5"),
                                            (float("nan"), "nan"), (-3.4e38, "-3.4e+38")])
def test_band_no_data_values(setting, shown):
    from osgeo import gdal
    ds = gdal.GetDriverByName("MEM").Create("", 3, 3, 1, gdal.GDT_Float32)
    if setting is not None:
        ds.GetRasterBand(1).SetNoDataValue(setting)
    rows = sections_of(GeoDatabase(ds)._repr_html_())["Bands"][1]
    assert rows[1][:3] == ["1", "Float32", shown]


def test_vector_view_contents(tmp_path):
    path = str(tmp_path / "places.gpkg")
    made_geopackage(path).FlushCache()
    from kelvo._algos.geo.geodatabase import open_dataset
    with open_dataset(path) as db:
        out = db._repr_html_()
        # A layer made without one: GDAL 3.6 gives it the "Undefined
        # geographic SRS" of the GeoPackage, GDAL 3.10 none.
        srs = db.handle.GetLayerByIndex(1).GetSpatialRef()
    assert info_of(out) == {"Driver": "GPKG (GeoPackage)", "Path": path, "Mode": "read-only",
                            "On close": "kept", "Layers": "2"}
    assert sections_of(out) == {"Layers": ("2 layers", [
        ["Layer", "Geometry", "Geometry column", "Features", "Coordinate system", "Fields"],
        ["cities", "Point", "where", "3", "WGS 84 (EPSG:4326)",
         "name (String), people (Integer64), capital (Integer (Boolean))"],
        ["roads", "Multi Line String", "geom", "0", srs.GetName() if srs else "none", "none"]])}


def test_view_does_not_make_gdal_count_features():
    from kelvo._algos.geo import dataset_html

    class Raw:
        forced = []

        def GetFeatureCount(self, force=True):
            self.forced.append(force)
            return -1

        GetSpatialRef = lambda self: None

    class View:  # a Layer view over a layer whose count costs a full read
        name, geometry_type, geometry_column, fields = "big", "Polygon", "", {}
        _layer = lambda self: Raw()

    assert dataset_html._layer_row(View()) == ["big", "Polygon", "", "not counted", "none", "none"]
    assert Raw.forced == [False]


def test_array_view_contents(tmp_path):
    path = str(tmp_path / "climate.zarr")
    made_zarr(path)
    from kelvo._algos.geo.geodatabase import open_dataset
    with open_dataset(path, multidimensional=True) as db:
        out = db._repr_html_()
    assert info_of(out) == {"Driver": "Zarr (Zarr)", "Path": path, "Mode": "read-only",
                            "On close": "kept", "Arrays": "3"}
    assert sections_of(out) == {"Arrays": ("3 arrays", [
        ["Array", "Dimensions", "Type", "No data", "Unit", "Attributes"],
        ["lat", "(lat: 3)", "Float64", "none", "", ""],
        ["time", "(time: 4)", "Int32", "none", "", ""],
        ["temperature", "(time: 4, lat: 3)", "Float32", "-999", "K",
         "long_name = air; valid_range = 150, 350.5"]])}


def test_array_kinds_in_memory():
    from osgeo import gdal
    ds = gdal.GetDriverByName("MEM").CreateMultiDimensional("climate")
    root = ds.GetRootGroup()
    t, y, x = (root.CreateDimension(n, None, None, s) for n, s in (("time", 12), ("y", 4), ("x", 5)))
    temp = root.CreateMDArray("temp", [t, y, x], gdal.ExtendedDataType.Create(gdal.GDT_Float32))
    temp.SetNoDataValueDouble(-999.5)
    root.CreateMDArray("label", [t], gdal.ExtendedDataType.CreateString())
    root.CreateMDArray("scale", [], gdal.ExtendedDataType.Create(gdal.GDT_Float64))
    root.CreateGroup("stations")
    with GeoDatabase(ds) as db:
        out = db._repr_html_()
    # MEM's long name grew with its kinds in GDAL 3.11.
    mem = f"MEM ({gdal.GetDriverByName('MEM').LongName})"
    assert info_of(out) == {"Driver": mem, "Path": "climate", "Mode": "update",
                            "On close": "kept", "Arrays": "3", "Groups": "stations"}
    rows = sections_of(out)["Arrays"][1]
    assert [r[:4] for r in rows[1:]] == [  # in GDAL's order: MEM sorts by name
        ["label", "(time: 12)", "String", "none"],
        ["scale", "scalar", "Float64", "none"],
        ["temp", "(time: 12, y: 4, x: 5)", "Float32", "-999.5"]]


def test_subdatasets_are_listed_and_not_empty(netcdf_two_variables):
    from kelvo._algos.geo.geodatabase import open_dataset
    with open_dataset(netcdf_two_variables) as db:
        out = db._repr_html_()
    assert 'class="kelvo-state"' not in out
    assert info_of(out)["Subdatasets"] == "2"
    count, rows = sections_of(out)["Subdatasets"]
    assert count == "2 subdatasets" and rows[0] == ["Name", "Description"]
    assert [r[0] for r in rows[1:]] == [f'NETCDF:"{netcdf_two_variables}":{v}'
                                        for v in ("temp", "rain")]


def test_temporary_empty_and_closed_views(drv):
    db = drv.VectorDriver("GPKG").create(None)
    out = db._repr_html_()
    assert info_of(out)["On close"] == "released (an in-memory temporary)"
    assert info_of(out)["Mode"] == "update"
    assert re.search(r'<p class="kelvo-state">empty</p>', out) and "<table" not in out
    path = db.path
    db.close()
    out = db._repr_html_()
    assert re.search(r'<p class="kelvo-state">closed</p>', out) and "<table" not in out
    assert info_of(out) == {"Driver": "GPKG", "Path": path, "Mode": "update"}


@pytest.mark.parametrize("limit, shown", [
    ((6, 10), ["1", "2", "3", "\u22ee34 bands not shown", "38", "39", "40"]),
    ((7, 10), ["1", "2", "3", "4", "\u22ee33 bands not shown", "38", "39", "40"]),
    ((40, 10), [str(i) for i in range(1, 41)]),
])
def test_long_lists_show_head_and_tail_and_say_how_many_are_left_out(monkeypatch, limit, shown):
    from osgeo import gdal
    monkeypatch.setattr(env, "JupyterShowMaxShape", limit)
    with GeoDatabase(gdal.GetDriverByName("MEM").Create("", 2, 2, 40)) as db:
        out = db._repr_html_()
    count, rows = sections_of(out)["Bands"]
    assert count == "40 bands"
    assert [r[0] for r in rows[1:]] == shown
    if len(shown) < 40:
        assert {sum(span for _, span in row) for row in grid(out)} == {6}


def test_small_sections_open_and_builder_tables_are_rectangular():
    view = KELVOHTMLSections()
    view.add_table("Shown", ["A", "B"], [[1, 2, 3], [4], ["..."]], count="3 rows")
    view.add_table("Hidden", ["A"], [], collapsed=True)
    out = view.to_html()
    assert re.findall(r"<details[^>]*>", out) == ['<details class="kelvo-section" open>',
                                                  '<details class="kelvo-section">']
    widths = {sum(span for _, span in row) for row in grid(out, 0)}
    assert widths == {2}


def hostile_datasets():
    from osgeo import gdal
    raster = gdal.GetDriverByName("MEM").Create(HOSTILE, 2, 2, 1)
    vector = gdal.GetDriverByName("Memory").Create("v", 0, 0, 0, gdal.GDT_Unknown)
    vector.CreateLayer(HOSTILE)
    arrays = gdal.GetDriverByName("MEM").CreateMultiDimensional("a")
    root = arrays.GetRootGroup()
    root.CreateMDArray(HOSTILE, [root.CreateDimension(HOSTILE, None, None, 2)],
                       gdal.ExtendedDataType.CreateString())
    root.CreateGroup(HOSTILE)
    return [raster, vector, arrays]


@pytest.mark.parametrize("index", range(3), ids=["path", "layer", "array-dim-group"])
def test_hostile_names_in_a_dataset_stay_text(index):
    db = GeoDatabase(hostile_datasets()[index])
    views = [db._repr_html_()]
    db.close()
    views.append(db._repr_html_())
    for out in views:
        assert "<script" not in out.lower()
        parsed = Parsed(out)
        assert set(parsed.tags) <= ALLOWED_TAGS and parsed.attrs <= ALLOWED_ATTRS
    assert HOSTILE in Parsed(views[0]).plain


# --- self-contained ----------------------------------------------------------

def real_outputs(catalogues):
    render = load_render_script()
    return [details({"Name": "GTiff", "Creatable": True}, catalogues),
            render.sample_registry_html(), table(2, 1, collapsed=True, base={"n": 1}),
            *render.dataset_html()]


def test_output_is_self_contained_and_scoped(gtiff_catalogues):
    for out in real_outputs(gtiff_catalogues):
        lower = out.lower()
        for needle in ("<script", "http:", "https:", "src=", "@import", "url(", "<link", "<img"):
            assert needle not in lower
        parsed = Parsed(out)
        assert set(parsed.tags) <= ALLOWED_TAGS and parsed.attrs <= ALLOWED_ATTRS
        assert out.count("<style>") == 1
        css = re.search(r"<style>(.*?)</style>", out, re.S).group(1)
        selectors = [s.strip() for block in re.findall(r"([^{}]+)\{", css)
                     if not block.strip().startswith("@") for s in block.split(",")]
        assert selectors and all(s.startswith(".kelvo-repr") for s in selectors), selectors


# --- in a browser ------------------------------------------------------------

def _chromium():
    render = load_render_script()
    try:
        return render.find_chromium()
    except render.RenderError:
        return None


needs_chromium = pytest.mark.skipif(_chromium() is None,
                                    reason="chromium not on PATH (scripts/bootstrap.sh --browser)")


@pytest.fixture(scope="module")
def render():
    return load_render_script()


@pytest.mark.browser
@needs_chromium
@pytest.mark.parametrize("dark", [False, True], ids=["light", "dark"])
def test_builder_views_lay_out_in_chromium(render, tmp_path, dark):
    blocks = [render.sample_driver_html(current={"Creation Options": {"COMPRESS": "LZW"}}),
              render.sample_registry_html(head=5, tail=5)]
    problems, facts = render.check_layout(blocks, dark=dark)
    assert problems == []
    options, registry = facts["tables"][0], facts["tables"][-1]
    assert options["cls"] == "kelvo-opts" and options["rows"] > 30
    assert registry["cls"] == "kelvo-grid" and registry["rows"] == 1 + 5 + 1 + 5
    assert set(registry["widths"]) == {6}
    assert facts["details"] == facts["summaries"] == 2
    png = render.render(blocks, tmp_path / "view.png", dark=dark, size=(1000, 700))
    problems, stats = render.check_png(png, (1000, 700))
    assert problems == []
    background = (17, 17, 17) if dark else (255, 255, 255)
    assert stats["background"] == background
    assert png.with_suffix(".html").read_text(encoding="utf-8").count('class="kelvo-cell"') == 2


@pytest.fixture(scope="module")
def dataset_blocks(render):
    from osgeo import gdal
    if gdal.GetDriverByName("netCDF") is None:
        pytest.skip("this GDAL has no netCDF driver")
    return render.dataset_html()  # raster, vector, arrays, subdatasets, closed


@pytest.mark.browser
@needs_chromium
@pytest.mark.parametrize("dark", [False, True], ids=["light", "dark"])
def test_dataset_views_lay_out_in_chromium(render, dataset_blocks, tmp_path, dark):
    blocks = dataset_blocks
    problems, facts = render.check_layout(blocks, dark=dark)
    assert problems == []
    assert len(facts["blocks"]) == 5 and facts["details"] == facts["summaries"] == 4
    tables = [(t["cls"], t["rows"], set(t["widths"]), t["firstHead"]) for t in facts["tables"]]
    assert tables == [("kelvo-grid", 1 + 3, {6}, "THEAD"), ("kelvo-grid", 1 + 2, {6}, "THEAD"),
                      ("kelvo-grid", 1 + 2, {6}, "THEAD"), ("kelvo-grid", 1 + 2, {2}, "THEAD")]
    # The closed view is its summary rows and the state, not an empty frame.
    heights = [b["height"] for b in facts["blocks"]]
    assert 0 < heights[4] < min(heights[:4])
    dom, _ = render.dump_dom(blocks, dark=dark)
    text = html.unescape(dom)
    for shown in ("WGS 84 / UTM zone 33N (EPSG:32633)", "400 \u00d7 300 pixels", "Line String",
                  "(time: 12, lat: 180, lon: 360)", "population (Integer64)",
                  "long_name = air temperature", ":precipitation", ">closed<", ">read-only<"):
        assert shown in text
    png = render.render(blocks, tmp_path / "datasets.png", dark=dark, size=(900, 1500))
    problems, stats = render.check_png(png, (900, 1500))
    assert problems == []
    assert stats["background"] == ((17, 17, 17) if dark else (255, 255, 255))
    assert png.with_suffix(".html").read_text(encoding="utf-8").count('class="kelvo-cell"') == 5


def _front_end(template):
    """Whether nbconvert's ``template`` and the CSS it needs are here."""
    try:
        from nbconvert.exporters import HTMLExporter
        HTMLExporter(template_name=template).template  # noqa: B018 - loads it or raises
        if template == "classic":
            load_render_script().classic_notebook_css()
    except Exception:
        return False
    return True


_FRONT_ENDS = [pytest.param(t, d, id=f"{t}-{'dark' if d else 'light'}",
                            marks=pytest.mark.skipif(not _front_end(t), reason=(
                                f"nbconvert's {t} template or its CSS is missing "
                                "(scripts/bootstrap.sh --notebook)")))
               for t, d in (("lab", False), ("lab", True), ("classic", False))]

# The rules in the views' stylesheet that answer JupyterLab's floated dt/dd.
_UNFLOAT = re.compile(r"[^{}]*\{float:none;width:auto;padding:0\}")
_NOWRAP = ("dt{margin:0;opacity:.7;font-weight:normal;white-space:nowrap}",
           "dt{margin:0;opacity:.7;font-weight:normal}")


def _all_views(render, dataset_blocks):
    return dataset_blocks + [render.sample_driver_html(), render.sample_registry_html()]


@pytest.mark.browser
@needs_chromium
@pytest.mark.parametrize("template, dark", _FRONT_ENDS)
def test_views_lay_out_inside_the_notebook_front_ends(render, dataset_blocks, template, dark):
    # The classic notebook has no dark theme of its own.
    problems, facts = render.check_layout(_all_views(render, dataset_blocks), dark=dark,
                                          notebook=template)
    assert problems == []
    labels = {label["text"]: label for label in facts["labels"]}
    assert {"Coordinate system", "On close", "Raster size", "Subdatasets", "Rasters"} <= set(labels)
    assert all(label["lines"] == 1 for label in labels.values())
    assert all(label["height"] < 1.5 * label["lineHeight"] for label in labels.values())
    assert set(facts["summaryDisplays"]) == {"list-item"}


@pytest.mark.browser
@needs_chromium
@pytest.mark.skipif(not _front_end("lab"), reason="nbconvert's lab template is missing")
def test_the_lab_page_carries_jupyterlabs_rules(render, dataset_blocks):
    # Without the views' answer to them, labels break, as they did before it.
    blocks = _all_views(render, dataset_blocks)
    bare = [_UNFLOAT.sub("", b).replace(*_NOWRAP) for b in blocks]
    assert all(bare_block != block for bare_block, block in zip(bare, blocks))
    problems, _ = render.check_layout(bare, notebook="lab")
    assert any("label 'Coordinate system' takes 2 lines" in p for p in problems), problems


@pytest.mark.browser
@needs_chromium
def test_the_layout_check_catches_faults(render, tmp_path):
    bad = ('<div class="kelvo-repr"><table><tr><td>a</td><td>b</td></tr>'
           '<tr><td>c</td></tr></table><details><p>x</p></details>'
           '<img src="data:," onerror="undefined_function()"></div>')
    problems, _ = render.check_layout(bad)
    joined = "\n".join(problems)
    assert "ragged" in joined
    assert "undefined_function" in joined
    assert "stylesheet did not apply" in joined
    blank = render.render("", tmp_path / "blank.png", size=(400, 300))
    problems, stats = render.check_png(blank, (400, 300))
    assert problems == ["PNG is one uniform colour"] and stats["colours"] == 1
    assert render.check_png(blank, (401, 300))[0][0].startswith("PNG is 400x300")


@pytest.mark.browser
@needs_chromium
def test_png_reader_on_a_known_picture(render, tmp_path):
    box = ('<div style="position:absolute;left:0;top:0;width:100px;height:50px;'
           'background:rgb(255,0,0)"></div>')
    png = render.render(box, tmp_path / "box.png", size=(300, 200))
    width, height, channels, rows = render.read_png(png)
    assert (width, height) == (300, 200)
    red = bytes([255, 0, 0])
    counts = [sum(row[i:i + 3] == red for i in range(0, len(row), channels)) for row in rows]
    assert counts[:50] == [100] * 50 and counts[50:] == [0] * 150
    data = bytearray(png.read_bytes())
    data[40] ^= 0xFF
    broken = tmp_path / "broken.png"
    broken.write_bytes(bytes(data))
    with pytest.raises((ValueError, zlib.error)):
        render.read_png(broken)


@pytest.mark.browser
@needs_chromium
def test_extension_views_lay_out_in_chromium(render, tmp_path):
    try:
        from kelvo._algos.geo.driver import DriveStatistics, Driver
    except ImportError:
        pytest.skip("extension not built")
    blocks = [Driver("GTiff")._repr_html_(), DriveStatistics()._repr_html_()]
    problems, facts = render.check_layout(blocks)
    assert problems == []
    assert facts["details"] >= 1 and facts["tables"]
    dom, _ = render.dump_dom(blocks)
    assert "COMPRESS" in html.unescape(dom)
    png = render.render(blocks, tmp_path / "ext.png")
    assert render.check_png(png)[0] == []


@pytest.mark.browser
def test_screenshot_script_renders_the_real_views(tmp_path):
    """The script a person runs to look at the views: the registry report and a driver."""
    if shutil.which(os.environ.get("KELVO_CHROMIUM", "chromium")) is None:
        pytest.skip("chromium is not on PATH")
    pytest.importorskip("kelvo._algos.geo.driver", reason="extension not built")
    out = tmp_path / "views.png"
    proc = subprocess.run([sys.executable, str(ROOT / "scripts" / "render_html.py"),
                           "-o", str(out), "--check"],
                          capture_output=True, text=True, timeout=180, cwd=ROOT)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    page = (tmp_path / "views.html").read_text(encoding="utf-8")
    assert "GTiff" in page and "COMPRESS" in page and "Total" in page
    assert "elevation.tif" in page and "Arrays" in page and ">closed<" in page
    render = load_render_script()
    width, height, channels, rows = render.read_png(out)
    # As tall as the page, past the old 900 px cut, with the page's bottom
    # margin below the last view rather than a view cut off at the edge.
    assert width == 1200 and height > 900
    assert f"({width}x{height})" in proc.stdout
    background = rows[0][:channels]
    assert all(row == background * width for row in rows[-10:])
