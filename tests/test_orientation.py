"""Photos whose EXIF orientation the decoder turns: an object drawn in the
stored pixels, its box, a part box and a point in the annotation, and the
annotation's <size> saying in which frame they were drawn. After a run,
every coordinate must lie on the drawn object in the upright output."""
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from PIL import Image, ImageOps

from conftest import run_cli

STORED_W, STORED_H = 60, 40
GREY, RED, BLUE, GREEN = (128, 128, 128), (255, 0, 0), (0, 0, 255), (0, 255, 0)
# Inclusive 0-based (column, row) corners in the stored pixels, each on
# even starts and odd ends so that chroma subsampling keeps the edges
# wherever a turn moves them (both sides of the stored image are even).
OBJECT = (8, 6, 29, 25)
PART = (12, 10, 19, 15)
POINT = (40, 28, 43, 31)

# Orientations 2 to 4 keep the size, so a <size> there cannot say the
# boxes were drawn upright: those rows are the stored size's.
ROWS = [(orientation, frame) for orientation in range(1, 9)
        for frame in ("stored", "upright", "absent")
        if not (frame == "upright" and 2 <= orientation <= 4)]


def stored_image(orientation):
    pixels = np.full((STORED_H, STORED_W, 3), GREY, dtype=np.uint8)
    for (c0, r0, c1, r1), colour in ((OBJECT, RED), (PART, BLUE), (POINT, GREEN)):
        pixels[r0:r1 + 1, c0:c1 + 1] = colour
    image = Image.fromarray(pixels)
    exif = Image.Exif()
    exif[0x0112] = orientation
    return image, exif


def found(pixels, colour):
    """The VOC box (1-based, inclusive) of the pixels nearest `colour`."""
    palette = np.array([GREY, RED, BLUE, GREEN], dtype=np.int32)
    distances = ((pixels[:, :, None, :].astype(np.int32) - palette) ** 2).sum(axis=3)
    rows, columns = np.nonzero(distances.argmin(axis=2) == [GREY, RED, BLUE, GREEN].index(colour))
    return (columns.min() + 1, rows.min() + 1, columns.max() + 1, rows.max() + 1)


def annotation(size, object_box, part_box, point):
    size_xml = "" if size is None else (
        f"<size><width>{size[0]}</width><height>{size[1]}</height><depth>3</depth></size>")
    box = "<bndbox><xmin>{}</xmin><ymin>{}</ymin><xmax>{}</xmax><ymax>{}</ymax></bndbox>"
    return (f"<annotation>{size_xml}<object><name>person</name>{box.format(*object_box)}"
            f"<part><name>head</name>{box.format(*part_box)}</part>"
            f"<point><x>{point[0]}</x><y>{point[1]}</y></point></object></annotation>")


def write_row(root, base, orientation, frame):
    """The sample, its coordinates drawn on the stored pixels or, for the
    frame "upright", on the image turned upright."""
    image, exif = stored_image(orientation)
    image.save(root / "JPEGImages" / f"{base}.jpg", "JPEG", quality=100, subsampling=0,
               exif=exif.tobytes())
    drawn = np.asarray(image)
    if frame == "upright":
        image.info["exif"] = exif.tobytes()
        drawn = np.asarray(ImageOps.exif_transpose(image))
    size = None if frame == "absent" else (drawn.shape[1], drawn.shape[0])
    point = found(drawn, GREEN)[:2]
    (root / "Annotations" / f"{base}.xml").write_text(
        annotation(size, found(drawn, RED), found(drawn, BLUE), point))


def coordinates(xml_file):
    tree = ET.parse(xml_file).getroot()
    obj = tree.find("object")

    def box(element):
        return tuple(int(element.find(name).text) for name in ("xmin", "ymin", "xmax", "ymax"))

    size = tree.find("size")
    return {
        "size": None if size is None else (int(size.find("width").text),
                                           int(size.find("height").text)),
        "object": box(obj.find("bndbox")),
        "part": box(obj.find("part").find("bndbox")),
        "point": (int(obj.find("point").find("x").text), int(obj.find("point").find("y").text)),
    }


@pytest.fixture(scope="module")
def outputs(tmp_path_factory):
    """One dataset of every row, run at 1 and at 0.5."""
    root = tmp_path_factory.mktemp("exif") / "in"
    (root / "JPEGImages").mkdir(parents=True)
    (root / "Annotations").mkdir()
    for orientation, frame in ROWS:
        write_row(root, f"o{orientation}-{frame}", orientation, frame)
    runs = {}
    for factor in ("1", "0.5"):
        out = root.parent / f"out-{factor}"
        result = run_cli("--quiet", root, out, factor)
        assert result.returncode == 0, result.stderr
        runs[factor] = out
    return runs


@pytest.mark.parametrize("orientation, frame", ROWS, ids=[f"{o}-{f}" for o, f in ROWS])
def test_every_coordinate_lands_on_the_drawn_object(outputs, orientation, frame):
    base = f"o{orientation}-{frame}"
    out = outputs["1"]
    pixels = np.asarray(Image.open(out / "JPEGImages" / f"{base}.jpg").convert("RGB"))
    upright = (STORED_H, STORED_W) if orientation >= 5 else (STORED_W, STORED_H)
    assert (pixels.shape[1], pixels.shape[0]) == upright
    written = coordinates(out / "Annotations" / f"{base}.xml")
    assert written["size"] == (None if frame == "absent" else upright)
    assert written["object"] == found(pixels, RED)
    assert written["part"] == found(pixels, BLUE)
    x0, y0, x1, y1 = found(pixels, GREEN)
    assert x0 <= written["point"][0] <= x1 and y0 <= written["point"][1] <= y1


@pytest.mark.parametrize("orientation, frame", ROWS, ids=[f"{o}-{f}" for o, f in ROWS])
def test_halved_they_are_the_upright_coordinates_halved(outputs, orientation, frame):
    base = f"o{orientation}-{frame}"
    full = coordinates(outputs["1"] / "Annotations" / f"{base}.xml")
    half = coordinates(outputs["0.5"] / "Annotations" / f"{base}.xml")
    for name in ("object", "part", "point"):
        assert half[name] == tuple(int(value * 0.5) for value in full[name]), name
