"""``python3 -m kelvo._algos.geo``, run as a user runs it, on files made here."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from osgeo import gdal

from geo_samples import MISSING, make_samples
from kelvo._algos.geo import formats

if int(gdal.VersionInfo()) >= 3070000:
    # The command line chooses GDAL's exception mode, which from GDAL 3.7 also
    # imports gdal_array and so registers the NUMPY driver; the registry the
    # expected answers come from has to hold it too.
    try:
        import osgeo.gdal_array  # noqa: F401
    except ImportError:
        pass

ROOT = Path(__file__).resolve().parents[1]
# The checkout first, then whatever the suite runs with (another GDAL's binding).
PYTHONPATH = os.pathsep.join(filter(None, [str(ROOT), os.environ.get("PYTHONPATH")]))


def run(*args, check_status=None):
    """The command's (status, stdout, stderr), from the checkout's root,
    with stdout a pipe as in ``... | less``."""
    env = dict(os.environ, PYTHONPATH=PYTHONPATH, COLUMNS="100")
    proc = subprocess.run([sys.executable, "-m", "kelvo._algos.geo", *map(str, args)],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=120)
    assert "Traceback" not in proc.stderr, proc.stderr
    if check_status is not None:
        assert proc.returncode == check_status, (proc.returncode, proc.stdout, proc.stderr)
    return proc.returncode, proc.stdout, proc.stderr


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    return make_samples(tmp_path_factory.mktemp("cli-samples"))


# ---------------------------------------------------------------- formats

@pytest.mark.parametrize("flags, kind, writable", [
    ((), None, False),
    (("--raster",), "raster", False),
    (("--vector", "--writable"), "vector", True),
    (("--writable",), None, True),
])
def test_formats_json_is_the_table(flags, kind, writable):
    _, out, err = run("formats", "--json", *flags, check_status=0)
    writers = [d.name for d in formats.writers(kind)]
    expected = [r for r in formats.table(kind) if not writable or r["name"] in writers]
    assert json.loads(out) == expected and err == ""
    if writable:
        assert [r["name"] for r in expected] == writers
        assert all(r["create"] or r["create_copy"] for r in expected)


def gdal_code(name):
    """The command line's code letters, from GDAL's own metadata for driver ``name``."""
    g = gdal.GetDriverByName(name)
    yes = lambda item: (g.GetMetadataItem(item) or "").upper() == "YES"  # noqa: E731
    return "".join(c for c, on in (("r", yes("DCAP_OPEN")), ("w", yes("DCAP_CREATECOPY")),
                                   ("+", yes("DCAP_CREATE")), ("u", yes("DCAP_UPDATE")),
                                   ("v", yes("DCAP_VIRTUALIO")), ("s", yes("DMD_SUBDATASETS")))
                   if on)


def test_formats_lists_every_driver_on_an_aligned_line():
    _, out, _ = run("formats", check_status=0)
    lines = out.splitlines()
    head, body = lines[0], lines[1:gdal.GetDriverCount() + 1]
    assert head.split() == ["NAME", "KIND", "CODE", "LONG", "NAME"]
    starts = [head.index(word) for word in ("KIND", "CODE", "LONG NAME")]
    rows = {}
    for line in body:
        name, kind, code, long_name = (line[:starts[0]].rstrip(), line[starts[0]:starts[1]].rstrip(),
                                       line[starts[1]:starts[2]].rstrip(), line[starts[2]:])
        rows[name] = (kind, code, long_name)
    assert list(rows) == [gdal.GetDriver(i).ShortName for i in range(gdal.GetDriverCount())]
    # The code is GDAL's own flags, read from the GDAL at hand (GTiff "rw+vs"
    # on 3.6, "rw+uvs" once it publishes DCAP_UPDATE; COG creates from 3.11).
    assert {name: code for name, (_, code, _) in rows.items()} == {
        name: gdal_code(name) for name in rows}
    assert rows["GTiff"] == ("raster", gdal_code("GTiff"), "GeoTIFF")
    assert rows["GTiff"][1] in ("rw+vs", "rw+uvs")
    assert rows["COG"] == ("raster", gdal_code("COG"), "Cloud optimized GeoTIFF generator")
    assert rows["ESRI Shapefile"] == ("vector", gdal_code("ESRI Shapefile"), "ESRI Shapefile")
    assert rows["ESRI Shapefile"][1] in ("r+v", "r+uv")
    assert rows["GPKG"][0] == "raster,vector" and rows["Zarr"][0] == "raster,multidim"
    assert f"\n{gdal.GetDriverCount()} drivers. r: opens" in out
    if int(gdal.VersionInfo("VERSION_NUM")) < 3110000:
        assert not any("u" in code for _, code, _ in rows.values())
        assert f"GDAL {gdal.__version__} does not say which drivers update" in out
    assert "\x1b" not in out     # piped: no colour codes


def test_formats_filters():
    _, out, _ = run("formats", "--vector", "--writable", check_status=0)
    body, footer = out.split("\n\n")
    start = body.splitlines()[0].index("KIND")
    names = [line[:start].rstrip() for line in body.splitlines()[1:]]
    assert names == [d.name for d in formats.writers("vector")]
    assert footer.startswith(f"{len(names)} vector drivers that write. ")
    status, _, err = run("formats", "--raster", "--vector")
    assert status == 2 and "not allowed with argument" in err


# ----------------------------------------------------------------- format

def test_format_describes_one_driver_in_any_letter_case():
    _, out, _ = run("format", "gtiff", check_status=0)
    lines = out.splitlines()
    assert lines[0] == "GTiff: GeoTIFF"
    facts = dict(line.split(None, 1) if not line.startswith("  ") else
                 (line[2:21].strip(), line[21:]) for line in lines[1:15])
    assert facts["kind"] == "raster" and facts["creates"] == "yes (Create)"
    assert facts["extensions"] == "tif tiff"
    assert facts["help"] == "https://gdal.org/drivers/raster/gtiff.html"
    gtiff = next(r for r in formats.table() if r["name"] == "GTiff")
    assert f"\nCreation options ({len(gtiff['creation_options'])})\n  NAME " in out
    assert f"\nOpen options ({len(gtiff['open_options'])})\n  NAME " in out
    compress = next(line for line in lines if line.startswith("  COMPRESS "))
    assert compress.split()[1] == "string-select" and "NONE, LZW" in compress
    assert next(line for line in lines if line.startswith("  JPEG_QUALITY ")).split()[1:3] \
        == ["int", "75"]
    assert "Layer creation options" not in out       # a raster driver has no layers


def test_format_of_a_vector_driver_by_its_unquoted_name():
    _, out, _ = run("format", "ESRI", "shapefile", check_status=0)
    assert out.startswith("ESRI Shapefile\n")
    shp = next(r for r in formats.table() if r["name"] == "ESRI Shapefile")
    assert f"\nLayer creation options ({len(shp['layer_creation_options'])})\n" in out
    if not shp["creation_options"]:
        assert "\nCreation options: none\n" in out
    shpt = out[out.index("  SHPT "):]
    # A long list of values wraps under its own column.
    assert "POINT, ARC, POLYGON" in shpt.splitlines()[0] and "MULTIPATCH" in shpt


def test_format_json_has_the_record_and_the_full_option_lists():
    _, out, _ = run("format", "GPKG", "--json", check_status=0)
    data = json.loads(out)
    options = data.pop("options")
    assert data == next(r for r in formats.table() if r["name"] == "GPKG")
    assert [o["name"] for o in options["layer_creation_options"]] == data["layer_creation_options"]
    geometry = next(o for o in options["layer_creation_options"] if o["name"] == "GEOMETRY_NAME")
    assert geometry["type"] == "string" and geometry["default"] == "geom"


@pytest.mark.parametrize("name, hint", [
    ("Shapefile", "did you mean 'ESRI Shapefile'?"),
    ("GeoTIF", "did you mean 'GTiff' (GeoTIFF)?"),
    ("geopackage", "did you mean 'GPKG' (GeoPackage)?"),
    ("qqqqqqqqqq", None),
])
def test_format_of_an_unknown_name_exits_2_with_the_closest_name(name, hint):
    status, out, err = run("format", name)
    assert status == 2 and out == ""
    assert err.startswith(f"python3 -m kelvo._algos.geo format: no driver is named {name!r}")
    if hint:
        assert hint in err
    else:
        assert "did you mean" not in err
    assert "'python3 -m kelvo._algos.geo formats' lists every driver" in err


# -------------------------------------------------------- identify and for

def test_identify_each_sample(samples):
    status, out, _ = run("identify", *samples.values())
    lines = dict(line.rsplit(": ", 1) for line in out.splitlines())
    shown = {Path(p).name: v for p, v in lines.items()}
    assert shown == {
        "image.tif": "GTiff (GeoTIFF)", "truncated.tif": "GTiff (GeoTIFF)",
        "notes.txt": "not recognised", "roads.gpkg": "GPKG (GeoPackage)",
        "points.shp": "ESRI Shapefile", "climate.zarr": "Zarr",
        # Its long name is "ESRI FileGDB" on 3.6, longer on later GDALs.
        "parcels.gdb": f"OpenFileGDB ({gdal.GetDriverByName('OpenFileGDB').LongName})",
    }
    assert status == 1        # notes.txt is not recognised


@pytest.mark.parametrize("names, status", [
    (["image.tif", "roads.gpkg"], 0),
    (["image.tif", MISSING], 1),
    (["notes.txt"], 1),
])
def test_identify_exit_status(samples, names, status):
    paths = [samples.get(n, samples["image.tif"].parent / n) for n in names]
    _, out, _ = run("identify", *paths, check_status=status)
    assert len(out.splitlines()) == len(paths)
    if MISSING in names:
        assert f"{paths[-1]}: not found\n" in out


def test_identify_by_kind(samples):
    _, out, _ = run("identify", "--vector", samples["image.tif"], samples["points.shp"],
                    check_status=1)
    assert out.splitlines() == [f"{samples['image.tif']}: not recognised",
                                f"{samples['points.shp']}: ESRI Shapefile"]


@pytest.mark.parametrize("args, status, lines", [
    (("out.tif",), 0, ["GTiff  GeoTIFF", "COG    Cloud optimized GeoTIFF generator"]),
    (("roads.gpkg",), 0, ["GPKG  GeoPackage"]),
    (("a.shp", "--vector"), 0, ["ESRI Shapefile  ESRI Shapefile"]),
    (("--raster", "a.shp"), 1, []),
    (("x.unknown",), 1, []),
])
def test_for_lists_writers_best_first(args, status, lines):
    _, out, err = run("for", *args, check_status=status)
    assert out.splitlines() == lines
    if status:
        assert "no " in err and "driver writes" in err and repr(
            next(a for a in args if not a.startswith("--"))) in err


# ------------------------------------------------------------------ usage

@pytest.mark.parametrize("command", [(), ("formats",), ("format",), ("identify",), ("for",)])
def test_help_at_every_level(command):
    _, out, err = run(*command, "--help", check_status=0)
    assert out.startswith("usage: python3 -m kelvo._algos.geo") and err == ""
    if not command:
        for sub in ("formats", "format", "identify", "for"):
            assert f"\n    {sub} " in out


@pytest.mark.parametrize("args", [(), ("nonsense",), ("identify",), ("for",), ("format",)])
def test_a_wrong_command_line_exits_2_with_usage(args):
    status, out, err = run(*args)
    assert status == 2 and out == "" and err.startswith("usage: ")


def test_a_closed_pipe_ends_quietly():
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    proc = subprocess.run(
        f"{sys.executable} -m kelvo._algos.geo formats | head -n 2", shell=True, cwd=ROOT,
        env=env, capture_output=True, text=True, timeout=120)
    assert len(proc.stdout.splitlines()) == 2 and proc.stderr == ""


def test_identify_goes_on_past_a_path_gdal_fails_on(samples, monkeypatch, capsys):
    from kelvo._algos.geo import cli
    from kelvo._algos.geo.error import GDALError
    real = formats.identify

    def failing(path, kind=None):
        if str(path).endswith(".gpkg"):
            raise GDALError("IdentifyDriverEx failed: disk on fire")
        return real(path, kind)

    monkeypatch.setattr(formats, "identify", failing)
    status = cli.main(["identify", str(samples["roads.gpkg"]), str(samples["image.tif"])])
    out, err = capsys.readouterr()
    assert status == 1
    assert out.splitlines() == [f"{samples['roads.gpkg']}: not recognised",
                                f"{samples['image.tif']}: GTiff (GeoTIFF)"]
    assert err == f"python3 -m kelvo._algos.geo identify: {samples['roads.gpkg']}: " \
                  "IdentifyDriverEx failed: disk on fire\n"
