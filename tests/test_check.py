"""morvane --check ROOT and the contact sheet (--preview): the problems it
finds, one fixture each, its exit status, and the sheet's pixels."""
import os
import shutil
import xml.etree.ElementTree as ET

import cv2
import numpy as np
import pytest
from PIL import Image

from conftest import RACCOON, SAMPLE, run_cli, tree_bytes

# The sheet's geometry (rescale/check/preview.h).
SIDE, MARGIN, CAPTION, COLUMNS = 320, 8, 24, 4
CELL_W, CELL_H = SIDE + 2 * MARGIN, SIDE + 2 * MARGIN + CAPTION
GREEN, RED = (0, 255, 0), (0, 0, 255)  # blue, green, red


def listing(root):
    return [entry.name for entry in os.scandir(root / "Annotations")]


def name_order(root):
    """The entry names as the sheet orders them: bytewise on their UTF-8."""
    return sorted(listing(root), key=os.fsencode)


def bndbox(x0, y0, x1, y1):
    return (f"<bndbox><xmin>{x0}</xmin><ymin>{y0}</ymin>"
            f"<xmax>{x1}</xmax><ymax>{y1}</ymax></bndbox>")


def annotation(size=(60, 40), boxes=(("cat", 5, 5, 30, 20),), size_xml=None, parts=()):
    """One object per box; `parts` (name and box) go into the first."""
    if size_xml is None:
        size_xml = f"<size><width>{size[0]}</width><height>{size[1]}</height></size>"
    part_xml = "".join(f"<part><name>{name}</name>{bndbox(*box)}</part>" for name, *box in parts)
    objects = "".join(
        f"<object><name>{name}</name>{bndbox(x0, y0, x1, y1)}{part_xml if i == 0 else ''}</object>"
        for i, (name, x0, y0, x1, y1) in enumerate(boxes))
    return f"<annotation>{size_xml}{objects}</annotation>"


def turning(orientation, why, upright=" to 40x60"):
    """The note on a sample whose boxes a run turns with its pixels."""
    return (f"note: EXIF orientation {orientation} turns the stored 60x40 pixels upright{upright} as"
            f" they are decoded; {why}, so a run takes the boxes as drawn on the stored pixels"
            " and turns them too")


def write_image(file, width=60, height=40, orientation=None, grey=None):
    if grey is None:
        pixels = np.random.default_rng(0).integers(0, 256, (height, width, 3), dtype=np.uint8)
    else:
        pixels = np.full((height, width, 3), grey, dtype=np.uint8)
    image = Image.fromarray(pixels)
    if orientation is None:
        image.save(file, "JPEG")
    else:
        exif = Image.Exif()
        exif[0x0112] = orientation
        image.save(file, "JPEG", exif=exif.tobytes())


def write_sample(root, base, xml=None, image=True, **image_options):
    (root / "JPEGImages").mkdir(parents=True, exist_ok=True)
    (root / "Annotations").mkdir(parents=True, exist_ok=True)
    (root / "Annotations" / f"{base}.xml").write_text(annotation() if xml is None else xml)
    jpg = root / "JPEGImages" / f"{base}.jpg"
    if image is True:
        write_image(jpg, **image_options)
    elif image is not None:
        jpg.write_bytes(image)


# One fixture per problem, and the lines each gives, its problems, then its
# notes ("RUN": the message the run prints for the same sample); rows
# without problems must pass.
FIXTURES = [
    ("clean", {}, []),
    ("zero-area box", {"xml": annotation(boxes=[("cat", 30, 20, 30, 20)])},
     ["the box 30,20,30,20 of object 1 (cat) has no area"]),
    ("xmin above xmax", {"xml": annotation(boxes=[("cat", 5, 5, 30, 20), ("dog", 40, 5, 10.5, 20)])},
     ["the box 40,5,10.5,20 of object 2 (dog) has no area"]),
    ("ymin equal to ymax", {"xml": annotation(boxes=[("", 5, 9, 30, 9)])},
     ["the box 5,9,30,9 of object 1 has no area"]),
    ("box outside the image", {"xml": annotation(boxes=[("cat", 5, 5, 62, 20)])},
     ["the box 5,5,62,20 of object 1 (cat) lies outside the 60x40 image by more than one pixel"]),
    ("box above the image", {"xml": annotation(boxes=[("cat", 5, -2, 30, 20)])},
     ["the box 5,-2,30,20 of object 1 (cat) lies outside the 60x40 image by more than one pixel"]),
    ("box one pixel over each edge", {"xml": annotation(boxes=[("cat", -1, -1, 61, 41)])}, []),
    ("infinite coordinate", {"xml": annotation(boxes=[("cat", 5, 5, "inf", 20)])},
     ["<xmax> of object 1 (cat) is infinite"]),
    ("infinite xmin, which leaves no area", {"xml": annotation(boxes=[("", "1e999", 5, 30, 20)])},
     ["<xmin> of object 1 is infinite"]),
    ("size differs", {"xml": annotation(size=(64, 40))},
     ["<size> says 64x40 but the image is 60x40"]),
    ("size missing", {"xml": annotation(size_xml="")},
     ["the annotation has no <size>/<width> and <size>/<height>"]),
    ("height missing", {"xml": annotation(size_xml="<size><width>60</width></size>")},
     ["the annotation has no <size>/<height>"]),
    ("width not a number", {"xml": annotation(size_xml="<size><width>sixty</width><height>40</height></size>")},
     ['<size>/<width> is not a whole number of pixels: "sixty"']),
    ("EXIF orientation 6, size of the stored pixels",
     {"orientation": 6, "xml": annotation(size=(60, 40), boxes=[("cat", 5, 5, 55, 35)])},
     [turning(6, "<size> says 60x40, the stored size")]),
    ("EXIF orientation 6, boxes checked on the stored pixels",
     {"orientation": 6, "xml": annotation(size=(60, 40), boxes=[("cat", 5, 5, 35, 55)])},
     ["the box 5,5,35,55 of object 1 (cat) lies outside the 60x40 image by more than one pixel",
      turning(6, "<size> says 60x40, the stored size")]),
    ("EXIF orientation 6, size of the upright image",
     {"orientation": 6, "xml": annotation(size=(40, 60), boxes=[("cat", 5, 5, 35, 55)])}, []),
    ("EXIF orientation 6, no size",
     {"orientation": 6, "xml": annotation(size_xml="")},
     ["the annotation has no <size>/<width> and <size>/<height>",
      turning(6, "the annotation gives no size")]),
    ("EXIF orientation 6, a size that is neither",
     {"orientation": 6, "xml": annotation(size=(30, 20))},
     ["<size> says 30x20 but the image is 40x60", turning(6, "<size> says 30x20, neither size")]),
    ("EXIF orientation 3 keeps the size", {"orientation": 3},
     [turning(3, "<size> says 60x40, the stored size", upright="")]),
    ("part box with no area",
     {"xml": annotation(boxes=[("person", 5, 5, 50, 35)],
                        parts=[("head", 10, 5, 20, 15), ("hand", 30, 20, 30, 25)])},
     ["the box 30,20,30,25 of part 2 (hand) of object 1 (person) has no area"]),
    ("part box outside the image",
     {"xml": annotation(boxes=[("person", 5, 5, 50, 35)], parts=[("", 40, 20, 70, 25)])},
     ["the box 40,20,70,25 of part 1 of object 1 (person) lies outside the 60x40 image"
      " by more than one pixel"]),
    ("part coordinate not a number",
     {"xml": annotation(boxes=[("person", 5, 5, 50, 35)], parts=[("foot", 10, "low", 20, 30)])},
     ['<ymin> of part 1 of object 1 is not a number: "low"']),
    ("coordinate not a number", {"xml": annotation(boxes=[("cat", "left", 5, 30, 20)])},
     ['<xmin> of object 1 is not a number: "left"']),
    ("coordinate missing",
     {"xml": annotation().replace("<ymax>20</ymax>", "")},
     ["<bndbox> of object 1 has no <ymax>"]),
    ("image missing", {"image": None}, "RUN"),
    ("image not an image", {"image": b"not an image at all"}, "RUN"),
    ("image cut short", {"image": "cut"}, "RUN"),
    ("annotation not well-formed", {"xml": "<annotation><size>"}, "RUN"),
]


def make_fixture(root, base, options):
    options = dict(options)
    if options.get("image") == "cut":
        write_sample(root, base, **{**options, "image": True})
        jpg = root / "JPEGImages" / f"{base}.jpg"
        jpg.write_bytes(jpg.read_bytes()[:-300])
    else:
        write_sample(root, base, **options)


def run_messages(root, tmp_path):
    """What a run with --keep-going says about each failing sample."""
    result = run_cli("--keep-going", root, tmp_path / "run-out", "0.5")
    return [line[len("morvane: "):] for line in result.stderr.splitlines()[:-1]]


@pytest.mark.parametrize("kind, options, expected", FIXTURES, ids=[row[0] for row in FIXTURES])
def test_each_problem_gives_its_line(tmp_path, kind, options, expected):
    root = tmp_path / "in"
    make_fixture(root, "s", options)
    if expected == "RUN":
        expected = run_messages(root, tmp_path)
        assert len(expected) == 1
    result = run_cli("--check", root)
    assert result.stdout.splitlines()[:-1] == [f"s.xml: {line}" for line in expected]
    assert result.stdout.splitlines()[-1] == "1 sample checked, " + counts_text(expected)
    assert result.returncode == (1 if problems_of(expected) else 0)
    assert result.stderr == ""


def problems_of(lines):
    return [line for line in lines if not line.startswith("note: ")]


def counted(count, noun):
    return f"{count} {noun}" + ("" if count == 1 else "s")


def counts_text(lines, samples_with_problems=1):
    """What the summary says after "checked, " of these lines."""
    problems = len(problems_of(lines))
    notes = len(lines) - problems
    text = (f"{counted(problems, 'problem')} in {counted(samples_with_problems, 'sample')}"
            if problems else "no problems")
    return text + (f", {counted(notes, 'note')}" if notes else "")


@pytest.mark.parametrize("faulty", [True, False])
def test_notes_are_counted_apart_and_leave_the_exit_status(tmp_path, faulty):
    # Four photos that EXIF turns, their boxes turned with them on purpose.
    root = tmp_path / "in"
    for base in "abcd":
        write_sample(root, base, orientation=6)
    write_sample(root, "e", xml=annotation(boxes=[("cat", 5, 5, 5, 20)] if faulty else
                                           [("cat", 5, 5, 30, 20)]))
    result = run_cli("--check", root)
    problems = "1 problem in 1 sample" if faulty else "no problems"
    assert result.stdout.splitlines()[-1] == f"5 samples checked, {problems}, 4 notes"
    assert sum(": note: EXIF orientation 6" in line for line in result.stdout.splitlines()) == 4
    assert result.returncode == (1 if faulty else 0)


def every_fixture(root):
    for number, (kind, options, expected) in enumerate(FIXTURES):
        make_fixture(root, f"s{number:02}", options)


def test_lines_follow_the_listing_whatever_the_jobs_and_nothing_is_written(tmp_path):
    root = tmp_path / "in"
    every_fixture(root)
    before = sorted((p, p.stat().st_mtime_ns) for p in tmp_path.rglob("*"))
    outputs = [run_cli("-j", jobs, "--check", root) for jobs in ["1", "4", "0"]]
    assert sorted((p, p.stat().st_mtime_ns) for p in tmp_path.rglob("*")) == before
    assert [o.stdout for o in outputs] == [outputs[0].stdout] * 3
    assert all(o.returncode == 1 for o in outputs)
    entries = [line.split(": ")[0] for line in outputs[0].stdout.splitlines()[:-1]]
    order = [name for name in listing(root) if name in entries]
    assert sorted(set(entries), key=entries.index) == order
    lines = [line for _, _, e in FIXTURES for line in (e if e != "RUN" else ["RUN"])]
    failing = sum(1 for _, _, e in FIXTURES if problems_of(e if e != "RUN" else ["RUN"]))
    assert outputs[0].stdout.splitlines()[-1] == (
        f"{len(FIXTURES)} samples checked, {counts_text(lines, failing)}")


@pytest.mark.parametrize("root", [SAMPLE, RACCOON], ids=["sample", "raccoon"])
def test_the_datasets_we_ship_and_use_have_no_problems(root):
    if not root.is_dir():
        pytest.skip(f"dataset not found at {root}")
    result = run_cli("-j", "4", "--check", root)
    count = len(listing(root))
    assert (result.returncode, result.stdout, result.stderr) == (
        0, f"{count} samples checked, no problems\n", "")


@pytest.mark.parametrize("args", [
    ["--check"],
    ["--check", "a", "b"],
    ["--check", "--keep-going", "a"],
    ["--check", "a", "--preview"],
    ["--check", "a", "--preview-samples", "4"],
    ["--check", "a", "--preview", "p.jpg", "--preview-samples", "0"],
    ["--check", "a", "--preview", "p.jpg", "--preview-samples", "x"],
    ["a", "b", "0.5", "--preview-samples", "2"],
], ids=repr)
def test_bad_usage_exits_2(tmp_path, args):
    result = run_cli(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr.startswith("morvane: ") and \
        result.stderr.endswith("\nTry 'morvane --help'.\n")
    assert list(tmp_path.iterdir()) == []


def test_a_root_without_annotations_fails(tmp_path):
    result = run_cli("--check", tmp_path)
    assert result.returncode == 1
    assert result.stderr == (f"morvane: cannot list annotations in {tmp_path}/Annotations:"
                             " No such file or directory\n")


def colour_at(sheet, x, y):
    return tuple(int(c) for c in sheet[y, x])


def near(colour, expected, tolerance=70):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


def test_the_sheet_shows_problem_samples_first_framed_and_boxes_drawn(tmp_path):
    root = tmp_path / "in"
    # A plain grey 160x120 image fills the square's width at factor 2, so
    # its box 20,30,100,90 has its left edge at x = 8 + 40 in its cell,
    # from y = 48 + 60 to 48 + 180.
    for base in ["a", "b", "c"]:
        write_sample(root, base, grey=128, width=160, height=120,
                     xml=annotation(size=(160, 120), boxes=[("cat", 20, 30, 100, 90)]))
    order = name_order(root)
    faulty = order[1]
    (root / "Annotations" / faulty).write_text(annotation(size=(160, 120), boxes=[("cat", 50, 50, 50, 60)]))
    sheet_file = tmp_path / "sheet.jpg"
    result = run_cli("--check", "--preview", sheet_file, root)
    assert result.returncode == 1
    sheet = cv2.imread(str(sheet_file))
    assert sheet.shape == (CELL_H, 3 * CELL_W, 3)
    # Cell 0 is the problem sample, framed; cells 1 and 2 are the others in
    # name order, unframed, each with its box drawn.
    assert near(colour_at(sheet, 2, CELL_H // 2), RED)
    for cell in (1, 2):
        left = cell * CELL_W
        assert near(colour_at(sheet, left + 2, CELL_H // 2), (40, 40, 40))
        for y in (110, 170, 226):
            assert near(colour_at(sheet, left + MARGIN + 40, y), GREEN), (cell, y)
        assert near(colour_at(sheet, left + MARGIN + 100, 170), (128, 128, 128))
    # The faulty box of the framed sample is drawn in the problem colour.
    assert near(colour_at(sheet, MARGIN + 100, 48 + 110), RED)


def test_preview_samples_limits_the_sheet_and_keeps_problems_first(tmp_path):
    root = tmp_path / "in"
    for base in ["a", "b", "c", "d", "e", "f"]:
        write_sample(root, base)
    last = name_order(root)[-1]
    (root / "Annotations" / last).write_text(annotation(size=(1, 1)))
    sheet_file = tmp_path / "sheet.jpg"
    result = run_cli("--check", "--preview", sheet_file, "--preview-samples", "5", root)
    assert result.returncode == 1
    sheet = cv2.imread(str(sheet_file))
    assert sheet.shape == (2 * CELL_H, COLUMNS * CELL_W, 3)
    assert near(colour_at(sheet, 2, CELL_H // 2), RED)
    assert not near(colour_at(sheet, CELL_W + 2, CELL_H // 2), RED)


@pytest.mark.parametrize("shown", [6, 12])
@pytest.mark.parametrize("jobs", [1, 8])
def test_the_sheet_keeps_the_first_problem_samples_whatever_the_workers(tmp_path, jobs, shown):
    # 60 samples, each a plain grey of its own; 8 have a box without area.
    # The sheet shows the first `shown` of those 8 in name order, then
    # the first samples without problems, whichever worker drew what.
    root = tmp_path / "in"
    for i in range(60):
        write_sample(root, f"s{i:02}", grey=4 * i, width=160, height=120,
                     xml=annotation(size=(160, 120), boxes=[("cat", 1, 1, 9, 9)]))
    order = name_order(root)
    assert order != listing(root)  # or the test would not tell them apart
    faulty = [order[i] for i in (3, 10, 11, 20, 25, 30, 31, 59)]
    for name in faulty:
        (root / "Annotations" / name).write_text(
            annotation(size=(160, 120), boxes=[("cat", 1, 1, 1, 9)]))
    sheet_file = tmp_path / "sheet.jpg"
    result = run_cli("--check", "-j", str(jobs), "--preview", sheet_file,
                     "--preview-samples", str(shown), root)
    assert result.returncode == 1
    clean = [name for name in order if name not in faulty]
    expected = (faulty + clean)[:shown]
    sheet = cv2.imread(str(sheet_file))
    for cell, name in enumerate(expected):
        left, top = (cell % COLUMNS) * CELL_W, (cell // COLUMNS) * CELL_H
        grey = colour_at(sheet, left + MARGIN + SIDE // 2, top + MARGIN + SIDE // 2)[0]
        assert abs(grey - 4 * int(name[1:3])) <= 1, (cell, name, grey)


def test_the_sheet_orders_names_bytewise_on_their_utf8(tmp_path):
    # Neither a locale's collation nor letter case folding: "Z" (5a) before
    # "a" (61) before "z" (7a) before "é" (c3 a9) before "猫" (e7 8c ab)
    # before "😀" (f0 9f 98 80), whatever the listing's order.
    names = ["😀", "é", "z", "猫", "a", "Z"]
    root = tmp_path / "in"
    for grey, name in zip((20, 50, 80, 110, 140, 170), names):
        write_sample(root, name, grey=grey, width=160, height=120,
                     xml=annotation(size=(160, 120), boxes=[]))
    sheet_file = tmp_path / "sheet.png"
    assert run_cli("--check", "--preview", sheet_file, root).returncode == 0
    sheet = cv2.imread(str(sheet_file))
    greys = [colour_at(sheet, (cell % COLUMNS) * CELL_W + MARGIN + SIDE // 2,
                       (cell // COLUMNS) * CELL_H + MARGIN + SIDE // 2)[0] for cell in range(6)]
    expected = [dict(zip(names, (20, 50, 80, 110, 140, 170)))[n] for n in ["Z", "a", "z", "é", "猫", "😀"]]
    assert all(abs(g - e) <= 1 for g, e in zip(greys, expected)), (greys, expected)


def test_a_run_writes_the_sheet_of_its_output(tmp_path):
    sheet_file = tmp_path / "preview.jpg"
    out = tmp_path / "out"
    result = run_cli("-j", "2", "--preview", sheet_file, SAMPLE, out, "0.5")
    assert result.returncode == 0
    assert len(result.stdout.splitlines()) == len(listing(SAMPLE))
    sheet = cv2.imread(str(sheet_file))
    assert sheet.shape == (2 * CELL_H, COLUMNS * CELL_W, 3)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "preview.jpg"]
    assert run_cli("--check", out).returncode == 0


def test_an_empty_dataset_gives_a_sheet_of_one_empty_cell(tmp_path):
    (tmp_path / "in" / "Annotations").mkdir(parents=True)
    result = run_cli("--check", "--preview", tmp_path / "sheet.jpg", tmp_path / "in")
    assert (result.returncode, result.stdout) == (0, "0 samples checked, no problems\n")
    assert cv2.imread(str(tmp_path / "sheet.jpg")).shape == (CELL_H, CELL_W, 3)


def test_a_sheet_that_cannot_be_written_fails_naming_it(tmp_path):
    target = tmp_path / "missing" / "sheet.jpg"
    result = run_cli("--check", "--preview", target, SAMPLE)
    assert result.returncode == 1
    assert result.stderr == f"morvane: cannot write contact sheet {target}: No such file or directory\n"


# Object names and entry names in several scripts, beside what a renderer
# that fails them would draw instead: question marks, boxes, plain letters.
SCRIPT_LABELS = [
    ("crème brûlée", "été"), ("creme brulee", "ete"), ("Ёжик в тумане", "ёжик"),
    ("小猫", "小猫"), ("猫", "猫"), ("???", "???"), ("??", "??"),
    ("\u0378\u0378", "\u0378\u0378"), (" ", "_"),
]


def script_sample_crops(sheet, root):
    """(label area, caption area) of each sample, by label. Each image is
    160x120, so its box's corner 20,30 lands at 48,108 in its cell, and the
    label's patch, up to half the square wide, sits just above it."""
    order = name_order(root)
    crops = {}
    for label, name in SCRIPT_LABELS:
        cell = order.index(name + ".xml")
        left, top = (cell % COLUMNS) * CELL_W, (cell // COLUMNS) * CELL_H
        label_area = sheet[top + 80:top + 108, left + 48:left + 48 + SIDE // 2 + 4]
        caption_area = sheet[top + MARGIN + SIDE:top + CELL_H, left:left + CELL_W]
        crops[label] = (label_area, caption_area)
    return crops


def test_labels_in_every_script_are_drawn_each_its_own_and_the_same_each_time(tmp_path):
    root = tmp_path / "in"
    for label, name in SCRIPT_LABELS:
        write_sample(root, name, grey=128, width=160, height=120,
                     xml=annotation(size=(160, 120), boxes=[(label, 20, 30, 100, 90)]))
    sheets = []
    for jobs in ("1", "4"):
        sheet_file = tmp_path / f"sheet-{jobs}.png"
        result = run_cli("--check", "-j", jobs, "--preview", sheet_file, root)
        assert result.returncode == 0, result.stderr
        sheets.append(sheet_file.read_bytes())
    assert sheets[0] == sheets[1]
    sheet = cv2.imdecode(np.frombuffer(sheets[0], np.uint8), cv2.IMREAD_COLOR)
    crops = script_sample_crops(sheet, root)
    blank_caption = np.full_like(crops[" "][1], 40)
    for i, (a, _) in enumerate(SCRIPT_LABELS):
        assert not np.array_equal(crops[a][1], blank_caption), a
        for b, _ in SCRIPT_LABELS[i + 1:]:
            assert not np.array_equal(crops[a][0], crops[b][0]), (a, b)
            assert not np.array_equal(crops[a][1], crops[b][1]), (a, b)


@pytest.mark.parametrize("name, signature", [
    ("sheet.png", b"\x89PNG\r\n\x1a\n"), ("sheet.PNG", b"\x89PNG\r\n\x1a\n"),
    ("sheet.jpg", b"\xff\xd8\xff"), ("sheet.jpeg", b"\xff\xd8\xff"), ("sheet.JPeG", b"\xff\xd8\xff"),
])
@pytest.mark.parametrize("mode", ["check", "run"])
def test_the_sheet_format_follows_its_name(tmp_path, name, signature, mode):
    sheet_file = tmp_path / name
    if mode == "check":
        result = run_cli("--check", "--preview", sheet_file, SAMPLE)
    else:
        result = run_cli("--preview", sheet_file, SAMPLE, tmp_path / "out", "0.5")
    assert result.returncode == 0, result.stderr
    assert sheet_file.read_bytes().startswith(signature)
    assert cv2.imread(str(sheet_file)).shape == (2 * CELL_H, COLUMNS * CELL_W, 3)


@pytest.mark.parametrize("name", ["sheet.gif", "sheet", "sheet.jpe", "sheet.png.part", ".png"])
@pytest.mark.parametrize("mode", ["check", "run"])
def test_a_sheet_name_of_no_format_is_refused_before_anything_is_done(tmp_path, name, mode):
    if mode == "check":
        result = run_cli("--check", "--preview", name, SAMPLE, cwd=tmp_path)
    else:
        result = run_cli("--preview", name, SAMPLE, "out", "0.5", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == (f"morvane: the contact sheet's name must end in .png, .jpg or .jpeg,"
                             f" not '{name}'\nTry 'morvane --help'.\n")
    assert list(tmp_path.iterdir()) == []


def dataset_and_output(tmp_path):
    """A two-sample root with a mask and an image set, and its output."""
    root = tmp_path / "in"
    for base in ["a", "b"]:
        write_sample(root, base)
    (root / "ImageSets" / "Main").mkdir(parents=True)
    (root / "ImageSets" / "Main" / "train.txt").write_text("a\nb\n")
    (root / "SegmentationClass").mkdir()
    Image.new("P", (60, 40)).save(root / "SegmentationClass" / "a.png")
    assert run_cli(root, tmp_path / "out", "0.5").returncode == 0
    return root, tmp_path / "out"


# Sheets that would replace or add a file a run reads or writes: (where,
# relative to the tmp folder, and the folder or root the refusal names).
SHEETS_IN_DATASETS = [
    ("in/JPEGImages/a.jpg", "in/JPEGImages"),
    ("in/Annotations/x.png", "in/Annotations"),
    ("in/ImageSets/Main/x.png", "in/ImageSets"),
    ("in/SegmentationClass/a.png", "in/SegmentationClass"),
    ("out/JPEGImages/b.jpg", "out/JPEGImages"),
    ("out/Annotations/x.jpg", "out/Annotations"),
    ("out/SegmentationClass/x.png", "out/SegmentationClass"),
    ("in/JPEGImages/../JPEGImages/a.jpg", "in/JPEGImages"),
    ("link/a.jpg", "in/JPEGImages"),
    ("out/.morvane-run.png", ".morvane"),
    ("in/.morvane-x.jpg", ".morvane"),
]


# Each on a run, and on a check of the root it is in.
SHEET_PLACE_CASES = [(mode, where, folder) for where, folder in SHEETS_IN_DATASETS
                     for mode in ["run", "check " + ("out" if where.startswith("out") else "in")]]


@pytest.mark.parametrize("mode, where, folder", SHEET_PLACE_CASES,
                         ids=[f"{mode}: {where}" for mode, where, _ in SHEET_PLACE_CASES])
def test_a_sheet_in_a_dataset_folder_is_refused_before_anything_is_done(tmp_path, mode, where,
                                                                          folder):
    root, out = dataset_and_output(tmp_path)
    (tmp_path / "link").symlink_to(root / "JPEGImages")
    checked = {"run": None, "check in": root, "check out": out}[mode]
    before = tree_bytes(tmp_path)
    sheet = tmp_path / where
    if checked is None:
        result = run_cli("--preview", sheet, root, out, "0.5", "--overwrite")
    else:
        result = run_cli("--check", "--preview", sheet, checked)
    assert (result.returncode, result.stdout) == (2, "")
    if folder == ".morvane":
        reason = f"names starting \".morvane\" in {sheet.parent} are a run's own files"
    else:
        reason = (f"it would be in {tmp_path / folder}, which a run reads or writes;"
                  " name a file outside the dataset's folders")
    if where.startswith("link"):
        assert "which a run reads or writes" in result.stderr
    else:
        assert result.stderr == (f"morvane: cannot write contact sheet {sheet}: {reason}\n"
                                 "Try 'morvane --help'.\n")
    assert tree_bytes(tmp_path) == before


def test_a_sheet_beside_the_folders_of_a_root_is_written(tmp_path):
    root, out = dataset_and_output(tmp_path)
    assert run_cli("--check", "--preview", root / "sheet.png", root).returncode == 0
    assert run_cli("--preview", out / "sheet.png", root, out, "0.5", "--overwrite").returncode == 0
    assert (root / "sheet.png").is_file() and (out / "sheet.png").is_file()


def test_the_sheet_shows_a_samples_mask_parts_and_points(tmp_path):
    # A grey 160x120 image at factor 2 from (8, 48) in its cell; its class
    # mask red over x 110 to 150, y 10 to 20; a part box and an action point.
    root = tmp_path / "in"
    xml = annotation(size=(160, 120), boxes=[("person", 20, 30, 100, 90)],
                     parts=[("head", 30, 40, 60, 70)])
    xml = xml.replace("</object>", "<point><x>120</x><y>100</y></point></object>")
    write_sample(root, "a", xml=xml, grey=128, width=160, height=120)
    (root / "SegmentationClass").mkdir()
    indices = np.zeros((120, 160), np.uint8)
    indices[10:20, 110:150] = 1
    mask = Image.fromarray(indices, "P")
    mask.putpalette([0, 0, 0, 255, 0, 0])
    mask.save(root / "SegmentationClass" / "a.png")
    sheet_file = tmp_path / "sheet.png"
    assert run_cli("--check", "--preview", sheet_file, root).returncode == 0
    sheet = cv2.imread(str(sheet_file))
    assert near(colour_at(sheet, MARGIN + 260, 48 + 30), (71, 71, 185), 20)  # red at 45%
    assert near(colour_at(sheet, MARGIN + 260, 48 + 60), (128, 128, 128), 20)
    assert near(colour_at(sheet, MARGIN + 60, 48 + 110), (255, 200, 0), 40)  # the part's edge
    assert near(colour_at(sheet, MARGIN + 240, 48 + 200), (255, 0, 255), 40)  # the point
