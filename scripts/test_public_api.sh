#!/bin/sh
# Runs the test suite against a build that uses CPython's public C API alone
# (-DKELVO_CPYTHON_INTERNALS=OFF), made in a copy of the tree so the in-tree
# build stays as it is. Extra arguments go to pytest.
set -eu
cd "$(dirname "$0")/.."
sh scripts/bootstrap.sh --all
work="${TMPDIR:-/tmp}/kelvo-public-api"
rm -rf "$work"
mkdir -p "$work"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work"
cd "$work"
# The copy tracks the same files, for the tests that copy what git tracks.
git init -q . && git add -A
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKELVO_CPYTHON_INTERNALS=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
exec /usr/bin/python3 -m pytest -p no:cacheprovider "$@"
