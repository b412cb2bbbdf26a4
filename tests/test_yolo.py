"""YOLO roots end to end: a generated Ultralytics root (detect, segment and
pose splits) and a darknet root, rescaled by the command line and the
module, against a reference written here: labels byte for byte where the
geometry leaves normalised coordinates as they are, recomputed on the
canvas (pad) or cut to it (crop) otherwise; data.yaml, obj.data and list
files with the input root's paths rewritten; kills, resumes and shards;
bad input."""
import importlib.machinery
import importlib.util
import os
import shutil
import subprocess

import cv2
import numpy as np
import pytest

from conftest import cli_path, make_dataset, module_path, run_cli, tree_bytes
from test_size_modes import reference_geometry

SIZES = {"detect": (40, 30), "segment": (30, 40), "pose": (36, 24)}

# Each split's label lines: boxes at the edges and beyond, polygons
# crossing the canvas, pose points seen, unseen (v = 0) and cut.
LABELS = {
    "detect": {
        "a": "0 0.5 0.5 0.25 0.25\r\n1 0.05 0.5 0.1 0.2\r\n",
        "b": "1 0.9 0.9 0.2 0.2\n\n0 0.02 0.02 0.04 0.04\n",
        "c": None,  # a background image
    },
    "segment": {
        "a": "0 0.1 0.1 0.5 0.05 0.9 0.5 0.5 0.95\n",
        "b": "1 0.0 0.0 0.05 0.0 0.05 0.03\n0 0.2 0.3 0.8 0.3 0.8 0.7 0.2 0.7\n",
    },
    "pose": {
        "a": "0 0.5 0.5 0.4 0.6 0.5 0.3 2 0.02 0.5 1 0 0 0\n",
        "b": "0 0.06 0.5 0.1 0.2 0.05 0.5 2 0.3 0.3 0 0.5 0.5 2\n",
    },
}

DATA_YAML = """\
# a root made for the tests
path: {root}  # where the splits are
train: images/detect
val: [{root}/images/segment, 'images/segment']
names:
  0: cat
  1: dog
"""

POSE_YAML = """\
path: '{root}'
train: {root}/images/pose
names: [person]
kpt_shape: [3, 3]
"""


def splits_of(pose):
    return ["pose"] if pose else ["detect", "segment"]


def make_ultralytics(root, pose=False):
    """An Ultralytics root: images/<split>/ and labels/<split>/, data.yaml
    naming the root absolutely, a label cache; the detect and segment
    splits, or the pose split (kpt_shape holds for every line of a root)."""
    for split in splits_of(pose):
        labels = LABELS[split]
        w, h = SIZES[split]
        (root / "images" / split).mkdir(parents=True)
        (root / "labels" / split).mkdir(parents=True)
        for i, (base, text) in enumerate(labels.items()):
            image = np.zeros((h, w, 3), np.uint8)
            image[:, :] = (40 * i, 90, 200 - 50 * i)
            image[h // 3: h // 2, w // 4: w // 2] = 255
            cv2.imwrite(str(root / "images" / split / f"{base}.jpg"), image)
            if text is not None:
                (root / "labels" / split / f"{base}.txt").write_bytes(text.encode())
    (root / "labels" / f"{splits_of(pose)[0]}.cache").write_bytes(b"cache")
    (root / "data.yaml").write_text((POSE_YAML if pose else DATA_YAML).format(root=root))
    return root


def make_darknet(root):
    """A darknet root: obj/ with each image's .txt beside it, obj.names,
    obj.data and train.txt naming the root absolutely."""
    (root / "obj").mkdir(parents=True)
    for i, base in enumerate(["a", "b"]):
        cv2.imwrite(str(root / "obj" / f"{base}.jpg"), np.full((30, 40, 3), 60 * i, np.uint8))
    (root / "obj" / "a.txt").write_bytes(b"0 0.5 0.5 0.25 0.25\n")
    (root / "obj" / "b.txt").write_bytes(b"1 0.9 0.1 0.1 0.1\n")
    (root / "obj.names").write_bytes(b"cat\ndog\n")
    (root / "obj.data").write_bytes(
        f"classes = 2\ntrain  = {root}/train.txt\nnames = obj.names\n# {root} kept\n".encode())
    (root / "train.txt").write_bytes(f"{root}/obj/a.jpg\r\n./obj/b.jpg\r\n".encode())
    return root


def six(value):
    text = f"{value:.6f}"
    return "0.000000" if text == "-0.000000" else text


def clip_ring(points, width, height):
    """Sutherland-Hodgman against x = 0, x = W, y = 0, y = H."""
    edges = [(lambda p: p[0] >= 0, 0, 0), (lambda p: p[0] <= width, 0, width),
             (lambda p: p[1] >= 0, 1, 0), (lambda p: p[1] <= height, 1, height)]
    for inside, axis, line in edges:
        ring, points = points, []
        for i, cur in enumerate(ring):
            prev = ring[i - 1]
            def cross():
                t = (line - prev[axis]) / (cur[axis] - prev[axis])
                p = [prev[0] + (cur[0] - prev[0]) * t, prev[1] + (cur[1] - prev[1]) * t]
                p[axis] = line
                return p
            if inside(cur):
                if not inside(prev):
                    points.append(cross())
                points.append(cur)
            elif inside(prev):
                points.append(cross())
    return points


def expected_label(text, g, pose_dims=0):
    """The label file `text` on the canvas of geometry `g`: its lines, and
    how many objects the crop took away."""
    (sw, sh), (W, H), (ox, oy) = g["scaled"], g["out"], g["off"]
    px = lambda x: x * sw + ox  # noqa: E731
    py = lambda y: y * sh + oy  # noqa: E731
    crop = g["hold"]
    if not crop and (sw, sh) == (W, H):
        return text, 0  # nothing moves: the file as it is
    lines, removed = [], 0
    for line in text.replace("\r\n", "\n").split("\n"):
        fields = line.split()
        if not fields:
            lines.append(line)
            continue
        cls, v = fields[0], [float(f) for f in fields[1:]]
        out = [cls]
        if pose_dims or len(v) == 4:
            x1, x2 = px(v[0] - v[2] / 2), px(v[0] + v[2] / 2)
            y1, y2 = py(v[1] - v[3] / 2), py(v[1] + v[3] / 2)
            if crop:
                had = x2 > x1 and y2 > y1
                x1, x2 = min(max(x1, 0), W), min(max(x2, 0), W)
                y1, y2 = min(max(y1, 0), H), min(max(y2, 0), H)
                if had and not (x2 > x1 and y2 > y1):
                    removed += 1
                    continue
            out += [six((x1 + x2) / 2 / W), six((y1 + y2) / 2 / H), six((x2 - x1) / W),
                    six((y2 - y1) / H)]
            for at in range(4, len(v), pose_dims or len(v)):
                x, y, vis = v[at], v[at + 1], fields[1 + at + 2]
                if v[at + 2] == 0:
                    out += fields[1 + at: 1 + at + 3]
                elif crop and not (0 <= px(x) <= W and 0 <= py(y) <= H):
                    out += ["0", "0", "0"]
                else:
                    out += [six(px(x) / W), six(py(y) / H), vis]
        else:
            ring = [[px(v[i]), py(v[i + 1])] for i in range(0, len(v), 2)]
            if crop:
                ring = clip_ring(ring, W, H)
                if len(ring) < 3:
                    removed += 1
                    continue
            for x, y in ring:
                out += [six(x / W), six(y / H)]
        lines.append(" ".join(out))
    ending = "\r\n" if "\r\n" in text else "\n"
    return ending.join(lines), removed


def assert_label(actual, expected, where):
    """Field by field, moved numbers within one unit of their sixth
    decimal (the crossing of a clipped edge may round either way)."""
    a_lines, e_lines = actual.split("\n"), expected.split("\n")
    assert len(a_lines) == len(e_lines), f"{where}: {actual!r} != {expected!r}"
    for a, e in zip(a_lines, e_lines):
        af, ef = a.split(), e.split()
        assert len(af) == len(ef) and a.endswith("\r") == e.endswith("\r"), \
            f"{where}: {a!r} != {e!r}"
        for x, y in zip(af, ef):
            if x != y:
                six_decimals = "." in x and len(x.split(".")[1]) == 6
                assert six_decimals and abs(float(x) - float(y)) <= 1.5e-6, \
                    f"{where}: {a!r} != {e!r}"


def labels_of(root):
    return {str(p.relative_to(root)): p.read_bytes()
            for p in sorted((root / "labels").rglob("*.txt"))}


def test_factor_and_modes_that_keep_normalised_labels_copy_them_byte_for_byte(tmp_path):
    """A factor, --max-side, --min-side, stretch, within and a pad that
    pads nothing (the landscape images at 20x15) copy every label;
    folders of no sample are left alone and named; images are those a VOC run makes of the
    same pixels; data.yaml's absolute paths come to name OUT, every other
    byte kept; the cache is left out with a note; background images have
    no label written."""
    root = make_ultralytics(tmp_path / "in")
    (root / "runs").mkdir()
    runs = [["0.5"], ["--max-side", "20"], ["--min-side", "50"],
            ["--size", "32x20", "--fit", "stretch"], ["--size", "64x64", "--fit", "within"],
            ["--size", "20x15", "--fit", "pad"]]
    voc = make_dataset(tmp_path / "voc", 0)
    shutil.copy(root / "images" / "detect" / "a.jpg", voc / "JPEGImages" / "a.jpg")
    (voc / "Annotations" / "a.xml").write_text(
        "<annotation><size><width>40</width><height>30</height></size></annotation>")
    for n, mode in enumerate(runs):
        out = tmp_path / f"out{n}"
        args = [str(root), str(out), *mode] if len(mode) == 1 else [*mode, str(root), str(out)]
        done = run_cli(*args)
        assert done.returncode == 0, done.stderr
        assert done.stderr.splitlines()[:2] == [
            f"morvane: taking {root} as a yolo root",
            "morvane: left out 1 label cache, which describes the input: labels/detect.cache"]
        assert "morvane: left as they are: runs/" in done.stderr.splitlines()
        assert not (out / "runs").exists() and not (out / "labels" / "val").exists()
        names = [line.split(" ")[1][:-1] for line in done.stdout.splitlines()]
        assert sorted(names[:3]) == [f"images/detect/{b}.jpg" for b in "abc"]
        assert sorted(names[3:]) == ["images/segment/a.jpg", "images/segment/b.jpg"]
        kept = lambda labels: {k: v for k, v in labels.items()  # noqa: E731
                               if "pad" not in mode or "detect" in k}  # pads only portraits
        assert kept(labels_of(out)) == kept(labels_of(root)), args
        assert not (out / "labels" / "detect" / "c.txt").exists()
        assert not (out / "labels" / "detect.cache").exists()
        assert (out / "data.yaml").read_text() == DATA_YAML.format(root=out)
        voc_args = [a if a != str(root) else str(voc) for a in args]
        voc_args = [a if a != str(out) else str(tmp_path / f"voc{n}") for a in voc_args]
        assert run_cli(*voc_args).returncode == 0
        assert (out / "images" / "detect" / "a.jpg").read_bytes() == \
            (tmp_path / f"voc{n}" / "JPEGImages" / "a.jpg").read_bytes(), args


@pytest.mark.parametrize("mode", [
    ["--size", "64x64", "--fit", "pad"],                       # even padding
    ["--size", "50x51", "--fit", "pad"],                       # odd padding on both axes
    ["--size", "64x48", "--fit", "pad", "--anchor", "top-left"],
    ["--size", "20x20", "--fit", "crop"],
    ["--size", "21x9", "--fit", "crop"],
    ["--size", "20x20", "--fit", "crop", "--anchor", "top-left"],
])
@pytest.mark.parametrize("pose", [False, True])
def test_pad_and_crop_move_every_label_to_the_canvas(tmp_path, mode, pose):
    """Boxes, polygons and pose points on the canvas as the reference puts
    them; the crop's clipping, cut points and removed objects, counted in
    the note at the end."""
    root = make_ultralytics(tmp_path / "in", pose)
    out = tmp_path / "out"
    done = run_cli(*mode, root, out)
    assert done.returncode == 0, done.stderr
    removed = 0
    for split in splits_of(pose):
        labels = LABELS[split]
        g = reference_geometry(*SIZES[split], mode)
        for base, text in labels.items():
            image = cv2.imread(str(out / "images" / split / f"{base}.jpg"))
            assert (image.shape[1], image.shape[0]) == g["out"]
            label = out / "labels" / split / f"{base}.txt"
            if text is None:
                assert not label.exists()
                continue
            expected, gone = expected_label(text, g, 3 if split == "pose" else 0)
            removed += gone
            assert_label(label.read_bytes().decode(), expected, f"{split}/{base} {mode}")
    if removed:
        word = "object was" if removed == 1 else "objects were"
        assert f"morvane: {removed} {word} cropped out" in done.stderr.splitlines()
    else:
        assert "cropped out" not in done.stderr


def test_a_darknet_root_keeps_its_layout_and_names_the_output(tmp_path):
    root = make_darknet(tmp_path / "in")
    out = tmp_path / "out"
    done = run_cli("--size", "40x40", "--fit", "pad", root, out)
    assert done.returncode == 0, done.stderr
    assert sorted(line[4:] for line in done.stdout.splitlines()) == [
        "obj/a.jpg: 40x30 -> 40x40", "obj/b.jpg: 40x30 -> 40x40"]
    assert (out / "obj" / "a.txt").read_bytes() == b"0 0.500000 0.500000 0.250000 0.187500\n"
    assert (out / "obj.names").read_bytes() == b"cat\ndog\n"
    assert (out / "obj.data").read_bytes() == (
        f"classes = 2\ntrain  = {out}/train.txt\nnames = obj.names\n# {root} kept\n").encode()
    assert (out / "train.txt").read_bytes() == f"{out}/obj/a.jpg\r\n./obj/b.jpg\r\n".encode()
    # An output inside a darknet root would be read as its samples.
    inside = run_cli(root, root / "small", "0.5")
    assert inside.returncode == 2
    assert "is inside the input" in inside.stderr
    assert not (root / "small").exists()


def test_in_place_nothing_shared_is_rewritten(tmp_path):
    root = make_ultralytics(tmp_path / "in")
    before = (root / "data.yaml").read_bytes()
    done = run_cli("--size", "64x64", "--fit", "pad", root, root)
    assert done.returncode == 0, done.stderr
    assert (root / "data.yaml").read_bytes() == before
    assert cv2.imread(str(root / "images" / "detect" / "a.jpg")).shape[:2] == (64, 64)
    expected, _ = expected_label(LABELS["detect"]["a"],
                                 reference_geometry(40, 30, ["--size", "64x64", "--fit", "pad"]))
    assert_label((root / "labels" / "detect" / "a.txt").read_bytes().decode(), expected, "a")


@pytest.mark.skipif(not os.path.exists("/usr/bin/strace"), reason="strace is not installed")
@pytest.mark.parametrize("when", range(1, 11))
def test_a_killed_run_is_finished_by_resume(tmp_path, when):
    """Killed at the Nth link or rename (the journal's, the probes', each
    image's then its label's, data.yaml's last): --resume makes the tree
    of one run."""
    root = make_ultralytics(tmp_path / "in")
    mode = ["--size", "20x20", "--fit", "crop"]
    whole = tmp_path / "whole"
    assert run_cli("-j", "1", *mode, root, whole).returncode == 0
    out = tmp_path / "out"
    subprocess.run(["/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                    f"inject=rename,renameat,renameat2,link,linkat:signal=SIGKILL:when={when}",
                    cli_path(), "-j", "1", *mode, str(root), str(out)],
                   capture_output=True, text=True)
    if when < 10:
        assert tree_bytes(out).get("data.yaml") is None
    resumed = run_cli("--resume", *mode, root, out)
    assert resumed.returncode == 0, resumed.stderr
    expected = tree_bytes(whole)
    expected["data.yaml"] = DATA_YAML.format(root=out).encode()
    assert tree_bytes(out) == expected
    # Done, background image included: a resume has nothing left to do.
    again = run_cli("--resume", *mode, root, out)
    assert (again.returncode, again.stdout) == (0, "")


@pytest.mark.skipif(not os.path.exists("/usr/bin/strace"), reason="strace is not installed")
@pytest.mark.parametrize("when", range(1, 12, 2))
def test_in_place_a_killed_run_is_finished_by_resume_rescaling_each_image_once(tmp_path, when):
    root = make_ultralytics(tmp_path / "in")
    before = {**labels_of(root), "data.yaml": (root / "data.yaml").read_bytes()}
    subprocess.run(["/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                    f"inject=rename,renameat,renameat2,link,linkat:signal=SIGKILL:when={when}",
                    cli_path(), "-j", "1", str(root), str(root), "0.5"],
                   capture_output=True, text=True)
    resumed = run_cli("--resume", root, root, "0.5")
    if resumed.returncode == 2:  # killed before its record named it: nothing touched
        assert "it is the input; a sample done before would be rescaled again" in resumed.stderr
        sides = {(40, 30), (30, 40)}
    else:
        assert resumed.returncode == 0, resumed.stderr
        sides = {(20, 15), (15, 20)}
    for image in (root / "images").rglob("*.jpg"):
        shape = cv2.imread(str(image)).shape
        assert (shape[1], shape[0]) in sides, f"{image} killed at {when}"
    assert {**labels_of(root), "data.yaml": (root / "data.yaml").read_bytes()} == before


def test_shards_give_the_tree_of_one_run(tmp_path):
    root = make_ultralytics(tmp_path / "in")
    mode = ["--size", "64x64", "--fit", "pad"]
    whole, out = tmp_path / "whole", tmp_path / "out"
    assert run_cli(*mode, root, whole).returncode == 0
    lines = []
    for index in range(3):
        done = run_cli("--shard", f"{index}/3", *mode, root, out)
        assert done.returncode == 0, done.stderr
        lines += done.stdout.splitlines()
    assert len(lines) == 5
    expected = tree_bytes(whole)
    expected["data.yaml"] = DATA_YAML.format(root=out).encode()
    assert tree_bytes(out) == expected


@pytest.mark.parametrize("label, message", [
    ("0 0.5 0.5 0.25\n", "line 1: "),
    ("0 0.5 0.5 0.2 0.2\n7 0.5 0.5 0.2 0.2\n", "line 2: "),
    ("0 0.5 nan 0.2 0.2\n", "line 1: "),
])
def test_bad_labels_fail_their_sample_naming_file_and_line(tmp_path, label, message):
    root = make_ultralytics(tmp_path / "in")
    (root / "labels" / "detect" / "b.txt").write_text(label)
    done = run_cli("-k", root, tmp_path / "out", "0.5")
    assert done.returncode == 1
    assert f"cannot parse label {root}/labels/detect/b.txt: {message}" in done.stderr
    assert not (tmp_path / "out" / "images" / "detect" / "b.jpg").exists()
    assert (tmp_path / "out" / "images" / "detect" / "a.jpg").exists()
    check = run_cli("--check", root)
    assert check.returncode == 1
    assert f"cannot parse label {root}/labels/detect/b.txt: {message}" in check.stdout


def test_check_and_contact_sheet_see_a_yolo_root(tmp_path):
    """Coordinates outside 0..1 are reported and carried over; the sheet is
    written; a label with no image is noted."""
    root = make_ultralytics(tmp_path / "in")
    (root / "labels" / "detect" / "a.txt").write_text("0 0.5 0.5 1.5 0.2\n")
    (root / "labels" / "detect" / "orphan.txt").write_text("0 0.5 0.5 0.1 0.1\n")
    check = run_cli("--check", "--preview", tmp_path / "sheet.png", root)
    assert check.returncode == 1, check.stderr
    assert "line 1 has a coordinate outside 0..1" in check.stdout
    assert "left out 1 label with no image: labels/detect/orphan.txt" in check.stderr
    assert cv2.imread(str(tmp_path / "sheet.png")) is not None
    done = run_cli(root, tmp_path / "out", "0.5")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out" / "labels" / "detect" / "a.txt").read_text() == "0 0.5 0.5 1.5 0.2\n"


@pytest.mark.parametrize("flavour", ["ultralytics", "darknet"])
def test_a_contact_sheet_is_refused_in_the_folders_that_hold_samples(tmp_path, flavour):
    """The next run would take it for a background image: a darknet root's
    obj/ is guarded as an Ultralytics root's images/ is."""
    make = make_ultralytics if flavour == "ultralytics" else make_darknet
    root = make(tmp_path / "in")
    folder = root / ("images" if flavour == "ultralytics" else "obj")
    before = tree_bytes(tmp_path)
    sheet = folder / "sheet.png"
    for args in (["--check", "--preview", sheet, root],
                 ["--preview", sheet, root, tmp_path / "out", "0.5"]):
        result = run_cli(*args)
        assert (result.returncode, result.stdout) == (2, "")
        assert result.stderr == (
            f"morvane: cannot write contact sheet {sheet}: it would be in {folder}, which a run "
            "reads or writes; name a file outside the dataset's folders\n"
            "Try 'morvane --help'.\n")
    assert tree_bytes(tmp_path) == before


def test_layout_choice_and_the_options_of_other_layouts(tmp_path):
    root = make_ultralytics(tmp_path / "in")
    for args in (["--round"], ["--xml-only"]):
        done = run_cli(*args, root, tmp_path / "out", "0.5")
        assert done.returncode == 2
        assert f"morvane: cannot rescale {root}: {args[0]} is for VOC roots" in done.stderr
    assert not (tmp_path / "out").exists()
    voc_only = make_dataset(tmp_path / "plain", 1)
    for args, message in ((["--yolo-task", "obb"], f"morvane: cannot rescale {voc_only}: "
                           "--yolo-task obb is for yolo roots, whose label lines it tells apart"),
                          (["--yolo-task", "detect"], "morvane: --yolo-task must be obb (the "
                           "one task a label line does not show), not 'detect'")):
        done = run_cli(*args, voc_only, tmp_path / "out", "0.5")
        assert (done.returncode, done.stderr.splitlines()[0]) == (2, message)
    assert not (tmp_path / "out").exists()
    bad = run_cli("--format", "json", root, tmp_path / "out", "0.5")
    assert (bad.returncode, bad.stderr.splitlines()[0]) == \
        (2, "morvane: --format must be voc, coco or yolo, not 'json'")
    # A VOC root with YOLO's marks too is VOC, and says nothing new;
    # --format yolo reads it as YOLO.
    voc = make_dataset(tmp_path / "voc", 2)
    (voc / "data.yaml").write_text("names: [a]\n")
    (voc / "images" / "t").mkdir(parents=True)
    (voc / "labels").mkdir()
    cv2.imwrite(str(voc / "images" / "t" / "a.jpg"), np.zeros((30, 40, 3), np.uint8))
    plain = run_cli(voc, tmp_path / "vocout", "0.5")
    assert (plain.returncode, plain.stderr) == (0, "morvane: left as they are: images/ labels/\n")
    forced = run_cli("--format", "yolo", voc, tmp_path / "forced", "0.5")
    assert forced.returncode == 0, forced.stderr
    assert forced.stdout == "1/1 images/t/a.jpg: 40x30 -> 20x15\n"
    assert forced.stderr.startswith(f"morvane: taking {voc} as a yolo root\n")
    # The layout is among what decides the outputs: a VOC run may not resume there.
    assert (tmp_path / "forced" / ".morvane-run").read_text().endswith(
        " scale=0.5 format=yolo\n")
    mixed = run_cli("--resume", voc, tmp_path / "forced", "0.5")
    assert mixed.returncode == 2 and "records a run with other arguments" in mixed.stderr
    # Forced onto a root that is no YOLO root: what was looked for.
    empty = tmp_path / "empty"
    empty.mkdir()
    none = run_cli("--format", "yolo", empty, tmp_path / "x", "0.5")
    assert none.returncode == 2 and "it is no yolo root" in none.stderr


def load_module():
    path = module_path("py3")
    loader = importlib.machinery.ExtensionFileLoader("morvane", path)
    spec = importlib.util.spec_from_file_location("morvane", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def test_the_module_takes_format(tmp_path, capfd):
    morvane = load_module()
    root = make_ultralytics(tmp_path / "in")
    morvane.resize_dataset(str(root), str(tmp_path / "out"), None, size=(64, 64), fit="pad",
                           format="yolo", quiet=True)
    assert (tmp_path / "out" / "data.yaml").read_text() == \
        DATA_YAML.format(root=tmp_path / "out")
    assert f"morvane: taking {root} as a yolo root" in capfd.readouterr().err
    with pytest.raises(ValueError, match=r"format must be voc, coco or yolo, not 'COCO'"):
        morvane.resize_dataset(str(root), str(tmp_path / "o2"), 0.5, format="COCO")
    with pytest.raises(TypeError, match="format must be a string"):
        morvane.resize_dataset(str(root), str(tmp_path / "o2"), 0.5, format=3)
    with pytest.raises(ValueError, match=r"round_coordinates=True is for VOC roots"):
        morvane.resize_dataset(str(root), str(tmp_path / "o2"), 0.5, round_coordinates=True)
    morvane.resize_dataset(str(root), str(tmp_path / "obb"), 0.5, yolo_task="obb", quiet=True)
    assert (tmp_path / "obb" / ".morvane-run").read_text().endswith(
        " scale=0.5 yolo_task=obb format=yolo\n")
    with pytest.raises(ValueError, match=r"yolo_task must be \"obb\" .*, not 'pose'"):
        morvane.resize_dataset(str(root), str(tmp_path / "o2"), 0.5, yolo_task="pose")
    voc = make_dataset(tmp_path / "voc", 1)
    with pytest.raises(ValueError, match=r"yolo_task=\"obb\" is for yolo roots"):
        morvane.resize_dataset(str(voc), str(tmp_path / "o2"), 0.5, yolo_task="obb")
    with pytest.raises(FileNotFoundError):
        morvane.resize_dataset(str(root), str(tmp_path / "o2"), 0.5, format="voc")
    assert not (tmp_path / "o2").exists()


@pytest.mark.parametrize("mode", [["--size", "64x64", "--fit", "pad"],
                                  ["--size", "30x30", "--fit", "crop"]])
def test_labels_of_an_exif_turned_image_are_moved_on_its_upright_pixels(tmp_path, mode):
    """A JPEG stored 60x40 with EXIF orientation 6 is 40x60 upright, as the
    labels are drawn: they land on the drawn block in the output."""
    from PIL import Image
    root = tmp_path / "in"
    (root / "images" / "t").mkdir(parents=True)
    (root / "labels" / "t").mkdir(parents=True)
    upright = np.full((60, 40, 3), 128, np.uint8)
    upright[12:36, 8:24] = (255, 0, 0)  # x 8..24, y 12..36 of 40x60
    stored = Image.fromarray(np.ascontiguousarray(np.rot90(upright, 1)))  # 6 turns it back
    exif = Image.Exif()
    exif[0x0112] = 6
    stored.save(root / "images" / "t" / "a.jpg", "JPEG", quality=100, subsampling=0,
                exif=exif.tobytes())
    label = f"0 {16 / 40} {24 / 60} {16 / 40} {24 / 60}\n"
    (root / "labels" / "t" / "a.txt").write_text(label)
    out = tmp_path / "out"
    done = run_cli(*mode, root, out)
    assert done.returncode == 0, done.stderr
    g = reference_geometry(40, 60, mode)
    text = (out / "labels" / "t" / "a.txt").read_text()
    assert_label(text, expected_label(label, g)[0], mode)
    pixels = cv2.imread(str(out / "images" / "t" / "a.jpg"))[:, :, ::-1].astype(int)
    rows, columns = np.nonzero(((pixels - (255, 0, 0)) ** 2).sum(axis=2) < 3000)
    cx, cy, w, h = map(float, text.split()[1:])
    W, H = g["out"]
    assert abs((columns.min() + columns.max() + 1) / 2 - cx * W) <= 1
    assert abs((rows.min() + rows.max() + 1) / 2 - cy * H) <= 1


def test_overwrite_removes_the_outputs_of_the_samples_it_writes(tmp_path):
    """A label a sample no longer has goes, with the image under another
    extension; outputs of no sample of this run stay."""
    root = make_ultralytics(tmp_path / "in")
    (root / "labels" / "detect" / "c.txt").write_text("0 0.5 0.5 0.1 0.1\n")
    out = tmp_path / "out"
    assert run_cli(root, out, "0.5").returncode == 0
    (root / "labels" / "detect" / "c.txt").unlink()
    shutil.copy(out / "images" / "detect" / "a.jpg", out / "images" / "detect" / "a.png")
    (out / "images" / "other").mkdir()
    shutil.copy(out / "images" / "detect" / "a.jpg", out / "images" / "other" / "z.jpg")
    done = run_cli("--overwrite", root, out, "0.25")
    assert done.returncode == 0, done.stderr
    assert not (out / "labels" / "detect" / "c.txt").exists()
    assert not (out / "images" / "detect" / "a.png").exists()
    assert (out / "images" / "other" / "z.jpg").exists()
    assert labels_of(out) == labels_of(root)


@pytest.mark.parametrize("task, given", [("obb", []), ("segment", []),
                                         ("segment", ["--yolo-task", "obb"])])
def test_nine_numbers_are_an_oriented_box_only_where_data_yaml_or_the_run_says_so(
        tmp_path, task, given):
    """Cropped, an oriented box with a corner off the canvas is removed
    whole; the same line as a polygon is clipped instead."""
    root = tmp_path / "in"
    (root / "images" / "t").mkdir(parents=True)
    (root / "labels" / "t").mkdir(parents=True)
    cv2.imwrite(str(root / "images" / "t" / "a.jpg"), np.zeros((30, 40, 3), np.uint8))
    (root / "data.yaml").write_text(f"task: {task}\ntrain: images/t\nnames: [a]\n")
    corners = "0 0.1 0.1 0.9 0.1 0.9 0.9 0.1 0.9\n"
    inside = "0 0.4 0.4 0.6 0.4 0.6 0.6 0.4 0.6\n"
    (root / "labels" / "t" / "a.txt").write_text(corners + inside)
    mode = ["--size", "20x20", "--fit", "crop"]
    done = run_cli(*mode, *given, root, tmp_path / "out")
    assert done.returncode == 0, done.stderr
    g = reference_geometry(40, 30, mode)
    text = (tmp_path / "out" / "labels" / "t" / "a.txt").read_text()
    if task == "obb" or given:
        assert_label(text, expected_label(inside, g)[0], task)
        assert "morvane: 1 object was cropped out" in done.stderr.splitlines()
    else:
        assert_label(text, expected_label(corners + inside, g)[0], task)
        assert "cropped out" not in done.stderr


@pytest.mark.parametrize("yaml, reason", [
    ("names: [a\ntrain: x\n", "did not find expected ',' or ']' (line 2, column 6)"),
    ("names: [a]\nkpt_shape: [0, 3]\n", "kpt_shape: not [K, 2] or [K, 3] with K from 1"),
])
def test_a_data_yaml_that_does_not_read_ends_the_run_before_anything_is_made(tmp_path, yaml,
                                                                             reason):
    root = make_ultralytics(tmp_path / "in")
    (root / "data.yaml").write_text(yaml)
    for args in ([root, tmp_path / "out", "0.5"], ["--check", root]):
        done = run_cli(*args)
        assert done.returncode == 1
        assert done.stderr.splitlines()[-1] == \
            f"morvane: cannot read dataset description {root}/data.yaml: " + \
            ("while parsing a flow sequence: " if "line" in reason else "") + reason
    assert not (tmp_path / "out").exists()


def test_in_place_an_image_that_links_to_another_samples_is_refused(tmp_path):
    root = make_ultralytics(tmp_path / "in")
    (root / "images" / "segment" / "b.jpg").unlink()
    (root / "images" / "segment" / "b.jpg").symlink_to("../detect/a.jpg")
    before = tree_bytes(root)
    done = run_cli(root, root, "0.5")
    assert done.returncode == 2
    assert "images/segment/b.jpg (segment/b.jpg leads to images/detect/a.jpg's file)" in \
        done.stderr
    assert tree_bytes(root) == before


def test_the_contact_sheet_of_a_run_reads_its_output_in_the_inputs_layout(tmp_path):
    """An output that holds no label folder (none of its images has a
    label) is still read as YOLO for the sheet, by the command line and by
    the module."""
    root = tmp_path / "in"
    (root / "images" / "t").mkdir(parents=True)
    (root / "labels").mkdir()
    cv2.imwrite(str(root / "images" / "t" / "a.jpg"), np.zeros((30, 40, 3), np.uint8))
    done = run_cli("--preview", tmp_path / "sheet.png", root, tmp_path / "out", "0.5")
    assert done.returncode == 0, done.stderr
    assert not (tmp_path / "out" / "labels").exists()
    assert cv2.imread(str(tmp_path / "sheet.png")).shape[:2] > (0, 0)
    load_module().resize_dataset(str(root), str(tmp_path / "out2"), 0.5, quiet=True,
                                 preview=str(tmp_path / "sheet2.png"))
    assert (tmp_path / "sheet2.png").exists()


def test_a_darknet_root_with_an_images_folder_keeps_labels_beside_their_images(tmp_path):
    root = tmp_path / "in"
    (root / "images").mkdir(parents=True)
    cv2.imwrite(str(root / "images" / "a.jpg"), np.zeros((30, 40, 3), np.uint8))
    (root / "images" / "a.txt").write_text("0 0.5 0.5 0.2 0.2\n")
    (root / "classes.txt").write_text("cat\n")
    done = run_cli("--size", "40x40", "--fit", "pad", root, tmp_path / "out")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out" / "images" / "a.txt").read_text() == \
        "0 0.500000 0.500000 0.200000 0.150000\n"
    assert not (tmp_path / "out" / "labels").exists()
