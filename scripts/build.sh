#!/bin/sh
# Builds the extension into the source tree (kelvo/_algos/geo/driver.*.so).
# Arguments go to the bootstrap script (e.g. --browser).
#
# The release build is profile-guided: an instrumented build runs
# scripts/pgo_train.py against the real GDAL, then the extension is built
# again from that profile. The profile is kept until the sources, the build
# files or the compiler change, so a build with nothing changed stays quick.
# KELVO_PGO=off skips the profile; KELVO_PRESET picks another preset (the
# debug and sanitize presets never use one).
set -eu
cd "$(dirname "$0")/.."
sh scripts/bootstrap.sh "$@"
preset="${KELVO_PRESET:-release}"

# Every preset writes the same file in the source tree, so a build of another
# preset (cmake --preset debug, say) leaves the file newer than this preset's
# objects and make would call it current. Each build records what it wrote;
# a file that differs from the record is removed, so this build links it again.
case "$preset" in release) bindir=build ;; *) bindir="build-$preset" ;; esac
extension="kelvo/_algos/geo/driver$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
record="$bindir/extension.sha256"
if [ -f "$extension" ] && ! sha256sum --status -c "$record" 2>/dev/null; then
    echo "build: $extension is not what the $preset build last made (another preset's build?); linking it again" >&2
    rm -f "$extension"
fi
remember() {
    sha256sum "$extension" > "$record"
}

if [ "$preset" != release ] || [ "${KELVO_PGO:-on}" = off ]; then
    cmake --preset "$preset" -DKELVO_PGO=off >/dev/null
    cmake --build --preset "$preset" -j"$(nproc)" >/dev/null
    remember
    exit 0
fi
stamp_file=build/pgo.stamp
stamp="$( (g++ --version; cat CMakeLists.txt CMakePresets.json scripts/pgo_train.py $(find src -type f | sort)) | sha256sum | cut -d' ' -f1)"
if [ ! -f "$stamp_file" ] || [ "$(cat "$stamp_file")" != "$stamp" ]; then
    rm -f "$stamp_file"
    find build -name '*.gcda' -delete 2>/dev/null || true
    cmake --preset release -DKELVO_PGO=generate >/dev/null
    cmake --build --preset release -j"$(nproc)" >/dev/null
    /usr/bin/python3 scripts/pgo_train.py
fi
cmake --preset release -DKELVO_PGO=use >/dev/null
cmake --build --preset release -j"$(nproc)" >/dev/null
remember
echo "$stamp" > "$stamp_file"
