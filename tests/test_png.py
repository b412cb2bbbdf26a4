"""PNG images, which morvane decodes through libpng itself: the pixels
OpenCV's decoder gives, whatever the PNG's form, and nothing inflated past
the last row."""
import io
import struct
import zlib

import cv2
import numpy
import pytest
from PIL import Image

from conftest import run_cli


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def interlaced_rgb_png(pixels):
    """An Adam7-interlaced 8-bit RGB PNG of `pixels` (height x width x 3,
    RGB), each reduced row unfiltered."""
    height, width, _ = pixels.shape
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
              (0, 1, 1, 2)]
    raw = b""
    for x0, y0, dx, dy in passes:
        reduced = pixels[y0::dy, x0::dx]
        if reduced.size:
            for row in reduced:
                raw += b"\x00" + row.tobytes()
    head = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 1)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw)) +
            chunk(b"IEND", b""))


def png_forms():
    """PNGs of every colour type and bit depth libpng reads, each of a
    pattern with every pixel different."""
    height, width = 13, 21
    y, x = numpy.mgrid[0:height, 0:width]
    rgb = numpy.stack([(x * 12) % 256, (y * 19) % 256, (x * y * 7) % 256], -1).astype(numpy.uint8)
    grey = ((x * 11 + y * 17) % 256).astype(numpy.uint8)
    alpha = ((x * 5 + y * 3) % 256).astype(numpy.uint8)

    def pillow(image, **options):
        out = io.BytesIO()
        image.save(out, "PNG", **options)
        return out.getvalue()

    palette = Image.fromarray((grey % 16).astype(numpy.uint8), "L").convert("P")
    palette.putpalette([v for i in range(16) for v in (i * 16, 255 - i * 9, i * 5)])
    forms = {
        "rgb": pillow(Image.fromarray(rgb, "RGB")),
        "rgba": pillow(Image.fromarray(numpy.dstack([rgb, alpha]), "RGBA")),
        "grey": pillow(Image.fromarray(grey, "L")),
        "grey-alpha": pillow(Image.fromarray(numpy.dstack([grey, alpha]), "LA")),
        "grey-1-bit": pillow(Image.fromarray(grey > 127).convert("1")),
        "grey-16-bit": cv2.imencode(".png", grey.astype(numpy.uint16) * 257 + x.astype(numpy.uint16))[1].tobytes(),
        "rgb-16-bit": cv2.imencode(".png", rgb.astype(numpy.uint16) * 251)[1].tobytes(),
        "palette-4-bit": pillow(palette, bits=4),
        "palette-transparent": pillow(palette, transparency=bytes(range(0, 160, 10))),
        "interlaced": interlaced_rgb_png(rgb),
    }
    exif = Image.Exif()
    exif[0x0112] = 6
    forms["exif-6"] = pillow(Image.fromarray(rgb, "RGB"), exif=exif.tobytes())
    return forms


@pytest.mark.parametrize("form", sorted(png_forms()))
def test_a_png_decodes_to_the_pixels_opencv_gives(tmp_path, form):
    """At scale 1 into PNG, the output holds the decoded pixels unchanged."""
    content = png_forms()[form]
    root = tmp_path / "in"
    (root / "JPEGImages").mkdir(parents=True)
    (root / "Annotations").mkdir()
    (root / "JPEGImages" / "s.png").write_bytes(content)
    (root / "Annotations" / "s.xml").write_text("<annotation></annotation>")
    result = run_cli("-q", root, tmp_path / "out", "1")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    expected = cv2.imdecode(numpy.frombuffer(content, numpy.uint8), cv2.IMREAD_COLOR)
    got = cv2.imread(str(tmp_path / "out" / "JPEGImages" / "s.png"), cv2.IMREAD_COLOR)
    assert got.shape == expected.shape
    assert numpy.array_equal(got, expected)


def png_running_past_its_rows(width, height, colour_type, palette=None):
    """A PNG whose compressed data go on past its rows (with 4 MB of zeros
    in the stream): the first IDAT chunk ends soon after the last row's
    data, the second, which holds the rest, is cut short, and nothing
    follows it. A decoder that inflates past the last row fails on it (or,
    on the whole stream, spends seconds); one that stops there reads it."""
    channels = {2: 3, 3: 1}[colour_type]
    rows = b"".join(b"\x00" + bytes((x * 7 + y) % 4 for x in range(width * channels))
                    for y in range(height))
    stream = zlib.compress(rows + bytes(4 << 20), 9)
    inflater = zlib.decompressobj()
    produced, used = 0, 0
    while produced < len(rows):
        produced += len(inflater.decompress(stream[used:used + 1]))
        used += 1
    first, rest = stream[:used + 2], stream[used + 2:]
    head = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head)
    if palette is not None:
        data += chunk(b"PLTE", palette)
    return data + chunk(b"IDAT", first) + chunk(b"IDAT", rest)[:8 + len(rest) // 2]


@pytest.mark.parametrize("where", ["image", "mask"])
def test_inflating_stops_at_the_last_row(tmp_path, where):
    """Run and check alike, for the image and for a mask."""
    root = tmp_path / "in"
    (root / "JPEGImages").mkdir(parents=True)
    (root / "Annotations").mkdir()
    (root / "Annotations" / "s.xml").write_text(
        "<annotation><size><width>40</width><height>30</height><depth>3</depth></size>"
        "</annotation>")
    if where == "image":
        (root / "JPEGImages" / "s.png").write_bytes(png_running_past_its_rows(40, 30, 2))
    else:
        jpeg = cv2.imencode(".jpg", numpy.zeros((30, 40, 3), numpy.uint8))[1].tobytes()
        (root / "JPEGImages" / "s.jpg").write_bytes(jpeg)
        (root / "SegmentationClass").mkdir()
        (root / "SegmentationClass" / "s.png").write_bytes(
            png_running_past_its_rows(40, 30, 3, bytes(range(12))))
    result = run_cli("-q", root, tmp_path / "out", "0.5")
    assert (result.returncode, result.stderr) == (0, "")
    result = run_cli("--check", root)
    assert (result.returncode, result.stderr) == (0, "")
