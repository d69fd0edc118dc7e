#!/bin/sh
# Fetches and unpacks a Debian source package of a given suite, and prints the
# unpacked source directory on its last line of output.
#
#   sh scripts/debian_source.sh SUITE PACKAGE     e.g. trixie gdal, bookworm gdal
#
# SUITE is a Debian codename (the machine's own, or another such as trixie);
# PACKAGE is a source or binary package name, optionally PACKAGE=VERSION.
#
# The deb-src entries are made from the machine's own apt sources
# (/etc/apt/sources.list.d/*.sources, deb822): every "deb" entry becomes a
# "deb-src" one with the same archive and key, its suites renamed from the
# machine's codename to SUITE (bookworm-security becomes trixie-security).
# apt runs with a private configuration whose source list, package lists and
# caches all live in the cache folder, so the system's apt setup is never
# touched.
#
# Cache: $KELVO_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/kelvo), under
# debian-src/SUITE/PACKAGE/. An unpacked source found there is reused without
# going to the network; remove that folder to fetch afresh.
set -eu

if [ $# -ne 2 ]; then
    echo "usage: sh scripts/debian_source.sh SUITE PACKAGE[=VERSION]" >&2
    exit 2
fi
suite=$1
package=$2
cache="${KELVO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvo}"
base="$cache/debian-src/$suite"
work="$base/$(printf '%s' "$package" | tr '=:' '__')"

if [ -f "$work/.unpacked" ] && [ -d "$(cat "$work/.unpacked")" ]; then
    cat "$work/.unpacked"
    exit 0
fi

# dpkg-source unpacks what apt-get source downloads.
if ! command -v dpkg-source >/dev/null 2>&1; then
    SUDO=""
    if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends dpkg-dev xz-utils
fi

own=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [ -z "$own" ]; then
    echo "debian_source: /etc/os-release names no VERSION_CODENAME" >&2
    exit 1
fi

mkdir -p "$base/apt/lists/partial" "$base/apt/cache/archives/partial" "$base/apt/sources.list.d"
list="$base/apt/sources.list"
# One "deb-src" line per archive and suite of every deb822 stanza with Types: deb.
cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v own="$own" -v suite="$suite" '
    function flush(   n, i, s, t, uris, suites, nu, ns, j, opt) {
        if (types ~ /(^|[ \t])deb([ \t]|$)/ && uri != "" && suites_f != "") {
            opt = (key != "") ? " [signed-by=" key "]" : ""
            nu = split(uri, uris, /[ \t]+/)
            ns = split(suites_f, suites, /[ \t]+/)
            for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++) {
                s = suites[j]
                if (s == own) s = suite
                else if (index(s, own "-") == 1) s = suite substr(s, length(own) + 1)
                else continue
                t = "deb-src" opt " " uris[i] " " s " " comps
                if (!(t in seen)) { seen[t] = 1; print t }
            }
        }
        types = uri = suites_f = comps = key = ""
    }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    {
        field = tolower($1); sub(/:$/, "", field)
        val = $0; sub(/^[^:]*:[ \t]*/, "", val)
        if (field == "types") types = val
        else if (field == "uris") uri = val
        else if (field == "suites") suites_f = val
        else if (field == "components") comps = val
        else if (field == "signed-by") key = val
    }
    END { flush() }
' > "$list"
if [ ! -s "$list" ]; then
    echo "debian_source: no deb entry for suite $own in /etc/apt/sources.list.d/*.sources to make a deb-src entry from" >&2
    exit 1
fi

apt_private() {
    apt-get -q \
        -o Dir::Etc::SourceList="$list" \
        -o Dir::Etc::SourceParts="$base/apt/sources.list.d" \
        -o Dir::State::Lists="$base/apt/lists" \
        -o Dir::Cache="$base/apt/cache" \
        -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache="" \
        -o APT::Sandbox::User=root \
        "$@"
}

apt_private update >&2
rm -rf "$work"
mkdir -p "$work"
(cd "$work" && apt_private source "$package") >&2
dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
if [ -z "$dir" ]; then
    echo "debian_source: apt-get source $package unpacked nothing in $work" >&2
    exit 1
fi
echo "$dir" > "$work/.unpacked"
echo "$dir"
