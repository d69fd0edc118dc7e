"""The source fetch behind scripts/gdal_versions.sh, on apt setups of both forms.

Only what is decided before the network: the deb-src entries made from a
machine's apt sources, and the loud failure when there are none.
"""
from __future__ import annotations

import os
import subprocess
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
OWN = next((line.split("=", 1)[1].strip().strip('"') for line in Path("/etc/os-release").read_text().splitlines()
            if line.startswith("VERSION_CODENAME=")), "")
KEY = "/usr/share/keyrings/debian-archive-keyring.gpg"

pytestmark = pytest.mark.skipif(not OWN, reason="/etc/os-release names no codename")


def apt_folder(tmp_path, one_line=None, deb822=None):
    etc = tmp_path / "etc-apt"
    (etc / "sources.list.d").mkdir(parents=True)
    if one_line is not None:
        (etc / "sources.list").write_text(textwrap.dedent(one_line).format(own=OWN))
    if deb822 is not None:
        (etc / "sources.list.d" / "debian.sources").write_text(textwrap.dedent(deb822).format(own=OWN))
    return etc


def script(tmp_path, etc, *args):
    env = dict(os.environ, KELVO_APT_ETC=str(etc), KELVO_CACHE=str(tmp_path / "cache"))
    return subprocess.run(["sh", str(ROOT / "scripts" / "debian_source.sh"), *args], env=env,
                          capture_output=True, text=True, timeout=60)


ONE_LINE = """\
    # what debootstrap writes, and many installs keep
    deb http://deb.debian.org/debian {own} main contrib
    deb [arch=amd64 signed-by=%s] http://deb.debian.org/debian-security {own}-security main
    deb-src http://deb.debian.org/debian {own} main
    deb http://deb.debian.org/debian {own}-updates main  # a trailing note
    deb http://elsewhere.example/apt nodistro main
""" % KEY

DEB822 = """\
    Types: deb
    URIs: http://deb.debian.org/debian
    Suites: {own} {own}-updates
    Components: main
    Signed-By: %s

    Types: deb
    URIs: http://old.example/debian
    Suites: {own}
    Components: main
    Enabled: no
""" % KEY


@pytest.mark.parametrize("form, suite, expected", [
    ("one-line", "trixie", [
        "deb-src http://deb.debian.org/debian trixie main contrib",
        f"deb-src [arch=amd64 signed-by={KEY}] http://deb.debian.org/debian-security trixie-security main",
        "deb-src http://deb.debian.org/debian trixie-updates main"]),
    ("deb822", "trixie", [
        f"deb-src [signed-by={KEY}] http://deb.debian.org/debian trixie main",
        f"deb-src [signed-by={KEY}] http://deb.debian.org/debian trixie-updates main"]),
    # unstable has no -updates or -security suites
    ("one-line", "sid", ["deb-src http://deb.debian.org/debian sid main contrib"]),
    ("both", "sid", [f"deb-src [signed-by={KEY}] http://deb.debian.org/debian sid main",
                     "deb-src http://deb.debian.org/debian sid main contrib"]),
])
def test_deb_src_entries_from_either_form(tmp_path, form, suite, expected):
    etc = apt_folder(tmp_path, one_line=ONE_LINE if form in ("one-line", "both") else None,
                     deb822=DEB822 if form in ("deb822", "both") else None)
    done = script(tmp_path, etc, "--print-sources", suite)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == expected


def test_the_mirror_is_the_archive_of_the_machines_own_suite(tmp_path):
    etc = apt_folder(tmp_path, one_line=ONE_LINE)
    done = script(tmp_path, etc, "--mirror")
    assert (done.returncode, done.stdout) == (0, "http://deb.debian.org/debian\n")


def test_no_usable_entry_fails_loudly_and_the_environment_says_false(tmp_path):
    etc = apt_folder(tmp_path, one_line="deb http://elsewhere.example/apt nodistro main\n")
    done = script(tmp_path, etc, "trixie", "gdal")
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith(f"debian_source: found no deb entry for suite {OWN} in {etc}/sources.list, ")
    # What `eval "$(sh scripts/gdal_versions.sh 3.10)"` then runs fails too,
    # rather than leaving the shell on the system's GDAL.
    env = dict(os.environ, KELVO_APT_ETC=str(etc), KELVO_CACHE=str(tmp_path / "cache"))
    shown = subprocess.run(["sh", str(ROOT / "scripts" / "gdal_versions.sh"), "3.10"], env=env,
                           capture_output=True, text=True, timeout=60)
    assert shown.returncode == 1 and shown.stdout == "false\n"
    assert "found no deb entry" in shown.stderr
    evaluated = subprocess.run(["sh", "-c", 'eval "$(sh "$0" 3.10 2>/dev/null)" && echo went on',
                                str(ROOT / "scripts" / "gdal_versions.sh")],
                               env=env, capture_output=True, text=True, timeout=60)
    assert evaluated.returncode != 0 and "went on" not in evaluated.stdout
