"""What a member call costs, measured side by side in one run.

For each query it times the module's member against the same query written
by hand over GDAL's binding (what users write today), and prints the ratio.
Run: /usr/bin/python3 bench/calls.py [--number N]
"""
import argparse
import pathlib
import sys
import timeit

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from osgeo import gdal  # noqa: E402

from kelvo._algos.geo.driver import DriveStatistics, Driver, RasterDriver  # noqa: E402


def cases():
    d = Driver("GTiff")
    r = RasterDriver("GTiff")
    g = gdal.GetDriverByName("GTiff")
    stats = DriveStatistics()
    r.creation_options_info  # built once, then kept
    return [
        ("Driver('GTiff')", lambda: Driver("GTiff"), lambda: gdal.GetDriverByName("GTiff")),
        ("name", lambda: d.name, lambda: g.ShortName),
        ("long_name", lambda: d.long_name, lambda: g.GetMetadataItem("DMD_LONGNAME") or ""),
        ("is_raster", lambda: d.is_raster,
         lambda: (g.GetMetadataItem("DCAP_RASTER") or "").upper() == "YES"),
        ("category", lambda: d.category,
         lambda: "/".join(k for k, item in (("Raster", "DCAP_RASTER"), ("Vector", "DCAP_VECTOR"))
                          if (g.GetMetadataItem(item) or "").upper() == "YES")),
        ("extensions", lambda: d.extensions,
         lambda: (g.GetMetadataItem("DMD_EXTENSIONS") or "").split()),
        ("creation_options (built)", lambda: r.creation_options,
         lambda: {k: v["current"] for k, v in r._creation_opts.items() if "current" in v}),
        ("compress_modes (built)", lambda: r.compress_modes,
         lambda: r._creation_opts.get("COMPRESS", {}).get("value", [])),
        ("stats['gtiff']", lambda: stats["gtiff"],
         lambda: next(x for x in stats._drivers if x.name.lower() == "gtiff")),
    ]


def best(fn, number, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--number", type=int, default=20000)
    args = parser.parse_args()
    print(f"{'query':26} {'module':>10} {'by hand':>10} {'ratio':>7}")
    for label, ours, by_hand in cases():
        a = best(ours, args.number)
        b = best(by_hand, args.number)
        print(f"{label:26} {a * 1e9:8.0f}ns {b * 1e9:8.0f}ns {a / b:7.2f}")


if __name__ == "__main__":
    main()
