#!/bin/sh
# Builds GDAL 3.10 from Debian 13's (trixie's) source package, the library and
# its Python binding for Debian's /usr/bin/python3, into a cache folder outside
# the checkout, and tells how to use it. A finished build found there is reused.
#
#   sh scripts/gdal310.sh            build if needed, then print the environment
#   sh scripts/gdal310.sh --env      print it only (fails if nothing is built)
#   sh scripts/gdal310.sh -- CMD...  build if needed, then run CMD with it set, e.g.
#   sh scripts/gdal310.sh -- /usr/bin/python3 -m pytest -q
#
# The environment is printed as shell: eval "$(sh scripts/gdal310.sh --env)".
# It puts the build's library first on LD_LIBRARY_PATH and its osgeo package
# first on PYTHONPATH, and points GDAL_DATA at its data, so /usr/bin/python3
# imports GDAL 3.10 in place of Debian's 3.6.2 (which stays installed: the
# two library sonames differ).
#
# Cache: $KELVO_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/kelvo), under
# gdal-SUITE/. KELVO_GDAL_SUITE picks another suite (default trixie). The build
# uses every core (nproc): about 5 minutes on 15 cores, about 20 on two.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
cache="${KELVO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvo}"
suite="${KELVO_GDAL_SUITE:-trixie}"
root="$cache/gdal-$suite"
prefix="$root/install"

mode=build
case "${1:-}" in
    --env) mode=env; shift ;;
    --) mode=run; shift ;;
    "") ;;
    *) echo "usage: sh scripts/gdal310.sh [--env | -- COMMAND...]" >&2; exit 2 ;;
esac
if [ "$mode" = run ] && [ $# -eq 0 ]; then
    echo "gdal310: -- needs a command to run" >&2
    exit 2
fi

pyver=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')

environment() {
    # Where GDAL's setup.py put the osgeo package (dist-packages with Debian's
    # setuptools), found once after the install.
    pylib=$(cat "$prefix/.pythonpath")
    echo "export LD_LIBRARY_PATH='$prefix/lib'\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH}"
    echo "export PYTHONPATH='$pylib'\${PYTHONPATH:+:\$PYTHONPATH}"
    echo "export GDAL_DATA='$prefix/share/gdal'"
    echo "export PATH='$prefix/bin'\${PATH:+:\$PATH}"
}

if [ ! -f "$prefix/.complete" ]; then
    if [ "$mode" = env ]; then
        echo "gdal310: no finished build in $prefix; run sh scripts/gdal310.sh first" >&2
        exit 1
    fi
    # Build dependencies: libgdal-dev pulls in the -dev packages of the
    # libraries GDAL links; the binding needs swig and numpy's headers.
    # stdout is kept for the environment this script prints.
    sh "$here/bootstrap.sh" --gdal-source >&2

    src=$(sh "$here/debian_source.sh" "$suite" gdal | tail -n 1)
    # The repacked source leaves out two data files that configure copies into
    # the build's data folder; GDAL only reads them for rare ECW/ERMapper
    # coordinate systems, so empty ones do.
    for f in cubewerx_extra.wkt ecw_cs.wkt; do
        [ -e "$src/ogr/data/$f" ] || : > "$src/ogr/data/$f"
    done

    build="$root/build"
    # An earlier build folder is kept: cmake rebuilds only what is missing.
    rm -rf "$prefix"
    mkdir -p "$build"
    jobs=$(nproc)
    echo "gdal310: building $(basename "$src") in $build with $jobs jobs" >&2
    cmake -S "$src" -B "$build" \
        -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_INSTALL_LIBDIR=lib \
        -DCMAKE_INSTALL_RPATH="$prefix/lib" \
        -DBUILD_TESTING=OFF \
        -DBUILD_DOCS=OFF \
        -DBUILD_JAVA_BINDINGS=OFF \
        -DBUILD_CSHARP_BINDINGS=OFF \
        -DBUILD_PYTHON_BINDINGS=ON \
        -DPython_EXECUTABLE=/usr/bin/python3 \
        -DPython_LOOKUP_VERSION="$pyver" \
        -DGDAL_USE_ECW=OFF -DGDAL_USE_MRSID=OFF \
        >"$root/configure.log" 2>&1 || { tail -n 40 "$root/configure.log" >&2; exit 1; }
    cmake --build "$build" -j"$jobs" >"$root/build.log" 2>&1 || { grep -n -B2 -A8 'error' "$root/build.log" | tail -n 60 >&2; exit 1; }
    cmake --install "$build" >"$root/install.log" 2>&1 || { tail -n 40 "$root/install.log" >&2; exit 1; }
    init=$(find "$prefix" -path '*/osgeo/__init__.py' | head -n 1)
    if [ -z "$init" ]; then
        echo "gdal310: the install put no osgeo package under $prefix (see $root/install.log)" >&2
        exit 1
    fi
    dirname "$(dirname "$init")" > "$prefix/.pythonpath"
    # The check that what was built is what the environment gives.
    got=$(env -i PATH="$PATH" HOME="${HOME:-/}" sh -c "$(environment)
        /usr/bin/python3 -c 'from osgeo import gdal; print(gdal.__version__)'")
    case "$got" in
        3.10.*) ;;
        *) echo "gdal310: the built binding reports GDAL '$got', not 3.10" >&2; exit 1 ;;
    esac
    echo "$got" > "$prefix/.complete"
    echo "gdal310: GDAL $got in $prefix" >&2
fi

case "$mode" in
    run) eval "$(environment)"; exec "$@" ;;
    *) environment ;;
esac
