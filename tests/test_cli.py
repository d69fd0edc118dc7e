"""``python3 -m kelvo._algos.geo``, run as a user runs it, on files made here."""
from __future__ import annotations

import ast
import json
import os
import re
import shutil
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
    # "u" where GDAL says which drivers update in place (3.11+).
    assert rows["GTiff"][0::2] == ("raster", "GeoTIFF") and rows["GTiff"][1] in ("rw+vs", "rw+uvs")
    # COG writes by copy alone until GDAL 3.11, which gives it Create too.
    assert rows["COG"][0::2] == ("raster", "Cloud optimized GeoTIFF generator")
    assert rows["COG"][1] in ("wv", "w+v")
    assert rows["ESRI Shapefile"][0::2] == ("vector", "ESRI Shapefile")
    assert rows["ESRI Shapefile"][1] in ("rw+v", "rw+uv")
    assert rows["DERIVED"][1] == "ro"
    assert rows["GPKG"][0] == "raster,vector" and rows["Zarr"][0] == "raster,multidim"
    assert f"\n{gdal.GetDriverCount()} drivers. Codes as gdalinfo --formats: r: opens" in out
    assert "\x1b" not in out     # piped: no colour codes


def _gdal_tool_formats(tool):
    """name -> (code, long name) as ``gdalinfo --formats`` / ``ogrinfo --formats`` print them."""
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed (Debian's gdal-bin; scripts/bootstrap.sh installs it)")
    text = subprocess.run([tool, "--formats"], capture_output=True, text=True, timeout=120,
                          check=True).stdout
    found = {}
    for line in text.splitlines()[1:]:
        match = re.fullmatch(r"  (.+?) -(.+?)- \(([a-z+]+)\): (.*)", line)
        assert match, line
        # Our lines end at their last visible character; GDAL prints the name as it is.
        found[match[1]] = (match[3], match[4].rstrip())
    assert len(found) > 20, text
    return found


@pytest.mark.parametrize("tool, flag", [("gdalinfo", "--raster"), ("ogrinfo", "--vector")])
def test_the_code_column_is_gdalinfo_formats_own(tool, flag):
    theirs = _gdal_tool_formats(tool)
    _, out, _ = run("formats", flag, check_status=0)
    body = out.split("\n\n")[0].splitlines()
    start = body[0].index("KIND"), body[0].index("CODE"), body[0].index("LONG NAME")
    ours = {line[:start[0]].rstrip(): (line[start[1]:start[2]].rstrip(), line[start[2]:])
            for line in body[1:]}
    # The tool runs without the Python binding, so without the driver that
    # only a Python program registers (NUMPY, from gdal_array).
    assert set(ours) - set(theirs) <= {"NUMPY"}
    # The tool lists a driver of multidimensional rasters alone (CPHD, 3.13)
    # with the rasters; --raster and --vector take the drivers of that kind.
    kinds = {n: gdal.GetDriverByName(n).GetMetadata_Dict() for n in set(theirs) - set(ours)}
    assert not [n for n, md in kinds.items() if "YES" in (md.get("DCAP_RASTER"), md.get("DCAP_VECTOR"))]
    theirs = {n: v for n, v in theirs.items() if n in ours}
    # Newer tools follow the long name with the extensions: "(*.tif, *.tiff)".
    exts = {r["name"]: r["extensions"] for r in formats.table()}
    probe = next(name for name in theirs if exts.get(name))
    if theirs[probe][1].endswith(" (*." + ", *.".join(exts[probe]) + ")"):
        ours = {name: (code, long_name + (" (*." + ", *.".join(exts[name]) + ")"
                                          if exts[name] else ""))
                for name, (code, long_name) in ours.items()}
    assert {name: ours[name] for name in theirs} == theirs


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

    def failing(path, kind=None, open=False):
        if str(path).endswith(".gpkg"):
            raise GDALError("IdentifyDriverEx failed: disk on fire")
        return real(path, kind, open=open)

    monkeypatch.setattr(formats, "identify", failing)
    status = cli.main(["identify", str(samples["roads.gpkg"]), str(samples["image.tif"])])
    out, err = capsys.readouterr()
    assert status == 1
    assert out.splitlines() == [f"{samples['roads.gpkg']}: not recognised",
                                f"{samples['image.tif']}: GTiff (GeoTIFF)"]
    assert err == f"python3 -m kelvo._algos.geo identify: {samples['roads.gpkg']}: " \
                  "IdentifyDriverEx failed: disk on fire\n"


# ------------------------------------------------ several names and paths

def test_format_takes_several_names_unquoted_names_with_spaces_among_them():
    _, out, _ = run("format", "GTiff", "ESRI", "Shapefile", "cog", check_status=0)
    titles = [block.splitlines()[0] for block in out.split("\n\n") if block
              and not block.startswith(("Creation", "Open", "Layer"))]
    assert titles == ["GTiff: GeoTIFF", "ESRI Shapefile", "COG: Cloud optimized GeoTIFF generator"]
    assert out.count("\n  kind ") == 3
    _, out, _ = run("format", "--json", "gpkg", "GTiff", check_status=0)
    assert [r["name"] for r in json.loads(out)] == ["GPKG", "GTiff"]


def test_format_describes_the_names_it_knows_and_exits_2_for_the_others():
    status, out, err = run("format", "GTiff", "Shapefile", "nosuchformat")
    assert status == 2 and out.startswith("GTiff: GeoTIFF\n")
    assert err.splitlines() == [
        "python3 -m kelvo._algos.geo format: no driver is named 'Shapefile'; "
        "did you mean 'ESRI Shapefile'?",
        "python3 -m kelvo._algos.geo format: no driver is named 'nosuchformat'",
        "('python3 -m kelvo._algos.geo formats' lists every driver)"]


def test_for_takes_several_paths_one_line_each():
    status, out, err = run("for", "out.tif", "roads.gpkg", "x.unknown", "a.shp")
    assert status == 1
    assert out.splitlines() == ["out.tif: GTiff, COG", "roads.gpkg: GPKG", "x.unknown: none",
                                "a.shp: ESRI Shapefile"]
    assert "no driver writes 'x.unknown'" in err
    _, out, _ = run("for", "--raster", "out.tif", "roads.gpkg", check_status=0)
    assert out.splitlines() == ["out.tif: GTiff, COG", "roads.gpkg: GPKG"]


# ------------------------------------------------ paths identify must survive

def test_identify_answers_every_path_past_a_fifo_it_does_not_read(samples, tmp_path):
    fifo = tmp_path / "pipe.tif"
    os.mkfifo(fifo)
    # run() has a timeout: a read of the FIFO would wait for a writer forever.
    for flags in ((), ("--open",)):
        status, out, _ = run("identify", *flags, fifo, samples["image.tif"], check_status=1)
        assert out.splitlines() == [f"{fifo}: not read: not a regular file or folder",
                                    f"{samples['image.tif']}: GTiff (GeoTIFF)"]


def test_identify_open_names_the_driver_an_open_picks(samples, tmp_path):
    raster_only = tmp_path / "tiles.gpkg"
    src = gdal.GetDriverByName("MEM").Create("", 8, 8, 1)
    src.SetGeoTransform((0, 1, 0, 8, 0, -1))
    assert gdal.GetDriverByName("GPKG").CreateCopy(str(raster_only), src) is not None
    _, out, _ = run("identify", "--vector", raster_only, check_status=0)
    assert out == f"{raster_only}: GPKG (GeoPackage)\n"
    _, out, _ = run("identify", "--vector", "--open", raster_only, check_status=1)
    assert out == f"{raster_only}: not recognised\n"


def test_identify_keeps_names_that_are_not_utf8_and_goes_on(samples, tmp_path):
    latin = os.fsencode(tmp_path) + b"/caf\xe9.tif"
    try:
        with open(latin, "wb") as f:
            f.write(samples["image.tif"].read_bytes())
    except OSError:
        pytest.skip("this file system refuses names that are not UTF-8")
    missing = os.fsencode(tmp_path) + b"/gon\xe9.tif"
    image = os.fsencode(samples["image.tif"])
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    for locale in ("C.UTF-8", "C"):
        proc = subprocess.run(
            [sys.executable, "-m", "kelvo._algos.geo", "identify", latin, missing, image],
            cwd=ROOT, env=dict(env, LC_ALL=locale), capture_output=True, timeout=120)
        assert b"Traceback" not in proc.stderr, proc.stderr
        assert proc.returncode == 1
        # The names come back as the bytes they are on disk.
        assert proc.stdout.splitlines() == [latin + b": GTiff (GeoTIFF)", missing + b": not found",
                                            image + b": GTiff (GeoTIFF)"]


def test_a_stream_that_cannot_take_a_name_gets_it_escaped(samples, tmp_path):
    import io
    from kelvo._algos.geo import cli
    name = os.fsdecode(os.fsencode(tmp_path) + b"/caf\xe9.tif")
    out, err = (io.TextIOWrapper(io.BytesIO(), encoding="utf-8") for _ in range(2))
    status = cli.main(["identify", name, str(samples["image.tif"])], out=out, err=err)
    out.seek(0)
    assert status == 1 and out.read().splitlines() == [
        f"{tmp_path}/caf\\udce9.tif: not found", f"{samples['image.tif']}: GTiff (GeoTIFF)"]


def _defined_names(tree):
    """The names a module's own top-level statements define."""
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            for target in targets:
                for leaf in ast.walk(target):
                    if isinstance(leaf, ast.Name):
                        names.add(leaf.id)
    return names


def test_the_command_line_uses_only_what_formats_publishes():
    from kelvo._algos.geo import cli
    tree = ast.parse(Path(cli.__file__).read_text())
    used = {node.attr for node in ast.walk(tree) if isinstance(node, ast.Attribute)
            and isinstance(node.value, ast.Name) and node.value.id == "formats"}
    assert used and used <= set(formats.__all__), used - set(formats.__all__)
    for module in (cli, formats):
        own = _defined_names(ast.parse(Path(module.__file__).read_text()))
        public = {n for n in own if not n.startswith("_")}
        assert public == set(module.__all__), (module.__name__, public ^ set(module.__all__))
