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
