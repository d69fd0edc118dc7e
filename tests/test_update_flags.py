"""What every view says about updating in place, against what the GDAL at hand
publishes: DCAP_UPDATE (GDAL 3.11+) and, where it is installed, the registry
the ``gdal`` command prints (``gdal --drivers``, 3.11+)."""
from __future__ import annotations

import json
import shutil
import subprocess

import pytest
from osgeo import gdal

from kelvo._algos.geo import env, formats
from kelvo._algos.geo.driver import Driver, DriveStatistics
from test_cli import run
from test_formats import _updatable_cells

# Before GDAL 3.11 no driver publishes DCAP_UPDATE, so no view may say "no".
PUBLISHED = int(gdal.VersionInfo("VERSION_NUM")) >= 3_11_00_00
SHOWN = {True: "\u2713 Yes", False: "\u2717 No", None: "? unknown"}


def _yes(g, item):
    return (g.GetMetadataItem(item) or "").upper() == "YES"


def published():
    """Each driver's DCAP_UPDATE, in registry order."""
    drivers = [gdal.GetDriver(i) for i in range(gdal.GetDriverCount())]
    return {g.ShortName: _yes(g, "DCAP_UPDATE") for g in drivers}


def test_every_view_answers_update_as_gdal_publishes(monkeypatch):
    flags = published()
    stats = DriveStatistics()
    assert {d.name: d.updatable for d in stats} == flags
    assert [d.name for d in stats.updatables] == [n for n, u in flags.items() if u]
    expected = flags if PUBLISHED else dict.fromkeys(flags, None)
    assert {r["name"]: r["update"] for r in formats.table()} == expected
    monkeypatch.setattr(env, "JupyterShowMaxShape", (0, 10))   # a row for every driver
    cells, _, _ = _updatable_cells(stats._repr_html_())
    assert cells == [SHOWN[u] for u in expected.values()]
    if PUBLISHED:
        # What GDAL 3.11 to 3.13 say of the formats users update most.
        assert all(flags[n] for n in ("GTiff", "GPKG", "ESRI Shapefile"))
        assert not flags["PNG"] and not flags["COG"]
        assert "? unknown" not in cells
    else:
        assert not any(flags.values())


@pytest.mark.parametrize("name", ["GTiff", "PNG"])
def test_the_command_line_answers_update_as_gdal_publishes(name):
    _, out, _ = run("format", name, check_status=0)
    line = next(ln for ln in out.splitlines() if ln.strip().startswith("updates in place"))
    if PUBLISHED:
        word = "yes" if published()[name] else "no"
        assert line.split(None, 3)[-1] == word, line
    else:
        assert "unknown" in line and f"GDAL {gdal.__version__} does not say it" in line, line


def gdal_command_registry():
    """``gdal --drivers`` of the same GDAL as the binding's, by short name."""
    exe = shutil.which("gdal")
    if exe is None:
        pytest.skip("no gdal command on PATH (GDAL 3.11+; Debian: gdal-bin)")
    version = subprocess.run([exe, "--version"], capture_output=True, text=True, timeout=60)
    if f"GDAL {gdal.__version__}" not in version.stdout:
        pytest.skip(f"the gdal command on PATH is {version.stdout.strip()!r}, "
                    f"not the binding's GDAL {gdal.__version__}")
    listed = subprocess.run([exe, "--drivers"], capture_output=True, text=True, timeout=60,
                            check=True)
    return {d["short_name"]: d for d in json.loads(listed.stdout)}


def test_the_table_agrees_with_the_gdal_command():
    listed = gdal_command_registry()
    # The binding's NUMPY driver is registered from Python (gdal_array): the
    # command, in C++, has no such driver.
    records = {r["name"]: r for r in formats.table() if r["name"] in listed or r["name"] != "NUMPY"}
    assert list(records) == list(listed)
    for name, r in records.items():
        g = listed[name]
        caps = set(g["capabilities"])
        assert (r["long_name"], r["extensions"]) == (g["long_name"], g.get("file_extensions", [])), name
        assert {"raster": r["raster"], "vector": r["vector"],
                "multidimensional_raster": r["multidimensional"]} == {
            s: s in g["scopes"] for s in ("raster", "vector", "multidimensional_raster")}, name
        assert (r["create"], r["create_copy"], r["update"], r["virtual_io"]) == (
            "create" in caps, "create_copy" in caps, "update" in caps, "virtual_io" in caps), name
        assert Driver(name).updatable is ("update" in caps), name
    assert any("update" in g["capabilities"] for g in listed.values())
