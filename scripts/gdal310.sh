#!/bin/sh
# GDAL 3.10.3, built from Debian 13's source: the same as
#   sh scripts/gdal_versions.sh 3.10 [--env | -- COMMAND...]
# (see that script; GDAL 3.13 is the other version it builds).
set -eu
exec sh "$(dirname "$0")/gdal_versions.sh" 3.10 "$@"
