"""The size modes (--min-side, --size WxH with --fit stretch, within, pad or
crop, --anchor, --pad-value, --min-visibility) against a reference written
here with cv2 and numpy: the image is cv2.resize to the scaled size, pasted
on its canvas or cut, encoded as OpenCV encodes it; every coordinate as the
rules say; masks by OpenCV 4.10's nearest mapping (voc_fixture.sources),
padded with 255 or cut, instance indices renumbered where objects go."""
import importlib.machinery
import importlib.util
import io
import math
import shutil
import xml.etree.ElementTree as ET

import cv2
import numpy as np
import pytest
from PIL import Image

from conftest import make_dataset, module_path, run_cli, tree_bytes
from voc_fixture import (COLOUR_TYPES, mask_png, pattern_samples, photo, read_mask_png, sources,
                         voc_palette)

INTERPOLATIONS = {"linear": cv2.INTER_LINEAR, "area": cv2.INTER_AREA,
                  "cubic": cv2.INTER_CUBIC, "nearest": cv2.INTER_NEAREST}


def option(args, name, default=None):
    return args[args.index(name) + 1] if name in args else default


def reference_geometry(w, h, args):
    """Factors, resampled size, output size, offsets and whether coordinates
    are held, for an upright w x h input, by the rules of the size modes."""
    upscale = "--no-upscale" not in args
    size = option(args, "--size")
    if size is None:
        min_side, max_side = option(args, "--min-side"), option(args, "--max-side")

        def to_side(side, pick):
            chosen = pick(w, h)
            f = int(side) / chosen
            return f, (int(side) if w == chosen else int(w * f),
                       int(side) if h == chosen else int(h * f))
        if min_side:
            f, scaled = to_side(min_side, min)
            if max_side and max(scaled) > int(max_side):
                f, scaled = to_side(max_side, max)
        else:
            f, scaled = to_side(max_side, max)
        if not upscale and f > 1:
            f, scaled = 1, (w, h)
        return dict(fx=f, fy=f, scaled=scaled, out=scaled, off=(0, 0), hold=False)
    W, H = map(int, size.split("x"))
    fit = option(args, "--fit")
    if fit == "stretch":
        return dict(fx=W / w, fy=H / h, scaled=(W, H), out=(W, H), off=(0, 0), hold=False)
    rx, ry = W / w, H / h
    s = max(rx, ry) if fit == "crop" else min(rx, ry)
    scaled = (W if rx == s else int(w * s), H if ry == s else int(h * s))
    if fit != "crop" and not upscale and s > 1:
        s, scaled = 1, (w, h)
    if fit == "within":
        return dict(fx=s, fy=s, scaled=scaled, out=scaled, off=(0, 0), hold=False)
    centred = option(args, "--anchor", "center") == "center"
    if fit == "pad":
        off = ((W - scaled[0]) // 2, (H - scaled[1]) // 2) if centred else (0, 0)
    else:
        off = (-((scaled[0] - W) // 2), -((scaled[1] - H) // 2)) if centred else (0, 0)
    return dict(fx=s, fy=s, scaled=scaled, out=(W, H), off=off, hold=fit == "crop", fit=fit)


def round_half_away(value):
    whole = math.trunc(value)
    if abs(value - whole) >= 0.5:
        whole += math.copysign(1, value)
    return int(whole)


def placed_value(value, vertical, g, rounding):
    factor = g["fy"] if vertical else g["fx"]
    scaled = round_half_away(value * factor) if rounding else math.trunc(value * factor)
    side_in = g["input"][vertical]
    if rounding and 0 <= round_half_away(value) <= side_in:
        scaled = min(scaled, g["scaled"][vertical])
    return scaled + g["off"][vertical]


def area(box):
    width, height = box[2] - box[0], box[3] - box[1]
    return width * height if width > 0 and height > 0 else 0


def held(box, g):
    return [min(max(v, 0), g["out"][i % 2]) for i, v in enumerate(box)]


def expected_objects(xml, g, rounding=False, min_visibility=0.0):
    """What the output annotation's objects are, and the numbers of those
    removed: [(name, box or None, truncated, [(part, box)], [(x, y)])]."""
    objects, removed = [], []
    for number, obj in enumerate(ET.fromstring(xml).findall("object"), 1):
        def box_of(element):
            found = element.find("bndbox")
            if found is None:
                return None
            return [placed_value(float(found.findtext(c)), i % 2 == 1, g, rounding)
                    for i, c in enumerate(("xmin", "ymin", "xmax", "ymax"))]
        box = box_of(obj)
        truncated = obj.findtext("truncated")
        if box is not None and g["hold"]:
            kept = held(box, g)
            before, after = area(box), area(kept)
            if before > 0 and (after == 0 or after / before < min_visibility):
                removed.append(number)
                continue
            if kept != box:
                truncated = "1"
            box = kept
        parts = []
        for part in obj.findall("part"):
            part_box = box_of(part)
            if part_box is not None and g["hold"]:
                if area(part_box) > 0 and area(held(part_box, g)) == 0:
                    continue
                part_box = held(part_box, g)
            parts.append((part.findtext("name"), part_box))
        points = []
        for point in obj.findall("point"):
            x = placed_value(float(point.findtext("x")), False, g, rounding)
            y = placed_value(float(point.findtext("y")), True, g, rounding)
            if g["hold"] and not (0 <= x <= g["out"][0] and 0 <= y <= g["out"][1]):
                continue
            points.append((x, y))
        objects.append((obj.findtext("name"), box, truncated, parts, points))
    return objects, removed


def read_objects(path):
    def box_of(element):
        found = element.find("bndbox")
        return None if found is None else [int(found.findtext(c))
                                           for c in ("xmin", "ymin", "xmax", "ymax")]
    return [(obj.findtext("name"), box_of(obj), obj.findtext("truncated"),
             [(part.findtext("name"), box_of(part)) for part in obj.findall("part")],
             [(int(p.findtext("x")), int(p.findtext("y"))) for p in obj.findall("point")])
            for obj in ET.parse(path).getroot().findall("object")]


def annotation(w, h):
    """Objects inside, at the edges and beyond them, one in a corner that a
    centred crop of a wide image cuts out, one without a box; parts, points."""
    def obj(name, box, extra=""):
        coords = "" if box is None else "<bndbox>" + "".join(
            f"<{c}>{v}</{c}>" for c, v in zip(("xmin", "ymin", "xmax", "ymax"), box)) + "</bndbox>"
        return f"<object><name>{name}</name>{coords}{extra}</object>"
    return (f"<annotation><size><width>{w}</width><height>{h}</height><depth>3</depth></size>"
            + obj("person", (3, 5, w - 3, h - 1),
                  "<part><name>head</name><bndbox><xmin>9</xmin><ymin>7</ymin><xmax>17</xmax>"
                  "<ymax>15</ymax></bndbox></part><point><x>13</x><y>11</y></point>")
            + obj("edges", (0, 0, w, h), "<truncated>0</truncated>")
            + obj("beyond", (-5, -4, w + 6, h + 3))
            + obj("corner", (1, 1, 6, 6),
                  "<part><name>hand</name><bndbox><xmin>1</xmin><ymin>1</ymin><xmax>3</xmax>"
                  "<ymax>3</ymax></bndbox></part><point><x>2</x><y>2</y></point>")
            + obj("boxless", None, f"<point><x>{w - 1}</x><y>{h // 2}</y></point>"
                  "<point><x>0</x><y>0</y></point>")
            + "</annotation>")


def instance_indices(w, h):
    """SegmentationObject: index k over the k-th object's box, 255 lines."""
    indices = np.zeros((h, w), np.uint8)
    for k, (x0, y0, x1, y1) in enumerate([(3, 5, w - 3, h - 1), (w // 3, h // 3, w, h),
                                          (0, 0, w // 4, h // 4), (1, 1, 6, 6)], 1):
        indices[max(y0, 0):y1, max(x0, 0):x1] = k
    indices[h // 2, :] = 255
    return indices


def palette_png(indices, entries, transparency=None):
    image = Image.fromarray(indices, mode="P")
    image.putpalette(voc_palette()[:3 * entries])
    out = io.BytesIO()
    extra = {} if transparency is None else {"transparency": transparency}
    image.save(out, format="PNG", **extra)
    return out.getvalue()


def make_root(root, w, h, orientation):
    """A sample "a" of w x h upright (stored turned where `orientation` is
    6), its annotation in the upright frame, two palette masks as stored."""
    for folder in ("JPEGImages", "Annotations", "SegmentationClass", "SegmentationObject"):
        (root / folder).mkdir(parents=True)
    stored = (h, w) if orientation == 6 else (w, h)
    exif = Image.Exif()
    exif[0x0112] = orientation
    Image.fromarray(photo(*stored, 5)).save(root / "JPEGImages" / "a.jpg", exif=exif.tobytes(),
                                            quality=90)
    xml = annotation(w, h)
    (root / "Annotations" / "a.xml").write_text(xml)
    upright = {"SegmentationClass": (np.arange(w * h).reshape(h, w) * 7 % 13).astype(np.uint8),
               "SegmentationObject": instance_indices(w, h)}
    # Stored as the image is: turned back a quarter anticlockwise.
    for folder, indices in upright.items():
        stored_indices = np.rot90(indices, 1).copy() if orientation == 6 else indices
        entries, alpha = (16, None) if folder == "SegmentationClass" else (256, bytes(range(200)))
        (root / folder / "a.png").write_bytes(palette_png(stored_indices, entries, alpha))
    return xml, upright


def placed(resized, g, fill):
    if g.get("fit") == "pad":
        W, H = g["out"]
        canvas = np.empty((H, W) + resized.shape[2:], resized.dtype)
        canvas[...] = fill
        x, y = g["off"]
        canvas[y:y + resized.shape[0], x:x + resized.shape[1]] = resized
        return canvas
    if g["hold"]:
        x, y = -g["off"][0], -g["off"][1]
        return resized[y:y + g["out"][1], x:x + g["out"][0]]
    return resized


def renumbered(indices, removed):
    table = np.arange(256)
    for index in range(1, 255):
        table[index] = 0 if index in removed else index - sum(r < index for r in removed)
    return table[indices].astype(np.uint8)


# (id, upright input size, EXIF orientation, options): each mode with odd and
# even paddings, both anchors, turned images, the examples among them.
CASES = [
    ("pad 500x375 to 640x640", (500, 375), 1, ["--size", "640x640", "--fit", "pad"]),
    ("crop 500x375 to 640x640", (500, 375), 1, ["--size", "640x640", "--fit", "crop"]),
    ("pad odd, centred", (57, 44), 1, ["--size", "61x60", "--fit", "pad"]),
    ("pad top-left, colour", (57, 44), 1,
     ["--size", "64x48", "--fit", "pad", "--anchor", "top-left", "--pad-value", "10,20,30"]),
    ("pad turned, grey", (30, 40), 6, ["--size", "32x32", "--fit", "pad", "--pad-value", "0"]),
    ("pad kept, no upscale", (40, 30), 1, ["--size", "101x100", "--fit", "pad", "--no-upscale"]),
    ("pad rounded, cubic", (57, 44), 1,
     ["--size", "50x50", "--fit", "pad", "--round", "--interpolation", "cubic"]),
    ("within equal ratios", (1162, 581), 1, ["--size", "1280x640", "--fit", "within"]),
    ("within", (41, 30), 1, ["--size", "20x20", "--fit", "within"]),
    ("stretch rounded", (57, 44), 1, ["--size", "30x50", "--fit", "stretch", "--round"]),
    ("stretch turned", (30, 40), 6, ["--size", "50x20", "--fit", "stretch"]),
    ("crop centred, odd cut", (57, 44), 1, ["--size", "31x32", "--fit", "crop"]),
    ("crop top-left, area", (57, 44), 1,
     ["--size", "32x32", "--fit", "crop", "--anchor", "top-left", "--interpolation", "area"]),
    ("crop turned", (30, 40), 6, ["--size", "30x20", "--fit", "crop"]),
    ("crop rounded", (57, 44), 1, ["--size", "40x25", "--fit", "crop", "--round"]),
    ("crop least visibility", (57, 44), 1,
     ["--size", "32x32", "--fit", "crop", "--min-visibility", "0.6"]),
    ("min side", (57, 44), 1, ["--min-side", "30"]),
    ("min side, max side", (101, 220), 1, ["--min-side", "800", "--max-side", "1333"]),
    ("min side, max side, no upscale", (70, 200), 1,
     ["--min-side", "80", "--max-side", "133", "--no-upscale"]),
    ("min side kept, no upscale", (57, 44), 1, ["--min-side", "60", "--no-upscale"]),
]


@pytest.mark.parametrize("size, orientation, args", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_each_mode_against_the_reference(tmp_path, size, orientation, args):
    w, h = size
    root = tmp_path / "in"
    xml, masks = make_root(root, w, h, orientation)
    out = tmp_path / "out"
    result = run_cli(*args, root, out)
    assert result.returncode == 0, result.stderr
    g = reference_geometry(w, h, args)
    g["input"] = (w, h)
    out_w, out_h = g["out"]
    assert result.stdout == f"1/1 a.xml: {w}x{h} -> {out_w}x{out_h}\n"

    image = cv2.imread(str(root / "JPEGImages" / "a.jpg"))
    assert image.shape[:2] == (h, w)
    resized = cv2.resize(image, g["scaled"],
                         interpolation=INTERPOLATIONS[option(args, "--interpolation", "linear")])
    pad = [int(v) for v in option(args, "--pad-value", "114").split(",")]
    fill = pad[::-1] if len(pad) == 3 else pad * 3
    expected_image = placed(resized, g, np.array(fill, np.uint8))
    ok, encoded = cv2.imencode(".jpg", expected_image, [cv2.IMWRITE_JPEG_QUALITY, 95])
    assert (out / "JPEGImages" / "a.jpg").read_bytes() == encoded.tobytes()

    tree = ET.parse(out / "Annotations" / "a.xml")
    assert (tree.findtext("size/width"), tree.findtext("size/height")) == (str(out_w), str(out_h))
    objects, removed = expected_objects(xml, g, "--round" in args,
                                        float(option(args, "--min-visibility", "0")))
    assert read_objects(out / "Annotations" / "a.xml") == objects
    noun = "object was" if len(removed) == 1 else "objects were"
    assert result.stderr == (f"morvane: {len(removed)} {noun} cropped out\n" if removed else "")

    for folder, indices in masks.items():
        expected = indices[np.ix_(sources(h, g["scaled"][1]), sources(w, g["scaled"][0]))]
        expected = placed(expected, g, 255)
        if folder == "SegmentationObject":
            expected = renumbered(expected, removed)
        with Image.open(root / folder / "a.png") as given, \
                Image.open(out / folder / "a.png") as got:
            assert got.mode == "P" and got.size == (out_w, out_h), folder
            palette = given.getpalette()
            if g.get("fit") == "pad":  # extended so that 255 is an entry
                palette += [0] * (768 - len(palette))
            assert got.getpalette() == palette, folder
            assert got.info.get("transparency") == given.info.get("transparency"), folder
            assert np.array_equal(np.asarray(got), expected), folder


def test_the_worked_examples(tmp_path):
    """500x375 with the box (48, 240, 195, 371) to 640x640, padded and cropped."""
    root = tmp_path / "in"
    for folder in ("JPEGImages", "Annotations"):
        (root / folder).mkdir(parents=True)
    cv2.imwrite(str(root / "JPEGImages" / "a.jpg"), photo(500, 375, 1))
    (root / "Annotations" / "a.xml").write_text(
        "<annotation><object><name>dog</name><bndbox><xmin>48</xmin><ymin>240</ymin>"
        "<xmax>195</xmax><ymax>371</ymax></bndbox></object></annotation>")
    for fit, box, truncated in [("pad", [61, 387, 249, 554], None),
                                ("crop", [0, 409, 226, 633], "1")]:
        out = tmp_path / fit
        result = run_cli("--size", "640x640", "--fit", fit, root, out)
        assert result.returncode == 0, result.stderr
        [(name, got, cut, parts, points)] = read_objects(out / "Annotations" / "a.xml")
        assert (got, cut) == (box, truncated), fit


def test_least_visibility_is_the_decimal_written(tmp_path):
    """At factor 1, 20x10 cropped to 10x10 keeps x 5..15: a box of 100
    pixels keeping 7 stays at 0.07; one of 99 keeping 6 goes."""
    root = tmp_path / "in"
    for folder in ("JPEGImages", "Annotations"):
        (root / folder).mkdir(parents=True)
    cv2.imwrite(str(root / "JPEGImages" / "a.jpg"), photo(20, 10, 1))
    boxes = [(-88, 0, 12, 1), (-88, 2, 11, 3)]
    (root / "Annotations" / "a.xml").write_text("<annotation>" + "".join(
        f"<object><name>o{i}</name><bndbox><xmin>{b[0]}</xmin><ymin>{b[1]}</ymin>"
        f"<xmax>{b[2]}</xmax><ymax>{b[3]}</ymax></bndbox></object>"
        for i, b in enumerate(boxes)) + "</annotation>")
    for least, kept in [("0.07", ["o0"]), ("0.0700", ["o0"]), ("0.0701", []), ("0", ["o0", "o1"])]:
        out = tmp_path / least
        result = run_cli("--size", "10x10", "--fit", "crop", "--min-visibility", least, root, out)
        assert result.returncode == 0, result.stderr
        names = [obj[0] for obj in read_objects(out / "Annotations" / "a.xml")]
        assert names == kept, least


# (options, the message after "morvane: "); each exits 2 before anything is touched.
USAGE_ERRORS = [
    (["--fit", "pad", "in", "out"], "--fit needs --size"),
    (["--size", "640x640", "in", "out"], "--size needs --fit: stretch, within, pad or crop"),
    (["--size", "640x640", "--fit", "pad", "in", "out", "0.5"],
     "give SCALE or --size, not both (SCALE '0.5')"),
    (["--min-side", "600", "in", "out", "0.5"], "give SCALE or --min-side, not both (SCALE '0.5')"),
    (["--size", "640x640", "--fit", "pad", "--max-side", "600", "in", "out"],
     "--max-side does not go with --size"),
    (["--size", "640x640", "--fit", "pad", "--min-side", "600", "in", "out"],
     "--min-side does not go with --size"),
    (["--size", "0x640", "--fit", "pad", "in", "out"],
     "--size must be WxH, each side a whole number from 1 to 65500, not '0x640'"),
    (["--size", "640x65501", "--fit", "pad", "in", "out"],
     "--size must be WxH, each side a whole number from 1 to 65500, not '640x65501'"),
    (["--size", "640", "--fit", "pad", "in", "out"],
     "--size must be WxH, each side a whole number from 1 to 65500, not '640'"),
    (["--size", "640x640", "--fit", "fill", "in", "out"],
     "--fit must be stretch, within, pad or crop, not 'fill'"),
    (["--size", "640x640", "--fit", "pad", "--pad-value", "256", "in", "out"],
     "--pad-value must be a whole number from 0 to 255, or three of them (R,G,B), not '256'"),
    (["--size", "640x640", "--fit", "pad", "--pad-value", "1,2", "in", "out"],
     "--pad-value must be a whole number from 0 to 255, or three of them (R,G,B), not '1,2'"),
    (["--size", "640x640", "--fit", "crop", "--pad-value", "0", "in", "out"],
     "--pad-value needs --fit pad"),
    (["--size", "640x640", "--fit", "within", "--anchor", "top-left", "in", "out"],
     "--anchor needs --fit pad or --fit crop"),
    (["--size", "640x640", "--fit", "pad", "--anchor", "middle", "in", "out"],
     "--anchor must be center or top-left, not 'middle'"),
    (["--size", "640x640", "--fit", "crop", "--min-visibility", "1.5", "in", "out"],
     "--min-visibility must be from 0 to 1, not '1.5'"),
    (["--size", "640x640", "--fit", "crop", "--min-visibility", "-0.1", "in", "out"],
     "--min-visibility must be from 0 to 1, not '-0.1'"),
    (["--size", "640x640", "--fit", "pad", "--min-visibility", "0.5", "in", "out"],
     "--min-visibility needs --fit crop"),
    (["--size", "640x640", "--fit", "stretch", "--no-upscale", "in", "out"],
     "--no-upscale does not go with --fit stretch"),
    (["--size", "640x640", "--fit", "crop", "--no-upscale", "in", "out"],
     "--no-upscale does not go with --fit crop"),
    (["--min-side", "800", "--max-side", "800", "in", "out"], "--max-side must be more than --min-side"),
    (["--min-side", "0", "in", "out"], "--min-side must be a whole number from 1 to 65500, not '0'"),
]


@pytest.mark.parametrize("args, message", USAGE_ERRORS, ids=lambda case: str(case))
def test_usage_errors(tmp_path, args, message):
    result = run_cli(*args, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (
        2, f"morvane: {message}\nTry 'morvane --help'.\n")
    assert list(tmp_path.iterdir()) == []


# (input size, options, the reason the sample fails)
FAILURES = [
    ((641, 1), ["--size", "640x640", "--fit", "within"], "output size 640x0 has no pixels"),
    ((641, 1), ["--size", "640x640", "--fit", "pad"], "scaled size 640x0 has no pixels"),
    ((641, 1), ["--size", "640x640", "--fit", "crop"],
     "scaled size 410240x640, before the crop, exceeds the JPEG limit of 65500 pixels a side"),
    ((1, 200), ["--min-side", "400"],
     "output size 400x80000 exceeds the JPEG limit of 65500 pixels a side"),
]


@pytest.mark.parametrize("size, args, reason", FAILURES, ids=lambda case: str(case))
def test_sides_out_of_range_fail_their_sample(tmp_path, size, args, reason):
    root = tmp_path / "in"
    for folder in ("JPEGImages", "Annotations"):
        (root / folder).mkdir(parents=True)
    cv2.imwrite(str(root / "JPEGImages" / "a.jpg"), photo(*size, 1))
    (root / "Annotations" / "a.xml").write_text("<annotation/>")
    result = run_cli(*args, root, tmp_path / "out")
    image = root / "JPEGImages" / "a.jpg"
    assert result.returncode == 1
    assert f"cannot resize image {image}: {reason}" in result.stderr


def load_module():
    loader = importlib.machinery.ExtensionFileLoader("morvane", module_path("py3"))
    spec = importlib.util.spec_from_loader("morvane", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def morvane():
    return load_module()


# (keywords, the command line's options for the same run)
MODULE_RUNS = [
    ({"size": (64, 48), "fit": "pad", "pad_value": (10, 20, 30), "anchor": "top-left"},
     ["--size", "64x48", "--fit", "pad", "--pad-value", "10,20,30", "--anchor", "top-left"]),
    ({"size": (61, 60), "fit": "pad", "pad_value": 0, "upscale": False},
     ["--size", "61x60", "--fit", "pad", "--pad-value", "0", "--no-upscale"]),
    ({"size": (31, 32), "fit": "crop", "min_visibility": 0.6},
     ["--size", "31x32", "--fit", "crop", "--min-visibility", "0.6"]),
    ({"size": (30, 50), "fit": "stretch"}, ["--size", "30x50", "--fit", "stretch"]),
    ({"size": (20, 20), "fit": "within"}, ["--size", "20x20", "--fit", "within"]),
    ({"min_side": 30, "max_side": 40}, ["--min-side", "30", "--max-side", "40"]),
]


@pytest.mark.parametrize("keywords, flags", MODULE_RUNS, ids=lambda case: str(case))
def test_the_module_s_keywords_do_what_the_options_do(morvane, tmp_path, capfd, keywords, flags):
    root = tmp_path / "in"
    make_root(root, 57, 44, 1)
    cli = run_cli(*flags, root, tmp_path / "cli")
    assert cli.returncode == 0, cli.stderr
    capfd.readouterr()
    assert morvane.resize_dataset(str(root), str(tmp_path / "module"), None, **keywords) is None
    printed = capfd.readouterr()
    assert (printed.out, printed.err) == (cli.stdout, cli.stderr)
    assert tree_bytes(tmp_path / "module") == tree_bytes(tmp_path / "cli")


# (keywords, the exception, its message after "resize_dataset() ")
MODULE_ERRORS = [
    ({"fit": "pad"}, ValueError, "fit needs size"),
    ({"size": (640, 640)}, ValueError, "size needs fit: stretch, within, pad or crop"),
    ({"size": (640, 640), "fit": "pad", "max_side": 600}, ValueError,
     "max_side does not go with size"),
    ({"size": (640, 0), "fit": "pad"}, ValueError,
     "size must be (width, height), each side from 1 to 65500, not 0"),
    ({"size": [640, 640], "fit": "pad"}, TypeError, "size must be a tuple (width, height)"),
    ({"size": (640, 640), "fit": "fill"}, ValueError,
     "fit must be stretch, within, pad or crop, not 'fill'"),
    ({"size": (640, 640), "fit": "pad", "pad_value": 256}, ValueError,
     "pad_value must be from 0 to 255, or three of them (r, g, b), not 256"),
    ({"size": (640, 640), "fit": "pad", "pad_value": (1, 2)}, TypeError,
     "pad_value must be an integer or a tuple (r, g, b)"),
    ({"size": (640, 640), "fit": "crop", "pad_value": 0}, ValueError,
     'pad_value needs fit="pad"'),
    ({"size": (640, 640), "fit": "within", "anchor": "center"}, ValueError,
     'anchor needs fit="pad" or fit="crop"'),
    ({"size": (640, 640), "fit": "pad", "anchor": "middle"}, ValueError,
     "anchor must be center or top-left, not 'middle'"),
    ({"size": (640, 640), "fit": "crop", "min_visibility": 1.5}, ValueError,
     "min_visibility must be from 0 to 1, not 1.5"),
    ({"size": (640, 640), "fit": "pad", "min_visibility": 0.5}, ValueError,
     'min_visibility needs fit="crop"'),
    ({"size": (640, 640), "fit": "crop", "upscale": False}, ValueError,
     'upscale=False does not go with fit="crop"'),
    ({"min_side": 800, "max_side": 800}, ValueError, "max_side must be more than min_side"),
    ({"min_side": 0}, ValueError, "min_side must be from 1 to 65500, not 0"),
]


@pytest.mark.parametrize("keywords, kind, message", MODULE_ERRORS, ids=lambda case: str(case))
def test_the_module_refuses_what_the_command_line_refuses(morvane, tmp_path, keywords, kind,
                                                          message):
    with pytest.raises(kind) as raised:
        morvane.resize_dataset(str(tmp_path / "in"), str(tmp_path / "out"), None, **keywords)
    assert str(raised.value) == "resize_dataset() " + message
    with pytest.raises(TypeError) as raised:
        morvane.resize_dataset(str(tmp_path / "in"), str(tmp_path / "out"), 0.5,
                               size=(640, 640), fit="pad")
    assert str(raised.value) == "resize_dataset() resize_scale must be None when size is given"
    assert list(tmp_path.iterdir()) == []


def test_shards_and_resume_refuse_to_mix_modes(tmp_path):
    root = make_dataset(tmp_path / "in", 8)
    out = tmp_path / "out"
    pad = ["--size", "64x64", "--fit", "pad"]
    first = run_cli("-q", "--shard", "0/2", *pad, root, out)
    assert first.returncode == 0, first.stderr
    assert (out / ".morvane-run").read_text().splitlines()[0].endswith(" size=64x64 fit=pad")
    for other in (["--size", "64x64", "--fit", "crop"], ["--size", "64x64", "--fit", "stretch"],
                  pad + ["--anchor", "top-left"], pad + ["--pad-value", "0"],
                  ["--min-side", "64"]):
        for how in (["--shard", "1/2"], ["--resume"]):
            refused = run_cli("-q", *how, *other, root, out)
            assert refused.returncode == 2, (other, how)
            assert "records a run with other arguments" in refused.stderr, (other, how)
    # The defaults spelt out are the same run.
    same = run_cli("-q", "--shard", "1/2", *pad, "--anchor", "center", "--pad-value", "114",
                   root, out)
    assert same.returncode == 0, same.stderr
    whole = run_cli("-q", *pad, root, tmp_path / "whole")
    assert tree_bytes(out) == tree_bytes(tmp_path / "whole")


@pytest.mark.parametrize("args", [c[3] for c in CASES if c[2] == 1],
                         ids=[c[0] for c in CASES if c[2] == 1])
def test_torchvision_reads_every_mode_s_output(tmp_path, args):
    datasets = pytest.importorskip("torchvision.datasets",
                                   reason="torchvision is not installed (python3-torchvision)")
    root = tmp_path / "in"
    make_root(root, 57, 44, 1)
    (root / "ImageSets" / "Main").mkdir(parents=True)
    (root / "ImageSets" / "Segmentation").mkdir(parents=True)
    (root / "ImageSets" / "Main" / "train.txt").write_text("a\n")
    (root / "ImageSets" / "Segmentation" / "train.txt").write_text("a\n")
    voc = tmp_path / "out" / "VOCdevkit" / "VOC2012"
    result = run_cli(*args, root, voc)
    assert result.returncode == 0, result.stderr
    [(image, target)] = datasets.VOCDetection(str(tmp_path / "out"), year="2012",
                                              image_set="train")
    size = target["annotation"]["size"]
    assert image.size == (int(size["width"]), int(size["height"]))
    objects = target["annotation"]["object"]
    objects = objects if isinstance(objects, list) else [objects]
    if "crop" in args:
        # Boxes inside their input lie inside the output image.
        for obj in objects:
            if obj["name"] in ("person", "corner") and "bndbox" in obj:
                box = [int(obj["bndbox"][c]) for c in ("xmin", "ymin", "xmax", "ymax")]
                assert 0 <= box[0] <= box[2] <= image.size[0], obj
                assert 0 <= box[1] <= box[3] <= image.size[1], obj
    [(segmented, mask)] = datasets.VOCSegmentation(str(tmp_path / "out"), year="2012",
                                                   image_set="train")
    assert (mask.mode, mask.size) == ("P", segmented.size) == ("P", image.size)


# (the grey or colour form of each mask, as channels and type; what a pad fills it with)
PAD_FORMS = [((1, np.uint8), 255), ((1, np.uint16), 65535), ((3, np.uint8), 0),
             ((4, np.uint16), 0), ((2, np.uint8), 0)]


@pytest.mark.parametrize("form, fill", PAD_FORMS, ids=lambda case: str(case))
def test_grey_and_colour_masks_pad_with_their_form_s_value(tmp_path, form, fill):
    (channels, dtype) = form
    w, h = 40, 30
    root = tmp_path / "in"
    for folder in ("JPEGImages", "Annotations", "SegmentationClass"):
        (root / folder).mkdir(parents=True)
    cv2.imwrite(str(root / "JPEGImages" / "a.jpg"), photo(w, h, 1))
    (root / "Annotations" / "a.xml").write_text("<annotation/>")
    given = pattern_samples(w, h, channels, dtype, seed=3)
    (root / "SegmentationClass" / "a.png").write_bytes(mask_png(given))
    args = ["--size", "50x50", "--fit", "pad"]
    result = run_cli(*args, root, tmp_path / "out")
    assert result.returncode == 0, result.stderr
    g = reference_geometry(w, h, args)
    expected = placed(given[np.ix_(sources(h, g["scaled"][1]), sources(w, g["scaled"][0]))], g,
                      fill)
    samples, depth, colour_type = read_mask_png(tmp_path / "out" / "SegmentationClass" / "a.png")
    assert (depth, colour_type) == (np.dtype(dtype).itemsize * 8, COLOUR_TYPES[channels])
    assert np.array_equal(samples, expected)


def test_shrink_on_load_goes_with_the_modes_where_the_factors_allow(tmp_path):
    """Stretch shrinks on load only where both factors are at most 1/2;
    sizes and coordinates are the exact run's in every mode."""
    root = tmp_path / "in"
    xml, _ = make_root(root, 400, 300, 1)
    for args, shrinks in [(["--size", "100x200", "--fit", "stretch"], False),
                          (["--size", "100x100", "--fit", "stretch"], True),
                          (["--size", "100x100", "--fit", "pad"], True),
                          (["--size", "100x100", "--fit", "crop"], True)]:
        exact, shrunk = tmp_path / "exact", tmp_path / "shrunk"
        for out, extra in ((exact, []), (shrunk, ["--shrink-on-load"])):
            result = run_cli(*args, *extra, root, out)
            assert result.returncode == 0, result.stderr
        for folder, name in (("Annotations", "a.xml"), ("SegmentationClass", "a.png"),
                             ("SegmentationObject", "a.png")):
            assert (shrunk / folder / name).read_bytes() == (exact / folder / name).read_bytes()
        images = [cv2.imread(str(out / "JPEGImages" / "a.jpg")) for out in (exact, shrunk)]
        assert images[0].shape == images[1].shape, args
        assert (not np.array_equal(*images)) == shrinks, args
        assert cv2.PSNR(*images) > 30, args
        for out in (exact, shrunk):
            shutil.rmtree(out)
