"""What importing the driver module costs: the heavy modules wait for first use."""

import json
import pathlib
import subprocess
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[1]

# Each of these costs the import milliseconds and is needed only by a later
# call: parsing an option list, escaping a view, calling GDAL with its
# messages captured, making an in-memory dataset.
DEFERRED = [
    "xml.etree.ElementTree",
    "html",
    "threading",
    "weakref",
    "kelvo._algos.geo.gdalcall",
    "kelvo._algos.geo.temporary",
    "kelvo._algos.geo.paths",
    "kelvo._algos.geo.option_lists",
    "kelvo._algos.geo.option_check",
]

PROBE = textwrap.dedent("""
    import json, sys
    import osgeo.gdal
    # What the binding itself loads (newer ones take weakref) is not ours to defer.
    NAMES = [name for name in NAMES if name not in sys.modules]
    import kelvo._algos.geo.driver as drv
    at_import = sorted(name for name in NAMES if name in sys.modules)

    rd = drv.RasterDriver("GTiff")
    rd.set_creation_options(COMPRESS="LZW")
    info = rd.creation_options_info
    view = rd._repr_html_()
    table = drv.DriveStatistics()._repr_html_()
    made = rd.create(None, 2, 3, 1, "Byte")
    print(json.dumps({
        "at_import": at_import,
        "compress": info["COMPRESS"]["current"],
        "compress_values": "LZW" in info["COMPRESS"]["value"],
        "view": "kelvo-repr" in view and "COMPRESS" in view and "LZW" in view,
        "table": "GTiff" in table,
        "made": type(made).__name__,
        "after_use": sorted(name for name in NAMES if name in sys.modules),
    }))
""")


def test_import_leaves_heavy_modules_to_first_use_and_first_use_works():
    code = f"NAMES = {DEFERRED!r}\n" + PROBE
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          cwd=ROOT, timeout=120)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.splitlines()[-1])
    assert out["at_import"] == []
    assert out["compress"] == "LZW" and out["compress_values"]
    assert out["view"] and out["table"]
    assert out["made"] == "GeoDatabase"
    # The deferred modules are real dependencies: first use brought them in.
    assert {"xml.etree.ElementTree", "html", "kelvo._algos.geo.gdalcall"} <= set(out["after_use"])
