#!/bin/sh
# The instruction-count benchmark (bench/count.py) on every other CPython
# 3.12 or newer found on this machine, the ones scripts/test_other_pythons.sh
# runs the suite on (on PATH and among pyenv's versions). Extra arguments go
# to bench/count.py (e.g. --members, --twice, --check).
#
#   sh scripts/bench_other_pythons.sh [COUNT-ARGS...]
#
# For each interpreter it builds the extension for it into the source tree
# (public C API, build folder build-SOABI) and GDAL's binding for it
# (scripts/build_gdal_binding.sh, cached), then counts with that binding on
# PYTHONPATH. Finding none is no failure. The exit status is non-zero if a
# build or a count fails (or, with --check, a goal).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
sh scripts/bootstrap.sh --other-pythons --bench
. scripts/other_pythons.sh
found=$(other_pythons)
if [ -z "$found" ]; then
    echo "bench_other_pythons: no CPython 3.12 or newer found on PATH or among pyenv's versions; nothing to count"
    exit 0
fi

status=0
while read -r version py <&3; do
    echo
    echo "=== $version: $py"
    soabi=$("$py" -c 'import sysconfig; print(sysconfig.get_config_var("SOABI"))')
    build="build-$soabi"
    if ! build_extension "$py" "$build"; then
        tail -n 30 "$build/build.log"
        echo "bench_other_pythons: the extension does not build for $version (log: $root/$build/build.log)"
        status=1
        continue
    fi
    if ! sh scripts/build_gdal_binding.sh "$py" >"$build/binding.log" 2>&1; then
        cat "$build/binding.log"
        status=1
        continue
    fi
    binding=$(tail -n 1 "$build/binding.log")
    PYTHONPATH="$binding" /usr/bin/python3 bench/count.py --python "$py" "$@" || status=1
done 3<<END
$found
END
exit $status
