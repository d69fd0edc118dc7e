"""kelvo._algos.geo.formats against the real GDAL, on files made here."""
from __future__ import annotations

import json
import os
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest
from geo_samples import EXPECTED, MISSING, make_samples
from osgeo import gdal

from kelvo._algos.geo import formats
from kelvo._algos.geo.driver import Driver, DriveStatistics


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
        for key in ("raster", "vector", "multidimensional", "create", "create_copy",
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
