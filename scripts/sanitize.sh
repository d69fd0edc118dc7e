#!/bin/sh
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer in
# a copy of the tree (so the in-tree build stays as it is) and runs the test
# suite against it. Extra arguments go to pytest.
set -eu
cd "$(dirname "$0")/.."
sh scripts/bootstrap.sh
work="${TMPDIR:-/tmp}/kelvo-sanitize"
rm -rf "$work"
mkdir -p "$work"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work"
cd "$work"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j"$(nproc)" >/dev/null
# Python itself is not instrumented: preload the runtimes, and leave leak
# detection to the reference-count checks (the interpreter frees little at exit),
# and keep no quarantine, so the memory-growth tests measure the module.
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:quarantine_size_mb=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
PYTHONMALLOC=malloc \
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider -m "not browser and not notebook and not slow" "$@"
