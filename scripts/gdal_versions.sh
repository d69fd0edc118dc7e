#!/bin/sh
# Builds a GDAL newer than Debian 12's, the library and its Python binding for
# Debian's /usr/bin/python3, into a cache folder outside the checkout, and
# tells how to use it. A finished build found there is reused.
#
#   sh scripts/gdal_versions.sh VERSION            build if needed, then print the environment
#   sh scripts/gdal_versions.sh VERSION --env      print it only (fails if nothing is built)
#   sh scripts/gdal_versions.sh VERSION -- CMD...  build if needed, then run CMD with it set, e.g.
#   sh scripts/gdal_versions.sh 3.13 -- /usr/bin/python3 -m pytest -q
#   sh scripts/gdal_versions.sh --list             the versions it knows
#
# VERSION is one of
#   3.10   GDAL 3.10.3 from Debian 13's (trixie's) source package, Debian's
#          patches applied;
#   3.13   GDAL 3.13.3 from Debian unstable's upstream tarball
#          (gdal_3.13.3+dfsg.orig.tar.xz) alone: the archive no longer serves
#          that upload's .dsc and Debian parts.
#
# The environment is printed as shell: eval "$(sh scripts/gdal_versions.sh 3.13)".
# It puts the build's library first on LD_LIBRARY_PATH, its osgeo package
# first on PYTHONPATH and its programs (gdalinfo, and the gdal command from
# 3.11) first on PATH, and points GDAL_DATA at its data, so /usr/bin/python3
# imports that GDAL in place of Debian's 3.6.2 (which stays installed: the
# library sonames differ). When the build fails, what is printed is `false`,
# so the eval fails too instead of leaving the shell on GDAL 3.6.2.
#
# Cache: $KELVO_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/kelvo), under
# gdal-VERSION/ (the build and install) and debian-src/ (the source). The build
# uses every core (nproc) and prints its progress about once a minute; it
# costs some 40 CPU-minutes for 3.10 and about 110 for 3.13.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
cache="${KELVO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvo}"
me=gdal_versions

usage() {
    echo "usage: sh scripts/gdal_versions.sh VERSION [--env | -- COMMAND...]   (VERSION: 3.10 or 3.13)" >&2
    exit 2
}

if [ "${1:-}" = --list ]; then
    echo "3.10 3.13"
    exit 0
fi
[ $# -ge 1 ] || usage
version=$1
shift
case "$version" in
    3.10) suite=trixie; fetch="" ;;
    3.13) suite=sid; fetch=--orig ;;
    *) echo "$me: no recipe for GDAL '$version'; known: 3.10, 3.13" >&2; usage ;;
esac
root="$cache/gdal-$version"
prefix="$root/install"

mode=build
case "${1:-}" in
    --env) mode=env; shift ;;
    --) mode=run; shift ;;
    "") ;;
    *) usage ;;
esac
if [ "$mode" = run ] && [ $# -eq 0 ]; then
    echo "$me: -- needs a command to run" >&2
    exit 2
fi

# Printing the environment for an eval: a failure prints `false`, so the eval
# fails rather than silently keeping the shell on the system's GDAL.
if [ "$mode" != run ]; then
    trap 'status=$?; if [ "$status" -ne 0 ]; then echo false; fi' EXIT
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

# Runs a long command with its output in LOG, printing the last progress line
# ("[ 42%] ...") about once a minute so the run is never silent for long.
with_progress() {
    log=$1
    what=$2
    shift 2
    "$@" >"$log" 2>&1 &
    pid=$!
    start=$(date +%s)
    while kill -0 "$pid" 2>/dev/null; do
        i=0
        while [ $i -lt 60 ] && kill -0 "$pid" 2>/dev/null; do
            sleep 1
            i=$((i + 1))
        done
        if kill -0 "$pid" 2>/dev/null; then
            step=$(grep -o '^\[ *[0-9]*%\]' "$log" 2>/dev/null | tail -n 1 || true)
            echo "$me: $what, $(( $(date +%s) - start )) s so far ${step:-(configuring)}" >&2
        fi
    done
    wait "$pid"
}

if [ ! -f "$prefix/.complete" ]; then
    if [ "$mode" = env ]; then
        echo "$me: no finished build of GDAL $version in $prefix; run sh scripts/gdal_versions.sh $version first" >&2
        exit 1
    fi
    # Not a pipeline: a failed fetch must stop the script here.
    fetched=$(sh "$here/debian_source.sh" $fetch "$suite" gdal)
    src=$(printf '%s\n' "$fetched" | tail -n 1)
    if [ ! -f "$src/CMakeLists.txt" ]; then
        echo "$me: the fetched source has no CMakeLists.txt: '$src'" >&2
        exit 1
    fi
    # Build dependencies: libgdal-dev pulls in the -dev packages of the
    # libraries GDAL links; the binding needs swig and numpy's headers.
    # stdout is kept for the environment this script prints.
    sh "$here/bootstrap.sh" --gdal-source >&2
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
    echo "$me: building $(basename "$src") in $build with $jobs jobs" >&2
    with_progress "$root/configure.log" "configuring GDAL $version" cmake -S "$src" -B "$build" \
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
        || { tail -n 40 "$root/configure.log" >&2; exit 1; }
    with_progress "$root/build.log" "building GDAL $version" cmake --build "$build" -j"$jobs" \
        || { grep -n -B2 -A8 'error' "$root/build.log" | tail -n 60 >&2; exit 1; }
    cmake --install "$build" >"$root/install.log" 2>&1 || { tail -n 40 "$root/install.log" >&2; exit 1; }
    init=$(find "$prefix" -path '*/osgeo/__init__.py' | head -n 1)
    if [ -z "$init" ]; then
        echo "$me: the install put no osgeo package under $prefix (see $root/install.log)" >&2
        exit 1
    fi
    dirname "$(dirname "$init")" > "$prefix/.pythonpath"
    # The check that what was built is what the environment gives.
    got=$(env -i PATH="$PATH" HOME="${HOME:-/}" sh -c "$(environment)
        /usr/bin/python3 -c 'from osgeo import gdal; print(gdal.__version__)'")
    case "$got" in
        "$version".*) ;;
        *) echo "$me: the built binding reports GDAL '$got', not $version" >&2; exit 1 ;;
    esac
    echo "$got" > "$prefix/.complete"
    echo "$me: GDAL $got in $prefix" >&2
fi

case "$mode" in
    run) eval "$(environment)"; exec "$@" ;;
    *) environment ;;
esac
