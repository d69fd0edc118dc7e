#!/bin/sh
# Installs what the build, the demo and the tests need from Debian's packages.
# git is among them: the install test copies exactly the files git tracks.
# pandas is optional for users (formats.frame()); the tests use it.
# Cheap when everything is present: apt is only touched when a package is missing.
#   scripts/bootstrap.sh            build and test dependencies
#   scripts/bootstrap.sh --browser  also Chromium, for the HTML rendering tests
#   scripts/bootstrap.sh --notebook also Jupyter tooling, for the notebook test and the
#                                   views inside the JupyterLab and classic notebook pages
#   scripts/bootstrap.sh --typing   also mypy, for the type stub checks
#   scripts/bootstrap.sh --other-pythons  also what building GDAL's binding and
#                                   running the suite for other interpreters needs
#   scripts/bootstrap.sh --bench    also valgrind, for the instruction counts (bench/count.py)
#   scripts/bootstrap.sh --gdal-source  also what building GDAL itself from
#                                   Debian's source needs (scripts/gdal_versions.sh)
#   scripts/bootstrap.sh --unstable-chroot  also debootstrap, for the Debian unstable
#                                   chroot (scripts/unstable_chroot.sh)
#   scripts/bootstrap.sh --all      everything above but --gdal-source and --unstable-chroot
set -eu

pkgs="python3 python3-dev python3-gdal gdal-bin python3-pytest python3-numpy python3-pandas python3-setuptools python3-wheel python3-venv cmake g++ make git"
for arg in "$@"; do
    case "$arg" in
        --browser) pkgs="$pkgs chromium" ;;
        --notebook) pkgs="$pkgs python3-nbconvert python3-ipykernel python3-nbformat python3-notebook" ;;
        --typing) pkgs="$pkgs python3-mypy" ;;
        --dbg) pkgs="$pkgs python3.11-dbg" ;;
        --bench) pkgs="$pkgs valgrind" ;;
        --other-pythons) pkgs="$pkgs swig libgdal-dev dpkg-dev xz-utils python3-pluggy python3-iniconfig python3-packaging python3-attr" ;;
        --gdal-source) pkgs="$pkgs libgdal-dev swig pkg-config dpkg-dev xz-utils" ;;
        --unstable-chroot) pkgs="$pkgs debootstrap" ;;
        --all) pkgs="$pkgs chromium python3-nbconvert python3-ipykernel python3-nbformat python3-notebook python3-mypy valgrind" ;;
        *) echo "bootstrap: unknown option $arg (use --browser, --notebook, --typing, --dbg, --bench, --other-pythons, --gdal-source, --unstable-chroot or --all)" >&2; exit 2 ;;
    esac
done

missing=""
for p in $pkgs; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    echo "bootstrap: installing$missing"
    SUDO=""
    if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
