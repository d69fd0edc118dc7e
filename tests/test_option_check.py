"""options.check against the option lists of the real GDAL drivers."""

import re

import pytest
from osgeo import gdal

from kelvo._algos.geo import options
from kelvo._algos.geo.driver import Driver, RasterDriver, VectorDriver
from kelvo._algos.geo.options import OptionProblem, check


def _drivers():
    return {
        "GTiff": RasterDriver("GTiff"),
        "COG": RasterDriver("COG"),
        "HFA": RasterDriver("HFA"),
        "PDS4": RasterDriver("PDS4"),
        "GPKG raster": RasterDriver("GPKG"),
        "GPKG vector": VectorDriver("GPKG"),
        "GPKG": Driver("GPKG"),
        "NITF": RasterDriver("NITF"),
        "PNM": RasterDriver("PNM"),
        "MBTiles": Driver("MBTiles"),  # raster and vector: the dataset list, both scopes
    }


# (driver, kind, values, [(option, message pattern), ...]): one problem each.
PROBLEMS = [
    ("GTiff", "creation", {"COMPRESS": "DEFLAT"},
     [("COMPRESS", r"^COMPRESS='DEFLAT' is not one of NONE, LZW, PACKBITS, .*LERC_ZSTD: "
                   r"did you mean 'DEFLATE'\?$")]),
    ("GTiff", "creation", {"ZLEVEL": "high"}, [("ZLEVEL", r"^ZLEVEL='high' is not an integer$")]),
    ("GTiff", "creation", {"BLOCKXSIZE": 13.5},
     [("BLOCKXSIZE", r"^BLOCKXSIZE=13\.5 is not an integer$")]),
    # GDAL reads "256.0" as no integer either; the message says what would do.
    ("GTiff", "creation", {"BLOCKYSIZE": 256.0}, [("BLOCKYSIZE", r"is not an integer: give 256$")]),
    ("GTiff", "creation", {"TILED": "maybe"}, [("TILED", r"^TILED='maybe' is not a boolean")]),
    ("GTiff", "creation", {"TILED": 1}, [("TILED", r"is not a boolean")]),  # not YES/NO
    ("GTiff", "creation", {"MAX_Z_ERROR": "small"}, [("MAX_Z_ERROR", r"is not a number$")]),
    # GDAL's check lets an empty number pass, only for the driver to ignore it.
    ("GTiff", "creation", {"MAX_Z_ERROR": ""},
     [("MAX_Z_ERROR", r"^MAX_Z_ERROR='' is empty: give a number, or None to leave it unset$")]),
    ("GTiff", "creation", {"compres": "LZW"},
     [("compres", r"^compres is not a creation option of GTiff: did you mean 'COMPRESS'\?$")]),
    # The name in another letter case is the catalogue's option: named its way.
    ("GTiff", "creation", {"compress": "lzx"}, [("COMPRESS", r"^COMPRESS='lzx' .*'LZW'\?$")]),
    ("GPKG raster", "creation", {"ZLEVEL": 99},
     [("ZLEVEL", r"^ZLEVEL=99 is above the maximum 9$")]),
    ("GPKG raster", "creation", {"ZLEVEL": "0"}, [("ZLEVEL", r"is below the minimum 1$")]),
    ("GPKG raster", "creation", {"BLOCKSIZE": 5000}, [("BLOCKSIZE", r"above the maximum 4096")]),
    ("GPKG raster", "creation", {"QUALITY": 101.5}, [("QUALITY", r"is not an integer")]),
    ("GPKG vector", "creation", {"IDENTIFIER": "x" * 300}, []),  # string without maxsize
    # A string's maximum size counts the bytes GDAL gets, as GDAL does.
    ("NITF", "creation", {"FTITLE": "\u00e9" * 41},
     [("FTITLE", r"^FTITLE='\u00e9{41}' is 82 bytes long, above the maximum size 80$")]),
    ("PNM", "creation", {"MAXVAL": -3}, [("MAXVAL", r"^MAXVAL=-3 is not an unsigned integer$")]),
    ("MBTiles", "creation", {"MAX_SIZE": "50"}, [("MAX_SIZE", r"is below the minimum 100$")]),
    ("COG", "creation", {"PREDICTOR": "7"},
     [("PREDICTOR", r"not one of YES, NO, STANDARD \(2\), FLOATING_POINT \(3\)$")]),
    ("COG", "creation", {"OVERVIEW_PREDICTOR": "standrad"},
     [("OVERVIEW_PREDICTOR", r"did you mean 'STANDARD'\?$")]),
    # An alias is its option: the problem names the catalogue's spelling.
    ("HFA", "creation", {"COMPRESS": "maybe"},
     [("COMPRESSED", r"^COMPRESS='maybe' \(an alias of COMPRESSED\) is not a boolean")]),
    ("PDS4", "creation", {"VAR": "x"},
     [("VAR", r"^VAR is not a creation option of PDS4: "
              r"did you mean a name of the form VAR_\*\?$")]),
    # Scope: options that GDAL applies to the other kind of data only.
    ("GPKG vector", "open", {"ZOOM_LEVEL": 3},
     [("ZOOM_LEVEL", r"^ZOOM_LEVEL applies to raster data only; "
                     r"GDAL ignores it for vector data$")]),
    ("GPKG raster", "open", {"LIST_ALL_TABLES": True},
     [("LIST_ALL_TABLES", r"applies to vector data only")]),
    ("GPKG raster", "open", {"NOLOCK": "x"}, [("NOLOCK", r"is not a boolean")]),  # both kinds
    ("GPKG vector", "creation", {"GEOMETRY_COLUMN": "shape", "SPATIAL_INDEX": "perhaps"},
     [("SPATIAL_INDEX", r"^SPATIAL_INDEX='perhaps' is not a boolean")]),
    ("GPKG vector", "creation", {"GEOMETRY_NAM": "shape"},
     [("GEOMETRY_NAM", r"layer creation option of GPKG: did you mean 'GEOMETRY_NAME'\?$")]),
]


@pytest.mark.parametrize("name, kind, values, expected", PROBLEMS,
                         ids=[f"{p[0]}-{'-'.join(p[2])}" for p in PROBLEMS])
def test_each_kind_of_problem(name, kind, values, expected):
    problems = check(_drivers()[name], kind, values)
    assert [p.option for p in problems] == [option for option, _ in expected]
    for problem, (_, pattern) in zip(problems, expected):
        assert isinstance(problem, OptionProblem)
        assert any(problem.value is v for v in values.values())
        assert re.search(pattern, problem.message), problem.message


# Every spelling GDAL accepts: aliases, wildcards, letter case, GDAL's booleans.
ACCEPTED = [
    ("GTiff", "creation", {"COMPRESS": "DEFLATE", "ZLEVEL": 9, "TILED": True,
                           "BLOCKXSIZE": 256, "BLOCKYSIZE": "512", "PREDICTOR": "2",
                           "NUM_THREADS": "ALL_CPUS", "MAX_Z_ERROR": 0.5,
                           "compress": "lzw", "Tiled": "on", "BIGTIFF": "if_safer",
                           "SPARSE_OK": "FALSE", "PHOTOMETRIC": None}),
    ("COG", "creation", {"PREDICTOR": "2", "predictor": "floating_point",
                         "OVERVIEW_PREDICTOR": "3", "COMPRESS": "ZSTD", "LEVEL": 9}),
    ("HFA", "creation", {"COMPRESS": True, "compressed": "YES", "USE_SPILL": "off"}),
    ("PDS4", "creation", {"VAR_TARGET": "Mars", "var_mission_phase": 3, "VAR_": "x"}),
    ("GPKG raster", "creation", {"ZLEVEL": "9", "TILE_FORMAT": "png", "BLOCKSIZE": 4096,
                                 "APPEND_SUBDATASET": "YES", "QUALITY": 75}),
    ("GPKG vector", "creation", {"GEOMETRY_COLUMN": "shape", "geometry_name": "shape",
                                 "SPATIAL_INDEX": False, "FID": "fid"}),
    ("GPKG vector", "open", {"LIST_ALL_TABLES": "YES", "@NOT_AN_OPTION": 1}),
    ("GPKG raster", "open", {"ZOOM_LEVEL": 3, "TABLE": "t"}),
    # GDAL does not question open option names when told not to.
    ("GPKG raster", "open", {"VALIDATE_OPEN_OPTIONS": "NO", "NO_SUCH": 1}),
    ("GPKG", "open", {"ZOOM_LEVEL": 3, "LIST_ALL_TABLES": True}),  # generic: both kinds
    ("NITF", "creation", {"FTITLE": "x" * 80, "FSCLAS": "U"}),
    ("PNM", "creation", {"MAXVAL": "+255"}),
]


@pytest.mark.parametrize("name, kind, values", ACCEPTED, ids=[a[0] + "-" + a[1] for a in ACCEPTED])
def test_accepted_spellings_give_no_problem(name, kind, values):
    assert check(_drivers()[name], kind, values) == []


def test_checks_the_values_chosen_on_the_driver():
    d = RasterDriver("GTiff")
    assert check(d) == []
    d.set_creation_options(COMPRESS="DEFLAT", TILED=None, ZLEVEL=6)
    assert [(p.option, p.value) for p in check(d)] == [("COMPRESS", "DEFLAT")]
    d.set_open_options(SPARSE_OK="sometimes")
    assert check(d, "open")[0][:2] == ("SPARSE_OK", "sometimes")
    # A mapping given instead is checked in place of the chosen values.
    assert check(d, values={"COMPRESS": "LZW"}) == []


# Options GDAL wants beside another, whatever its value: from GDAL 3.11 GTiff
# warns that "BLOCKXSIZE can only be used with TILED=YES". Given together,
# GDAL judges the value alone, as check() does.
_TOGETHER = {("GTiff", "BLOCKXSIZE"): ["TILED=YES"]}


def _gdal_warns(driver, option, text):
    """Whether GDAL, creating a dataset with ``option=text``, warns about it."""
    messages = []
    path = f"/vsimem/kelvo-test-check.{driver}"
    gdal.PushErrorHandler(lambda level, number, msg: messages.append(msg))
    try:
        # Dropped at once: GDAL writes (and warns) as the dataset closes.
        gdal.GetDriverByName(driver).Create(path, 16, 16, 1, gdal.GDT_Byte,
                                            [f"{option}={text}", *_TOGETHER.get((driver, option), [])])
    finally:
        gdal.PopErrorHandler()
        gdal.Unlink(path)
    return any(option.upper() in m.upper() for m in messages)


@pytest.mark.parametrize("driver, option, texts", [
    ("GTiff", "COMPRESS", ["DEFLAT", "deflate", "lzw"]),
    ("GTiff", "ZLEVEL", ["high", "+9", "9.0", ""]),
    ("GTiff", "BLOCKXSIZE", ["13.5", "16"]), ("GTiff", "TILED", ["maybe", "on", "1"]),
    ("GTiff", "MAX_Z_ERROR", ["1e-3", "x", ".5", "inf", "1,5", " 2"]),
    ("GTiff", "compres", ["LZW"]),
    ("NITF", "FTITLE", ["x" * 81, "\u00e9" * 41, "x" * 80]),
    ("PNM", "MAXVAL", ["-3", "+7", "3.5"]),
])
def test_agrees_with_gdal_on_what_it_warns_about(driver, option, texts):
    # GDAL itself, as it creates: check() finds fault exactly with the values
    # GDAL warns about, and lets through those GDAL takes silently.
    for text in texts:
        found = check(RasterDriver(driver), values={option: text}) != []
        assert found == _gdal_warns(driver, option, text), (driver, option, text)


def test_bad_arguments():
    d = RasterDriver()
    with pytest.raises(ValueError, match="kind must be 'creation' or 'open', not 'layer'"):
        check(d, "layer")
    with pytest.raises(TypeError, match="values must be a mapping"):
        check(d, "creation", ["COMPRESS=LZW"])


def test_driver_listing_no_options():
    (problem,) = check(RasterDriver("MEM"), "open", {"X": 1})
    assert problem == ("X", 1, "X is not an open option of MEM, which lists none")


def test_view_marks_a_failing_chosen_value_with_its_message():
    d = RasterDriver("GTiff")
    clean = d._repr_html_()
    d.set_creation_options(COMPRESS="DEFLAT", ZLEVEL=6)
    html = d._repr_html_()
    assert "kelvo-current kelvo-bad" not in clean
    marked = re.findall(r'<span class="kelvo-current kelvo-bad" title="([^"]*)">([^<]*)</span>'
                        r'<span class="kelvo-problem">\u26a0 ([^<]*)</span>', html)
    assert len(marked) == 1
    title, shown, text = marked[0]
    assert shown == "DEFLAT" and title == text and "did you mean &#x27;DEFLATE&#x27;?" in text
    # The good value is shown as before, and the rows and columns are the same.
    assert '<span class="kelvo-current">6</span>' in html
    assert html.count("<tr>") == clean.count("<tr>") and html.count("<td") == clean.count("<td")


def test_view_knows_value_aliases_and_scope():
    cog = RasterDriver("COG")
    cog.set_creation_options(PREDICTOR="2")
    assert "kelvo-current kelvo-bad" not in cog._repr_html_()
    v = VectorDriver("GPKG")
    v.set_open_options(ZOOM_LEVEL=3)
    assert "ZOOM_LEVEL applies to raster data only" in v._repr_html_()
    g = Driver("GPKG")
    g.set_open_options(ZOOM_LEVEL=3)
    assert "kelvo-current kelvo-bad" not in g._repr_html_()


def test_catalogue_source_follows_the_first_build():
    # A VectorDriver made from a generic Driver shares its dataset-level list.
    g = Driver("GPKG")
    g.creation_options_info
    v = VectorDriver(g)
    assert options.catalogue_source(v._get_metadata_item_, "creation", v.creation_options_info,
                                    True) == "DMD_CREATIONOPTIONLIST"
    assert options.catalogue_source(
        VectorDriver("GPKG")._get_metadata_item_, "creation",
        VectorDriver("GPKG").creation_options_info, True) == "DS_LAYER_CREATIONOPTIONLIST"


@pytest.mark.browser
@pytest.mark.parametrize("dark", [False, True], ids=["light", "dark"])
def test_marked_view_lays_out_in_chromium(dark, tmp_path):
    import html
    import importlib.util
    import shutil
    from pathlib import Path

    if shutil.which("chromium") is None:
        pytest.skip("chromium not on PATH (scripts/bootstrap.sh --browser)")
    script = Path(__file__).resolve().parents[1] / "scripts" / "render_html.py"
    spec = importlib.util.spec_from_file_location("render_html", script)
    render = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(render)
    d = RasterDriver("GTiff")
    d.set_creation_options(COMPRESS="DEFLAT", ZLEVEL="high", TILED=True)
    block = d._repr_html_()
    problems, facts = render.check_layout([block], dark=dark)
    assert problems == []
    dom, _ = render.dump_dom([render.expand(block)], dark=dark)
    text = html.unescape(dom)
    assert "\u26a0 ZLEVEL='high' is not an integer" in text
    assert "did you mean 'DEFLATE'?" in text
    png = render.render(block, tmp_path / "marked.png", dark=dark, size=(1200, 800),
                        expand_all=True)
    assert render.check_png(png, (1200, 800))[0] == []


def test_names_starting_with_a_wildcard_match_as_in_gdal():
    # LIBKML's dataset list (no driver object's catalogue: it is vector only).
    from kelvo._algos.geo.driver import read_xml_to_dict
    libkml = gdal.GetDriverByName("LIBKML")
    if libkml is None:   # Debian unstable's GDAL is built without libkml
        pytest.skip("this GDAL has no LIBKML driver")
    catalogue = read_xml_to_dict(libkml.GetMetadataItem("DMD_CREATIONOPTIONLIST"))
    assert options.match_name(catalogue, "roads_balloonstyle_text") == (
        "*_BALLOONSTYLE_TEXT", "wildcard")
    # GDAL wants something before the suffix.
    assert options.match_name(catalogue, "_BALLOONSTYLE_TEXT") is None
    assert options.match_name(catalogue, "NAME") == ("NAME", "name")
