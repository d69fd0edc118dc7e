#!/bin/sh
# Runs the whole test suite in a Debian unstable (sid) chroot, on a CPython of
# that release with Debian's own python3-gdal (GDAL 3.13 at the end of 2026),
# as a user of Debian unstable has them. Needs root (debootstrap, chroot,
# mount).
#
#   sh scripts/unstable_chroot.sh PYTHON [PYTEST-ARGS...]    e.g. python3.14, python3.15
#   sh scripts/unstable_chroot.sh --shell                    a shell in the chroot, at the checkout
#
# The chroot is made once with `debootstrap --variant=minbase sid` from the
# archive the machine's apt uses (scripts/debian_source.sh --mirror), then
# gets Debian's python3, python3-gdal, numpy, pytest and the build tools,
# plus python3.15 and its headers. It is kept under $KELVO_CACHE (default
# ${XDG_CACHE_HOME:-$HOME/.cache}/kelvo)/unstable-chroot/ and reused while the
# package list below is unchanged; remove that folder to make it afresh.
#
# For each run the checkout is bind-mounted at /src (a git worktree's own git
# folder at its path), with /proc, /dev (and what is mounted below it) and
# /sys; all of them are unmounted when the run
# ends, whether it passed, failed or was interrupted. Inside, the extension is
# built for PYTHON on the public C API into the source tree beside the others
# (its file carries that interpreter's tag), from the build folder
# build-unstable-PYTHON/, and pytest runs with PYTHON. One run at a time uses
# the chroot (a lock file beside it).
set -eu
cd "$(dirname "$0")/.."
checkout=$(pwd)
cache="${KELVO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvo}"
base="$cache/unstable-chroot"
root="$base/root"
me=unstable_chroot

if [ $# -lt 1 ]; then
    echo "usage: sh scripts/unstable_chroot.sh PYTHON [PYTEST-ARGS...] | --shell   (PYTHON: python3.14, python3.15, ...)" >&2
    exit 2
fi
if [ "$(id -u)" != 0 ]; then
    echo "$me: debootstrap, chroot and mount need root; run it as root (CI does)" >&2
    exit 1
fi
python=$1
shift
case "$python" in
    --shell) ;;
    python3|python3.[0-9]|python3.[0-9][0-9]) ;;
    *) echo "$me: '$python' is not an interpreter name such as python3.14" >&2; exit 2 ;;
esac

# What the suite needs in the chroot: the build (g++, cmake, make, headers),
# GDAL's binding and numpy, pytest, and what a few tests use beside them
# (git for the install test's file list, pandas for the table views,
# setuptools, wheel and venv for the pip install test, gdal-bin for the gdal
# command the update-flag test compares with, and what scripts/bootstrap.sh
# --all brings on Debian 12: Chromium, Jupyter's tools and mypy).
packages="python3 python3-dev python3-gdal python3-numpy python3-pytest g++ cmake make
python3.15 python3.15-dev git python3-pandas python3-setuptools python3-wheel python3-venv gdal-bin
chromium python3-nbconvert python3-ipykernel python3-nbformat python3-notebook python3-mypy"
stamp=$(echo "$packages" | tr -s ' \n' '  ' | sha256sum | cut -c1-16)

mkdir -p "$base"
exec 9>"$base/lock"
if ! flock -n 9; then
    echo "$me: another run holds $base/lock; waiting for it" >&2
    flock 9
fi

# Every mount this run made, innermost last; unmounted in reverse on exit.
mounted=""
cleanup() {
    # Innermost first: the list is prepended to.
    for m in $mounted; do
        umount -R "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || echo "$me: could not unmount $m" >&2
    done
    mounted=""
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
mount_into() {
    # mount_into TARGET MOUNT-ARGS...
    target=$1
    shift
    mkdir -p "$target"
    mount "$@" "$target"
    mounted="$target $mounted"
}

apt_in_chroot() {
    chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get -q -y \
        -o Acquire::Check-Valid-Until=false -o Dpkg::Use-Pty=0 "$@"
}

if [ ! -f "$root/.debootstrapped" ]; then
    sh scripts/bootstrap.sh --unstable-chroot >&2
    mirror=$(sh scripts/debian_source.sh --mirror)
    # A run killed outright leaves its mounts: removing the folder then would
    # reach into the host's /dev and the checkout.
    if awk -v r="$root/" 'index($2 "/", r) == 1 { found = 1 } END { exit !found }' /proc/mounts; then
        echo "$me: something is still mounted under $root (a run that was killed?); unmount it first:" >&2
        awk -v r="$root/" 'index($2 "/", r) == 1 { print "  " $2 }' /proc/mounts >&2
        exit 1
    fi
    rm -rf "$root"
    mkdir -p "$root"
    echo "$me: debootstrap --variant=minbase sid from $mirror into $root" >&2
    start=$(date +%s)
    # debootstrap logs each package it fetches and unpacks; its last line is
    # shown every 30 s, so the step never goes quiet.
    debootstrap --variant=minbase sid "$root" "$mirror" >"$base/debootstrap.log" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        i=0
        while [ $i -lt 30 ] && kill -0 "$pid" 2>/dev/null; do sleep 1; i=$((i + 1)); done
        if kill -0 "$pid" 2>/dev/null; then
            echo "$me: debootstrap, $(( $(date +%s) - start )) s so far: $(tail -n 1 "$base/debootstrap.log")" >&2
        fi
    done
    wait "$pid" || { tail -n 30 "$base/debootstrap.log" >&2; exit 1; }
    echo "$me: debootstrap done in $(( $(date +%s) - start )) s" >&2
    # The archive's Release file may be past its validity date (a mirror kept
    # at a fixed day): the chroot's own apt accepts it too.
    echo 'Acquire::Check-Valid-Until "false";' > "$root/etc/apt/apt.conf.d/99kelvo-valid-until"
    date -u > "$root/.debootstrapped"
fi
if [ ! -f "$root/.complete" ] || [ "$(cat "$root/.complete")" != "$stamp" ]; then
    # A changed list installs what is missing into the chroot already made.
    mount_into "$root/proc" -t proc proc
    mount_into "$root/dev" --rbind /dev
    mount --make-rslave "$root/dev"
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    start=$(date +%s)
    apt_in_chroot update >&2
    # shellcheck disable=SC2086
    apt_in_chroot install --no-install-recommends $packages >&2
    apt_in_chroot clean >&2
    echo "$me: packages installed in $(( $(date +%s) - start )) s" >&2
    cleanup
    echo "$stamp" > "$root/.complete"
fi

mount_into "$root/proc" -t proc proc
mount_into "$root/dev" --rbind /dev
mount --make-rslave "$root/dev"
mount_into "$root/sys" --rbind /sys
mount --make-rslave "$root/sys"
mount_into "$root/src" --bind "$checkout"
# A git worktree's .git names a folder of the main checkout: the tests ask git
# for the tracked files, so that folder is mounted at its own path too.
if [ -f "$checkout/.git" ] && command -v git >/dev/null 2>&1; then
    common=$(git -C "$checkout" rev-parse --path-format=absolute --git-common-dir)
    mount_into "$root$common" --bind "$common"
fi

# in_chroot SCRIPT ARG...: SCRIPT run by sh at the checkout, ARGs as $1...
in_chroot() {
    script=$1
    shift
    chroot "$root" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
        TERM="${TERM:-dumb}" sh -c "cd /src && $script" "$me" "$@"
}

if [ "$python" = --shell ]; then
    chroot "$root" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
        TERM="${TERM:-dumb}" sh -c 'cd /src && exec sh'
    exit $?
fi

if ! chroot "$root" sh -c "command -v $python" >/dev/null 2>&1; then
    echo "$me: the chroot has no $python; it has: $(chroot "$root" sh -c 'ls /usr/bin/python3.*[0-9]' | tr '\n' ' ')" >&2
    exit 1
fi
versions=$(chroot "$root" "$python" -c 'import sys; from osgeo import gdal
print("CPython %d.%d.%d, GDAL %s" % (sys.version_info[:3] + (gdal.__version__,)))')
echo "$me: $python in Debian unstable: $versions" >&2

# The extension for this interpreter, on the public C API, beside the others.
start=$(date +%s)
in_chroot 'set -e
    py=$(command -v "$1")
    cmake -S . -B "build-unstable-$1" -DCMAKE_BUILD_TYPE=Release \
        -DPython3_EXECUTABLE="$py" -DKELVO_CPYTHON_INTERNALS=OFF >/dev/null
    cmake --build "build-unstable-$1" -j"$(nproc)" >/dev/null' "$python"
echo "$me: extension built for $python in $(( $(date +%s) - start )) s" >&2

status=0
in_chroot 'py=$1; shift; "$py" -m pytest -p no:cacheprovider "$@"' "$python" "$@" || status=$?
exit $status
