"""The Windows build against the Linux build of the same commit: the trees
that morvane.exe writes under Wine are byte for byte those of the Linux
program, on the bundled dataset, the real one and a generated root of
every input kind; and the two Python modules import from their Python DLL
only and export only their initialisation function.

Run by cmake/windows_tests.cmake with MORVANE_WINDOWS_CLI (the .exe),
MORVANE_LINUX_CLI (build/morvane), MORVANE_WINE (tools/windows.sh) and
the two modules' paths."""
import os
import re
import shutil
import subprocess
import time

import cv2
import numpy as np
import pytest

from conftest import RACCOON, SAMPLE, tree_bytes

WINDOWS_CLI = os.environ.get("MORVANE_WINDOWS_CLI", "")
LINUX_CLI = os.environ.get("MORVANE_LINUX_CLI", "")
WINE = os.environ.get("MORVANE_WINE", "")
JOBS = str(max(2, min(os.cpu_count() or 2, 15)))

pytestmark = pytest.mark.skipif(not (WINDOWS_CLI and WINE), reason="no Windows build given")


def run_linux(cwd, *args):
    if not os.access(LINUX_CLI, os.X_OK):
        pytest.fail(f"no Linux build at {LINUX_CLI!r} to compare with (./test builds it)")
    return subprocess.run([LINUX_CLI, *args], cwd=cwd, capture_output=True)


def run_windows(cwd, *args):
    return subprocess.run([WINE, "wine", WINDOWS_CLI, *args], cwd=cwd, capture_output=True)


def start_windows(cwd, *args):
    return subprocess.Popen([WINE, "wine", WINDOWS_CLI, *args], cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def said(result, separator):
    """What a run printed, comparable across the systems: each stream's
    lines with paths written with '/', sorted (Wine lists folders sorted,
    Linux in the order of the directory), the progress count dropped; a
    line ending in "\\r\\n" keeps its "\\r"."""
    def lines(data):
        text = data.decode("utf-8")
        if separator != "/":
            text = text.replace(separator, "/")
        pieces = text.split("\n")
        if pieces[-1] == "":
            pieces.pop()
        return sorted(re.sub(r"^\d+/\d+ ", "", line) for line in pieces)
    return result.returncode, lines(result.stdout), lines(result.stderr)


def same_run(tmp_path, source, args, in_place=False):
    """Runs both programs on copies of `source` with `args` (OUT and IN for
    where the roots go) and checks that they wrote the same tree and said
    the same."""
    results = {}
    for system, run, separator in (("linux", run_linux, "/"), ("windows", run_windows, "\\")):
        work = tmp_path / system
        shutil.copytree(source, work / "in")
        out = "in" if in_place else "out"
        results[system] = said(run(work, *[{"IN": "in", "OUT": out}.get(a, a) for a in args]),
                               separator)
    assert results["windows"] == results["linux"]
    out = "in" if in_place else "out"
    linux, windows = tree_bytes(tmp_path / "linux" / out), tree_bytes(tmp_path / "windows" / out)
    assert sorted(windows) == sorted(linux)
    differing = [name for name in linux if windows[name] != linux[name]]
    assert differing == []
    return results["linux"]


# ---- the generated root ------------------------------------------------------

def annotation_bytes(name, width, height, kind):
    """A one-box annotation of the image `name` in one of the encodings and
    forms the Linux tests read."""
    body = (f"<annotation><filename>{name}</filename><size><width>{width}</width>"
            f"<height>{height}</height><depth>3</depth></size><object><name>caf\u00e9</name>"
            f"<bndbox><xmin>1</xmin><ymin>2.5</ymin><xmax>{width * 2 // 3}</xmax>"
            f"<ymax>{height - 1}</ymax></bndbox></object></annotation>\n")
    if kind == "latin-1":
        return ('<?xml version="1.0" encoding="ISO-8859-1"?>\n' + body).encode("latin-1",
                                                                              "replace")
    if kind == "utf-8-bom":
        return b"\xef\xbb\xbf" + body.encode("utf-8")
    if kind == "utf-16":
        return ('<?xml version="1.0" encoding="UTF-16"?>\n' + body).encode("utf-16")
    return body.encode("utf-8")


def frame_size(data):
    """(height, width) that JPEG content's first frame header declares, or
    None: read from the header alone, whatever its coding."""
    at = 2
    while at + 9 <= len(data) and data[at] == 0xFF:
        marker, length = data[at + 1], int.from_bytes(data[at + 2:at + 4], "big")
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            return int.from_bytes(data[at + 5:at + 7], "big"), int.from_bytes(data[at + 7:at + 9], "big")
        at += 2 + length
    return None


def upright_size(data):
    """(height, width) of JPEG content as OpenCV decodes it, (20, 30) where it
    does not; an image that declares more than 2^24 pixels (the corpus has
    one of 30000x30000) by its header, not decoded into gigabytes."""
    declared = frame_size(data)
    if declared and declared[0] * declared[1] > 1 << 24:
        return declared
    image = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
    return image.shape[:2] if image is not None else (20, 30)


@pytest.fixture(scope="module")
def generated_root(tmp_path_factory):
    """Every kind of input the Linux tests make, with names with spaces and
    letters beyond ASCII: the JPEG corpus (progressive, arithmetic, CMYK,
    EXIF orientations, damaged files), PNG content under .jpg, and Latin-1,
    BOM and UTF-16 annotations."""
    from jpeg_corpus import make_corpus
    corpus = tmp_path_factory.mktemp("corpus")
    make_corpus(corpus)
    root = tmp_path_factory.mktemp("generated")
    (root / "JPEGImages").mkdir()
    (root / "Annotations").mkdir()
    renamed = {0: "with space", 1: "caf\u00e9 au lait", 2: "\u6570\u636e-1", 3: "\u00c5ngstr\u00f6m"}
    kinds = ["plain", "latin-1", "utf-8-bom", "utf-16"]
    for i, jpg in enumerate(sorted(corpus.glob("*.jpg"))):
        base = renamed.get(i, jpg.stem)
        data = jpg.read_bytes()
        height, width = upright_size(data)
        (root / "JPEGImages" / f"{base}.jpg").write_bytes(data)
        (root / "Annotations" / f"{base}.xml").write_bytes(
            annotation_bytes(base, width, height, kinds[i % len(kinds)]))
    png = cv2.imencode(".png", np.full((31, 47, 3), 90, np.uint8))[1].tobytes()
    (root / "JPEGImages" / "png inside.jpg").write_bytes(png)
    (root / "Annotations" / "png inside.xml").write_bytes(annotation_bytes("png", 47, 31, "plain"))
    # Decoded by libpng directly, or refused before decoding, or in OpenCV's
    # words as one line.
    from bombs import grey_tiff
    from test_cli import png_with_a_damaged_text_chunk
    from test_png import interlaced_rgb_png, png_running_past_its_rows
    pattern = (np.arange(40 * 30 * 3).reshape(30, 40, 3) * 7 % 256).astype(np.uint8)
    for base, content, (width, height) in [
            ("png interlaced", interlaced_rgb_png(pattern), (40, 30)),
            ("png past its rows", png_running_past_its_rows(40, 30, 2), (40, 30)),
            ("png warned about", png_with_a_damaged_text_chunk(), (4, 4)),
            ("tiff cut short", grey_tiff(16000, 16000), (16000, 16000)),
            ("ppm cut short", b"P6\n64 64\n255\n" + bytes(100), (64, 64))]:
        (root / "JPEGImages" / f"{base}.jpg").write_bytes(content)
        (root / "Annotations" / f"{base}.xml").write_bytes(
            annotation_bytes(base, width, height, "plain"))
    return root


def source_named(name, generated_root):
    if name == "sample":
        return SAMPLE
    if name == "raccoon":
        if not RACCOON.is_dir():
            pytest.skip(f"real dataset not found at {RACCOON}")
        return RACCOON
    return generated_root


# ---- the trees ---------------------------------------------------------------

OPTION_SETS = {
    "j1": ["-j", "1", "-k", "IN", "OUT", "0.37"],
    "jN": ["-j", JOBS, "-k", "IN", "OUT", "0.37"],
    "up-round-area": ["-k", "--round", "--quality", "80", "--interpolation", "area",
                      "IN", "OUT", "2"],
    "max-side-cubic": ["-k", "--max-side", "100", "--interpolation", "cubic", "IN", "OUT"],
    "no-upscale-lanczos": ["-k", "--max-side", "300", "--no-upscale",
                           "--interpolation", "lanczos", "IN", "OUT"],
    "nearest-quiet": ["-k", "-q", "--interpolation", "nearest", "IN", "OUT", "0.5"],
    "pad-top-left": ["-k", "--size", "320x320", "--fit", "pad", "--anchor", "top-left",
                     "--pad-value", "1,2,3", "IN", "OUT"],
    "crop-visibility": ["-k", "--size", "200x120", "--fit", "crop", "--min-visibility", "0.3",
                        "IN", "OUT"],
}


@pytest.mark.parametrize("options", sorted(OPTION_SETS))
@pytest.mark.parametrize("dataset", ["sample", "raccoon", "generated"])
def test_trees_match_linux(tmp_path, generated_root, dataset, options):
    same_run(tmp_path, source_named(dataset, generated_root), OPTION_SETS[options])


def test_in_place_matches_linux(tmp_path, generated_root):
    same_run(tmp_path, generated_root, ["-k", "-j", JOBS, "IN", "IN", "0.5"], in_place=True)


def test_check_matches_linux(tmp_path, generated_root):
    code, lines, errors = same_run(tmp_path, generated_root, ["--check", "-j", JOBS, "IN"])
    assert code == 1 and lines, "the generated root holds damaged samples"


def test_the_contact_sheet_format_follows_its_name(tmp_path):
    """The sheet's pixels are the fonts' (Windows' own there), so only its
    format and size are Linux's."""
    for name, signature in [("sheet.png", b"\x89PNG\r\n\x1a\n"), ("sheet.JPEG", b"\xff\xd8\xff")]:
        result = run_windows(tmp_path, "--check", "--preview", name, str(SAMPLE))
        assert result.returncode == 0, result.stderr
        linux = run_linux(tmp_path, "--check", "--preview", "linux-" + name, str(SAMPLE))
        assert linux.returncode == 0, linux.stderr
        assert (tmp_path / name).read_bytes().startswith(signature), name
        assert cv2.imread(str(tmp_path / name)).shape == \
            cv2.imread(str(tmp_path / ("linux-" + name))).shape
    for leftover in tmp_path.iterdir():
        leftover.unlink()
    result = run_windows(tmp_path, "--check", "--preview", "sheet.gif", str(SAMPLE))
    assert result.returncode == 2
    assert list(tmp_path.iterdir()) == []


def test_the_contact_sheet_draws_labels_in_every_script_from_the_fonts_folder(tmp_path):
    """DejaVu Sans and WenQuanYi Micro Hei in the Wine prefix's fonts folder
    (tools/windows.sh puts them there): each label drawn its own way, none
    as question marks."""
    from test_check import CELL_H, CELL_W, COLUMNS, SCRIPT_LABELS, SIDE, annotation, write_sample
    for i, (label, _) in enumerate(SCRIPT_LABELS):
        write_sample(tmp_path / "in", f"s{i}", grey=128, width=160, height=120,
                     xml=annotation(size=(160, 120), boxes=[(label, 20, 30, 100, 90)]))
    result = run_windows(tmp_path, "--check", "--preview", "sheet.png", "in")
    assert result.returncode == 0, result.stderr
    sheet = cv2.imread(str(tmp_path / "sheet.png"))
    crops = []
    for cell in range(len(SCRIPT_LABELS)):  # s0 to s8, listed sorted
        left, top = (cell % COLUMNS) * CELL_W, (cell // COLUMNS) * CELL_H
        crops.append(sheet[top + 80:top + 108, left + 48:left + 48 + SIDE // 2 + 4])
    for i, (a, _) in enumerate(SCRIPT_LABELS):
        for j in range(i + 1, len(SCRIPT_LABELS)):
            assert not np.array_equal(crops[i], crops[j]), (a, SCRIPT_LABELS[j][0])


def test_the_contact_sheet_picks_the_samples_linux_picks_in_the_same_order(tmp_path):
    """Bytewise on the UTF-8 names, whatever either file system lists."""
    from test_check import CELL_H, CELL_W, COLUMNS, MARGIN, SIDE, annotation, write_sample
    names = ["\U0001f600", "\u00e9", "z", "\u732b", "a", "Zeta", "b\u00e9", "B"]
    for i, name in enumerate(names):
        write_sample(tmp_path / "in", name, grey=20 + 25 * i, width=160, height=120,
                     xml=annotation(size=(160, 120), boxes=[]))
    greys = {}
    for side, run in [("windows", run_windows), ("linux", run_linux)]:
        result = run(tmp_path, "--check", "--preview-samples", "6", "--preview", f"{side}.png", "in")
        assert result.returncode == 0, result.stderr
        sheet = cv2.imread(str(tmp_path / f"{side}.png"))
        greys[side] = [int(sheet[(c // COLUMNS) * CELL_H + MARGIN + SIDE // 2,
                                 (c % COLUMNS) * CELL_W + MARGIN + SIDE // 2][0]) for c in range(6)]
    assert greys["windows"] == greys["linux"]
    expected = sorted(range(len(names)), key=lambda i: names[i].encode())[:6]
    assert all(abs(g - (20 + 25 * i)) <= 1 for g, i in zip(greys["linux"], expected))


def test_non_ascii_operands(tmp_path):
    """Operands outside the ANSI code page reach the file system whole."""
    code, lines, errors = same_run(tmp_path, SAMPLE, ["IN", "out-\u6570\u636e", "0.5"])
    assert (code, errors) == (0, [])
    assert (tmp_path / "windows" / "out-\u6570\u636e" / "Annotations").is_dir()


def test_three_shards_at_once_make_the_tree_of_one_run(tmp_path, generated_root):
    shutil.copytree(generated_root, tmp_path / "in")
    whole = run_linux(tmp_path, "-k", "in", "linux", "0.5")
    assert whole.returncode == 1  # the damaged samples
    shards = [start_windows(tmp_path, "-k", "--shard", f"{k}/3", "in", "windows", "0.5")
              for k in range(3)]
    for shard in shards:
        shard.communicate()
    assert tree_bytes(tmp_path / "windows") == tree_bytes(tmp_path / "linux")


def test_resuming_finishes_the_tree_of_one_run(tmp_path, generated_root):
    shutil.copytree(generated_root, tmp_path / "in")
    run_linux(tmp_path, "-k", "in", "linux", "0.5")
    first = run_windows(tmp_path, "-k", "--shard", "0/2", "in", "windows", "0.5")
    resumed = run_windows(tmp_path, "-k", "--resume", "in", "windows", "0.5")
    assert (first.returncode, resumed.returncode) == (1, 1)  # the damaged samples
    assert tree_bytes(tmp_path / "windows") == tree_bytes(tmp_path / "linux")
    samples = len(os.listdir(tmp_path / "in" / "Annotations"))
    assert 0 < len(resumed.stdout.splitlines()) < samples


def test_a_busy_root_is_refused_or_waited_for(tmp_path):
    """A second run on a root that another Windows process holds exits 75
    at once, and with --wait takes it once the first is done."""
    if not RACCOON.is_dir():
        pytest.skip(f"real dataset not found at {RACCOON}")
    first = start_windows(tmp_path, "-q", "-j", "1", str(RACCOON), "out", "2")
    while first.poll() is None and not (tmp_path / "out" / ".morvane.lock").exists():
        time.sleep(0.05)
    busy = run_windows(tmp_path, "-q", str(RACCOON), "out", "2")
    second = run_windows(tmp_path, "-q", "--wait", str(RACCOON), "out", "2")
    first.communicate()
    if busy.returncode == 0:
        pytest.skip("the first run ended before a second one could meet it")
    assert (busy.returncode, busy.stderr.decode()) == (75, "morvane: another run is writing out\n")
    assert (first.returncode, second.returncode) == (0, 0)
    run_linux(tmp_path, "-q", str(RACCOON), "linux", "2")
    assert tree_bytes(tmp_path / "out") == tree_bytes(tmp_path / "linux")


# ---- the modules -------------------------------------------------------------

def pe_tables(module):
    """The DLLs a PE file imports from and the names it exports."""
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", module],
                          capture_output=True, text=True, check=True).stdout
    imports = re.findall(r"DLL Name: (\S+)", dump)
    table = dump.split("[Ordinal/Name Pointer] Table", 1)
    exports = re.findall(r"^\s*\[\s*\d+\] (\S+)$", table[1].split("\n\n")[0], re.M) if len(
        table) > 1 else []
    return imports, exports


@pytest.mark.parametrize("variable, python_dll, init", [
    ("MORVANE_WINDOWS_PY3_MODULE", "python3.dll", "PyInit_morvane"),
    ("MORVANE_WINDOWS_PY27_MODULE", "python27.dll", "initmorvane"),
])
def test_module_imports_its_python_and_exports_its_init_only(variable, python_dll, init):
    module = os.environ.get(variable)
    if not module:
        pytest.skip(f"{variable} not built")
    imports, exports = pe_tables(module)
    assert [dll for dll in imports if dll.lower().startswith("python")] == [python_dll]
    assert exports == [init]
    assert os.path.basename(module) == "morvane.pyd"
