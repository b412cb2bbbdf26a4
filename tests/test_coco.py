"""COCO roots run end to end by the command line: the download layout and
split folders, every size mode against the reference of test_coco_json
(written with json and numpy), an EXIF-turned image, files beside the
JSONs, bad inputs and -k, kills and resumes, shards."""
import json
import os
import shutil
import subprocess

import cv2
import numpy as np
import pytest
from PIL import Image

from conftest import cli_path, run_cli
from test_coco_json import Change, document, reference
from test_size_modes import reference_geometry

# Image 3 ("c.jpg") is stored 8 x 6 and turned by EXIF orientation 6: 6 x 8
# upright; the document gives its stored size.
TURNED = 6


def write_image(file, orientation=1):
    file.parent.mkdir(parents=True, exist_ok=True)
    pixels = np.zeros((6, 8, 3), np.uint8)
    pixels[:, :4] = (200, 40, 10)
    image = Image.fromarray(pixels)
    exif = Image.Exif()
    if orientation != 1:
        exif[0x0112] = orientation
    image.save(file, "JPEG", quality=95, exif=exif.tobytes())


def coco_root(root, layout="download", source=None):
    """A root of document() (or `source`), its images, a file beside its
    JSON and an image that no JSON names; the JSON's path under the root
    and the folder its file_names are relative to."""
    source = source or document()
    if layout == "download":
        json_file, images = root / "annotations" / "instances_train.json", root / "train"
        (root / "annotations").mkdir(parents=True)
        (root / "annotations" / "README.txt").write_bytes(b"beside\r\n\x00")
    else:
        json_file, images = root / "valid" / "_annotations.coco.json", root / "valid"
        images.mkdir(parents=True)
        (images / "README.dataset.txt").write_bytes(b"beside\r\n\x00")
    json_file.write_text(json.dumps(source, indent=1, ensure_ascii=False), encoding="utf-8")
    for image in source["images"]:
        name = image["file_name"]
        write_image(images / name, TURNED if name == "c.jpg" else 1)
    write_image(images / "unnamed.jpg")
    return json_file, images


def change_for(args, stored, orientation):
    upright = (stored[1], stored[0]) if orientation in (5, 6, 7, 8) else stored
    if args[0] == "0.5":
        scaled = (int(upright[0] * 0.5), int(upright[1] * 0.5))
        return Change(stored, upright, scaled, scaled, orientation=orientation)
    g = reference_geometry(*upright, args)
    place = 1 if g.get("fit") == "pad" else 2 if g.get("fit") == "crop" else 0
    return Change(stored, upright, g["scaled"], g["out"], *g["off"], place, orientation)


MODES = {
    "factor": ["0.5"],
    "max-side": ["--max-side", "16"],
    "min-side": ["--min-side", "3"],
    "stretch": ["--size", "10x10", "--fit", "stretch"],
    "within": ["--size", "10x10", "--fit", "within"],
    "pad": ["--size", "10x10", "--fit", "pad"],
    "pad top-left": ["--size", "9x10", "--fit", "pad", "--anchor", "top-left"],
    "crop": ["--size", "10x10", "--fit", "crop"],
    "crop hard": ["--size", "5x5", "--fit", "crop"],
}


def mode_args(args, root, out):
    return [root, out, *args] if args[0] == "0.5" else [*args, root, out]


@pytest.mark.parametrize("layout", ["download", "split"])
@pytest.mark.parametrize("mode", sorted(MODES))
def test_every_mode_rewrites_the_json_as_the_reference(tmp_path, layout, mode):
    args = MODES[mode]
    root, out = tmp_path / "in", tmp_path / "out"
    json_file, images = coco_root(root, layout)
    before = json_file.read_bytes()
    result = run_cli(*mode_args(args, root, out))
    assert result.returncode == 0, result.stderr
    source = document()
    changes = [change_for(args, (8, 6), TURNED if i["file_name"] == "c.jpg" else 1)
               for i in source["images"]]
    expected, cropped_out = reference(source, changes)
    out_json = out / json_file.relative_to(root)
    assert json.loads(out_json.read_text(encoding="utf-8")) == expected
    assert json_file.read_bytes() == before
    for image, change in zip(source["images"], changes):
        pixels = cv2.imread(str(out / images.relative_to(root) / image["file_name"]))
        assert (pixels.shape[1], pixels.shape[0]) == tuple(change.output), image["file_name"]
    names = [f"{images.relative_to(root).as_posix()}/{i['file_name']}" for i in source["images"]]
    assert [line.split(":")[0].split(" ", 1)[1] for line in result.stdout.splitlines()] == names
    lines = result.stderr.splitlines()
    assert lines[0] == f"morvane: taking {root} as a coco root"
    assert "morvane: 1 image that no annotation file names was left out" in lines
    if cropped_out:
        assert lines[-1].endswith(f"{cropped_out} object{'s' if cropped_out > 1 else ''} "
                                  f"{'were' if cropped_out > 1 else 'was'} cropped out")
    assert not [line for line in lines if "left as they are" in line]
    assert not (out / images.relative_to(root) / "unnamed.jpg").exists()
    beside = "annotations/README.txt" if layout == "download" else "valid/README.dataset.txt"
    assert (out / beside).read_bytes() == b"beside\r\n\x00"
    assert not [p for p in out.rglob("*") if ".tmp" in p.name]


def bad(edit):
    source = document()
    edit(source)
    return source


def relative_rle_size(source):
    source["annotations"][1]["segmentation"]["size"] = [6, 9]


def counts_short(source):
    source["annotations"][1]["segmentation"]["counts"][-1] -= 1


BAD_DOCUMENTS = {
    "duplicate id": (bad(lambda d: d["images"][2].update(id=1)), "id 1"),
    "duplicate file_name": (bad(lambda d: d["images"][2].update(file_name="a.jpg")), "a.jpg"),
    "unknown image_id": (bad(lambda d: d["annotations"][0].update(image_id=99)), "99"),
    "image id as text": (bad(lambda d: d["annotations"][0].update(image_id="1")), "\"1\""),
    "absolute file_name": (bad(lambda d: d["images"][0].update(file_name="/etc/a.jpg")), "/etc"),
    "file_name with ..": (bad(lambda d: d["images"][0].update(file_name="../a.jpg")), ".."),
    "RLE of another size": (bad(relative_rle_size), "size"),
    "RLE counts short": (bad(counts_short), "counts"),
}


@pytest.mark.parametrize("case", sorted(BAD_DOCUMENTS))
def test_a_bad_json_ends_the_run_before_any_image_is_written(tmp_path, case):
    source, named = BAD_DOCUMENTS[case]
    root, out = tmp_path / "in", tmp_path / "out"
    coco_root(root, "split", document())
    (root / "valid" / "_annotations.coco.json").write_text(json.dumps(source), encoding="utf-8")
    result = run_cli(root, out, "0.5")
    assert result.returncode == 1, result.stderr
    message = result.stderr.splitlines()[-1]
    assert "_annotations.coco.json" in message and named in message, message
    assert "(line 1, column" in message, message
    assert not [p for p in out.rglob("*.jpg")] if out.exists() else True
    assert not (out / "valid" / "_annotations.coco.json").exists()


@pytest.mark.parametrize("token", ["NaN", "Infinity", "-Infinity"])
def test_json_that_does_not_parse_is_told_with_its_line_and_column(tmp_path, token):
    root, out = tmp_path / "in", tmp_path / "out"
    json_file, _ = coco_root(root, "split")
    text = json_file.read_text(encoding="utf-8").replace('"area": 7.5', '"area": ' + token)
    json_file.write_text(text, encoding="utf-8")
    line = text[:text.index(token)].count("\n") + 1
    result = run_cli(root, out, "0.5")
    assert result.returncode == 1
    assert f"cannot parse annotations {json_file}" in result.stderr
    assert f"(line {line}, column" in result.stderr, result.stderr
    assert not out.exists() or not list(out.rglob("*.jpg"))


def test_a_file_name_that_resolves_outside_its_folder_is_refused(tmp_path):
    root, out = tmp_path / "in", tmp_path / "out"
    coco_root(root, "split")
    write_image(tmp_path / "elsewhere" / "x.jpg")
    os.symlink(tmp_path / "elsewhere", root / "valid" / "sub" / "link")
    source = document()
    source["images"][1]["file_name"] = "sub/link/x.jpg"
    (root / "valid" / "_annotations.coco.json").write_text(json.dumps(source), encoding="utf-8")
    result = run_cli(root, out, "0.5")
    assert result.returncode == 1
    assert "sub/link/x.jpg" in result.stderr and "resolves outside its folder" in result.stderr
    assert not out.exists()


@pytest.mark.parametrize("args, named", [
    (["--round"], "--round is for VOC roots"),
    (["--xml-only"], "--xml-only is for VOC roots"),
])
def test_options_of_voc_roots_are_usage_errors(tmp_path, args, named):
    root = tmp_path / "in"
    coco_root(root)
    result = run_cli(*args, root, tmp_path / "out", "0.5")
    assert result.returncode == 2 and named in result.stderr, result.stderr
    assert not (tmp_path / "out").exists()


IN_PLACE = ["--size", "10x10", "--fit", "crop", "-j", "1"]


def in_place_reference(tmp_path):
    """The tree a run in place must leave: a run into a fresh root's, and
    the input's files that no run writes (the unnamed image)."""
    source = tmp_path / "source"
    coco_root(source)
    assert run_cli(*IN_PLACE, source, tmp_path / "whole").returncode == 0
    expected = tree(tmp_path / "whole")
    expected["train/unnamed.jpg"] = (source / "train" / "unnamed.jpg").read_bytes()
    return source, expected


def test_in_place_gives_the_tree_of_a_run_into_a_fresh_root(tmp_path):
    source, expected = in_place_reference(tmp_path)
    result = run_cli(*IN_PLACE, source, source)
    assert result.returncode == 0, result.stderr
    assert tree(source) == expected
    assert not [p.name for p in source.iterdir() if p.name.startswith((".morvane-plan",
                                                                       ".morvane-kept"))]


@pytest.mark.skipif(not os.path.exists("/usr/bin/strace"), reason="strace is not installed")
@pytest.mark.parametrize("when", range(1, 12))
def test_in_place_killed_at_any_rename_is_finished_by_a_resume(tmp_path, when):
    """Killed at its Nth rename (the plan's, the kept JSON's, the images',
    the file beside, the JSON last): the JSON is the input's or the
    output's, never half, never scaled twice; once the run has kept its
    plan (its last step before the images), a fresh run in place is
    refused while it waits; --resume gives the tree of one run."""
    source, expected = in_place_reference(tmp_path)
    json_file = source / "annotations" / "instances_train.json"
    before = json_file.read_bytes()
    killed = subprocess.run(["/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                             f"inject=rename,renameat,renameat2:signal=SIGKILL:when={when}",
                             cli_path(), *IN_PLACE, str(source), str(source)],
                            capture_output=True, text=True)
    assert json_file.read_bytes() in (before, expected["annotations/instances_train.json"])
    if list(source.glob(".morvane-plan-*")):
        fresh = run_cli(*IN_PLACE, source, source)
        assert fresh.returncode == 2, (when, fresh.stderr)
        assert "finish it with --resume" in fresh.stderr
    resumed = run_cli(*IN_PLACE, "--resume", source, source)
    assert resumed.returncode == 0, f"killed at {when} ({killed.returncode}): {resumed.stderr}"
    assert tree(source) == expected, f"killed at {when} ({killed.returncode})"
    assert not [p.name for p in source.rglob("*") if p.name.startswith((".morvane-plan",
                                                                        ".morvane-kept"))
                or ".tmp" in p.name]


@pytest.mark.parametrize("args, named", [
    (["--shard", "0/2"], "--shard in place is not available for coco roots"),
    (["-k"], "--keep-going in place is not available for coco roots"),
])
def test_shards_and_keep_going_in_place_are_refused(tmp_path, args, named):
    root = tmp_path / "in"
    json_file, _ = coco_root(root)
    before = json_file.read_bytes()
    result = run_cli(*args, root, root, "0.5")
    assert result.returncode == 2 and named in result.stderr, result.stderr
    assert json_file.read_bytes() == before


def test_format_forces_the_layout_and_names_the_choices(tmp_path):
    root = tmp_path / "in"
    coco_root(root)
    as_voc = run_cli("--format", "voc", root, tmp_path / "out", "0.5")
    assert as_voc.returncode == 1 and "Annotations" in as_voc.stderr, as_voc.stderr
    unknown = run_cli("--format", "yaml", root, tmp_path / "out", "0.5")
    assert unknown.returncode == 2
    assert "--format must be voc, coco or yolo, not 'yaml'" in unknown.stderr
    forced = run_cli("--format", "coco", root, tmp_path / "out", "0.5")
    assert forced.returncode == 0, forced.stderr


def test_keep_going_leaves_a_failed_image_and_its_annotations_out(tmp_path):
    root, out = tmp_path / "in", tmp_path / "out"
    json_file, images = coco_root(root)
    (images / "sub" / "b.jpg").write_bytes(b"not an image")
    result = run_cli("-k", root, out, "0.5")
    assert result.returncode == 1, result.stderr
    assert "sub/b.jpg" in result.stderr
    assert ("morvane: 1 image that failed was left out of the JSON files, with its annotations"
            in result.stderr.splitlines())
    source = document()
    half = (4, 3)
    changes = [Change((8, 6), (8, 6), half, half),
               Change((8, 6), (8, 6), half, half, left_out=True),
               Change((8, 6), (6, 8), (3, 4), (3, 4), orientation=TURNED)]
    expected, _ = reference(source, changes)
    got = json.loads((out / "annotations" / "instances_train.json").read_text(encoding="utf-8"))
    assert got == expected
    assert [i["id"] for i in got["images"]] == [1, 3]
    assert not (out / "train" / "sub" / "b.jpg").exists()


def tree(root):
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in sorted(root.rglob("*"))
            if p.is_file() and not p.name.startswith(".morvane")}


@pytest.mark.skipif(not os.path.exists("/usr/bin/strace"), reason="strace is not installed")
@pytest.mark.parametrize("when", range(1, 8))
@pytest.mark.parametrize("finish", ["--resume", "again"])
def test_a_run_killed_at_any_rename_or_link_is_finished_by_the_next(tmp_path, when, finish):
    """Killed at its Nth rename or link (the images', the file beside the
    JSON, the JSON last): the JSON is the old one (none) or the new one,
    never half, and --resume, or the same run again, gives the tree of a run
    never killed."""
    root = tmp_path / "in"
    coco_root(root)
    args = ["--size", "10x10", "--fit", "crop", "-j", "1"]
    whole = run_cli(*args, root, tmp_path / "whole")
    assert whole.returncode == 0, whole.stderr
    out = tmp_path / "out"
    killed = subprocess.run(["/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                             f"inject=rename,renameat,renameat2,linkat:signal=SIGKILL:when={when}",
                             cli_path(), *args, str(root), str(out)],
                            capture_output=True, text=True)
    json_out = out / "annotations" / "instances_train.json"
    if json_out.exists():
        assert json_out.read_bytes() == (tmp_path / "whole" / json_out.relative_to(out)).read_bytes()
    again = run_cli(*args, *([finish] if finish == "--resume" else []), root, out)
    assert again.returncode == 0, f"killed at {when} ({killed.returncode}): {again.stderr}"
    assert tree(out) == tree(tmp_path / "whole"), f"killed at {when} ({killed.returncode})"
    assert not [p for p in out.rglob("*") if ".tmp" in p.name or p.name.endswith(".journal")]


@pytest.mark.parametrize("order", [(0, 1, 2), (2, 0, 1)])
def test_shards_in_any_order_give_the_tree_of_one_run(tmp_path, order):
    root = tmp_path / "in"
    coco_root(root)
    args = ["--size", "10x10", "--fit", "pad"]
    assert run_cli(*args, root, tmp_path / "whole").returncode == 0
    out = tmp_path / "out"
    for step, index in enumerate(order):
        result = run_cli(*args, "--shard", f"{index}/3", root, out)
        assert result.returncode == 0, result.stderr
        json_out = out / "annotations" / "instances_train.json"
        assert json_out.exists() == (step == 2), (index, result.stderr)
        assert ("the files the samples share are left to the shard that finds every sample done"
                in result.stderr) == (step < 2)
    assert tree(out) == tree(tmp_path / "whole")


def test_shards_started_together_write_the_json_once_every_image_is_done(tmp_path):
    root = tmp_path / "in"
    source = document()
    source["images"] += [{"id": 100 + i, "file_name": f"more/{i}.jpg", "width": 8, "height": 6}
                         for i in range(40)]
    coco_root(root, source=source)
    args = ["--size", "10x10", "--fit", "crop"]
    assert run_cli(*args, root, tmp_path / "whole").returncode == 0
    out = tmp_path / "out"
    runs = [subprocess.Popen([cli_path(), *args, "--shard", f"{i}/4", str(root), str(out)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            for i in range(4)]
    for run in runs:
        assert run.wait() == 0, run.stderr.read()
    assert tree(out) == tree(tmp_path / "whole")


def test_the_module_takes_coco_roots_and_format(tmp_path, capsys):
    from test_module import MODULE
    root = tmp_path / "in"
    coco_root(root)
    assert run_cli(root, tmp_path / "cli", "0.5").returncode == 0
    MODULE.resize_dataset(str(root), str(tmp_path / "auto"), 0.5, quiet=True)
    MODULE.resize_dataset(str(root), str(tmp_path / "forced"), 0.5, format="coco", quiet=True)
    assert tree(tmp_path / "auto") == tree(tmp_path / "cli") == tree(tmp_path / "forced")
    assert f"taking {root} as a coco root" in capsys.readouterr().err
    with pytest.raises(ValueError, match="format must be voc, coco or yolo, not 'yaml'"):
        MODULE.resize_dataset(str(root), str(tmp_path / "bad"), 0.5, format="yaml")
    with pytest.raises(ValueError, match="round_coordinates=True is for VOC roots"):
        MODULE.resize_dataset(str(root), str(tmp_path / "bad"), 0.5, round_coordinates=True)


def test_images_named_by_several_jsons_are_each_one_sample(tmp_path):
    """instances and captions name the same images (the captions' JSON in
    another order, its c.jpg given the upright size): each image is
    rescaled once, in the first JSON's order, and both JSONs rewritten; a
    panoptic JSON is left out with a note."""
    root, out = tmp_path / "in", tmp_path / "out"
    json_file, images = coco_root(root)
    captions = {"info": {"k": [1, 2]},
                "images": [{"id": "c", "file_name": "c.jpg", "width": 6, "height": 8},
                           {"id": "a", "file_name": "a.jpg", "width": 8, "height": 6}],
                "annotations": [{"id": 1, "image_id": "c", "caption": "\u00e9t\u00e9"},
                                {"id": 2, "image_id": "a", "caption": "x", "bbox": [1, 1, 2, 2]}]}
    (root / "annotations" / "captions_train.json").write_text(json.dumps(captions))
    (root / "annotations" / "panoptic_train.json").write_text("{}")
    result = run_cli(root, out, "0.5")
    assert result.returncode == 0, result.stderr
    assert [line.split(":")[0] for line in result.stdout.splitlines()] == [
        "1/3 train/c.jpg", "2/3 train/a.jpg", "3/3 train/sub/b.jpg"]
    assert ("morvane: left out: annotations/panoptic_train.json (panoptic annotations, whose "
            "segments are PNG maps, are not taken)") in result.stderr.splitlines()
    got = json.loads((out / "annotations" / "captions_train.json").read_text())
    assert got["images"] == [{"id": "c", "file_name": "c.jpg", "width": 3, "height": 4},
                             {"id": "a", "file_name": "a.jpg", "width": 4, "height": 3}]
    assert got["annotations"][1]["bbox"] == [0.5, 0.5, 1, 1]
    assert got["annotations"][0]["caption"] == "\u00e9t\u00e9"
    assert not (out / "annotations" / "panoptic_train.json").exists()
    source = document()
    changes = [change_for(["0.5"], (8, 6), TURNED if i["file_name"] == "c.jpg" else 1)
               for i in source["images"]]
    expected, _ = reference(source, changes)
    assert json.loads((out / "annotations" / "instances_train.json").read_text()) == expected


def test_a_shard_without_images_never_writes_the_json_for_other_arguments(tmp_path):
    from conftest import shard_of
    root, out = tmp_path / "in", tmp_path / "out"
    coco_root(root)
    taken = {shard_of(base, 8) for base in ("train/a", "train/sub/b", "train/c")}
    empty = min(set(range(8)) - taken)
    for index in sorted(taken):
        assert run_cli("--shard", f"{index}/8", root, out, "0.5").returncode == 0
    json_out = out / "annotations" / "instances_train.json"
    written = json_out.read_bytes()
    json_out.unlink()
    other = run_cli("--shard", f"{empty}/8", root, out, "0.25")
    assert other.returncode == 0, other.stderr
    assert not json_out.exists()
    same = run_cli("--shard", f"{empty}/8", root, out, "0.5")
    assert same.returncode == 0 and json_out.read_bytes() == written


@pytest.mark.skipif(not os.path.exists("/usr/bin/strace"), reason="strace is not installed")
def test_in_place_killed_after_the_json_but_before_it_completed_never_scales_twice(tmp_path):
    """Killed at the write of the record's completion line (every image and
    the JSON are in place by then): a resume rewrites
    the JSON from the input kept aside, the same bytes."""
    source, expected = in_place_reference(tmp_path)
    probe = tmp_path / "probe"
    coco_root(probe)
    traced = subprocess.run(["/usr/bin/strace", "-f", "-qq", "-P", str(probe / ".morvane-run"),
                             "-e", "trace=write", cli_path(), "-q", *IN_PLACE, str(probe),
                             str(probe)], capture_output=True, text=True)
    writes = [line for line in traced.stderr.splitlines() if "write(" in line]
    at = next(i for i, line in enumerate(writes) if "completed" in line) + 1
    subprocess.run(["/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P",
                    str(source / ".morvane-run"), "-e", f"inject=write:signal=SIGKILL:when={at}",
                    cli_path(), "-q", *IN_PLACE, str(source), str(source)],
                   capture_output=True, text=True)
    assert "completed" not in (source / ".morvane-run").read_text()
    json_file = source / "annotations" / "instances_train.json"
    assert json_file.read_bytes() == expected["annotations/instances_train.json"]
    resumed = run_cli(*IN_PLACE, "--resume", source, source)
    assert resumed.returncode == 0, resumed.stderr
    assert tree(source) == expected


def test_in_place_a_bad_json_keeps_nothing_and_the_fixed_root_runs_afresh(tmp_path):
    source, expected = in_place_reference(tmp_path)
    json_file = source / "annotations" / "instances_train.json"
    good = json_file.read_bytes()
    broken = document()
    relative_rle_size(broken)
    json_file.write_text(json.dumps(broken, indent=1, ensure_ascii=False), encoding="utf-8")
    images = {p: p.read_bytes() for p in (source / "train").rglob("*.jpg")}
    failed = run_cli(*IN_PLACE, source, source)
    assert failed.returncode == 1 and "size" in failed.stderr, failed.stderr
    assert {p: p.read_bytes() for p in (source / "train").rglob("*.jpg")} == images
    assert not [p for p in source.iterdir() if p.name.startswith((".morvane-plan",
                                                                  ".morvane-kept"))]
    json_file.write_bytes(good)
    again = run_cli(*IN_PLACE, source, source)
    assert again.returncode == 0, again.stderr
    assert tree(source) == expected


@pytest.mark.skipif(not os.path.exists("/usr/bin/strace"), reason="strace is not installed")
@pytest.mark.parametrize("args", [["0.5"], ["--check"]])
def test_one_job_reads_and_writes_the_json_on_the_calling_thread_alone(tmp_path, args):
    """-j 1 starts no thread, for the JSON's work too (a Slurm task of one
    CPU); -j 3 starts some."""
    coco_root(tmp_path / "in")
    for jobs, threads in (("1", False), ("3", True)):
        trace = tmp_path / f"trace-{jobs}"
        where = ([str(tmp_path / "in")] if args == ["--check"]
                 else [str(tmp_path / "in"), str(tmp_path / f"out-{jobs}"), *args])
        command = [cli_path(), "-j", jobs, *(["--check"] if args == ["--check"] else ["-q"]),
                   *where]
        done = subprocess.run(["/usr/bin/strace", "-f", "-qq", "-o", str(trace), "-e",
                               "trace=clone,clone3", *command], capture_output=True, text=True)
        assert done.returncode in ((0, 1) if args == ["--check"] else (0,)), done.stderr
        assert ("clone" in trace.read_text()) == threads, (jobs, trace.read_text())
