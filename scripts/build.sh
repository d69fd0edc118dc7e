#!/bin/sh
# Builds the extension into the source tree (kelvo/_algos/geo/driver.*.so).
# Arguments go to the bootstrap script (e.g. --browser). Incremental.
set -eu
cd "$(dirname "$0")/.."
sh scripts/bootstrap.sh "$@"
preset="${KELVO_PRESET:-release}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)" >/dev/null
