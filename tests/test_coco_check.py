"""--check and the contact sheet on COCO roots (the root of test_coco):
each fault a run refuses or a loader trips on gives its one line, the
EXIF rule of the run decides which size and frame the JSON means, the
output does not depend on -j, and the sheet draws boxes, outlines,
keypoints and category names, for a check and after a run."""
import json
import re

import cv2
import numpy as np
import pytest

from conftest import run_cli
from test_coco import coco_root
from test_coco_json import document, encode, rle_to_string

JSON = "annotations/instances_train.json"
CELL_W, CELL_H, MARGIN = 336, 360, 8
GREEN, RED = (0, 255, 0), (0, 0, 255)


def clean():
    """document() less its one box of no area."""
    source = document()
    source["annotations"] = [a for a in source["annotations"] if a["id"] != 15]
    return source


def problems(result):
    return [line for line in result.stdout.splitlines()[:-1] if ": note: " not in line]


@pytest.mark.parametrize("layout", ["download", "split"])
def test_a_clean_root_checks_clean_and_says_how_the_turned_image_is_taken(tmp_path, layout):
    root = tmp_path / "in"
    json_file, images = coco_root(root, layout, clean())
    result = run_cli("--check", root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == [
        f"{images.relative_to(root)}/c.jpg: note: EXIF orientation 6 turns the stored 8x6 "
        f"pixels upright to 6x8 as they are decoded; {json_file.relative_to(root)} says 8x6, "
        "the stored size, so a run takes the coordinates as drawn on the stored pixels and "
        "turns them too",
        "3 samples checked, no problems, 1 note"]
    assert result.stderr.splitlines() == [
        f"morvane: taking {root} as a coco root",
        "morvane: 1 image that no annotation file names was left out"]


def annotation(source, id):
    return next(a for a in source["annotations"] if a["id"] == id)


def image(source, id):
    return next(i for i in source["images"] if i["id"] == id)


def set_in(getter, key, value):
    def change(source):
        getter(source)[key] = value
    return change


def delete(root):
    (root / "train" / "a.jpg").unlink()


def link_outside(root):
    (root / "train" / "a.jpg").rename(root.parent / "outside.jpg")
    (root / "train" / "a.jpg").symlink_to(root.parent / "outside.jpg")


def no_id_and_no_area(source):
    del annotation(source, 10)["id"]
    source["annotations"][0]["bbox"] = [1, 1, 0, 2]


def duplicate_annotation_id(source):
    annotation(source, 12)["id"] = 10


def two_file_names(source):
    image(source, 2)["file_name"] = "a.jpg"


def rle_of_another_size(source):
    mask = np.ones((6, 9), np.uint8)
    annotation(source, 11)["segmentation"] = {"size": [6, 9], "counts": encode(mask)}


def text(replace):
    def change(root):
        json_file = root / JSON
        json_file.write_text(replace(json_file.read_text(encoding="utf-8")), encoding="utf-8")
    return change


DOCUMENT = f"{JSON}: cannot parse annotations {{root}}/{JSON}: "
# name: (what is changed in the document, or in the root once written; the
# one problem line, {root} standing for the root, <n> for a number and <any>
# for any text)
CASES = {
    "missing image": (None, delete,
                      "train/a.jpg: cannot read image {root}/train/a.jpg: No such file or "
                      "directory"),
    "size disagrees": (set_in(lambda s: image(s, 1), "width", 9), None,
                       f"train/a.jpg: {JSON} says image 1 is 9x6 but it is 8x6"),
    "no size": (set_in(lambda s: image(s, 1), "width", 8.5), None,
                f"train/a.jpg: the entry of image 1 in {JSON} has no width and height of whole "
                "pixels"),
    # Declared upright, the turned image's coordinates are only scaled: its
    # box 6,4,2,2 is then outside the upright 6x8.
    "upright size declared": (
        lambda s: image(s, 3).update(width=6, height=8), None,
        "train/c.jpg: the bbox [6,4,2,2] of annotation 16 (ch\u00e2t) lies outside the 6x8 image "
        "by more than one pixel"),
    "turned size of neither side": (lambda s: image(s, 3).update(width=7, height=7), None,
                                    f"train/c.jpg: {JSON} says image 3 is 7x7 but it is 6x8"),
    "box outside": (set_in(lambda s: annotation(s, 10), "bbox", [1.5, 1.25, 40, 3.5]), None,
                    "train/a.jpg: the bbox [1.5,1.25,40,3.5] of annotation 10 (ch\u00e2t) lies "
                    "outside the 8x6 image by more than one pixel"),
    "box of no area": (set_in(lambda s: annotation(s, 10), "bbox", [1, 1, 2, -1]), None,
                       "train/a.jpg: the bbox [1,1,2,-1] of annotation 10 (ch\u00e2t) has no area"),
    "box of no area without an id": (no_id_and_no_area, None,
                                     "train/a.jpg: the bbox [1,1,0,2] of the annotation at line "
                                     "<n> (ch\u00e2t) has no area"),
    "box not four numbers": (set_in(lambda s: annotation(s, 10), "bbox", [1, 1, 2]), None,
                             "train/a.jpg: the bbox of annotation 10 is not an array of 4 numbers"),
    "unknown category": (set_in(lambda s: annotation(s, 14), "category_id", 9), None,
                         "train/c.jpg: the category_id 9 of annotation 14 is not in categories"),
    "duplicate annotation id": (duplicate_annotation_id, None,
                                "train/sub/b.jpg: annotation id 10 is given twice "
                                "(first at line <n>)"),
    "duplicate category id": (lambda s: s["categories"].append({"id": 2, "name": "x"}), None,
                              f"{JSON}: category id 2 is given twice"),
    "RLE of another size": (rle_of_another_size, None,
                            "train/a.jpg: the RLE mask of annotation 11 (\u72ac) is 6x9 (h x w) "
                            "but its image is 6x8"),
    "RLE counts short": (set_in(lambda s: annotation(s, 11), "segmentation",
                                {"size": [6, 8], "counts": [5, 3]}), None,
                         "train/a.jpg: the RLE counts of annotation 11 do not add up to 6 x 8"),
    "RLE string of another sum": (set_in(lambda s: annotation(s, 12), "segmentation",
                                         {"size": [6, 8], "counts": rle_to_string([5, 3, 10])}),
                                  None,
                                  "train/sub/b.jpg: the RLE counts of annotation 12 do not add up "
                                  "to 6 x 8"),
    "RLE string not one": (set_in(lambda s: annotation(s, 12), "segmentation",
                                  {"size": [6, 8], "counts": "5~"}), None,
                           "train/sub/b.jpg: the RLE counts string of annotation 12 is not one"),
    "RLE without counts": (set_in(lambda s: annotation(s, 12), "segmentation", {"size": [6, 8]}),
                           None,
                           "train/sub/b.jpg: annotation 12 has an RLE mask without a size [h, w] "
                           "and counts"),
    "duplicate image id": (set_in(lambda s: image(s, 2), "id", 1), None,
                           DOCUMENT + "image id 1 is given twice (first at line <n>) "
                           "(line <n>, column <n>)"),
    "duplicate file_name": (two_file_names, None,
                            DOCUMENT + "file_name a.jpg is given to two images (first at line "
                            "<n>) (line <n>, column <n>)"),
    "unknown image_id": (set_in(lambda s: annotation(s, 14), "image_id", 7), None,
                         DOCUMENT + "an annotation of image_id 7, which no image has "
                         "(line <n>, column <n>)"),
    "file_name linked outside": (None, link_outside,
                                 DOCUMENT + 'the file_name "a.jpg" of image 1 resolves outside its '
                                 "folder {root}/train"),
    "not JSON": (None, text(lambda t: t.replace('"bbox": [\n', '"bbox": [,', 1)),
                 DOCUMENT + "not JSON: <any> (line <n>, column <n>)"),
    "NaN": (None, text(lambda t: t.replace("7.5", "NaN", 1)),
            DOCUMENT + "not JSON: NaN and Infinity are not JSON numbers (line <n>, column <n>)"),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_each_fault_gives_its_one_line(tmp_path, name):
    change_source, change_root, expected = CASES[name]
    root = tmp_path / "in"
    source = clean()
    if change_source:
        change_source(source)
    coco_root(root, source=source)
    if change_root:
        change_root(root)
    result = run_cli("--check", root)
    assert result.returncode == 1, result.stdout + result.stderr
    found = problems(result)
    assert len(found) == 1, found
    pattern = re.escape(expected.replace("{root}", str(root)))
    pattern = pattern.replace(re.escape("<n>"), r"\d+").replace(re.escape("<any>"), ".*")
    assert re.fullmatch(pattern, found[0]), (found[0], pattern)
    in_file = "in 1 shared file" in result.stdout.splitlines()[-1]
    assert in_file == found[0].startswith(JSON), result.stdout


def test_every_json_read_once_its_problems_first_whatever_the_jobs(tmp_path):
    """Two JSONs name the same images: each sample's lines come from both;
    a JSON that does not parse is one line of its own, before the samples;
    -j 1 and -j 4 say the same."""
    root = tmp_path / "in"
    source = document()
    annotation(source, 10)["bbox"] = [1, 1, 40, 1]
    annotation(source, 14)["category_id"] = 8
    coco_root(root, source=source)
    keypoints = clean()
    keypoints["annotations"] = [dict(annotation(keypoints, 13), image_id=1, id=13),
                                dict(annotation(keypoints, 13), image_id=1, id=13)]
    (root / "annotations" / "person_keypoints_train.json").write_text(json.dumps(keypoints))
    (root / "annotations" / "captions_train.json").write_text('{"images": [}')
    outputs = [run_cli("--check", "-j", jobs, root) for jobs in ("1", "4")]
    assert outputs[0].stdout == outputs[1].stdout
    lines = outputs[0].stdout.splitlines()
    assert lines[0].startswith("annotations/captions_train.json: cannot parse annotations")
    assert lines[1] == ("train/a.jpg: the bbox [1,1,40,1] of annotation 10 (ch\u00e2t) lies "
                        "outside the 8x6 image by more than one pixel")
    assert re.fullmatch(r"train/a.jpg: annotation id 13 is given twice \(first at line \d+\)",
                        lines[2])
    assert lines[3] == ("train/sub/b.jpg: the bbox [7.5,5.5,0,0] of annotation 15 (ch\u00e2t) "
                        "has no area")
    assert lines[4] == "train/c.jpg: the category_id 8 of annotation 14 is not in categories"
    assert lines[-1] == "3 samples checked, 5 problems in 3 samples and 1 shared file, 2 notes"
    assert outputs[0].returncode == 1


def colour_at(sheet, x, y):
    return tuple(int(c) for c in sheet[y, x])


def near(colour, expected, tolerance=70):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


def sheet_root(root):
    """One grey 160x120 image (at factor 2 from (8, 48) in its cell): a box
    20,30,80,60 of a non-ASCII category, a triangle without a box, an RLE
    object and a keypoint."""
    (root / "train").mkdir(parents=True)
    cv2.imwrite(str(root / "train" / "a.png"), np.full((120, 160, 3), 128, np.uint8))
    (root / "annotations").mkdir()
    mask = np.zeros((120, 160), np.uint8)
    mask[100:110, 10:20] = 1
    source = {
        "images": [{"id": 1, "file_name": "a.png", "width": 160, "height": 120}],
        "annotations": [
            {"id": 1, "image_id": 1, "category_id": 1, "bbox": [20, 30, 80, 60]},
            {"id": 2, "image_id": 1, "category_id": 2,
             "segmentation": [[120, 10, 150, 10, 150, 40]]},
            {"id": 3, "image_id": 1, "category_id": 2, "bbox": [10, 100, 10, 10],
             "segmentation": {"size": [120, 160], "counts": rle_to_string(encode(mask))}},
            {"id": 4, "image_id": 1, "category_id": 1, "bbox": [120, 80, 20, 20],
             "keypoints": [130, 90, 2, 0, 0, 0]},
        ],
        "categories": [{"id": 1, "name": "\u732b"}, {"id": 2, "name": "tri"}],
    }
    (root / JSON).write_text(json.dumps(source, ensure_ascii=False), encoding="utf-8")


def assert_drawn(sheet):
    assert sheet.shape == (CELL_H, CELL_W, 3)
    for y in (110, 170, 226):  # the box's left edge
        assert near(colour_at(sheet, MARGIN + 40, y), GREEN), y
    assert near(colour_at(sheet, MARGIN + 120, 48 + 130), (128, 128, 128), 20)
    # The triangle's long side, from 120,10 to 150,40, and beside it.
    assert near(colour_at(sheet, MARGIN + 270, 48 + 50), GREEN)
    assert near(colour_at(sheet, MARGIN + 250, 48 + 70), (128, 128, 128), 20)
    assert near(colour_at(sheet, MARGIN + 260, 48 + 180), (255, 0, 255), 40)  # the keypoint
    # The box's name, its glyph dark on a patch just above its top left
    # corner.
    patch = sheet[48 + 40:48 + 59, MARGIN + 40:MARGIN + 70]
    assert (np.abs(patch.astype(int) - GREEN).max(axis=2) < 60).mean() > 0.3
    assert (patch.max(axis=2) < 80).sum() > 10


def test_the_sheet_draws_boxes_outlines_points_and_names(tmp_path):
    root = tmp_path / "in"
    sheet_root(root)
    result = run_cli("--check", "--preview", tmp_path / "sheet.png", root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert_drawn(cv2.imread(str(tmp_path / "sheet.png")))


def test_a_run_draws_the_sheet_of_its_coco_output(tmp_path):
    from test_module import MODULE
    root = tmp_path / "in"
    sheet_root(root)
    result = run_cli("--preview", tmp_path / "sheet.png", root, tmp_path / "out", "1")
    assert result.returncode == 0, result.stderr
    assert_drawn(cv2.imread(str(tmp_path / "sheet.png")))
    MODULE.resize_dataset(str(root), str(tmp_path / "module"), 1, quiet=True,
                          preview=str(tmp_path / "module.png"))
    assert_drawn(cv2.imread(str(tmp_path / "module.png")))
    faulty = tmp_path / "faulty"
    coco_root(faulty)
    result = run_cli("--preview", tmp_path / "faulty.png", faulty, tmp_path / "out2", "2")
    assert result.returncode == 0, result.stderr
    sheet = cv2.imread(str(tmp_path / "faulty.png"))
    assert sheet.shape == (CELL_H, 3 * CELL_W, 3)
    assert near(colour_at(sheet, 2, CELL_H // 2), RED)  # the box of no area, first
