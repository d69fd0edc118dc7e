"""The floors of src/: each file includes only files of its own floor or of a
lower one, and CPython 3.11's object layouts are compiled only where they are
read. Reads the sources alone; nothing is built."""
from __future__ import annotations

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"

# Lowest first. A file's floor is the first entry its path starts with.
FLOORS = [
    ("ground/", 0),
    ("runtime/", 1),
    ("speed/", 2),
    ("members/", 3),
    ("module.cpp", 4),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def floor_of(rel: str) -> int | None:
    for prefix, floor in FLOORS:
        if rel == prefix or rel.startswith(prefix):
            return floor
    return None


def sources(root: Path) -> dict[str, str]:
    return {p.relative_to(root).as_posix(): p.read_text()
            for p in sorted(root.rglob("*")) if p.suffix in {".h", ".c", ".cpp"}}


def includes(text: str) -> list[str]:
    return INCLUDE.findall(text)


def problems(root: Path) -> list[str]:
    files = sources(root)
    found = []
    for rel, text in files.items():
        floor = floor_of(rel)
        if floor is None:
            found.append(f"{rel}: on no floor")
            continue
        for target in includes(text):
            if target not in files:
                found.append(f"{rel}: includes {target}, which is not in src/")
            elif floor_of(target) is not None and floor_of(target) > floor:
                found.append(f"{rel} (floor {floor}) includes {target} "
                             f"(floor {floor_of(target)}), a floor above")
    return found


def test_no_file_includes_a_floor_above_its_own():
    assert problems(SRC) == []


@pytest.mark.parametrize("rel, line, expected", [
    ("runtime/pyops.h", '#include "speed/access.h"',
     "runtime/pyops.h (floor 1) includes speed/access.h (floor 2), a floor above"),
    ("ground/ref.h", '  #  include "module.cpp"',
     "ground/ref.h (floor 0) includes module.cpp (floor 4), a floor above"),
    ("speed/access.h", '#include "speed/gone.h"',
     "speed/access.h: includes speed/gone.h, which is not in src/"),
    ("extra/odd.h", "", "extra/odd.h: on no floor"),
])
def test_the_check_sees_an_upward_include(tmp_path, rel, line, expected):
    for name, text in sources(SRC).items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    target = tmp_path / rel
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text((target.read_text() if target.exists() else "") + "\n" + line + "\n")
    assert problems(tmp_path) == [expected]


def reached(files: dict[str, str], rel: str, seen: set[str] | None = None) -> set[str]:
    """Every file of src/ that compiling `rel` reads (conditional includes too)."""
    seen = set() if seen is None else seen
    for target in includes(files[rel]):
        if target in files and target not in seen:
            seen.add(target)
            reached(files, target, seen)
    return seen


def test_the_object_layouts_are_compiled_only_where_they_are_read():
    files = sources(SRC)
    header = "ground/cpython311/internals.h"
    accessors = set(re.findall(r"^inline [^(\n]*?\b(\w+)\(", files[header], re.MULTILINE))
    accessors |= set(re.findall(r"^struct (\w+)", files[header], re.MULTILINE))
    assert {"inline_values", "shared_keys", "property_getter", "module_dict"} <= accessors
    def used(unit: str) -> set[str]:
        # Inside its own folder the namespace is the file's own: names stand bare.
        inside = unit.startswith("ground/cpython311/")
        return set(re.findall(r"\b(\w+)\b" if inside else r"cpython311::(\w+)", files[unit]))

    units = [rel for rel in files if rel.endswith((".cpp", ".c"))]
    compiling = {u for u in units if header in reached(files, u)}
    reading = {u for u in units if accessors & used(u)}
    assert compiling == reading
    assert compiling == {"speed/lookup_cache.cpp", "ground/cpython311/self_check.cpp"}
