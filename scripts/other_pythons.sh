# Sourced (". scripts/other_pythons.sh") by the scripts that work on every
# other CPython 3.12 or newer found on this machine, from the repository root.
#
#   other_pythons                 one line per interpreter: VERSION REAL-PATH
#   build_extension PYTHON FOLDER the extension for PYTHON into the source tree,
#                                 public C API, from build folder FOLDER
#                                 (its log: FOLDER/build.log)

other_python_candidates() {
    echo "$PATH" | tr ':' '\n' | while read -r dir; do
        for f in "$dir"/python3 "$dir"/python3.[0-9] "$dir"/python3.[0-9][0-9]; do
            if [ -x "$f" ]; then echo "$f"; fi
        done
    done
    for f in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/*/bin/python3; do
        if [ -x "$f" ]; then echo "$f"; fi
    done
}

# A pyenv shim for a version that is not installed fails to start and is left
# out; a shim and the interpreter it starts are one interpreter.
other_pythons() {
    other_python_candidates | while read -r c; do
        "$c" -c 'import os, sys
if sys.implementation.name == "cpython" and sys.version_info >= (3, 12):
    print("%d.%d.%d" % sys.version_info[:3], os.path.realpath(sys.executable))' </dev/null 2>/dev/null || true
    done | sort -u -k2,2 | sort -V
}

build_extension() {
    mkdir -p "$2"
    cmake -S . -B "$2" -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$1" \
        -DKELVO_CPYTHON_INTERNALS=OFF -DKELVO_PGO=off >"$2/build.log" 2>&1 &&
        cmake --build "$2" -j"$(nproc)" >>"$2/build.log" 2>&1
}
