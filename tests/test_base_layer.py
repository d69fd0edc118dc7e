import contextlib
import pathlib
import pickle
import re
import subprocess
import sys
import textwrap
import xml.etree.ElementTree

import pytest
from osgeo import _gdal, gdal, gdalconst

from kelvo._algos.geo import base, dtypes, env, error, gdata
from kelvo._algos.geo.base import call_gdal_fun, get_sel, mem_temp_path
from kelvo._algos.geo.dtypes import RaterDataType, get_raster_dtype_code
from kelvo._algos.geo.error import FormatError, GDALError, GDALWarning
from kelvo._algos.geo.gdalcall import MEM_ROOT, temp_path_token
from optional_numpy import np_case


def run_python(code: str) -> str:
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, check=True, cwd=base.__file__.rsplit("/kelvo/", 1)[0],
    )
    return out.stdout.strip()


# --- what the extension imports ------------------------------------------------

def test_base_exports_the_modules_the_extension_imports():
    from kelvo._algos.geo.base import (  # noqa: F401  the extension's import line
        _gdal as g, call_gdal_fun, dtypes as d, env as e, error as err, gdata as gd,
        get_sel, mem_temp_path, xet,
    )
    # ElementTree itself is imported when first read (tests/test_imports.py).
    assert xet.fromstring is xml.etree.ElementTree.fromstring
    assert xet.Element is xml.etree.ElementTree.Element and xet.__name__ == "xml.etree.ElementTree"
    with pytest.raises(AttributeError, match="no attribute 'nothing'"):
        xet.nothing
    assert g is _gdal
    assert (err, gd, d, e) == (error, gdata, dtypes, env)
    assert callable(call_gdal_fun) and callable(mem_temp_path) and callable(get_sel)


@pytest.mark.parametrize("exceptions_before", ["UseExceptions", "DontUseExceptions"])
def test_importing_base_gives_proxies_and_keeps_the_exception_setting(exceptions_before):
    out = run_python(f"""
        from osgeo import gdal
        gdal.{exceptions_before}()
        before = gdal.GetUseExceptions()
        import kelvo._algos.geo.base as b
        drv = b._gdal.GetDriverByName("GTiff")
        print(before == gdal.GetUseExceptions(), type(drv).__module__, type(drv).__name__)
    """)
    assert out == "True osgeo.gdal Driver"


def test_env_holds_editable_option_tables():
    for config in (env.RasterConfig, env.VectorConfig):
        assert config["creation.options"] == {} and config["open.options"] == {}
    rows, cols = env.JupyterShowMaxShape
    assert isinstance(rows, int) and isinstance(cols, int) and rows > 0 and cols > 0


# --- FormatError ---------------------------------------------------------------

TIFF_OPTIONS = {"COMPRESS": {"type": "string-select"}, "TILED": {"type": "boolean"},
                "BIGTIFF": {"type": "string-select"}}


def test_format_error_with_a_message_is_that_message():
    exc = FormatError("band 3 does not exist; the dataset has 2 bands")
    assert isinstance(exc, ValueError)
    assert str(exc) == "band 3 does not exist; the dataset has 2 bands"
    assert exc.args == (str(exc),)
    assert exc.errors is None and exc.all_sels is None


@pytest.mark.parametrize("given, hint", [
    ("COMPRES", "COMPRESS"),
    ("compress", "COMPRESS"),   # only the case differs
    ("Tiled", "TILED"),
    ("BIGTIF", "BIGTIFF"),
    ("PREDICTOR", None),        # nothing close
])
def test_format_error_names_the_option_and_the_closest_accepted_one(given, hint):
    exc = FormatError(errors=[given], all_sels=TIFF_OPTIONS)
    msg = str(exc)
    assert exc.args == (msg,)
    (line,) = [ln for ln in msg.splitlines() if repr(given) in ln]
    if hint:
        assert f"did you mean {hint!r}?" in line
    else:
        assert "did you mean" not in msg
    assert all(name in msg for name in TIFF_OPTIONS)
    assert exc.errors == [given] and exc.all_sels is TIFF_OPTIONS


def test_format_error_lists_every_rejected_option():
    msg = str(FormatError(errors=["COMPRES", "TILE", "NOPE"], all_sels=TIFF_OPTIONS))
    assert "3 unknown options" in msg
    assert "'COMPRES': did you mean 'COMPRESS'?" in msg
    assert "'TILE': did you mean 'TILED'?" in msg
    assert "'NOPE'" in msg


def test_format_error_for_a_driver_without_options():
    msg = str(FormatError(errors=["COMPRESS"], all_sels={}))
    assert "'COMPRESS'" in msg and "lists no options" in msg


def test_format_error_stays_compact_for_a_large_catalogue():
    catalogue = {f"OPTION_NUMBER_{i:02d}": {} for i in range(60)}
    msg = str(FormatError(errors=["OPTION_NUMBER_7"], all_sels=catalogue))
    assert all(name in msg for name in catalogue)
    assert max(len(line) for line in msg.splitlines()) <= 80
    assert len(msg.splitlines()) < 25
    assert "accepted options (60)" in msg


def test_format_error_survives_pickling():
    exc = FormatError(errors=["COMPRES"], all_sels=TIFF_OPTIONS)
    back = pickle.loads(pickle.dumps(exc))
    assert type(back) is FormatError and str(back) == str(exc)
    assert back.errors == ["COMPRES"] and back.all_sels == TIFF_OPTIONS


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (("message",), {"errors": ["X"]}),
])
def test_format_error_refuses_a_mix_of_its_two_forms(args, kwargs):
    with pytest.raises(TypeError):
        FormatError(*args, **kwargs)


# --- the package's shared rules: did you mean, metadata flags, open failures ---

@pytest.mark.parametrize("name,accepted,hint", [
    ("compress", ["COMPRESS", "TILED"], "COMPRESS"),     # case alone is no typo
    ("COMPRES", ["COMPRESS", "TILED"], "COMPRESS"),
    ("zzzz", ["COMPRESS", "TILED"], None),
    ("x", [], None),
    # A mapping answers what the nearest spelling stands for.
    ("shapefil", {"esri shapefile": "ESRI Shapefile", "shapefile": "ESRI Shapefile"},
     "ESRI Shapefile"),
    ("STANDRD", {"STANDARD": "STANDARD", "2": "STANDARD"}, "STANDARD"),
])
def test_closest_is_the_one_did_you_mean(name, accepted, hint):
    assert error.closest(name, accepted) == hint


@pytest.mark.parametrize("value,yes", [
    ("YES", True), ("yes", True), ("Yes", True), ("NO", False), ("", False), (None, False),
    ("YES ", False), (1, False),
])
def test_metadata_flag_rule(value, yes):
    from kelvo._algos.geo import gdalmeta

    class Binding:  # GDAL's objects: GetMetadataItem, None when missing
        def GetMetadataItem(self, item):
            return value

    class Package:  # the driver module's objects read through their own hook
        def _get_metadata_item_(self, item):
            return value if value is not None else ""

    assert gdalmeta.is_yes(value) is yes
    assert gdalmeta.has_flag(Binding(), "DCAP_X") is yes
    assert gdalmeta.has_flag(Package(), "DCAP_X") is yes
    assert gdalmeta.metadata_item(Binding(), "X") == (value if isinstance(value, str) else "")


def test_metadata_flags_of_real_drivers_agree_with_the_extension():
    from kelvo._algos.geo import gdalmeta
    drv = pytest.importorskip("kelvo._algos.geo.driver", reason="extension not built")
    for name in ("GTiff", "PNG", "MEM", "ESRI Shapefile"):
        d = drv.Driver(name)
        for item, prop in (("DCAP_CREATE", "creatable"), ("DCAP_VIRTUALIO", "virtualio")):
            assert gdalmeta.has_flag(d, item) is getattr(d, prop)
            assert gdalmeta.has_flag(gdal.GetDriverByName(name), item) is getattr(d, prop)


def failure(reason, function="OpenEx"):
    return GDALError(f"{function} failed: {reason}", function=function,
                     messages=[error.GDALMessage(error.CE_FAILURE, 4, reason)])


@pytest.mark.parametrize("failures,kwargs,message", [
    ([failure("x.tif: No such file or directory")] * 2, {},
     "cannot open 'x.tif': x.tif: No such file or directory"),
    ([failure("a"), failure("b")], {"drivers": ["GTiff"], "for_update": True},
     "cannot open 'x.tif' with driver GTiff for update: a; b"),
    ([failure("a")], {"drivers": ["GTiff", "COG"], "reason": "a (and more)"},
     "cannot open 'x.tif' with drivers GTiff, COG: a (and more)"),
])
def test_cannot_open_says_what_was_tried_and_why(failures, kwargs, message):
    exc = error.cannot_open("x.tif", failures, **kwargs)
    assert isinstance(exc, GDALError) and str(exc) == message
    assert exc.function == "OpenEx"
    assert exc.messages == tuple(m for f in failures for m in f.messages)
    assert failures[0].reason == str(failures[0]).partition(": ")[2]


# --- call_gdal_fun -------------------------------------------------------------

def test_dict_arguments_become_key_value_lists_and_others_pass_unchanged():
    got = call_gdal_fun(lambda *a: a, {"TILED": True, "SPARSE_OK": False, "BLOCKXSIZE": 32},
                        "path", 5, ["A=1"])
    assert got == (["TILED=YES", "SPARSE_OK=NO", "BLOCKXSIZE=32"], "path", 5, ["A=1"])


class FsPath:
    def __fspath__(self):
        return "/data/own.tif"


@pytest.mark.parametrize("given, handed", [
    (pathlib.Path("/data/x.tif"), "/data/x.tif"),
    (pathlib.PurePosixPath("rel/x.gpkg"), "rel/x.gpkg"),
    (FsPath(), "/data/own.tif"),
    ("/data/x.tif", "/data/x.tif"),
])
def test_path_objects_become_strings(given, handed):
    got = call_gdal_fun(lambda *a: a, given, 3)
    assert got == (handed, 3) and type(got[0]) is str


def test_creation_options_given_as_a_dict_reach_gdal(gdal_exceptions):
    path = mem_temp_path("tif")
    drv = _gdal.GetDriverByName("GTiff")
    ds = call_gdal_fun(_gdal.Driver_Create, drv, path, 300, 300, 1, gdalconst.GDT_Byte,
                       {"COMPRESS": "LZW", "TILED": True, "BLOCKXSIZE": 64, "BLOCKYSIZE": 64})
    ds = None
    try:
        ds = gdal.Open(path)
        assert ds.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE") == "LZW"
        assert ds.GetRasterBand(1).GetBlockSize() == [64, 64]
    finally:
        ds = None
        gdal.Unlink(path)


def test_failed_create_raises_with_gdals_message_and_prints_nothing(gdal_exceptions, capfd):
    drv = _gdal.GetDriverByName("GTiff")
    with pytest.raises(GDALError) as info:
        call_gdal_fun(_gdal.Driver_Create, drv, "/no/such/dir/x.tif", 2, 2, 1, 1, {})
    assert "Driver_Create" in str(info.value)
    assert "/no/such/dir/x.tif" in str(info.value)  # GDAL's own text
    assert info.value.function == "Driver_Create"
    assert any(m.level >= 3 for m in info.value.messages)
    assert capfd.readouterr().err == ""


def test_failure_reported_only_through_the_error_handler_raises(gdal_exceptions):
    ds = gdal.GetDriverByName("MEM").Create("", 10, 10)
    band = ds.GetRasterBand(1)
    with pytest.raises(GDALError, match="Band_WriteRaster failed: .*out of range"):
        call_gdal_fun(_gdal.Band_WriteRaster, band, 0, 0, 50, 50, bytes(2500))


def test_open_returning_none_is_a_failure_even_when_gdal_is_silent(gdal_exceptions):
    # Without OF_VERBOSE_ERROR GDAL says nothing; None must still not come back.
    with pytest.raises(GDALError, match="OpenEx failed"):
        call_gdal_fun(_gdal.OpenEx, "/no/such/file.tif", 0, [], [])


def test_none_from_a_void_create_function_is_not_a_failure():
    ct = gdal.ColorTable()
    assert call_gdal_fun(_gdal.ColorTable_CreateColorRamp, ct, 0, (0, 0, 0, 255),
                         3, (255, 255, 255, 255)) is None
    assert ct.GetCount() == 4


def test_warnings_do_not_fail_the_call_and_are_reemitted(gdal_exceptions, capfd):
    path = mem_temp_path("tif")
    drv = _gdal.GetDriverByName("GTiff")
    with pytest.warns(GDALWarning, match="does not support creation option NO_SUCH"):
        ds = call_gdal_fun(_gdal.Driver_Create, drv, path, 2, 2, 1, 1, {"NO_SUCH": 1})
    assert isinstance(ds, gdal.Dataset) and ds.RasterXSize == 2
    ds = None
    gdal.Unlink(path)
    assert capfd.readouterr().err == ""


def test_gdal_messages_reach_the_outer_handler_again_after_the_call(gdal_exceptions):
    seen = []
    gdal.PushErrorHandler(lambda level, number, text: seen.append(text))
    try:
        with pytest.raises(GDALError):
            call_gdal_fun(_gdal.OpenEx, "/no/such/file.tif", 64, [], [])
        assert seen == []  # captured by call_gdal_fun while it ran
        try:
            gdal.Error(gdal.CE_Warning, 1, "after the call")
        except RuntimeError:
            pass
    finally:
        gdal.PopErrorHandler()
    assert seen == ["after the call"]


def exception_state():
    local = getattr(gdal, "_GetExceptionsLocal", None)  # GDAL 3.7 and later
    return gdal.GetUseExceptions(), local() if local else None


@pytest.mark.parametrize("use", [False, True], ids=["off", "on"])
@pytest.mark.parametrize("scope", ["global", "thread-local"])
def test_calls_leave_the_users_exception_setting_as_it_was(scope, use):
    if scope == "thread-local" and not hasattr(gdal, "ExceptionMgr"):
        pytest.skip("this GDAL has no thread-local exception setting (it came with 3.7)")
    was = gdal.GetUseExceptions()
    # A thread-local setting is tried against the opposite global one.
    (gdal.UseExceptions if use == (scope == "global") else gdal.DontUseExceptions)()
    try:
        with gdal.ExceptionMgr(useExceptions=use) if scope == "thread-local" else contextlib.nullcontext():
            before = exception_state()
            assert bool(gdal.GetUseExceptions()) is use
            mem = _gdal.GetDriverByName("MEM")
            assert call_gdal_fun(_gdal.Driver_Create, mem, "", 2, 2, 1, 1, {}).RasterXSize == 2
            assert exception_state() == before
            with pytest.raises(GDALError) as info:
                call_gdal_fun(_gdal.Driver_Create, mem, "", -2, 2, 1, 1, {})
            assert info.value.messages and info.value.messages[0].text in str(info.value)
            assert exception_state() == before
    finally:
        (gdal.UseExceptions if was else gdal.DontUseExceptions)()


def test_a_program_that_never_chose_an_exception_mode_is_not_warned_for_our_calls():
    # GDAL 3.7 and later warn (FutureWarning) once, at the first call that
    # depends on the mode, in a program that never chose one.
    out = run_python("""
        import warnings
        warnings.simplefilter("error", FutureWarning)
        from osgeo import gdal
        chosen = getattr(gdal, "_UserHasSpecifiedIfUsingExceptions", lambda: False)
        before = (gdal.GetUseExceptions(), bool(chosen()))
        from kelvo._algos.geo import driver
        from kelvo._algos.geo.error import GDALError
        driver.RasterDriver().create(None, 4, 4, 1).close()
        driver.VectorDriver("GPKG").create(None).close()
        driver.RasterDriver().create("/vsimem/never-chose.tif", 4, 4, 1).close()
        driver.Driver("GTiff").open("/vsimem/never-chose.tif").close()
        try:
            driver.Driver("GTiff").open("/vsimem/no-such.tif")
        except GDALError as exc:
            reason = bool(exc.messages)
        print(before == (gdal.GetUseExceptions(), bool(chosen())), before, reason)
    """)
    assert out == "True (0, False) True"


# --- mem_temp_path -------------------------------------------------------------

@pytest.mark.parametrize("ext, suffix", [("tif", ".tif"), (".tif", ".tif"), ("gpkg", ".gpkg"), ("", "")])
def test_mem_temp_path_extension(ext, suffix):
    assert re.fullmatch(r"/vsimem/kelvo/[0-9a-f]{32}" + re.escape(suffix), mem_temp_path(ext))


def test_mem_temp_paths_are_unique():
    assert len({mem_temp_path("tif") for _ in range(2000)}) == 2000


def _tampered(path):
    # The last digit of the token, just before the extension, changed.
    i = path.index(".", len(MEM_ROOT))
    return path[:i - 1] + ("0" if path[i - 1] != "0" else "1") + path[i:]


@pytest.mark.parametrize("path, ours", [
    (lambda: mem_temp_path("tif"), True),
    (lambda: mem_temp_path(""), True),
    (lambda: mem_temp_path("tar.gz"), True),
    (lambda: f"{MEM_ROOT}/{'0' * 32}.tif", False),
    (lambda: _tampered(mem_temp_path("tif")), False),
    (lambda: mem_temp_path("tif").replace(MEM_ROOT, "/vsimem/other"), False),
    (lambda: mem_temp_path("zarr") + "/inner.tif", False),
    (lambda: mem_temp_path("tif").replace(".tif", "0.tif"), False),
    (lambda: None, False),
], ids=["tif", "no-ext", "dotted-ext", "forged", "tampered", "other-root", "inside",
        "longer", "none"])
def test_only_paths_made_here_have_a_token(path, ours):
    p = path()
    token = temp_path_token(p)
    assert (token is not None) == ours, p
    if ours:
        assert p.startswith(f"{MEM_ROOT}/{token}")


# --- dtypes --------------------------------------------------------------------

def test_rater_data_type_mirrors_this_gdal():
    expected = {n[4:]: getattr(gdalconst, n) for n in dir(gdalconst)
                if n.startswith("GDT_") and n != "GDT_TypeCount"}
    # Every constant is a name (GDT_UInt8 beside GDT_Byte from 3.13 an alias),
    # and each type is named as GDAL names it.
    assert {name: t.value for name, t in RaterDataType.__members__.items()} == expected
    assert {t.name: t.value for t in RaterDataType} == {
        gdal.GetDataTypeName(code): code for code in set(expected.values())}
    assert RaterDataType.Float32 == 6 and RaterDataType.CFloat64 == 11
    assert ("Int8" in RaterDataType.__members__) == hasattr(gdalconst, "GDT_Int8")


def test_raster_dtype_code_takes_what_this_gdal_takes():
    names = [n[4:] for n in dir(gdalconst) if n.startswith("GDT_") and n not in ("GDT_TypeCount", "GDT_Unknown")]
    names += ["UInt8", "Float16", "CFloat16", "Int8", "float16", "uint8"]
    for name in names:
        for given in (name, name.upper(), name.lower()):
            code = gdal.GetDataTypeByName(given)
            if code:
                assert get_raster_dtype_code(given) == code, given
            elif given.casefold() != "uint8":    # numpy's name, taken on every GDAL
                with pytest.raises(FormatError):
                    get_raster_dtype_code(given)


@pytest.mark.parametrize("given, code", [
    (1, 1), (7, 7), (0, 0), np_case("np.int64(6)", 6),
    (RaterDataType.UInt16, 2),
    ("Float32", 6), ("float32", 6), ("FLOAT32", 6), ("byte", 1), ("CInt16", 8),
    ("uint8", 1), ("complex128", 11),
    np_case("np.float32", 6), np_case('np.dtype("uint8")', 1),
    np_case('np.dtype("int16")', 3), np_case("np.uint64", 12),
    np_case("np.complex64", 10), np_case('np.dtype(">f8")', 7),
    *([np_case("np.float16", gdalconst.GDT_Float16)] if hasattr(gdalconst, "GDT_Float16") else []),
])
def test_raster_dtype_code_accepts(given, code):
    assert get_raster_dtype_code(given) == code
    assert type(get_raster_dtype_code(given)) is int


@pytest.mark.parametrize("given, exc, named", [
    (True, TypeError, "True"),
    (99, FormatError, "99"),
    (-1, FormatError, "-1"),
    ("Floot32", FormatError, "'Floot32'"),
    ("float", FormatError, "'float'"),
    # numpy's float16 is GDAL's Float16 where it has one (3.11+).
    *([] if hasattr(gdalconst, "GDT_Float16") else [np_case("np.float16", FormatError, "float16")]),
    np_case("np.dtype(object)", FormatError, "object"),
    np_case("np.bool_", FormatError, "bool"),
    (6.0, TypeError, "6.0"),
    (None, TypeError, "None"),
])
def test_raster_dtype_code_rejects_with_the_valid_names(given, exc, named):
    with pytest.raises(exc) as info:
        get_raster_dtype_code(given)
    msg = str(info.value)
    assert named in msg
    assert "Float32 (6)" in msg
    assert all(f"{t.name} ({t.value}" in msg for t in RaterDataType)
    # A second name GDAL takes for a type is shown with it (UInt8 from 3.13).
    assert all(f", also {alias}" in msg for alias, t in RaterDataType.__members__.items()
               if alias != t.name)


def test_dtypes_does_not_import_numpy():
    out = run_python("""
        import sys
        from kelvo._algos.geo.dtypes import get_raster_dtype_code
        print(get_raster_dtype_code("int16"), "numpy" in sys.modules)
    """)
    assert out == "3 False"


# --- get_sel -------------------------------------------------------------------

@pytest.mark.parametrize("count, limit, expected", [
    (0, 10, (((0, 0), (0, 0)), 0)),
    (5, 10, (((0, 5), (0, 0)), 5)),
    (10, 10, (((0, 10), (0, 0)), 10)),
    (11, 10, (((0, 5), (6, 11)), 10)),
    (11, 9, (((0, 5), (7, 11)), 9)),
    (100, 1, (((0, 1), (0, 0)), 1)),
    (2, 1, (((0, 1), (0, 0)), 1)),
    (100, 2, (((0, 1), (99, 100)), 2)),
    (100, 0, (((0, 100), (0, 0)), 100)),   # no limit
    (100, -5, (((0, 100), (0, 0)), 100)),
])
def test_get_sel_boundaries(count, limit, expected):
    assert get_sel(count, limit) == expected


def test_get_sel_shows_distinct_head_and_tail_items():
    for count in range(0, 25):
        for limit in range(-1, 25):
            (head, tail), shown = get_sel(count, limit)
            assert type(head) is tuple and type(tail) is tuple
            items = list(range(*head)) + list(range(*tail))
            assert len(items) == shown == (count if limit <= 0 else min(count, limit))
            assert items == sorted(set(items)) and set(items) <= set(range(count))
            assert head[0] == 0 and (tail == (0, 0) or tail[1] == count)


def test_get_sel_refuses_a_negative_count():
    with pytest.raises(ValueError, match="count"):
        get_sel(-1, 10)
