#!/bin/sh
# Installs what is missing, builds, and runs the demo against the real GDAL.
set -eu
cd "$(dirname "$0")/.."
sh scripts/build.sh
exec /usr/bin/python3 examples/demo.py "$@"
