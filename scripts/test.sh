#!/bin/sh
# Installs what is missing, builds, and runs the whole test suite, browser and
# notebook tests included. Extra arguments go to pytest.
set -eu
cd "$(dirname "$0")/.."
sh scripts/build.sh --all
exec /usr/bin/python3 -m pytest "$@"
