#!/bin/sh
# Builds GDAL's Python binding (the osgeo package: gdal, ogr, osr, gdalconst,
# and gdal_array where that interpreter has numpy) for another interpreter than
# Debian's, which ships it for its own python3 only.
#
#   sh scripts/build_gdal_binding.sh PYTHON      e.g. ~/.pyenv/versions/3.13.0/bin/python3
#
# Prints the folder to put on that interpreter's PYTHONPATH on its last line.
#
# The binding is made from Debian's own source package of the GDAL the machine
# has (libgdal-dev's source version, fetched by scripts/debian_source.sh),
# so it matches the library it is linked against. SWIG (Debian's) generates
# the wrappers, GDAL's own post-processing of them is applied as GDAL's build
# does (it turns GDAL errors into Python exceptions when they are enabled),
# and each wrapper is compiled with that interpreter's compilers and headers
# from its sysconfig.
#
# Cache: $KELVO_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/kelvo), under
# gdal-python/GDAL-VERSION/SOABI[-numpyVERSION]/. A finished build found
# there is reused; remove that folder to build afresh.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: sh scripts/build_gdal_binding.sh PYTHON" >&2
    exit 2
fi
# An absolute path: the script works from the repository root.
py=$(command -v "$1" || true)
case "$py" in
    /*) ;;
    "") ;;
    *) py="$PWD/$py" ;;
esac
if [ -z "$py" ] || ! "$py" -c 'import sys' 2>/dev/null; then
    echo "build_gdal_binding: '$1' does not run as a Python interpreter" >&2
    exit 2
fi
cd "$(dirname "$0")/.."
sh scripts/bootstrap.sh --other-pythons

version=$(dpkg-query -W -f='${source:Version}' libgdal-dev)
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
soabi=$("$py" -c 'import sysconfig; print(sysconfig.get_config_var("SOABI"))')
numpy=$("$py" -c 'import numpy; print(numpy.__version__)' 2>/dev/null || true)
cache="${KELVO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvo}"
out="$cache/gdal-python/$(printf '%s' "$version" | tr ':' '_')/$soabi${numpy:+-numpy$numpy}"

if [ -f "$out/.complete" ]; then
    echo "$out"
    exit 0
fi

work="$out.tmp.$$"
trap 'rm -rf "$work"' EXIT
rm -rf "$work"
mkdir -p "$work/osgeo" "$work/extensions" "$work/logs"
log="$work/logs/swig.log"

if ! sh scripts/debian_source.sh "$suite" "gdal=$version" >"$work/logs/source.log" 2>&1; then
    cat "$work/logs/source.log" >&2
    echo "build_gdal_binding: could not fetch Debian's source of gdal $version (log above)" >&2
    exit 1
fi
src=$(tail -n 1 "$work/logs/source.log")
if [ ! -f "$src/swig/include/gdal.i" ]; then
    echo "build_gdal_binding: $src holds no GDAL source (no swig/include/gdal.i)" >&2
    exit 1
fi

# Mended in a copy: the unpacked source stays as Debian ships it. osr.i
# includes ../../ogr/ogr_srs_api.h, so the copy sits where the source tree's
# ogr folder can be seen beside it.
mkdir -p "$work/src"
cp -R "$src/swig" "$work/src/swig"
ln -s "$src/ogr" "$work/src/ogr"
inc="$work/src/swig/include"
# GDAL 3.6's interface files say %clean where they mean %clear, which SWIG
# 4.1 rejects as an unknown directive (older SWIG ignored it).
mended=$(grep -rlE '^%clean[[:space:](]' "$inc" || true)
for f in $mended; do
    sed -i -E 's/^%clean([[:space:](])/%clear\1/' "$f"
    echo "build_gdal_binding: mended %clean to %clear in ${f#"$inc/"}"
done

modules="gdalconst gdal ogr osr"
if [ -n "$numpy" ]; then
    modules="$modules gdal_array"
    numpy_inc=$("$py" -c 'import numpy; print(numpy.get_include())')
else
    echo "build_gdal_binding: $py has no numpy: gdal_array is not built"
fi

# The swig flags are the ones GDAL's own build passes for Python, but -py3:
# SWIG 4.1 only writes Python 3 code and warns about the flag.
for m in $modules; do
    if [ "$m" = gdalconst ]; then lang="" ext=c; else lang="-c++" ext=cpp; fi
    wrapper="$work/extensions/${m}_wrap.$ext"
    if ! swig -Wall -I"$inc/python/docs" -threads -relativeimport -outdir "$work/osgeo" \
            -I"$inc" -I"$inc/python" $lang -python -o "$wrapper" "$inc/$m.i" >>"$log" 2>&1; then
        tail -n 30 "$log" >&2
        echo "build_gdal_binding: swig failed on $m.i (log above)" >&2
        exit 1
    fi
    cmake -DFILE="$wrapper" -P "$work/src/swig/python/modify_cpp_files.cmake"
done
cp "$src/swig/python/osgeo/__init__.py" "$work/osgeo/"
if [ -n "$numpy" ]; then
    cp "$src/swig/python/osgeo/gdalnumeric.py" "$work/osgeo/"
fi

# Compilers, headers and the extension suffix of the target interpreter.
eval "$("$py" - <<'EOF'
import shlex, sysconfig
v = sysconfig.get_config_var
for name, value in [("cc", v("CC")), ("cxx", v("CXX")), ("ccshared", v("CCSHARED") or "-fPIC"),
                    ("pyinc", sysconfig.get_paths()["include"]), ("suffix", v("EXT_SUFFIX"))]:
    print(f"{name}={shlex.quote(value)}")
EOF
)"
gdal_cflags=$(gdal-config --cflags)
gdal_libs=$(gdal-config --libs)

# The wrappers are large and independent: compile them side by side.
pids=""
for m in $modules; do
    if [ "$m" = gdalconst ]; then compiler=$cc ext=c; else compiler=$cxx ext=cpp; fi
    extra=""
    if [ "$m" = gdal_array ]; then extra="-I$numpy_inc"; fi
    # $compiler and the flag lists are word lists by design.
    # shellcheck disable=SC2086
    $compiler -O2 $ccshared -shared $gdal_cflags -I"$pyinc" $extra \
        "$work/extensions/${m}_wrap.$ext" -o "$work/osgeo/_$m$suffix" $gdal_libs \
        >"$work/logs/$m.compile.log" 2>&1 &
    pids="$pids $!:$m"
done
failed=""
for entry in $pids; do
    if ! wait "${entry%%:*}"; then
        m=${entry#*:}
        tail -n 30 "$work/logs/$m.compile.log" >&2
        failed="$failed $m"
    fi
done
if [ -n "$failed" ]; then
    echo "build_gdal_binding: compiling failed for:$failed (logs above)" >&2
    exit 1
fi

probe='from osgeo import gdal, gdalconst, ogr, osr
print(gdal.__version__, gdal.GetDriverCount(), "drivers")'
if [ -n "$numpy" ]; then
    probe="$probe
from osgeo import gdal_array
print('gdal_array', gdal_array.NumericTypeCodeToGDALTypeCode(__import__('numpy').float32) == gdal.GDT_Float32)"
fi
if ! PYTHONPATH="$work" "$py" -c "$probe"; then
    echo "build_gdal_binding: the built binding does not import into $py" >&2
    exit 1
fi

mkdir -p "$out"
rm -rf "$out/osgeo" "$out/logs"
mv "$work/osgeo" "$work/logs" "$out/"
echo "$version $soabi ${numpy:-no-numpy} $modules" > "$out/.complete"
echo "$out"
