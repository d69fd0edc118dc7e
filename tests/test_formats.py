"""kelvo._algos.geo.formats against the real GDAL, on files made here."""
from __future__ import annotations

import ctypes
import json
import os
import subprocess
import sys
import warnings
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest
from geo_samples import EXPECTED, MISSING, make_samples
from osgeo import gdal

from kelvo._algos.geo import formats
from kelvo._algos.geo.driver import Driver, DriveStatistics
from kelvo._algos.geo.error import GDALWarning


def names(drivers):
    return [d.name for d in drivers]


def gdal_says(name, item):
    return (gdal.GetDriverByName(name).GetMetadataItem(item) or "").upper() == "YES"


def prefix_writers(prefix, kind=None):
    """The drivers GDAL says take names starting with ``prefix`` and write, in registry order."""
    found = []
    for i in range(gdal.GetDriverCount()):
        g = gdal.GetDriver(i)
        if (g.GetMetadataItem("DMD_CONNECTION_PREFIX") or "").upper() != prefix.upper():
            continue
        if not (gdal_says(g.ShortName, "DCAP_CREATE") or gdal_says(g.ShortName, "DCAP_CREATECOPY")):
            continue
        if kind is None or gdal_says(g.ShortName, "DCAP_" + kind.upper()):
            found.append(g.ShortName)
    return found


def registry_position():
    stats = DriveStatistics()
    return {d.name: i for i, d in enumerate(stats)}


# ---------------------------------------------------------------- writers

def test_writers_are_the_create_or_createcopy_drivers_of_each_kind_in_registry_order():
    pos = registry_position()
    for kind in (None, "raster", "vector"):
        found = formats.writers(kind)
        assert found and all(isinstance(d, Driver) for d in found)
        assert [pos[n] for n in names(found)] == sorted(pos[n] for n in names(found))
        for d in found:
            raw = gdal.GetDriverByName(d.name)
            assert "YES" in (raw.GetMetadataItem("DCAP_CREATE"), raw.GetMetadataItem("DCAP_CREATECOPY"))
            if kind:
                assert raw.GetMetadataItem("DCAP_" + kind.upper()) == "YES"
    both = set(names(formats.writers()))
    assert both == set(names(formats.writers("raster"))) | set(names(formats.writers("vector")))
    # CreateCopy-only writers count: that is how COG, PNG and JPEG write.
    raster = names(formats.writers("raster"))
    for name in ("GTiff", "COG", "PNG", "JPEG"):
        assert name in raster
    # COG writes by CreateCopy alone before GDAL 3.11, and can Create from then on.
    assert ("COG" in [d.name for d in DriveStatistics().creatables]) == gdal_says("COG", "DCAP_CREATE")
    assert "ESRI Shapefile" not in raster and "ESRI Shapefile" in names(formats.writers("vector"))
    # Read-only drivers are not writers.
    assert "HDF5" not in both and "AVCBin" not in both


@pytest.mark.parametrize("kind", ["Raster", "multidimensional", "", 1, b"raster"])
def test_an_unknown_kind_is_refused_naming_the_accepted_ones(kind):
    for fn, args in ((formats.writers, ()), (formats.drivers_for, ("x.tif",)),
                     (formats.identify, ("x.tif",)), (formats.table, ())):
        with pytest.raises(ValueError) as err:
            fn(*args, kind=kind)
        assert str(err.value) == f'kind must be None, "raster" or "vector", not {kind!r}'


# ------------------------------------------------------------ drivers_for

@pytest.mark.parametrize("name, kind, expected", [
    ("out.tif", None, ["GTiff", "COG"]),
    ("OUT.TIFF", "raster", ["GTiff", "COG"]),
    ("out.tif", "vector", []),
    ("roads.gpkg", None, ["GPKG"]),
    ("roads.gpkg", "raster", ["GPKG"]),
    ("a.shp", None, ["ESRI Shapefile"]),
    ("a.shp", "raster", []),
    ("a.shp.zip", None, ["ESRI Shapefile"]),
    ("x.nc", None, ["netCDF"]),
    ("x.db", None, ["SQLite"]),          # not the shapefile's .dbf
    ("x.dbf", None, ["ESRI Shapefile"]),
    ("x.b", None, []),                    # no partial extension match
    ("tif", None, []),                    # an extension is preceded by a dot
    # PostgreSQL; PostGISRaster too where GDAL gives it the prefix and CreateCopy (3.11+).
    ("pg:dbname=gis", None, prefix_writers("PG:")),
    ("PG:dbname=gis", "raster", prefix_writers("PG:", "raster")),
    ("PG:dbname=gis", "vector", ["PostgreSQL"]),
    ("dir/out.tif/", None, ["GTiff", "COG"]),
    ("", None, []),
    ("x.unknown", None, []),
])
def test_drivers_for_names(name, kind, expected):
    assert names(formats.drivers_for(name, kind)) == expected


def test_drivers_for_takes_bytes_and_path_objects_and_only_those():
    assert names(formats.drivers_for(b"out.tif")) == ["GTiff", "COG"]
    assert names(formats.drivers_for(Path("data") / "roads.gpkg")) == ["GPKG"]
    with pytest.raises(TypeError, match="str, bytes or os.PathLike"):
        formats.drivers_for(12)


def test_drivers_for_agrees_with_the_raw_metadata_for_every_listed_extension():
    # Read straight from GDAL, not through the module: for each extension any
    # writer lists, the writers listing it, in registry order.
    raw = [gdal.GetDriver(i) for i in range(gdal.GetDriverCount())]
    writes = [d for d in raw
              if "YES" in (d.GetMetadataItem("DCAP_CREATE"), d.GetMetadataItem("DCAP_CREATECOPY"))
              and "YES" in (d.GetMetadataItem("DCAP_RASTER"), d.GetMetadataItem("DCAP_VECTOR"))]
    listed = {d.ShortName: (d.GetMetadataItem("DMD_EXTENSIONS") or "").lower().split()
              for d in writes}
    exts = sorted({e for es in listed.values() for e in es})
    assert len(exts) > 50
    for ext in exts:
        expected = [d.ShortName for d in writes if ext in listed[d.ShortName]]
        assert names(formats.drivers_for("Some.Name." + ext.upper())) == expected, ext


def test_the_first_raster_driver_is_the_one_gdal_translate_picks(tmp_path):
    src = gdal.GetDriverByName("MEM").Create("", 4, 3, 1)
    for name in ("a.tif", "b.png", "c.img"):
        out = tmp_path / name
        ds = gdal.Translate(str(out), src)   # no format given: GDAL picks
        picked = ds.GetDriver().ShortName
        ds = None
        assert formats.drivers_for(out, "raster")[0].name == picked


# --------------------------------------------------------------- identify

@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    return make_samples(tmp_path_factory.mktemp("samples"))


def test_identify_each_sample_without_opening_it(gdal_exceptions, samples):
    found = {name: formats.identify(path) for name, path in samples.items()}
    assert {n: d and d.name for n, d in found.items()} == EXPECTED
    assert all(isinstance(d, Driver) for d in found.values() if d is not None)
    # The truncated GeoTIFF cannot be opened, yet GDAL knows whose it is.
    was_on = gdal.GetUseExceptions()
    gdal.DontUseExceptions()
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        assert gdal.OpenEx(str(samples["truncated.tif"])) is None
    finally:
        gdal.PopErrorHandler()
        gdal.UseExceptions() if was_on else None


@pytest.mark.parametrize("name, raster, vector", [
    ("image.tif", "GTiff", None),
    ("roads.gpkg", "GPKG", "GPKG"),
    ("points.shp", None, "ESRI Shapefile"),
    ("climate.zarr", "Zarr", None),
])
def test_identify_by_kind(samples, name, raster, vector):
    for kind, expected in (("raster", raster), ("vector", vector)):
        d = formats.identify(samples[name], kind)
        assert (d and d.name) == expected


def test_identify_takes_str_bytes_and_paths(samples):
    path = samples["image.tif"]
    for given in (path, str(path), bytes(path)):
        assert formats.identify(given).name == "GTiff"


def test_identify_a_missing_path_raises_file_not_found(gdal_exceptions, tmp_path):
    for missing in (tmp_path / MISSING, str(tmp_path / "no" / "such" / "dir"), "",
                    "/vsimem/kelvo-test/nothing.tif", "/vsizip/nothing.zip/a.tif"):
        with pytest.raises(FileNotFoundError) as err:
            formats.identify(missing)
        assert err.value.filename == os.fsdecode(missing)
        assert "No such file or directory" in str(err.value)


def test_identify_asks_gdal_about_virtual_files(gdal_exceptions, samples):
    gdal.FileFromMemBuffer("/vsimem/kelvo-test/x.tif", samples["image.tif"].read_bytes())
    gdal.FileFromMemBuffer("/vsimem/kelvo-test/x.txt", b"just some words\n")
    try:
        assert formats.identify("/vsimem/kelvo-test/x.tif").name == "GTiff"
        assert formats.identify("/vsimem/kelvo-test/x.txt") is None
    finally:
        gdal.Unlink("/vsimem/kelvo-test/x.tif")
        gdal.Unlink("/vsimem/kelvo-test/x.txt")


def test_names_a_driver_recognises_are_identified_though_no_file_is_there():
    assert formats.identify("PG:dbname=nothing", "vector").name == "PostgreSQL"
    assert formats.identify('NETCDF:"nothing.nc":temperature').name == "netCDF"


# ------------------------------------------------------------ table/frame

def _raw(d, item):
    return d.GetMetadataItem(item) or ""


def _yes(d, item):
    return _raw(d, item).upper() == "YES"


def _option_names(d, item):
    text = _raw(d, item)
    # A name listed twice (DGN lists two) is one option.
    return list(dict.fromkeys(o.get("name") for o in ET.fromstring(text).iter("Option"))
                ) if text else []


@pytest.fixture(scope="module")
def records():
    return formats.table()


def test_table_has_one_plain_record_per_driver_in_registry_order(records):
    assert [r["name"] for r in records] == [gdal.GetDriver(i).ShortName
                                           for i in range(gdal.GetDriverCount())]
    assert json.loads(json.dumps(records)) == records
    for r in records:
        assert tuple(r) == formats.COLUMNS
        for key in ("raster", "vector", "multidimensional", "open", "create", "create_copy",
                    "virtual_io", "subdatasets", "multiple_layers"):
            assert type(r[key]) is bool, (r["name"], key)
        for key in ("extensions", "creation_dtypes", "creation_field_types", "sql_dialects",
                    "creation_options", "open_options", "layer_creation_options"):
            assert type(r[key]) is list and all(type(v) is str for v in r[key]), (r["name"], key)
        for key in ("connection_prefix", "help_url"):
            assert r[key] is None or (type(r[key]) is str and r[key])


def test_table_agrees_with_gdals_raw_metadata_for_every_driver(gdal_exceptions):
    records = formats.table()
    # Read independently of the driver module: the raw binding and the XML.
    for r, d in zip(records, (gdal.GetDriver(i) for i in range(gdal.GetDriverCount()))):
        vector = _yes(d, "DCAP_VECTOR")
        assert r == {
            "name": d.ShortName,
            "long_name": _raw(d, "DMD_LONGNAME"),
            "raster": _yes(d, "DCAP_RASTER"),
            "vector": vector,
            "multidimensional": _yes(d, "DCAP_MULTIDIM_RASTER"),
            "open": _yes(d, "DCAP_OPEN"),
            "create": _yes(d, "DCAP_CREATE"),
            "create_copy": _yes(d, "DCAP_CREATECOPY"),
            "update": r["update"],            # its own test below
            "virtual_io": _yes(d, "DCAP_VIRTUALIO"),
            "subdatasets": _yes(d, "DMD_SUBDATASETS"),
            "extensions": _raw(d, "DMD_EXTENSIONS").split() or _raw(d, "DMD_EXTENSION").split(),
            "connection_prefix": _raw(d, "DMD_CONNECTION_PREFIX") or None,
            "help_url": ("https://gdal.org/" + _raw(d, "DMD_HELPTOPIC")
                         if _raw(d, "DMD_HELPTOPIC") else None),
            "creation_dtypes": _raw(d, "DMD_CREATIONDATATYPES").split(),
            "creation_field_types": _raw(d, "DMD_CREATIONFIELDDATATYPES").split(),
            "sql_dialects": _raw(d, "DMD_SUPPORTED_SQL_DIALECTS").split(),
            "multiple_layers": _yes(d, "DCAP_MULTIPLE_VECTOR_LAYERS"),
            "creation_options": _option_names(d, "DMD_CREATIONOPTIONLIST"),
            "open_options": _option_names(d, "DMD_OPENOPTIONLIST"),
            "layer_creation_options": (_option_names(d, "DS_LAYER_CREATIONOPTIONLIST")
                                       if vector else []),
        }, d.ShortName


def test_table_spot_checks(records):
    by = {r["name"]: r for r in records}
    gtiff, gpkg, shp = by["GTiff"], by["GPKG"], by["ESRI Shapefile"]
    assert gtiff["extensions"] == ["tif", "tiff"] and "COMPRESS" in gtiff["creation_options"]
    assert gtiff["help_url"] == "https://gdal.org/drivers/raster/gtiff.html"
    assert gpkg["raster"] and gpkg["vector"] and gpkg["multiple_layers"]
    assert gpkg["sql_dialects"] == ["NATIVE", "OGRSQL", "SQLITE"]
    assert "GEOMETRY_NAME" in gpkg["layer_creation_options"]
    assert "SHPT" in shp["layer_creation_options"]
    assert by["COG"]["create_copy"] and by["COG"]["create"] is gdal_says("COG", "DCAP_CREATE")
    assert by["PostgreSQL"]["connection_prefix"] == "PG:"
    assert by["Zarr"]["multidimensional"]


def test_configured_creation_defaults_do_not_change_the_table(monkeypatch, records):
    from kelvo._algos.geo import env
    monkeypatch.setitem(env.RasterConfig["creation.options"], "GTiff", {"COMPRESS": "LZW"})
    assert formats.table() == records


@pytest.mark.parametrize("kind, flag", [("raster", "raster"), ("vector", "vector")])
def test_table_by_kind(records, kind, flag):
    assert formats.table(kind) == [r for r in records if r[flag]]


def test_update_is_unknown_before_gdal_publishes_it(monkeypatch, mem_says_it_updates):
    real = int(gdal.VersionInfo("VERSION_NUM"))
    for version, others in (("3060200", None), ("3100300", None), ("3110000", False),
                            ("3120100", False)):
        monkeypatch.setattr(gdal, "VersionInfo", lambda what="VERSION_NUM", v=version: v)
        update = {r["name"]: r["update"] for r in formats.table()}
        assert update.pop("MEM") is True, version
        if real < 3110000:   # then no other driver publishes the flag
            assert set(update.values()) == {others}, version


def test_the_running_gdal_decides(records):
    if int(gdal.VersionInfo("VERSION_NUM")) >= 3110000:
        assert {type(r["update"]) for r in records} == {bool}
    else:
        assert {r["update"] for r in records} == {None}


def test_frame_is_the_table_indexed_by_name(records):
    pandas = pytest.importorskip("pandas", reason="needs pandas (Debian: python3-pandas)")
    df = formats.frame()
    assert isinstance(df, pandas.DataFrame) and df.index.name == "name"
    assert list(df.columns) == list(formats.COLUMNS[1:])
    assert df.reset_index().to_dict("records") == records
    assert df.loc["GTiff", "extensions"] == ["tif", "tiff"]
    # None before GDAL 3.11; from then on a column of bools (numpy's, in pandas).
    assert df.loc["GTiff", "update"] in (None, True, False)
    assert df.loc["GTiff", "update"] == {r["name"]: r for r in records}["GTiff"]["update"]
    vec = formats.frame("vector")
    assert list(vec.index) == [r["name"] for r in records if r["vector"]]


def test_frame_without_pandas_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)   # makes "import pandas" fail
    with pytest.raises(ImportError) as err:
        formats.frame()
    assert "python3-pandas" in str(err.value) and "formats.table()" in str(err.value)
    assert err.value.name == "pandas"


# ------------------------------------------------- the registry's HTML view

def _updatable_cells(html):
    from test_html import Parsed
    grid = Parsed(html).tables[0]
    head = [c["text"] for c in grid[0]]
    col = head.index("updatable")
    return [row[col]["text"] for row in grid[1:] if len(row) == len(head)], len(grid), \
        {len(row) for row in grid}


@pytest.fixture
def mem_says_it_updates():
    """One driver that publishes DCAP_UPDATE, as drivers do from GDAL 3.11."""
    mem = gdal.GetDriverByName("MEM")
    was = mem.GetMetadataItem("DCAP_UPDATE")
    mem.SetMetadataItem("DCAP_UPDATE", "YES")
    yield
    mem.SetMetadataItem("DCAP_UPDATE", was)


@pytest.mark.parametrize("version", ["3060200", "3100300", "3110000"])
def test_registry_report_and_table_agree_on_update(monkeypatch, mem_says_it_updates, version):
    from kelvo._algos.geo import env
    monkeypatch.setattr(env, "JupyterShowMaxShape", (0, 10))   # a row for every driver
    monkeypatch.setattr(gdal, "VersionInfo", lambda what="VERSION_NUM": version)
    stats = DriveStatistics()
    cells, rows, widths = _updatable_cells(stats._repr_html_())
    shown = {True: "\u2713 Yes", False: "\u2717 No", None: "? unknown"}
    update = [r["update"] for r in formats.table()]
    assert cells == [shown[u] for u in update]
    assert update[[d.name for d in stats].index("MEM")] is True
    assert ("? unknown" in cells) == (version < "3110000")
    # The report keeps its shape: the header and one seven-cell row per driver.
    assert (rows, widths) == (len(stats) + 1, {7})


def test_a_driver_that_says_it_updates_shows_yes_in_any_gdal(monkeypatch):
    from kelvo._algos.geo.gdata import KELVOHTMLTable
    monkeypatch.setattr(gdal, "VersionInfo", lambda what="VERSION_NUM": "3060200")
    table = KELVOHTMLTable(3, 1)
    table.add_row([0, "A", True, False])
    table.add_row([1, "B", False, False])
    table.add_head(["", "name", "updatable", "creatable"])
    from test_html import Parsed
    grid = [[c["text"] for c in row] for row in Parsed(table.to_html()).tables[0]]
    assert grid[1:] == [["0", "A", "\u2713 Yes", "\u2717 No"],
                        ["1", "B", "? unknown", "\u2717 No"]]


# ------------------------------------------- identify against GDAL's answers

def _quietly(fn, *args):
    """GDAL's own answer, with its exceptions off and its messages dropped."""
    was_on = gdal.GetUseExceptions()
    gdal.DontUseExceptions()
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        return fn(*args)
    finally:
        gdal.PopErrorHandler()
        if was_on:
            gdal.UseExceptions()


def _snapshot(folder):
    return {p: (p.stat().st_size, p.stat().st_mtime_ns) for p in Path(folder).rglob("*")}


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """A sample from every driver that writes a file by name (written in a
    subprocess: a driver could take the process down)."""
    folder = tmp_path_factory.mktemp("every-writer")
    proc = subprocess.run([sys.executable, str(Path(__file__).with_name("every_writer.py")),
                           str(folder)], capture_output=True, text=True, timeout=300, check=True)
    samples = json.loads(proc.stdout)
    assert len(samples) > 40, proc.stderr
    return samples


_KIND_FLAGS = {None: 0, "raster": gdal.OF_RASTER, "vector": gdal.OF_VECTOR}


def test_identify_is_gdals_identify_on_every_writers_sample(gdal_exceptions, written):
    differ = []
    for path, writer, _ in written:
        for kind, flags in _KIND_FLAGS.items():
            theirs = _quietly(gdal.IdentifyDriverEx, path, flags)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", GDALWarning)
                ours = formats.identify(path, kind)
            if (ours and ours.name) != (theirs and theirs.ShortName):
                differ.append((writer, kind, ours, theirs))
    assert differ == []


def test_identify_open_is_the_driver_a_read_only_open_picks_and_writes_nothing(
        gdal_exceptions, written):
    folder = Path(written[0][0]).parent
    before = _snapshot(folder)
    ours = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", GDALWarning)
        for path, _, _ in written:
            for kind in _KIND_FLAGS:
                d = formats.identify(path, kind, open=True)
                ours[path, kind] = d and d.name
    assert _snapshot(folder) == before     # no .aux.xml, no journal, nothing touched
    for (path, kind), name in ours.items():
        ds = _quietly(gdal.OpenEx, path, _KIND_FLAGS[kind])
        assert name == (ds and ds.GetDriver().ShortName), (path, kind)
    # Where the two modes part: a kind GDAL's Identify claims but no open gives.
    gpkg = next(p for p, w, k in written if (w, k) == ("GPKG", "raster"))
    assert formats.identify(gpkg, "vector").name == "GPKG"
    assert formats.identify(gpkg, "vector", open=True) is None


def test_identify_answers_none_where_gdal_answers_none(gdal_exceptions, tmp_path):
    # Asked as vector, a PCRaster map makes a driver fail with a PROJ error
    # on the way: GDAL's answer is still "none", as a warning.
    path = tmp_path / "x.map"
    src = gdal.GetDriverByName("MEM").Create("", 4, 3, 1, gdal.GDT_Float32)
    gdal.GetDriverByName("PCRaster").CreateCopy(str(path), src)
    for open_ in (False, True):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert formats.identify(path, "vector", open=open_) is None
        assert all(w.filename == __file__ for w in caught), caught   # the caller's line
        assert formats.identify(path, "raster", open=open_).name == "PCRaster"


def test_gdals_messages_reach_the_caller_as_warnings_at_the_callers_line(
        gdal_exceptions, samples):
    # Opening the damaged GeoTIFF, libtiff complains, and no driver opens it.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert formats.identify(samples["truncated.tif"], open=True) is None
    assert [w.category for w in caught] and {w.category for w in caught} == {GDALWarning}
    assert {w.filename for w in caught} == {__file__}
    assert any("TIFF" in str(w.message) for w in caught), [str(w.message) for w in caught]


# --------------------------------------------------- names identify refuses

@pytest.mark.parametrize("open_", [False, True])
def test_identify_refuses_a_nul_instead_of_answering_for_the_name_cut_short(samples, open_):
    keep = str(samples["image.tif"])
    for name in (keep + "\0.nothing", os.fsencode(keep) + b"\0.x"):
        with pytest.raises(ValueError, match="embedded null character"):
            formats.identify(name, open=open_)
    with pytest.raises(ValueError, match="embedded null character"):
        formats.drivers_for("keep.png\0.tif")


def test_identify_names_that_are_not_utf8(gdal_exceptions, samples, tmp_path):
    raw = os.fsencode(tmp_path) + b"/caf\xe9.tif"     # Latin-1, as old archives hold
    try:
        Path(os.fsdecode(raw)).write_bytes(samples["image.tif"].read_bytes())
    except (OSError, UnicodeError):
        pytest.skip("this file system refuses names that are not UTF-8")
    for given in (raw, os.fsdecode(raw), Path(os.fsdecode(raw))):
        assert formats.identify(given).name == "GTiff"
        assert formats.identify(given, open=True).name == "GTiff"
    missing = os.fsencode(tmp_path) + b"/gon\xe9.tif"
    with pytest.raises(FileNotFoundError) as err:
        formats.identify(missing)
    assert err.value.filename == os.fsdecode(missing)


_NEVER_READ = r"""
import os, socket, sys, zipfile
from kelvo._algos.geo import formats
folder, tif = sys.argv[1], sys.argv[2]
fifo, sock, link = (os.path.join(folder, n) for n in ("pipe.tif", "sock.tif", "link.tif"))
os.mkfifo(fifo)
socket.socket(socket.AF_UNIX).bind(sock)
os.symlink(fifo, link)
streams = [fifo, sock, link, "/dev/null", "/vsistdin/", "/vsigzip/" + fifo,
           "/vsitar//vsigzip/" + fifo, "/vsizip/{" + fifo + "}/x.tif", "/vsizip/" + link + "/x.tif"]
for path in streams:
    for kind in (None, "raster", "vector"):
        for open_ in (False, True):
            print(formats.identify(path, kind, open=open_))
with zipfile.ZipFile(os.path.join(folder, "a.zip"), "w") as z:
    z.write(tif, "x.tif")
print(formats.identify("/vsizip/" + os.path.join(folder, "a.zip") + "/x.tif").name)
"""


def _env():
    """The environment of a child interpreter that imports the checkout."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        filter(None, [str(Path(__file__).resolve().parents[1]), os.environ.get("PYTHONPATH")])))


def test_identify_never_reads_a_fifo_socket_device_or_standard_input(samples, tmp_path):
    # Each of these blocks whoever reads it (standard input is a pipe kept
    # open here): run where a hang ends.
    read_end, write_end = os.pipe()
    try:
        proc = subprocess.run([sys.executable, "-c", _NEVER_READ, str(tmp_path),
                               str(samples["image.tif"])], env=_env(), stdin=read_end,
                              capture_output=True, text=True, timeout=60)
    finally:
        os.close(read_end)
        os.close(write_end)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["None"] * 54 + ["GTiff"]


# ------------------------------------------ drivers_for against GDAL's helpers

def _whole_or_prefix(name, driver):
    """Whether ``name`` ends in one of the driver's listed extensions, whole."""
    d = gdal.GetDriverByName(driver)
    exts = (d.GetMetadataItem("DMD_EXTENSIONS") or "").lower().split()
    leaf = name.rstrip("/").rpartition("/")[2].lower()
    prefix = d.GetMetadataItem("DMD_CONNECTION_PREFIX")
    return any(leaf.endswith("." + e) for e in exts) or bool(
        prefix and name.lower().startswith(prefix.lower()))


def _oracle_names():
    exts = sorted({e for d in formats.writers() for e in formats.record(d)["extensions"]})
    assert len(exts) > 50
    names = []
    for ext in exts:
        names += [f"out.{ext}", f"dir/Out.{ext.upper()}/"]
    return names + ["out", "dir.tif/out", "PG:dbname=gis", "a.shp.zip", "x.b", ""]


def _compound_only(name, driver):
    """Whether ``name`` matches the driver by a listed compound extension that
    GDAL's helpers do not know (they know "shp.zip" and "gpkg.zip" alone)."""
    d = gdal.GetDriverByName(driver)
    leaf = name.rstrip("/").rpartition("/")[2].lower()
    return any("." in e and e not in ("shp.zip", "gpkg.zip") and leaf.endswith("." + e)
               for e in (d.GetMetadataItem("DMD_EXTENSIONS") or "").lower().split())


def _same_but_compounds(name, ours, theirs):
    # Deliberate: every compound extension a driver lists counts whole
    # ("out.mvt.gz" is MVT's), where GDAL's helpers only see the last one.
    extra = [d for d in ours if d not in theirs]
    assert all(_compound_only(name, d) for d in extra), (name, extra)
    assert [d for d in ours if d not in extra] == theirs, name


def test_drivers_for_agrees_with_osgeo_utils_get_output_drivers_for():
    util = pytest.importorskip("osgeo_utils.auxiliary.util")
    for name in _oracle_names():
        for kind, is_raster in (("raster", True), ("vector", False)):
            ours = names(formats.drivers_for(name, kind))
            # Deliberate: a trailing "/" (a folder dataset, x.zarr/) is ignored;
            # the helper ignores it for simple extensions (pathlib's suffix) but
            # not in its compound cases (".gpkg.zip", from GDAL 3.9).
            theirs = util.GetOutputDriversFor(name.rstrip("/"), is_raster=is_raster)
            if name.lower().rstrip("/").endswith(".vrt"):
                # Deliberate: GDAL's helper answers VRT for .vrt without asking
                # the registry, even for vector; ours asks (VRT writes rasters only).
                theirs = [d for d in theirs if d in ours]
            # Deliberate: GDAL 3.6's helper takes an extension found anywhere in
            # a driver's list ("b" in "bmp"); ours takes whole extensions only.
            theirs = [d for d in theirs if _whole_or_prefix(name, d)]
            _same_but_compounds(name, ours, theirs)


def _gdal_output_drivers_function():
    """GDAL's GDALGetOutputDriversForDatasetName (3.9+, C only), or None."""
    with open("/proc/self/maps") as maps:
        libs = {line.split()[-1] for line in maps if "/libgdal.so" in line}
    for lib in libs:
        fn = getattr(ctypes.CDLL(lib), "GDALGetOutputDriversForDatasetName", None)
        if fn is None:
            continue
        fn.restype = ctypes.POINTER(ctypes.c_char_p)
        fn.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_bool, ctypes.c_bool]
        destroy = ctypes.CDLL(lib).CSLDestroy
        destroy.argtypes = [ctypes.POINTER(ctypes.c_char_p)]

        def call(name, flags):
            found = fn(name.encode(), flags, False, False)
            try:
                return _strings(found)
            finally:
                destroy(found)
        return call
    return None


def _strings(array):
    """A NULL-terminated C list of strings as a Python list."""
    out, i = [], 0
    while array and array[i] is not None:
        out.append(array[i].decode())
        i += 1
    return out


def test_drivers_for_agrees_with_gdals_own_function_where_it_has_one():
    fn = _gdal_output_drivers_function()
    if fn is None:
        pytest.skip(f"GDAL {gdal.__version__} has no GDALGetOutputDriversForDatasetName (3.9+)")
    for name in _oracle_names():
        for kind in ("raster", "vector"):
            ours = names(formats.drivers_for(name, kind))
            theirs = fn(name, _KIND_FLAGS[kind])
            if name.endswith("/"):
                # Deliberate: a trailing "/" names a folder dataset (x.zarr/,
                # x.gdb/); GDAL's function sees no extension there.
                assert theirs == [], name
                continue
            if kind == "vector":
                # GDAL's function also offers drivers that only translate vector
                # data into their format (DCAP_VECTOR_TRANSLATE_FROM), which
                # cannot write through Create or CreateCopy.
                theirs = [d for d in theirs if gdal.GetDriverByName(d).GetMetadataItem(
                    "DCAP_VECTOR_TRANSLATE_FROM") is None or d in ours]
            _same_but_compounds(name, ours, theirs)


# ---------------------------------------------- answers follow the registry

_REGISTRY_CHANGES = r"""
import json
from osgeo import gdal
from kelvo._algos.geo import formats
names = lambda ds: [d.name for d in ds]
seen = {"before": (names(formats.drivers_for("x.tif")), formats.table()[-1]["name"] != "GTiff")}
count = gdal.GetDriverCount()
gtiff = gdal.GetDriverByName("GTiff")
gtiff.Deregister()
gtiff.Register()                 # the same count, GTiff now last
assert gdal.GetDriverCount() == count
seen["re-registered"] = (names(formats.drivers_for("x.tif")), formats.table()[-1]["name"],
                         names(formats.writers("raster"))[-1])
mem = gdal.GetDriverByName("MEM")
mem.SetMetadataItem("DMD_EXTENSIONS", "kelvo")
mem.SetMetadataItem("DMD_CREATIONOPTIONLIST",
                    "<CreationOptionList><Option name='FIRST'/></CreationOptionList>")
first = next(r for r in formats.table() if r["name"] == "MEM")["creation_options"]
mem.SetMetadataItem("DMD_CREATIONOPTIONLIST",
                    "<CreationOptionList><Option name='SECOND'/></CreationOptionList>")
second = next(r for r in formats.table() if r["name"] == "MEM")["creation_options"]
seen["metadata"] = (names(formats.drivers_for("a.kelvo")), first, second)
print(json.dumps(seen))
"""


def test_answers_follow_registry_and_metadata_changes():
    # Deregistering and registering again keeps GDAL's driver count and
    # moves the driver: in a process of its own, the suite's registry stays.
    proc = subprocess.run([sys.executable, "-c", _REGISTRY_CHANGES], env=_env(),
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {
        "before": [["GTiff", "COG"], True],
        "re-registered": [["COG", "GTiff"], "GTiff", "GTiff"],
        "metadata": [["MEM"], ["FIRST"], ["SECOND"]],
    }
