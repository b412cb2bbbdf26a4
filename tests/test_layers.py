"""The library's floors, drawn from its own includes: each file includes
only files on its floor or below, the folders on one floor never include
each other, and within a folder the files (a header and its source as one)
include each other in one direction only."""
import os
import pathlib
import re

import pytest

SOURCE = pathlib.Path(__file__).resolve().parent.parent
LIBRARY = SOURCE / "rescale"

# The folders of rescale/, by floor: the ground floor (rescale/ itself),
# the store and the codecs side by side (the codecs work on values, the
# store on files), then the run and the check side by side.
FLOORS = {"": 0, "store": 1, "codec": 1, "formats": 2, "run": 3, "check": 3}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def library_files():
    return sorted(p for p in LIBRARY.rglob("*") if p.suffix in (".h", ".cpp"))


def folder_of(path):
    """The folder of rescale/ that holds `path` ("" for rescale/ itself)."""
    parts = pathlib.PurePosixPath(path).relative_to("rescale").parts
    return parts[0] if len(parts) > 1 else ""


def room_of(path):
    """A header and its source are one room: "rescale/run/sample"."""
    return str(pathlib.PurePosixPath(path).with_suffix(""))


def includes():
    """(file, included) for every include of a library file, both relative
    to the source tree."""
    for path in library_files():
        name = path.relative_to(SOURCE).as_posix()
        for included in INCLUDE.findall(path.read_text()):
            yield name, included


def test_every_folder_of_the_library_has_its_floor():
    folders = {folder_of(p.relative_to(SOURCE).as_posix()) for p in library_files()}
    assert folders <= set(FLOORS), folders - set(FLOORS)


def test_the_library_includes_only_itself():
    outside = [(f, i) for f, i in includes() if not i.startswith("rescale/")]
    assert not outside


def test_no_file_includes_one_on_a_higher_floor_or_a_folder_beside_it():
    wrong = []
    for name, included in includes():
        if not included.startswith("rescale/"):
            continue
        own, other = folder_of(name), folder_of(included)
        if other != own and FLOORS[other] >= FLOORS[own]:
            wrong.append(f"{name} includes {included}")
    assert not wrong


def test_the_rooms_of_each_folder_include_each_other_one_way():
    graph = {}
    for name, included in includes():
        if room_of(included) != room_of(name) and folder_of(included) == folder_of(name):
            graph.setdefault(room_of(name), set()).add(room_of(included))
    # Depth-first search for a cycle; the first found is named whole.
    state = {}

    def cycle_from(room, path):
        state[room] = "open"
        for below in sorted(graph.get(room, ())):
            if state.get(below) == "open":
                return path + [room, below]
            if below not in state:
                found = cycle_from(below, path + [room])
                if found:
                    return found
        state[room] = "done"
        return None

    for room in sorted(graph):
        if room not in state:
            found = cycle_from(room, [])
            assert not found, " -> ".join(found[found.index(found[-1]):])


@pytest.mark.parametrize("source", [p for p in library_files() if p.suffix == ".cpp"],
                         ids=lambda p: p.relative_to(SOURCE).as_posix())
def test_a_source_includes_its_own_header_first(source):
    header = source.with_suffix(".h")
    if not header.exists():
        return
    first = INCLUDE.search(source.read_text())
    assert first and first.group(1) == header.relative_to(SOURCE).as_posix()


# A path into the tree, as comments, CMake and the README name files: a
# top-level folder of the tree, then names (a "*" for a family of files).
TREE_FOLDERS = ("rescale", "entry", "tests", "bench", "tools", "deploy", "doc", "cmake",
                "packaging", "data")
TREE_PATH = re.compile(r"(?<![\w./}-])((?:%s)/[\w.*/-]*[\w*])" % "|".join(TREE_FOLDERS))


def tree_files():
    """The files of the source tree, in order, without descending into
    .git or the build trees (whose files come and go while other tests
    run)."""
    found = []
    for folder, subfolders, files in os.walk(SOURCE):
        subfolders[:] = sorted(d for d in subfolders
                               if not (folder == str(SOURCE) and d.startswith((".git", "build"))))
        found += [pathlib.Path(folder) / f for f in files]
    return sorted(found)


def prose():
    """(file, text) of what names files in words: the comments of the C++
    sources and of the CMake files, and the README and doc/'s pages."""
    for path in tree_files():
        name = path.relative_to(SOURCE).as_posix()
        if not path.is_file():
            continue
        lines = path.read_text(errors="replace").splitlines() if path.suffix in (
            ".h", ".cpp", ".cmake", ".md") or path.name == "CMakeLists.txt" else []
        if path.suffix in (".h", ".cpp"):
            yield name, "\n".join(line.split("//", 1)[1] for line in lines if "//" in line)
        elif path.suffix == ".cmake" or path.name == "CMakeLists.txt":
            yield name, "\n".join(line.split("#", 1)[1] for line in lines if "#" in line)
        elif path.suffix == ".md":
            yield name, "\n".join(lines)


def test_every_path_named_in_words_is_in_the_tree():
    missing = []
    for name, text in prose():
        for found in TREE_PATH.finditer(text):
            path = found.group(1).rstrip(".")
            if "*" in path and not any(SOURCE.glob(path)) or \
                    "*" not in path and not (SOURCE / path).exists():
                missing.append(f"{name} names {path}")
    assert not missing
