#!/bin/sh
# Fetches and unpacks a Debian source package of a given suite, and prints the
# unpacked source directory on its last line of output.
#
#   sh scripts/debian_source.sh SUITE PACKAGE         e.g. trixie gdal, bookworm gdal
#   sh scripts/debian_source.sh --orig SUITE PACKAGE  the upstream tarball alone, e.g. sid gdal
#   sh scripts/debian_source.sh --mirror              the archive the machine's apt uses for its
#                                                     own suite (for debootstrap)
#   sh scripts/debian_source.sh --print-sources SUITE the deb-src entries it would use, offline
#
# SUITE is a Debian codename (the machine's own, or another such as trixie,
# or sid); PACKAGE is a source or binary package name, optionally
# PACKAGE=VERSION. --orig fetches and unpacks only the package's upstream
# tarball (*.orig.tar.*), for an upload whose .dsc or Debian parts the archive
# no longer serves; apt still checks it against the hash the Sources index
# gives.
#
# The deb-src entries are made from the machine's own apt sources, both forms
# (deb822 in /etc/apt/sources.list.d/*.sources and one-line entries in
# /etc/apt/sources.list and sources.list.d/*.list): every "deb" entry becomes
# a "deb-src" one with the same archive and options, its suites renamed from
# the machine's codename to SUITE (bookworm-security becomes
# trixie-security; sid and unstable have no such companions, so only the
# plain suite is kept there). apt runs with a private configuration whose
# source list, package lists and caches all live in the cache folder, so the
# system's apt setup is never touched. A Release file past its validity date
# (a mirror kept at a fixed date) is accepted.
#
# Cache: $KELVO_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/kelvo), under
# debian-src/SUITE/PACKAGE/. An unpacked source found there is reused without
# going to the network; remove that folder to fetch afresh.
set -eu

orig=no
mirror=no
case "${1:-}" in
    --orig) orig=yes; shift ;;
    --mirror) mirror=yes; shift; set -- sid none ;;
    --print-sources) mirror=sources; shift; set -- "${1:-}" none ;;
esac
if [ $# -ne 2 ] || [ -z "$1" ]; then
    echo "usage: sh scripts/debian_source.sh [--orig] SUITE PACKAGE[=VERSION] | --mirror | --print-sources SUITE" >&2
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

own=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [ -z "$own" ]; then
    echo "debian_source: /etc/os-release names no VERSION_CODENAME" >&2
    exit 1
fi

mkdir -p "$base/apt/lists/partial" "$base/apt/cache/archives/partial" "$base/apt/sources.list.d"
list="$base/apt/sources.list"
# KELVO_APT_ETC reads another machine's apt folder (the tests use it).
etc="${KELVO_APT_ETC:-/etc/apt}"
case "$suite" in sid|unstable|experimental) companions=no ;; *) companions=yes ;; esac
# A suite of the machine's own, renamed for SUITE; nothing for any other.
rename='
    function renamed(s) {
        if (s == own) return suite
        if (companions == "yes" && index(s, own "-") == 1) return suite substr(s, length(own) + 1)
        return ""
    }
    function emit(opt, uri, s, comps,   t) {
        s = renamed(s)
        if (s == "") return
        t = "deb-src" opt " " uri " " s " " comps
        if (!(t in seen)) { seen[t] = 1; print t }
    }'
{
    # deb822: one "deb-src" line per archive and suite of every stanza with Types: deb.
    for f in "$etc"/sources.list.d/*.sources; do
        [ -f "$f" ] && { cat "$f"; echo; }
    done | awk -v own="$own" -v suite="$suite" -v companions="$companions" "$rename"'
        function flush(   i, j, uris, suites, nu, ns, opt) {
            if (types ~ /(^|[ \t])deb([ \t]|$)/ && uri != "" && suites_f != "" && enabled != "no") {
                opt = (key != "") ? " [signed-by=" key "]" : ""
                nu = split(uri, uris, /[ \t]+/)
                ns = split(suites_f, suites, /[ \t]+/)
                for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++) emit(opt, uris[i], suites[j], comps)
            }
            types = uri = suites_f = comps = key = enabled = ""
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
            else if (field == "enabled") enabled = tolower(val)
        }
        END { flush() }
    '
    # One-line form: "deb [options] URI SUITE COMPONENT...".
    for f in "$etc"/sources.list "$etc"/sources.list.d/*.list; do
        [ -f "$f" ] && cat "$f"
    done | awk -v own="$own" -v suite="$suite" -v companions="$companions" "$rename"'
        { sub(/#.*/, "") }
        $1 != "deb" { next }
        {
            rest = $0; sub(/^[ \t]*deb[ \t]+/, "", rest)
            opt = ""
            if (substr(rest, 1, 1) == "[") {
                end = index(rest, "]")
                if (end == 0) next
                opt = " " substr(rest, 1, end)
                rest = substr(rest, end + 1)
            }
            n = split(rest, w, /[ \t]+/)
            k = 0
            for (i = 1; i <= n; i++) if (w[i] != "") v[++k] = w[i]
            if (k < 2) next
            comps = ""
            for (i = 3; i <= k; i++) comps = comps (comps == "" ? "" : " ") v[i]
            emit(opt, v[1], v[2], comps)
        }
    '
} > "$list"
if [ ! -s "$list" ]; then
    echo "debian_source: found no deb entry for suite $own in $etc/sources.list, $etc/sources.list.d/*.list or $etc/sources.list.d/*.sources to make a deb-src entry for $suite from" >&2
    exit 1
fi
if [ "$mirror" = sources ]; then
    cat "$list"
    exit 0
fi
if [ "$mirror" = yes ]; then
    # The first entry's archive: "deb-src [options] URI SUITE ...".
    sed -e 's/^deb-src //' -e 's/^\[[^]]*\] //' "$list" | awk '{ print $1; exit }'
    exit 0
fi

apt_private() {
    apt-get -q \
        -o Dir::Etc::SourceList="$list" \
        -o Dir::Etc::SourceParts="$base/apt/sources.list.d" \
        -o Dir::State::Lists="$base/apt/lists" \
        -o Dir::Cache="$base/apt/cache" \
        -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache="" \
        -o APT::Sandbox::User=root \
        -o Acquire::Check-Valid-Until=false \
        "$@"
}

# dpkg-source unpacks what apt-get source downloads; xz what --orig fetches.
need=""
if [ "$orig" = no ] && ! command -v dpkg-source >/dev/null 2>&1; then need="dpkg-dev"; fi
if ! command -v xz >/dev/null 2>&1; then need="$need xz-utils"; fi
if [ -n "$need" ]; then
    SUDO=""
    if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $need
fi

apt_private update >&2
rm -rf "$work"
mkdir -p "$work"
if [ "$orig" = yes ]; then
    # apt-get source names each file with its address and hash; only the
    # upstream tarball is fetched, by apt's own downloader, which checks it.
    line=$(apt_private source --print-uris "$package" 2>/dev/null | grep "^'.*\.orig\.tar\.[a-z0-9]*' " | head -n 1 || true)
    if [ -z "$line" ]; then
        echo "debian_source: apt knows no upstream tarball of $package in $suite" >&2
        exit 1
    fi
    set -- $line
    uri=$(echo "$1" | tr -d "'")
    name=$2
    hash=$4
    echo "debian_source: fetching $name alone" >&2
    /usr/lib/apt/apt-helper -o APT::Sandbox::User=root download-file "$uri" "$work/$name" "$hash" >&2
    (cd "$work" && tar xf "$name") >&2
    rm -f "$work/$name"
else
    (cd "$work" && apt_private source "$package") >&2
fi
dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
if [ -z "$dir" ]; then
    echo "debian_source: fetching $package unpacked nothing in $work" >&2
    exit 1
fi
echo "$dir" > "$work/.unpacked"
echo "$dir"
