"""COCO documents rewritten by the library's COCO codec (through the
coco_rewrite test program) against a reference written here with json and
numpy: every size mode's geometry, EXIF-turned images, polygons, both RLE
forms (coded here), crowd objects, keypoints with v = 0, non-ASCII names,
extra keys, crop clipping and removal, images left out."""
import json
import math
import os
import subprocess

import numpy as np
import pytest

from conftest import BUILD
from voc_fixture import sources

COCO_REWRITE = os.environ.get("MORVANE_COCO_REWRITE", str(BUILD / "coco_rewrite"))


def rle_to_string(counts):
    text = ""
    for i, x in enumerate(counts):
        if i > 2:
            x -= counts[i - 2]
        more = True
        while more:
            c = x & 0x1F
            x >>= 5
            more = x != -1 if c & 0x10 else x != 0
            if more:
                c |= 0x20
            text += chr(c + 48)
    return text


def rle_from_string(text):
    counts, p = [], 0
    while p < len(text):
        x, k, more = 0, 0, True
        while more:
            c = ord(text[p]) - 48
            x |= (c & 0x1F) << (5 * k)
            more = c & 0x20
            p += 1
            k += 1
            if not more and c & 0x10:
                x |= -1 << (5 * k)
        if len(counts) > 2:
            x += counts[-2]
        counts.append(x)
    return counts


def decode(counts, h, w):
    flat = np.zeros(h * w, np.uint8)
    at = 0
    for i, c in enumerate(counts):
        if i % 2:
            flat[at:at + c] = 1
        at += c
    return flat.reshape(w, h).T


def encode(mask):
    flat = mask.T.reshape(-1)
    counts, value, run = [], 0, 0
    for pixel in flat:
        if pixel != value:
            counts.append(run)
            run, value = 0, pixel
        run += 1
    counts.append(run)
    return counts


# EXIF orientations as the decoder turns pixels (np arrays indexed [y, x]).
TURNS = {1: lambda m: m, 3: lambda m: m[::-1, ::-1], 6: lambda m: np.rot90(m, -1),
         8: lambda m: np.rot90(m, 1), 2: lambda m: m[:, ::-1], 5: lambda m: m.T}


def turn_point(x, y, orientation, w, h):
    """Real coordinates on a stored w x h image turned upright."""
    return {1: (x, y), 2: (w - x, y), 3: (w - x, h - y), 5: (y, x), 6: (h - y, x),
            8: (y, w - x)}[orientation]


class Change:
    def __init__(self, stored, upright, scaled, output, left=0, top=0, place=0, orientation=1,
                 left_out=False):
        self.stored, self.upright, self.scaled, self.output = stored, upright, scaled, output
        self.left, self.top, self.place = left, top, place
        self.orientation, self.left_out = orientation, left_out

    def line(self):
        return " ".join(str(v) for v in (
            int(self.left_out), *self.upright, *self.scaled, *self.output, self.left, self.top,
            self.place, self.orientation, *self.stored))


def reference(document, changes):
    """What the rewrite must give, by the rules of doc/coco.md."""
    out = json.loads(json.dumps(document))
    by_id = {}
    images = []
    for image, change in zip(out["images"], changes):
        declared = (image.get("width"), image.get("height"))
        upright_declared = (tuple(change.upright) == declared and
                            tuple(change.upright) != tuple(change.stored))
        by_id[image["id"]] = (change, change.orientation in TURNS and change.orientation != 1
                              and not upright_declared)
        if change.left_out:
            continue
        if "width" in image:
            image["width"] = change.output[0]
        if "height" in image:
            image["height"] = change.output[1]
        images.append(image)
    out["images"] = images
    kept, cropped_out = [], 0
    for a in out["annotations"]:
        change, turn = by_id[a["image_id"]]
        if change.left_out:
            continue
        rx = change.scaled[0] / change.upright[0]
        ry = change.scaled[1] / change.upright[1]
        W, H = change.output
        crop = change.place == 2

        def move(x, y):
            if turn:
                x, y = turn_point(x, y, change.orientation, *change.stored)
            return x * rx + change.left, y * ry + change.top

        outside = lambda p: p[0] < 0 or p[0] > W or p[1] < 0 or p[1] > H
        cut = False
        box = None
        if "bbox" in a:
            x, y, w, h = a["bbox"]
            box_area_before = max(w, 0) * max(h, 0)
            if turn:
                (x0, y0), (x1, y1) = move(x, y), move(x + w, y + h)
                corners = [turn_point(x, y, change.orientation, *change.stored),
                           turn_point(x + w, y + h, change.orientation, *change.stored)]
                x, y = min(c[0] for c in corners), min(c[1] for c in corners)
                w = max(c[0] for c in corners) - x
                h = max(c[1] for c in corners) - y
            box = [x * rx + change.left, y * ry + change.top, w * rx, h * ry]
            cut = cut or box[0] < 0 or box[1] < 0 or box[0] + box[2] > W or box[1] + box[3] > H
        seg = a.get("segmentation")
        rings = None
        rle = None
        if isinstance(seg, list) and seg:
            rings = [[move(r[i], r[i + 1]) for i in range(0, len(r) - 1, 2)] for r in seg]
            cut = cut or any(outside(p) for r in rings for p in r)
        elif isinstance(seg, dict):
            h, w = seg["size"]
            counts = seg["counts"] if isinstance(seg["counts"], list) else rle_from_string(seg["counts"])
            mask = decode(counts, h, w)
            if turn:
                mask = TURNS[change.orientation](mask)
            scaled = mask[np.ix_(sources(mask.shape[0], change.scaled[1]),
                                 sources(mask.shape[1], change.scaled[0]))]
            placed = np.zeros((H, W), np.uint8)
            for y in range(H):
                for x in range(W):
                    sx, sy = x - change.left, y - change.top
                    if 0 <= sx < scaled.shape[1] and 0 <= sy < scaled.shape[0]:
                        placed[y, x] = scaled[sy, sx]
            before, after = int(scaled.sum()), int(placed.sum())
            cut = cut or before != after
            new_counts = encode(placed)
            rle = (new_counts, before, after)
            seg["size"] = [H, W]
            seg["counts"] = new_counts if isinstance(seg["counts"], list) else rle_to_string(new_counts)
        if crop and cut:
            if box:
                x0, x1 = min(max(box[0], 0), W), min(max(box[0] + box[2], 0), W)
                y0, y1 = min(max(box[1], 0), H), min(max(box[1] + box[3], 0), H)
                box = [x0, y0, x1 - x0, y1 - y0]
            if rings is not None:
                clipped = [clip(r, W, H) for r in rings]
                clipped = [r for r in clipped if len(r) >= 3]
                if any(len(r) >= 3 for r in rings) and not clipped:
                    cropped_out += 1
                    continue
                a["segmentation"] = [[v for p in r for v in p] for r in clipped]
                area = sum(shoelace(r) for r in clipped)
            elif rle is not None:
                if rle[1] > 0 and rle[2] == 0:
                    cropped_out += 1
                    continue
                area = rle[2]
            else:
                area = box[2] * box[3]
                if box_area_before > 0 and area <= 0:
                    cropped_out += 1
                    continue
            if "area" in a:
                a["area"] = area
        else:
            if rings is not None:
                a["segmentation"] = [[v for p in r for v in p] for r in rings]
            if "area" in a:
                a["area"] = a["area"] * (rx * ry)
        if box:
            a["bbox"] = box
        if "keypoints" in a:
            k = a["keypoints"]
            visible = 0
            for i in range(0, len(k), 3):
                if k[i + 2] > 0:
                    p = move(k[i], k[i + 1])
                    if crop and outside(p):
                        k[i:i + 3] = [0, 0, 0]
                    else:
                        k[i:i + 2] = list(p)
                        visible += 1
            if crop and "num_keypoints" in a:
                a["num_keypoints"] = visible
        kept.append(a)
    out["annotations"] = kept
    return out, cropped_out


def clip(ring, W, H):
    """Sutherland-Hodgman against x = 0, x = W, y = 0, y = H."""
    edges = [(lambda p: p[0] >= 0, lambda a, b: cross_x(a, b, 0)),
             (lambda p: p[0] <= W, lambda a, b: cross_x(a, b, W)),
             (lambda p: p[1] >= 0, lambda a, b: cross_y(a, b, 0)),
             (lambda p: p[1] <= H, lambda a, b: cross_y(a, b, H))]
    for inside, cross in edges:
        if not ring:
            break
        out = []
        for i, cur in enumerate(ring):
            prev = ring[i - 1]
            if inside(cur):
                if not inside(prev):
                    out.append(cross(prev, cur))
                out.append(cur)
            elif inside(prev):
                out.append(cross(prev, cur))
        ring = out
    return ring


def cross_x(a, b, x):
    t = (x - a[0]) / (b[0] - a[0])
    return (x, a[1] + t * (b[1] - a[1]))


def cross_y(a, b, y):
    t = (y - a[1]) / (b[1] - a[1])
    return (a[0] + t * (b[0] - a[0]), y)


def shoelace(ring):
    s = 0.0
    for i in range(len(ring)):
        x0, y0 = ring[i - 1]
        x1, y1 = ring[i]
        s += x0 * y1 - x1 * y0
    return abs(s) / 2


def document():
    mask = np.zeros((6, 8), np.uint8)
    mask[1:4, 2:7] = 1
    mask[5, 0] = 1
    return {
        "info": {"description": "t\u00e9st", "version": 1.50, "extra": [1e2, None, True]},
        "images": [
            {"id": 1, "file_name": "a.jpg", "width": 8, "height": 6, "x-tool": {"k": 0.10}},
            {"id": 2, "file_name": "sub/b.jpg", "width": 8, "height": 6},
            {"id": 3, "file_name": "c.jpg", "width": 8, "height": 6},
        ],
        "annotations": [
            {"id": 10, "image_id": 1, "category_id": 1, "iscrowd": 0, "area": 7.5,
             "bbox": [1.5, 1.25, 4, 3.5], "segmentation": [[1.5, 1.25, 5.5, 1.25, 5.5, 4.75],
                                                           [0.1, 0.2, 7.9, 0.2, 7.9, 5.9, 0.1, 5.9]]},
            {"id": 11, "image_id": 1, "category_id": 2, "iscrowd": 1, "area": 16,
             "bbox": [2, 1, 5, 3], "segmentation": {"size": [6, 8], "counts": encode(mask)}},
            {"id": 12, "image_id": 2, "category_id": 2, "iscrowd": 0, "area": 16,
             "bbox": [0, 5, 1, 1], "segmentation": {"counts": rle_to_string(encode(mask)),
                                                    "size": [6, 8]}},
            {"id": 13, "image_id": 2, "category_id": 3, "num_keypoints": 2, "area": 3,
             "bbox": [6.5, 0.5, 1.5, 2], "keypoints": [7, 1, 2, 0, 0, 0, 0.5, 5.5, 1]},
            {"id": 14, "image_id": 3, "category_id": 1, "area": 1, "bbox": [0, 0, 1, 1],
             "note": "\u00fcber"},
            {"id": 15, "image_id": 2, "category_id": 1, "area": 0, "bbox": [7.5, 5.5, 0, 0]},
            {"id": 16, "image_id": 3, "category_id": 1, "area": 4, "bbox": [6, 4, 2, 2],
             "segmentation": []},
        ],
        "categories": [{"id": 1, "name": "ch\u00e2t"}, {"id": 2, "name": "\u72ac"},
                       {"id": 3, "name": "person", "keypoints": ["a", "b", "c"]}],
    }


S = (8, 6)
CASES = {
    "factor": [Change(S, S, (4, 3), (4, 3))] * 3,
    "stretch": [Change(S, S, (10, 10), (10, 10))] * 3,
    "pad centre": [Change(S, S, (10, 7), (10, 10), 0, 1, 1)] * 3,
    "pad odd": [Change(S, S, (5, 3), (7, 7), 1, 2, 1)] * 3,
    "crop centre": [Change(S, S, (13, 10), (10, 10), -1, 0, 2)] * 3,
    "crop hard": [Change(S, S, (16, 12), (5, 5), -9, -6, 2)] * 3,
    "crop top-left": [Change(S, S, (16, 12), (7, 4), 0, 0, 2)] * 3,
    "left out": [Change(S, S, (4, 3), (4, 3)), Change(S, S, (4, 3), (4, 3), left_out=True),
                 Change(S, S, (4, 3), (4, 3))],
}
# Stored 8 x 6, turned upright by orientation: the JSON says the stored size.
for o in (3, 6, 8, 2, 5):
    up = (6, 8) if o in (5, 6, 8) else (8, 6)
    CASES["exif %d" % o] = [Change(S, up, (up[0] * 2, up[1] * 2), (up[0] * 2, up[1] * 2),
                                   orientation=o)] * 3
    CASES["exif %d crop" % o] = [Change(S, up, (up[0] * 2, up[1] * 2), (7, 9), -2, -3, 2,
                                        orientation=o)] * 3


@pytest.mark.parametrize("name", sorted(CASES))
@pytest.mark.parametrize("jobs", [1, 3])
def test_rewrite_matches_the_reference(tmp_path, name, jobs):
    changes = CASES[name]
    source = document()
    text = json.dumps(source, indent=1, ensure_ascii=False)
    (tmp_path / "in.json").write_text(text, encoding="utf-8")
    result = subprocess.run([COCO_REWRITE, str(tmp_path / "in.json"), str(tmp_path / "out.json"),
                             str(jobs)], input="\n".join(c.line() for c in changes),
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    expected, cropped_out = reference(source, changes)
    got = json.loads((tmp_path / "out.json").read_text(encoding="utf-8"))
    assert got == expected
    assert result.stdout.split()[1] == str(cropped_out)


def test_untouched_text_is_carried_over_byte_for_byte(tmp_path):
    text = ('{"info": {"v": 1.50, "e": 1E+2, "s": "\\u00e9\\"x"},\n'
            '  "images" : [ {"id": 1, "file_name": "a.jpg", "width": 8, "height": 6} ] ,\n'
            '"annotations":[{"image_id":1,"bbox":[ 1.5 ,2,3,4 ],"extra":[0.10, -0.0]}],'
            '"z": [] }')
    (tmp_path / "in.json").write_text(text, encoding="utf-8")
    result = subprocess.run([COCO_REWRITE, str(tmp_path / "in.json"), str(tmp_path / "out.json"),
                             "1"], input=Change(S, S, (16, 12), (16, 12)).line(),
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out.json").read_text(encoding="utf-8") == text.replace(
        '"width": 8, "height": 6', '"width": 16, "height": 12').replace(
        '[ 1.5 ,2,3,4 ]', '[ 3 ,4,6,8 ]')
