"""examples/tour.ipynb, executed headless on the real GDAL as a user would run it."""
from __future__ import annotations

import ast
import asyncio
import gc
import json
import re
import sys
from pathlib import Path

import pytest
from test_formats import prefix_writers

from kelvo._algos.geo.driver import Driver

ROOT = Path(__file__).resolve().parents[1]
NOTEBOOK = ROOT / "examples" / "tour.ipynb"
KERNEL = "kelvo-tour"

nbformat = pytest.importorskip("nbformat", reason="needs nbformat (Debian: python3-nbformat)")
pytest.importorskip("ipykernel", reason="needs ipykernel (Debian: python3-ipykernel)")
pytest.importorskip("nbconvert.preprocessors", reason="needs nbconvert (Debian: python3-nbconvert)")

pytestmark = pytest.mark.notebook


@pytest.fixture(scope="module")
def executed(tmp_path_factory):
    """The notebook after running every cell, with examples/ as working directory."""
    from nbconvert.preprocessors import ExecutePreprocessor

    jupyter = tmp_path_factory.mktemp("jupyter")
    # A kernel spec of our own, so the kernel is this interpreter (the one
    # with GDAL), whatever "python3" means in the user's or the system's
    # Jupyter set-up; and Jupyter's and IPython's files all go to a temp
    # folder instead of a home that may be missing or read-only.
    spec = jupyter / "data" / "kernels" / KERNEL
    spec.mkdir(parents=True)
    (jupyter / "home").mkdir()
    (spec / "kernel.json").write_text(json.dumps({
        "argv": [sys.executable, "-Xfrozen_modules=off", "-m", "ipykernel_launcher",
                 "-f", "{connection_file}"],
        "display_name": "kelvo tour test",
        "language": "python",
    }))
    env = {
        "JUPYTER_PATH": str(jupyter / "data"),
        "JUPYTER_DATA_DIR": str(jupyter / "data"),
        "JUPYTER_CONFIG_DIR": str(jupyter / "config"),
        "JUPYTER_RUNTIME_DIR": str(jupyter / "runtime"),
        "JUPYTER_PLATFORM_DIRS": "1",
        "IPYTHONDIR": str(jupyter / "ipython"),
        "HOME": str(jupyter / "home"),
        "PYDEVD_DISABLE_FILE_VALIDATION": "1",
    }
    with pytest.MonkeyPatch.context() as mp:
        for name, value in env.items():
            mp.setenv(name, value)
        # The kernel must find the checkout through the notebook's own first
        # cell, not through whatever path the test run has; only the folder
        # of the GDAL binding the suite runs with is kept (another GDAL's, from
        # scripts/gdal_versions.sh), so the kernel and the expectations agree.
        import osgeo
        mp.setenv("PYTHONPATH", str(Path(osgeo.__file__).resolve().parent.parent))
        nb = nbformat.read(NOTEBOOK, as_version=4)
        ExecutePreprocessor(timeout=60, startup_timeout=60, kernel_name=KERNEL,
                            allow_errors=True).preprocess(
            nb, {"metadata": {"path": str(NOTEBOOK.parent)}})
    # Jupyter's client leaves its event loops open for the rest of the run.
    for obj in gc.get_objects():
        if isinstance(obj, asyncio.AbstractEventLoop) and not obj.is_running():
            obj.close()
    return nb


def _outputs(nb, *types):
    return [(i, out) for i, cell in enumerate(nb.cells) if cell.cell_type == "code"
            for out in cell.outputs if out.output_type in types]


def _html(nb):
    return [out.data["text/html"] for _, out in _outputs(nb, "display_data", "execute_result")
            if "text/html" in out.get("data", {})]


def _stdout(nb):
    return "".join(out.text for _, out in _outputs(nb, "stream") if out.name == "stdout")


def test_committed_notebook_has_no_outputs():
    # Outputs change with every GDAL build; the file is kept clean and run here.
    nb = nbformat.read(NOTEBOOK, as_version=4)
    assert [(i, len(c.outputs)) for i, c in enumerate(nb.cells)
            if c.cell_type == "code" and (c.outputs or c.execution_count)] == []


def test_every_cell_runs_without_error(executed):
    errors = [f"cell {i}: {out.ename}: {out.evalue}\n" + "\n".join(out.traceback)
              for i, out in _outputs(executed, "error")]
    assert errors == []
    stderr = [(i, out.text) for i, out in _outputs(executed, "stream") if out.name == "stderr"]
    assert [s for s in stderr if "Traceback" in s[1] or "ERROR " in s[1]] == []
    code = [c for c in executed.cells if c.cell_type == "code"]
    assert all(c.execution_count for c in code), "some code cells did not run"


def test_registry_and_drivers_show_as_html(executed):
    html = _html(executed)
    registry = [h for h in html if "<table" in h and ">GTiff<" in h and "Total" in h]
    assert registry, "no registry table among the HTML outputs"
    tif = [h for h in html if "COMPRESS" in h and "DEFLATE" in h and h not in registry]
    assert tif, "no GTiff driver view with its creation options"
    gpkg = [h for h in html if ">GPKG<" in h and h not in registry]
    assert gpkg, "no GPKG driver view"


def test_datasets_show_as_html(executed):
    html = [h for h in _html(executed) if "kelvo-sections" in h]
    assert len(html) == 3, "expected the raster, the closed raster and the Zarr arrays"
    raster, closed, arrays = html
    for shown in ("400 \u00d7 300 pixels", "WGS 84 / UTM zone 33N", "-9999",
                  "released (an in-memory temporary)"):
        assert shown in raster
    assert ">closed<" in closed and "<table" not in closed
    assert ">temperature<" in arrays and "(time: 12, lat: 90)" in arrays


def test_printed_results(executed):
    out = _stdout(executed)
    # The typo is reported with GDAL's real option name as the hint.
    assert "'COMPRES'" in out and "'COMPRESS'" in out
    assert "compression methods: NONE, LZW," in out
    assert "20 x 10 pixels, 1 band(s)" in out
    assert "SQL dialects: ['NATIVE', 'OGRSQL', 'SQLITE']" in out
    assert "| GTiff - Raster | True" in out
    assert "released: True" in out
    # The arrays in GDAL's order, which differs between versions (lat first on
    # 3.6, time first on 3.13).
    zarr = re.search(r"Zarr multidimensional, 3 arrays, update> (\(.*\))", out)
    assert zarr and sorted(ast.literal_eval(zarr.group(1))) == ["lat", "temperature", "time"]
    assert "GTiff 20x10, 1 band, read-only> (256, 256) (10, 20)" in out
    assert "['climate.zarr', 'grid.tif']" in out
    assert "band 1 of '" in out and "cannot be used: the dataset is closed" in out
    # A failing check says what would be right; the fixed options copy to a COG.
    assert "COMPRESS='DEFLAT' is not one of NONE, LZW," in out and "did you mean 'DEFLATE'?" in out
    assert "BLOCKSIZE=100 is below the minimum 128" in out
    assert "problems: []" in out and "| released on close: True" in out
    assert "'LAYOUT': 'COG'" in out


def test_driver_lookups_and_the_registry_as_data(executed):
    out = _stdout(executed)
    assert "out.tif: [GTiff - Raster, COG - Raster]" in out
    # PostGISRaster takes PG: names and writes from GDAL 3.11.
    pg = ", ".join(repr(Driver(name)) for name in prefix_writers("PG:"))
    assert f"x.db: [SQLite - Vector] | PG:dbname=gis: [{pg}]" in out
    for line in ("identify image.tif: GTiff - Raster", "identify cut_short.tif: GTiff - Raster",
                 "identify notes.txt: None", "identify missing.tif: No such file or directory"):
        assert line in out
    # The command line, run from the notebook: its outputs and exit statuses.
    assert "GTiff  GeoTIFF\nCOG    Cloud optimized GeoTIFF generator\n(exit status 0)" in out
    assert "cut_short.tif: GTiff (GeoTIFF)\n" in out and "(exit status 1)" in out
    assert "did you mean 'ESRI Shapefile'?" in out and "(exit status 2)" in out
    frames = [h for h in _html(executed) if "dataframe" in h]
    assert len(frames) == 1 and ">GTiff<" in frames[0] and ">long_name<" in frames[0]


def test_failing_option_value_marked_in_the_driver_view(executed):
    marked = [h for h in _html(executed) if 'class="kelvo-current kelvo-bad"' in h]
    assert len(marked) == 1 and "LEVEL=&#x27;high&#x27; is not an integer" in marked[0]
