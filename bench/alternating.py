"""Two classes through the same members: do their remembered lookups evict each other?

Every inherited property of RasterDriver and VectorDriver runs the same
member code, which reads the same names (`self._get_metadata_item_`,
`self._driver`, `_gdal`). This bench times the properties on a RasterDriver
and a VectorDriver taken in turn, and on one class alone, in two builds of
the same sources made for it outside the tree (GPKG is both kinds, so the
one-class timing reads a RasterDriver("GPKG") where the alternating one reads
a VectorDriver("GPKG")): the ordinary one, and one with
every remembered lookup compiled out (-DKELVO_REMEMBER=OFF). Each timing runs
in a fresh interpreter; a row shows the median of the repeats per property
read.

"holds" is "yes" when alternating the classes with the caches is not slower
than alternating them without any cache: caches kept per class do not thrash.

Run: /usr/bin/python3 bench/alternating.py [--repeat N]
"""
from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

PROBE = r"""
import gc, importlib.util, sys, time
spec = importlib.util.spec_from_file_location("kelvo._algos.geo.driver", sys.argv[1])
mod = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mod)
# GPKG is raster and vector: the same GDAL work through either class.
r, v, rv = mod.RasterDriver("GTiff"), mod.VectorDriver("GPKG"), mod.RasterDriver("GPKG")
objs = {"alternating": [r, v] * 50, "one class": [r, rv] * 50}[sys.argv[2]]
props = ("is_raster", "long_name", "name", "creatable", "extension")

def run():
    for o in objs:
        o.is_raster; o.long_name; o.name; o.creatable; o.extension

for _ in range(200):
    run()
gc.disable()
best = []
for _ in range(int(sys.argv[3])):
    t = time.perf_counter()
    for _ in range(40):
        run()
    best.append((time.perf_counter() - t) / (40 * len(objs) * len(props)))
best.sort()
print(best[len(best) // 2])
"""


def build(folder: Path, remember: bool) -> Path:
    package = folder / "pkg"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(folder), "-DCMAKE_BUILD_TYPE=Release",
                    f"-DPython3_EXECUTABLE={sys.executable}", "-DKELVO_PGO=off",
                    f"-DKELVO_REMEMBER={'ON' if remember else 'OFF'}",
                    f"-DKELVO_PACKAGE_DIR={package}"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(folder), f"-j{os.cpu_count() or 2}"], check=True,
                   capture_output=True)
    (built,) = package.glob("driver*.so")
    return built


def timing(built: Path, mode: str, samples: int) -> float:
    env = dict(os.environ, PYTHONPATH=str(ROOT), PYTHONHASHSEED="0")
    out = subprocess.run([sys.executable, "-c", PROBE, str(built), mode, str(samples)],
                         check=True, capture_output=True, text=True, env=env, cwd=ROOT)
    return float(out.stdout)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.partition("\n")[0])
    parser.add_argument("--repeat", type=int, default=5, help="fresh interpreters per timing")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="kelvo-alternating-") as tmp:
        builds = {"caches": build(Path(tmp) / "caches", True),
                  "no caches": build(Path(tmp) / "none", False)}
        rows = {}
        for name, built in builds.items():
            for mode in ("alternating", "one class"):
                times = []
                for _ in range(args.repeat):
                    # Both builds in turn, so load from elsewhere falls on both.
                    times.append(timing(built, mode, 15))
                rows[(name, mode)] = statistics.median(times)
    print(f"{'property read, per call':32} {'alternating':>12} {'one class':>10}")
    for name in ("caches", "no caches"):
        print(f"{name:32} {rows[(name, 'alternating')] * 1e9:10.0f}ns"
              f" {rows[(name, 'one class')] * 1e9:8.0f}ns")
    ratio = rows[("caches", "alternating")] / rows[("no caches", "alternating")]
    holds = ratio <= 1.0
    print(f"alternating, caches/no caches: {ratio:.2f} (goal <=1.00): {'yes' if holds else 'NO'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
