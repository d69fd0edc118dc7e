"""options.check against the option lists of the real GDAL drivers."""

import re

import pytest
from osgeo import gdal

from kelvo._algos.geo import options
from kelvo._algos.geo.driver import Driver, RasterDriver, VectorDriver
from kelvo._algos.geo.error import FormatError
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
     [("MAX_Z_ERROR", r"^MAX_Z_ERROR='' is empty: give a number, or None to leave it unset "
                      r"\(GDAL's option check lets an empty number pass; the driver then "
                      r"ignores it\)$")]),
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
     [("ZOOM_LEVEL", r"^ZOOM_LEVEL applies to raster data only; GDAL ignores it for vector "
                     r"data \(its option check does not look at this\)$")]),
    ("GPKG raster", "open", {"LIST_ALL_TABLES": True},
     [("LIST_ALL_TABLES", r"applies to vector data only")]),
    ("GPKG raster", "open", {"NOLOCK": "x"}, [("NOLOCK", r"is not a boolean")]),  # both kinds
    ("GPKG vector", "creation", {"GEOMETRY_COLUMN": "shape", "SPATIAL_INDEX": "perhaps"},
     [("SPATIAL_INDEX", r"^SPATIAL_INDEX='perhaps' is not a boolean")]),
    # GDAL reads VALIDATE_OPEN_OPTIONS from the name it questions onwards only.
    ("GPKG raster", "open", {"VALIDATE_OPEN_OPTIONS": "NO", "NO_SUCH": 1},
     [("NO_SUCH", r"silences only the names given before it\)$")]),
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
    # GDAL does not question open option names when told not to (after them).
    ("GPKG raster", "open", {"NO_SUCH": 1, "VALIDATE_OPEN_OPTIONS": "NO"}),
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
    ("GTiff", "BLOCKYSIZE", ["13.5", "16"]), ("GTiff", "TILED", ["maybe", "on", "1"]),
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
    with pytest.raises(ValueError, match="kind must be one of 'creation', 'dataset', 'layer', "
                                         "'open', not 'layers'"):
        check(d, "layers")
    with pytest.raises(TypeError, match="driver must be a Driver or a driver short name"):
        check(3)
    with pytest.raises(TypeError, match="values must be a mapping"):
        check(d, "creation", ["COMPRESS=LZW"])


def test_driver_listing_no_options():
    (problem,) = check(RasterDriver("MEM"), "open", {"X": 1})
    assert problem == ("X", 1, "X is not an open option of MEM, which lists none (GDAL's "
                               "option check lets any name pass then; the driver has no such "
                               "option)", "strict")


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


# --------------------------------------------------------------------------
# GDAL's own rules: ASCII letter case, numbers as C reads them, skipped names

@pytest.mark.parametrize("values, option, pattern", [
    # str.upper() makes these COMPRESS and TILED; GDAL's strcasecmp does not.
    ({"COMPRE\u017fS": "LZW"}, "COMPRE\u017fS", r"is not a creation option of GTiff: did you "
                                                r"mean 'COMPRESS'\?$"),
    ({"T\u0131LED": "YES"}, "T\u0131LED", r"did you mean 'TILED'\?$"),
    ({"TILED": "ye\u017f"}, "TILED", r"is not a boolean"),
    ({"COMPRESS": "LZ\u1e86"}, "COMPRESS", r"is not one of"),
    # Unicode digits are no digits to GDAL.
    ({"ZLEVEL": "\u0663"}, "ZLEVEL", r"^ZLEVEL='\u0663' is not an integer$"),
    ({"MAX_Z_ERROR": "\u0661.5"}, "MAX_Z_ERROR", r"is not a number$"),
    # atoi wraps past 2^31: GDAL's check itself refuses what wraps below the minimum...
    ({"BLOCKYSIZE": 2 ** 32 + 99}, "BLOCKYSIZE", r"beyond the 32-bit integers .* wraps it to 99"),
    ({"BLOCKXSIZE": 2 ** 32 + 256}, "BLOCKXSIZE", r"C atoi wraps it to 256 \(GDAL's option "
                                                  r"check lets it pass\)$"),
    ({"COMPRESS ": "LZW"}, "COMPRESS ", r"has a blank after the name"),
])
def test_gdal_rules_not_pythons(values, option, pattern):
    (problem,) = check(RasterDriver("GTiff"), values=values)
    assert problem.option == option and re.search(pattern, problem.message), problem


def test_a_value_that_wraps_below_the_minimum_is_refused_as_gdal_refuses_it():
    (problem,) = check(RasterDriver("COG"), values={"BLOCKSIZE": 2147483648})
    assert problem == ("BLOCKSIZE", 2147483648, "BLOCKSIZE=2147483648 is beyond 32 bits: GDAL "
                       "reads it as -2147483648, which is below the minimum 128", "gdal")


def test_skipped_names_pass_and_the_dataset_and_layer_kinds():
    assert check(RasterDriver("GTiff"), values={"APPEND_SUBDATASET": "YES",
                                                 "VALIDATE_OPEN_OPTIONS": "NO"}) == []
    v = VectorDriver("GPKG")
    assert check(v, "dataset", {"VERSION": "1.2", "version": "auto"}) == []
    (problem,) = check(v, "dataset", {"VERSION": "9.9"})
    assert problem.message.startswith("VERSION='9.9' is not one of AUTO, 1.0, 1.1, 1.2, 1.3")
    # A vector driver's creation kind is its layer list; a name string works as a driver.
    assert check(v, "creation", {"FID": "id"}) == check("GPKG", "layer", {"FID": "id"}) == []
    assert [p.option for p in check(v, "dataset", {"FID": "id"})] == ["FID"]


def test_option_lists_are_parsed_once_per_text():
    from kelvo._algos.geo import option_lists
    option_lists.clear_caches()
    d = RasterDriver("GTiff")
    for _ in range(3):
        check(d, values={"COMPRESS": "LZW"})
        check(d, "dataset", {"COMPRESS": "LZW"})
    # Both kinds are GTiff's dataset list: parsed once for all six checks.
    assert options.parse_list.cache_info().misses == 1
    assert options.parse_list.cache_info().maxsize is not None  # bounded


# --------------------------------------------------------------------------
# Resolving options for writers

def test_resolve_options_refuses_every_problem_at_once():
    with pytest.raises(FormatError) as caught:
        options.resolve_options("COG", "creation", {"BLOCKSIZE": 2147483648,
                                                    "COMPRESS": "DEFLAT", "QUALITY": 50})
    text = str(caught.value)
    assert text.startswith("2 option problems for the COG driver; nothing was written "
                           "(check_options=False hands the values to GDAL as given):")
    assert "BLOCKSIZE=2147483648 is beyond 32 bits" in text and "did you mean 'DEFLATE'" in text
    assert [p.option for p in caught.value.problems] == ["BLOCKSIZE", "COMPRESS"]
    assert options.resolve_options("COG", "creation", {"compress": "lzw", "LEVEL": None}) == {
        "compress": "lzw"}
    assert options.resolve_options("COG", "creation", {"NO_SUCH": 1},
                                   check_values=False) == {"NO_SUCH": 1}
    # A dataset's own layer list, which GDAL asks before its driver's.
    own = '<LayerCreationOptionList><Option name="ONLY" type="int"/></LayerCreationOptionList>'
    assert options.resolve_options("GPKG", "layer", {"only": "2"}, list_text=own) == {"only": "2"}
    with pytest.raises(FormatError, match="FID is not a layer creation option of GPKG"):
        options.resolve_options("GPKG", "layer", {"FID": "id"}, list_text=own)


def test_match_name_is_gdals_rule():
    catalogue = RasterDriver("GTiff").creation_options_info
    assert options.match_name(catalogue, "compress") == ("COMPRESS", "case")
    assert options.match_name(catalogue, "COMPRE\u017fS") is None
    assert options.match_name(catalogue, "") is None
    assert options.match_name(RasterDriver("HFA").creation_options_info, "compress") == (
        "COMPRESSED", "alias")


# --------------------------------------------------------------------------
# The trial: GDAL itself, writing a small dataset

# GDAL 3.6's lists say nothing of these (later ones list some ranges, and
# then the static check catches them): only writing tells.
@pytest.mark.parametrize("driver, values, option, pattern", [
    ("GTiff", {"ZLEVEL": 99}, "ZLEVEL", r"ZLEVEL=99 value not recognised"),
    ("GTiff", {"COMPRESS": "JPEG", "JPEG_QUALITY": 101}, "JPEG_QUALITY",
     r"JPEG_QUALITY=101 value not recognised"),
    ("GTiff", {"COMPRESS": "LZW", "PREDICTOR": 5}, "PREDICTOR", r"PREDICTOR=5 is not supported"),
    ("GTiff", {"TILED": "YES", "BLOCKXSIZE": 100}, "BLOCKXSIZE",
     r'Bad value 100 for "?TileWidth|BLOCKXSIZE must be a multiple of 16'),
    ("COG", {"QUALITY": 101, "COMPRESS": "JPEG"}, "QUALITY", r"101"),  # copy-only
    ("PNG", {"ZLEVEL": 99}, "ZLEVEL", r"Illegal ZLEVEL value '99'"),  # copy-only
])
def test_trial_reports_what_gdal_says_as_it_writes(driver, values, option, pattern):
    static = check(RasterDriver(driver), values=values)
    problems = check(RasterDriver(driver), values=values, trial=True)
    assert [p.option for p in problems] == [option], problems
    (problem,) = problems
    assert problem.value is values[option]
    if static:  # the list knows the range: the trial is not needed, nor made
        assert problems == static and problem.judge == "gdal"
        return
    assert problem.judge == "trial" and "trial file" not in problem.message[:40]
    assert problem.message.startswith(f"GDAL, writing a trial {driver} dataset: ")
    assert re.search(pattern, problem.message) and "/vsimem/" not in problem.message


def test_trial_of_good_values_layers_and_vector_datasets():
    assert check(RasterDriver("GTiff"), values={"COMPRESS": "LZW", "TILED": True}, trial=True) == []
    assert check(VectorDriver("GPKG"), values={"GEOMETRY_NAME": "g"}, trial=True) == []
    assert check(VectorDriver("GPKG"), "dataset", {"VERSION": "1.2"}, trial=True) == []
    (problem,) = check(VectorDriver("ESRI Shapefile"), values={"ENCODING": "no-such-enc"},
                       trial=True)[:1]
    assert problem.option == "ENCODING" and "no-such-enc" in problem.message
    # A driver without Create or CreateCopy says so rather than answering [].
    (problem,) = check(RasterDriver("GIF"), "open", {}, trial=True) or [None]
    assert problem is None  # nothing asked: nothing to try
    (problem,) = check(Driver("CSW"), "open", {"NO_SUCH": 1}, trial=True)
    assert problem.judge == "gdal"  # open options stay static
    (problem,) = check("WFS", "dataset", {"@X": 1}, trial=True)
    assert problem.judge == "trial" and re.match(
        r"no trial: the WFS driver cannot make a trial dataset \(.*\); only the static "
        r"check was made$", problem.message)


def test_trial_leaves_no_state_behind():
    import sys
    import warnings

    filters, exceptions = list(warnings.filters), gdal.GetUseExceptions()
    before = gdal.ReadDir("/vsimem/kelvo") or []
    seen = []
    gdal.PushErrorHandler(lambda level, number, text: seen.append(text))
    try:
        check(RasterDriver("GTiff"), values={"ZLEVEL": 99}, trial=True)
        gdal.Error(gdal.CE_Warning, 1, "still ours")
    finally:
        gdal.PopErrorHandler()
    assert seen == ["still ours"]
    assert warnings.filters == filters and gdal.GetUseExceptions() == exceptions
    assert (gdal.ReadDir("/vsimem/kelvo") or []) == before
    local = getattr(sys.modules["osgeo._gdal"], "_GetExceptionsLocal", None)
    assert local is None or local() in (-1, 0, 1)


def test_trial_refuses_a_crashing_value_before_gdal_sees_it():
    # COG with this block size aborts the interpreter in CreateCopy: run apart.
    import subprocess
    import sys
    code = ("from kelvo._algos.geo.options import check\n"
            "p = check('COG', values={'BLOCKSIZE': 2147483648, 'COMPRESS': 'LZW'}, trial=True)\n"
            "print([(x.option, x.judge) for x in p])\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[('BLOCKSIZE', 'gdal')]"


# --------------------------------------------------------------------------
# Notebook views

def test_problems_view_and_the_collapsed_summary_count():
    html = check("GTiff", values={"COMPRESS": "<b>DEFLAT</b>", "ZLEVEL": "x"})._repr_html_()
    assert "<b>DEFLAT</b>" not in html and "&lt;b&gt;DEFLAT&lt;/b&gt;" in html
    assert html.count("<tr>") == 3 and "2 problems" in html and "GDAL&#x27;s check" in html
    assert "<style>" in html and "<script" not in html and "http" not in html
    clean = check("GTiff", values={"COMPRESS": "LZW"})._repr_html_()
    assert "no problems: GDAL takes every value" in clean
    d = RasterDriver("GTiff")
    d.set_creation_options(COMPRESS="DEFLAT", ZLEVEL="x", TILED="maybe", PREDICTOR=2)
    summary = re.search(r"<summary>Creation Options<span class=\"kelvo-count\">([^<]*)</span>",
                        d._repr_html_())
    assert summary.group(1) == f"{len(d.creation_options_info)} options, 3 problems"


@pytest.mark.browser
@pytest.mark.parametrize("dark", [False, True], ids=["light", "dark"])
def test_problems_view_lays_out_in_chromium(dark, tmp_path):
    import importlib.util
    import shutil
    from pathlib import Path

    if shutil.which("chromium") is None:
        pytest.skip("chromium not on PATH (scripts/bootstrap.sh --browser)")
    script = Path(__file__).resolve().parents[1] / "scripts" / "render_html.py"
    spec = importlib.util.spec_from_file_location("render_html", script)
    render = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(render)
    blocks = [check("GTiff", values={"COMPRESS": "DEFLAT", "ZLEVEL": 99, "TILED": "x"},
                    trial=True)._repr_html_(), check("GTiff", values={})._repr_html_()]
    problems, _ = render.check_layout(blocks, dark=dark)
    assert problems == []
    png = render.render(blocks[0], tmp_path / "problems.png", dark=dark, size=(1200, 600))
    assert render.check_png(png, (1200, 600))[0] == []
