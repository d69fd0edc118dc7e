"""`pip install .` into a fresh venv gives a working package, outside the tree,
built as scripts/build.sh builds it."""
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.slow


def tracked_files():
    out = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, check=True)
    return [p for p in out.stdout.decode().split("\0") if p]


@pytest.mark.skipif(shutil.which("git") is None,
                    reason="git is needed to copy the sources (scripts/bootstrap.sh installs it)")
def test_pip_install_into_venv(tmp_path):
    src = tmp_path / "src"
    for rel in tracked_files():
        target = src / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        if (ROOT / rel).is_file():
            shutil.copy2(ROOT / rel, target)
    # Only what git tracks: no in-tree build output may leak into the install.
    assert not list(src.rglob("*.so"))

    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                   check=True)
    py = venv / "bin" / "python"
    # No package index here: build with what Debian provides.
    subprocess.run([str(py), "-m", "pip", "install", "--no-build-isolation", "--no-index",
                    "--quiet", str(src)], check=True, cwd=tmp_path)

    probe = (
        "import kelvo._algos.geo.driver as m, pathlib\n"
        "p = pathlib.Path(m.__file__)\n"
        "print(p.parent)\n"
        "print(m.Driver('GTiff').name, m.RasterDriver().create(None, 3, 2, 1).raster_size)\n"
        "print((p.parent / 'py.typed').exists(), (p.parent / 'driver.pyi').exists(),\n"
        "      '.kelvo-repr{' in m.Driver('GTiff')._repr_html_())\n"  # the view's CSS resource
    )
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    out = subprocess.run([str(py), "-c", probe], capture_output=True, text=True, cwd=tmp_path,
                         env=env, check=True).stdout.splitlines()
    installed_at = pathlib.Path(out[0])
    assert venv in installed_at.parents, out
    assert out[1] == "GTiff (3, 2)"
    assert out[2] == "True True True"

    # The build is scripts/build.sh's profile-guided one: configured last to
    # use a profile, which the training left beside every object.
    caches = list(src.glob("build/temp*/cmake/CMakeCache.txt"))
    assert len(caches) == 1, caches
    assert "KELVO_PGO:STRING=use" in caches[0].read_text().splitlines()
    build_dir = caches[0].parent
    commands = json.loads((build_dir / "compile_commands.json").read_text())
    assert commands and all("-fprofile-use" in c["command"] for c in commands)
    sources = {pathlib.Path(c["file"]).name for c in commands}
    profiles = {p.name.removesuffix(".gcda") for p in build_dir.rglob("*.gcda")}
    # A C file may hold only build-time checks, with no code to count.
    assert {s for s in sources if s.endswith(".cpp")} <= profiles <= sources

    # From the checkout's root the source tree, which holds no build, shadows
    # the install: the import says so, names the installed copy and the build.
    shadowed = subprocess.run([str(py), "-c", "import kelvo._algos.geo.driver"],
                              capture_output=True, text=True, cwd=src, env=env)
    assert shadowed.returncode == 1
    last = shadowed.stderr.strip().splitlines()
    assert any(line.startswith("kelvo._algos.geo.buildhint.MissingBuildError: the compiled module "
                               "kelvo._algos.geo.driver is not built in "
                               f"{src / 'kelvo' / '_algos' / 'geo'}") for line in last), last
    assert f"shadows the installed copy at {installed_at}/driver." in shadowed.stderr
    assert f"sh {src / 'scripts' / 'build.sh'}" in shadowed.stderr
    caught = subprocess.run([str(py), "-c", "try:\n import kelvo._algos.geo.driver\n"
                             "except ModuleNotFoundError as e:\n print(e.name)"],
                            capture_output=True, text=True, cwd=src, env=env, check=True)
    assert caught.stdout == "kelvo._algos.geo.driver\n"
