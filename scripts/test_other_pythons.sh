#!/bin/sh
# Runs the whole test suite, against the real GDAL, on every other CPython
# 3.12 or newer found on this machine (on PATH and among pyenv's versions).
# Extra arguments go to pytest.
#
#   sh scripts/test_other_pythons.sh [PYTEST-ARGS...]
#
# For each interpreter it
#   - builds the extension for it into the source tree, beside Debian's 3.11
#     build (each file carries its interpreter's tag), on the public C API
#     (KELVO_CPYTHON_INTERNALS=OFF), from a build folder build-SOABI;
#   - builds GDAL's Python binding for it (scripts/build_gdal_binding.sh);
#   - makes a venv of it whose path holds that binding and pytest, and runs
#     pytest with the venv's interpreter, so the suite's own subprocesses
#     (sys.executable) find the same packages.
# pytest and what it imports come from Debian's pure-Python packages: only
# their files under dist-packages are copied into a folder of their own, and
# a compiled module among them stops the script, so nothing built for
# Debian's 3.11 reaches the other interpreter's path.
#
# Finding none is no failure: it says so and exits 0. The exit status is
# non-zero if any interpreter's build or suite fails.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
sh scripts/bootstrap.sh --other-pythons
cache="${KELVO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvo}"

# --- the interpreters -------------------------------------------------------

. scripts/other_pythons.sh
found=$(other_pythons)

if [ -z "$found" ]; then
    echo "test_other_pythons: no CPython 3.12 or newer found on PATH or among pyenv's versions; nothing to test"
    exit 0
fi
echo "test_other_pythons: found"
echo "$found" | sed 's/^/  /'

# --- pytest from Debian's pure-Python packages -------------------------------

# python3-pytest's own py.py stands in for python3-py, which it does not need.
pure_pkgs="python3-pytest python3-pluggy python3-iniconfig python3-packaging python3-attr"
versions=$(dpkg-query -W -f='${Package}=${Version}\n' $pure_pkgs)
pure="$cache/debian-pure/$(echo "$versions" | sha256sum | cut -c1-16)"
if [ ! -f "$pure/.complete" ]; then
    rm -rf "$pure"
    mkdir -p "$pure"
    dist=/usr/lib/python3/dist-packages
    for p in $pure_pkgs; do
        dpkg -L "$p" | while read -r f; do
            case "$f" in "$dist"/*) ;; *) continue ;; esac
            [ -f "$f" ] || continue
            case "$f" in
                *.so|*.so.*) compiled=yes ;;
                *) [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] && compiled=yes || compiled=no ;;
            esac
            if [ "$compiled" = yes ]; then
                echo "test_other_pythons: $p ships compiled code ($f); it cannot serve another interpreter" >&2
                exit 1
            fi
            rel=${f#"$dist"/}
            mkdir -p "$pure/$(dirname "$rel")"
            cp "$f" "$pure/$rel"
        done
    done
    echo "$versions" > "$pure/.complete"
fi

# --- each interpreter ---------------------------------------------------------

summary=""
status=0
note() { summary="$summary
  $1"; }

# Read on descriptor 3, so nothing in the loop can take the list from stdin.
while read -r version py <&3; do
    echo
    echo "=== $version: $py"
    soabi=$("$py" -c 'import sysconfig; print(sysconfig.get_config_var("SOABI"))')

    build="build-$soabi"
    if ! build_extension "$py" "$build"; then
        tail -n 30 "$build/build.log"
        echo "test_other_pythons: the extension does not build for $version (log: $root/$build/build.log)"
        note "$version: extension build FAILED ($root/$build/build.log)"
        status=1
        continue
    fi

    if ! sh scripts/build_gdal_binding.sh "$py" >"$build/binding.log" 2>&1; then
        cat "$build/binding.log"
        note "$version: GDAL binding build FAILED ($root/$build/binding.log)"
        status=1
        continue
    fi
    binding=$(tail -n 1 "$build/binding.log")

    venv="$cache/other-pythons/$soabi/venv"
    rm -rf "$venv"
    if ! "$py" -m venv --without-pip "$venv"; then
        note "$version: no venv could be made (its venv module is missing?)"
        status=1
        continue
    fi
    site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
    printf '%s\n%s\n' "$binding" "$pure" > "$site/kelvo-test-path.pth"

    echo "test_other_pythons: pytest on $version (GDAL binding: $binding)"
    # pytest 7.2 rewrites asserts with ast names that 3.12 deprecates: its own
    # warnings, not the suite's. A PYTHONPATH of the caller's could bring
    # Debian's 3.11 modules back in, so it is not passed on.
    { rc=0
      env -u PYTHONPATH "$venv/bin/python" -m pytest \
          -W "ignore::DeprecationWarning:_pytest.assertion.rewrite" "$@" || rc=$?
      echo "$rc" > "$build/pytest.rc"; } 2>&1 | tee "$build/pytest.log"
    rc=$(cat "$build/pytest.rc")
    result=$(tail -n 1 "$build/pytest.log")
    if [ "$rc" = 0 ]; then
        note "$version: $result"
    else
        note "$version: FAILED (pytest exit $rc): $result"
        status=1
    fi
done 3<<EOF
$found
EOF
echo
echo "test_other_pythons: summary$summary"
exit $status
