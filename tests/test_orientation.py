"""Photos whose EXIF orientation the decoder turns: an object drawn in the
stored pixels, its box, a part box and a point in the annotation, and the
annotation's <size> saying in which frame they were drawn. After a run,
every coordinate must lie on the drawn object in the upright output. And
the orientation a run finds is the one OpenCV's decoders turn by."""
import io
import re
import struct
import xml.etree.ElementTree as ET
import zlib

import cv2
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
# boxes were drawn upright: those rows are the stored size's. Each in the
# formats whose decoders turn images.
ROWS = [(orientation, frame, fmt) for orientation in range(1, 9)
        for frame in ("stored", "upright", "absent")
        for fmt in ("JPEG", "PNG", "TIFF")
        if not (frame == "upright" and 2 <= orientation <= 4)]
ROW_IDS = [f"{o}-{frame}-{fmt}" for o, frame, fmt in ROWS]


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


def save(image, exif, fmt, file):
    if fmt == "JPEG":
        image.save(file, "JPEG", quality=100, subsampling=0, exif=exif.tobytes())
    elif fmt == "PNG":
        image.save(file, "PNG", exif=exif.tobytes())
    else:
        image.save(file, "TIFF", tiffinfo={0x0112: exif[0x0112]})


def write_row(root, base, orientation, frame, fmt):
    """The sample, its coordinates drawn on the stored pixels or, for the
    frame "upright", on the image turned upright; the image's content in
    `fmt`, whatever its name says."""
    image, exif = stored_image(orientation)
    save(image, exif, fmt, root / "JPEGImages" / f"{base}.jpg")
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
    for orientation, frame, fmt in ROWS:
        write_row(root, f"o{orientation}-{frame}-{fmt}", orientation, frame, fmt)
    runs = {}
    for factor in ("1", "0.5"):
        out = root.parent / f"out-{factor}"
        result = run_cli("--quiet", root, out, factor)
        assert result.returncode == 0, result.stderr
        runs[factor] = out
    return runs


@pytest.mark.parametrize("orientation, frame, fmt", ROWS, ids=ROW_IDS)
def test_every_coordinate_lands_on_the_drawn_object(outputs, orientation, frame, fmt):
    base = f"o{orientation}-{frame}-{fmt}"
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


@pytest.mark.parametrize("orientation, frame, fmt", ROWS, ids=ROW_IDS)
def test_halved_they_are_the_upright_coordinates_halved(outputs, orientation, frame, fmt):
    base = f"o{orientation}-{frame}-{fmt}"
    full = coordinates(outputs["1"] / "Annotations" / f"{base}.xml")
    half = coordinates(outputs["0.5"] / "Annotations" / f"{base}.xml")
    for name in ("object", "part", "point"):
        assert half[name] == tuple(int(value * 0.5) for value in full[name]), name


def chunk(kind, body, crc=None):
    crc = zlib.crc32(kind + body) if crc is None else crc
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", crc)


def exif_body(orientation):
    exif = Image.Exif()
    exif[0x0112] = orientation
    return exif.tobytes()[6:]  # without "Exif\0\0", as a PNG holds it


# The stored pixels of every image below, in lossless formats.
PIXELS = np.random.default_rng(1).integers(0, 256, (5, 7, 3), dtype=np.uint8)


def png_with(before=(), after=()):
    """A PNG whose eXIf chunks are `before` and `after` its image data."""
    plain = io.BytesIO()
    Image.fromarray(PIXELS).save(plain, "PNG")
    data = plain.getvalue()
    idat = data.index(b"IDAT") - 4
    iend = data.index(b"IEND") - 4
    return data[:idat] + b"".join(before) + data[idat:iend] + b"".join(after) + data[iend:]


def tiff_with(orientation):
    out = io.BytesIO()
    Image.fromarray(PIXELS).save(out, "TIFF", tiffinfo={0x0112: orientation})
    return out.getvalue()


ORIENTATION_CONTENT = [
    ("PNG before the image data", png_with(before=[chunk(b"eXIf", exif_body(6))])),
    ("PNG after the image data", png_with(after=[chunk(b"eXIf", exif_body(8))])),
    ("PNG before wins", png_with(before=[chunk(b"eXIf", exif_body(3))],
                                 after=[chunk(b"eXIf", exif_body(6))])),
    ("PNG the first before wins",
     png_with(before=[chunk(b"eXIf", exif_body(5)), chunk(b"eXIf", exif_body(7))])),
    ("PNG a damaged one gives way",
     png_with(before=[chunk(b"eXIf", exif_body(5), crc=1), chunk(b"eXIf", exif_body(7))])),
    ("PNG another byte order gives way",
     png_with(before=[chunk(b"eXIf", b"IM" + exif_body(2)[2:])],
              after=[chunk(b"eXIf", exif_body(4))])),
    ("PNG too short", png_with(before=[chunk(b"eXIf", b"I")])),
    ("PNG none", png_with()),
    ("TIFF 6", tiff_with(6)),
    ("TIFF 2", tiff_with(2)),
    ("TIFF 9, out of range", tiff_with(9)),
    ("WebP, whose decoder ignores it", None),
]


def webp_with_exif():
    exif = Image.Exif()
    exif[0x0112] = 6
    out = io.BytesIO()
    Image.fromarray(PIXELS).save(out, "WEBP", lossless=True, exif=exif.tobytes())
    return out.getvalue()


def turned_by(content):
    """The orientation OpenCV's decoder turned `content`, of PIXELS, by (1:
    none)."""
    decoded = cv2.imdecode(np.frombuffer(content, np.uint8), cv2.IMREAD_COLOR)
    stored = PIXELS[:, :, ::-1]
    turns = {1: lambda a: a, 2: lambda a: a[:, ::-1], 3: lambda a: a[::-1, ::-1],
             4: lambda a: a[::-1], 5: lambda a: a.transpose(1, 0, 2),
             6: lambda a: a.transpose(1, 0, 2)[:, ::-1],
             7: lambda a: a.transpose(1, 0, 2)[::-1, ::-1],
             8: lambda a: a.transpose(1, 0, 2)[::-1]}
    found = [o for o, turn in turns.items()
             if turn(stored).shape == decoded.shape and (turn(stored) == decoded).all()]
    assert len(found) == 1
    return found[0]


@pytest.mark.parametrize("what, content", ORIENTATION_CONTENT,
                         ids=[row[0] for row in ORIENTATION_CONTENT])
def test_the_orientation_a_run_finds_is_the_one_the_decoder_turns_by(tmp_path, what, content):
    if content is None:
        content = webp_with_exif()
    root = tmp_path / "in"
    (root / "JPEGImages").mkdir(parents=True)
    (root / "Annotations").mkdir()
    (root / "JPEGImages" / "a.jpg").write_bytes(content)
    (root / "Annotations" / "a.xml").write_text("<annotation/>")
    result = run_cli("--check", root)
    said = re.search(r"EXIF orientation (\d+) turns", result.stdout)
    assert (int(said.group(1)) if said else 1) == turned_by(content)
