"""Generates JPEG files of many kinds from a few seed images, with Pillow,
cjpeg and jpegtran, for comparing decoders. make_corpus(dir) returns
{file name: kind}, where kind says what our libjpeg decoder should do with
it: "direct" for content it decodes, "opencv" for content it leaves to
OpenCV, "corrupt" for content it refuses as losing pixels. "direct-whole"
is content it decodes whole where OpenCV does not: all of the image's data
is there but the end marker is missing, and OpenCV, waiting for more data,
repeats rows instead of decoding the last ones."""
import io
import shutil
import struct
import subprocess

import numpy as np
from PIL import Image

from conftest import RACCOON, SAMPLE


def seeds():
    images = {"gradient": gradient(97, 61)}
    for path in sorted((SAMPLE / "JPEGImages").glob("*.jpg"))[:2]:
        images[path.stem] = Image.open(path).convert("RGB")
    if RACCOON.is_dir():
        path = sorted((RACCOON / "JPEGImages").glob("*.jpg"))[0]
        images["raccoon"] = Image.open(path).convert("RGB")
    return images


def gradient(width, height):
    y, x = np.mgrid[0:height, 0:width]
    rgb = np.stack([x * 255 // max(width - 1, 1), y * 255 // max(height - 1, 1),
                    (x * 7 + y * 13) % 256], axis=-1).astype(np.uint8)
    return Image.fromarray(rgb)


def pillow_jpeg(image, **options):
    out = io.BytesIO()
    image.save(out, "JPEG", **options)
    return out.getvalue()


def tool_jpeg(tool, args, data):
    return subprocess.run([tool, *args], input=data, capture_output=True, check=True).stdout


def ppm(image):
    out = io.BytesIO()
    image.save(out, "PPM")
    return out.getvalue()


# ---- EXIF segments ---------------------------------------------------------

def with_app1(jpeg, *payloads):
    segments = b"".join(b"\xff\xe1" + struct.pack(">H", len(p) + 2) + p for p in payloads)
    return jpeg[:2] + segments + jpeg[2:]


def tiff(order, entries, first_ifd=8, padding=b""):
    e = "<" if order == b"II" else ">"
    data = order + struct.pack(e + "HI", 42, first_ifd) + padding
    data += struct.pack(e + "H", len(entries))
    for tag, kind, count, value in entries:
        data += struct.pack(e + "HHI", tag, kind, count) + value
    return data


def short(order, value):
    e = "<" if order == b"II" else ">"
    return struct.pack(e + "HH", value, 0)


def long_(order, value):
    return struct.pack(("<" if order == b"II" else ">") + "I", value)


def exif(order, entries, **kwargs):
    return b"Exif\0\0" + tiff(order, entries, **kwargs)


def exif_variants(base):
    """EXIF orientation in its regular forms and in the odd ones."""
    files = {}
    for order in (b"II", b"MM"):
        o = order.decode()
        for value in range(0, 10):
            files[f"exif-{o}-orientation-{value}"] = with_app1(
                base, exif(order, [(0x112, 3, 1, short(order, value))]))
        files[f"exif-{o}-orientation-65535"] = with_app1(
            base, exif(order, [(0x112, 3, 1, short(order, 65535))]))
        files[f"exif-{o}-orientation-long-65537"] = with_app1(
            base, exif(order, [(0x112, 4, 1, long_(order, 65537))]))
        files[f"exif-{o}-orientation-long-6"] = with_app1(
            base, exif(order, [(0x112, 4, 1, long_(order, 6))]))
        files[f"exif-{o}-two-orientations"] = with_app1(
            base, exif(order, [(0x112, 3, 1, short(order, 6)), (0x112, 3, 1, short(order, 3))]))
        files[f"exif-{o}-ifd-at-10"] = with_app1(
            base, exif(order, [(0x112, 3, 1, short(order, 8))], first_ifd=10, padding=b"\0\0"))
        files[f"exif-{o}-ifd-out-of-range"] = with_app1(
            base, exif(order, [(0x112, 3, 1, short(order, 6))], first_ifd=5000))
        files[f"exif-{o}-bad-resolution-first"] = with_app1(
            base, exif(order, [(0x11A, 5, 1, long_(order, 4000)), (0x112, 3, 1, short(order, 6))]))
        files[f"exif-{o}-bad-resolution-after"] = with_app1(
            base, exif(order, [(0x112, 3, 1, short(order, 6)), (0x11A, 5, 1, long_(order, 4000))]))
        files[f"exif-{o}-resolution-then-orientation"] = with_app1(
            base, exif(order, [(0x11A, 5, 1, long_(order, 8)), (0x112, 3, 1, short(order, 5))]))
        files[f"exif-{o}-long-string-out-of-range"] = with_app1(
            base, exif(order, [(0x10F, 2, 40, long_(order, 9000)), (0x112, 3, 1, short(order, 6))]))
        files[f"exif-{o}-short-string"] = with_app1(
            base, exif(order, [(0x10F, 2, 3, b"ab\0\0"), (0x112, 3, 1, short(order, 7))]))
        files[f"exif-{o}-white-point-wrap"] = with_app1(
            base, exif(order, [(0x13E, 5, 2, long_(order, 0xFFFFFFF8)),
                               (0x112, 3, 1, short(order, 6))]))
        files[f"exif-{o}-truncated-entry"] = with_app1(
            base, exif(order, [(0x112, 3, 1, short(order, 6))])[:-3])
        claims_three = bytearray(exif(order, [(0x11A, 5, 1, long_(order, 8))]))
        claims_three[6 + 8:6 + 10] = struct.pack(("<" if order == b"II" else ">") + "H", 3)
        files[f"exif-{o}-more-entries-than-data"] = with_app1(base, bytes(claims_three))
    files["exif-no-signature"] = with_app1(base, b"XXXXXX" + tiff(b"II", [(0x112, 3, 1, short(b"II", 6))]))
    files["exif-mixed-order-mark"] = with_app1(base, b"Exif\0\0IM*\0\0\0\0\x08")
    files["exif-big-endian-without-order"] = with_app1(
        base, b"Exif\0\0XX" + tiff(b"MM", [(0x112, 3, 1, short(b"MM", 6))])[2:])
    files["exif-empty"] = with_app1(base, b"Exif\0\0")
    files["exif-six-bytes"] = with_app1(base, b"Exif\0")
    files["exif-after-xmp"] = with_app1(
        base, b"http://ns.adobe.com/xap/1.0/\0<x/>", exif(b"II", [(0x112, 3, 1, short(b"II", 6))]))
    files["exif-before-xmp"] = with_app1(
        base, exif(b"II", [(0x112, 3, 1, short(b"II", 6))]), b"http://ns.adobe.com/xap/1.0/\0<x/>")
    return files


def make_corpus(directory):
    kinds = {}

    def put(name, data, kind="direct"):
        (directory / (name + ".jpg")).write_bytes(data)
        kinds[name + ".jpg"] = kind

    cjpeg, jpegtran = shutil.which("cjpeg"), shutil.which("jpegtran")
    for seed_name, image in seeds().items():
        for quality in (75, 95):
            for subsampling, label in ((0, "444"), (1, "422"), (2, "420")):
                name = f"{seed_name}-q{quality}-{label}"
                put(name, pillow_jpeg(image, quality=quality, subsampling=subsampling))
                put(name + "-progressive",
                    pillow_jpeg(image, quality=quality, subsampling=subsampling, progressive=True))
        put(f"{seed_name}-optimized", pillow_jpeg(image, quality=90, optimize=True))
        put(f"{seed_name}-grey", pillow_jpeg(image.convert("L"), quality=90))
        put(f"{seed_name}-grey-progressive",
            pillow_jpeg(image.convert("L"), quality=90, progressive=True))
        put(f"{seed_name}-icc", pillow_jpeg(image, quality=90, icc_profile=b"\0" * 3000))
        put(f"{seed_name}-cmyk", pillow_jpeg(image.convert("CMYK"), quality=90), "opencv")
        if cjpeg and jpegtran:
            source = ppm(image)
            put(f"{seed_name}-440", tool_jpeg(cjpeg, ["-sample", "1x2"], source))
            put(f"{seed_name}-411", tool_jpeg(cjpeg, ["-sample", "4x1"], source))
            put(f"{seed_name}-restart", tool_jpeg(cjpeg, ["-restart", "1"], source))
            put(f"{seed_name}-restart-blocks", tool_jpeg(cjpeg, ["-restart", "3B"], source))
            put(f"{seed_name}-arithmetic", tool_jpeg(cjpeg, ["-arithmetic"], source))
            put(f"{seed_name}-arithmetic-progressive",
                tool_jpeg(cjpeg, ["-arithmetic", "-progressive"], source))
            put(f"{seed_name}-grey-cjpeg", tool_jpeg(cjpeg, ["-grayscale"], source))
            put(f"{seed_name}-float-dct", tool_jpeg(cjpeg, ["-dct", "float"], source))
            baseline = pillow_jpeg(image, quality=85)
            put(f"{seed_name}-jpegtran-progressive",
                tool_jpeg(jpegtran, ["-progressive", "-restart", "2"], baseline))
            put(f"{seed_name}-jpegtran-arithmetic", tool_jpeg(jpegtran, ["-arithmetic"], baseline))
    for width, height in ((1, 1), (7, 3), (3, 7), (4001, 3), (3, 4001), (17, 17)):
        image = gradient(width, height)
        for subsampling, label in ((0, "444"), (1, "422"), (2, "420")):
            put(f"size-{width}x{height}-{label}", pillow_jpeg(image, subsampling=subsampling))
        put(f"size-{width}x{height}-grey", pillow_jpeg(image.convert("L")))
    base = pillow_jpeg(gradient(30, 20), quality=90)
    for name, data in exif_variants(base).items():
        put(name, data)
    put("exif-on-grey", with_app1(pillow_jpeg(gradient(30, 20).convert("L")),
                                  exif(b"II", [(0x112, 3, 1, short(b"II", 6))])))
    dqt = base.index(b"\xff\xdb")
    put("extraneous-bytes", base[:dqt] + b"\0\0" + base[dqt:])
    put("no-end-marker", base[:-2], "direct-whole")
    for name, data in damaged_variants(seeds()["gradient"]).items():
        put(name, data, "corrupt")
    if cjpeg:
        source = ppm(seeds()["gradient"])
        restart = tool_jpeg(cjpeg, ["-restart", "1"], source)
        put("restart-truncated", restart[: len(restart) * 2 // 3], "corrupt")
        rst = restart.index(b"\xff\xd1")
        put("restart-marker-wrong", restart[:rst] + b"\xff\xd5" + restart[rst + 2:], "corrupt")
        arithmetic = tool_jpeg(cjpeg, ["-arithmetic"], source)
        put("arithmetic-truncated", arithmetic[: len(arithmetic) // 2], "corrupt")
        # Cut, and the end marker put back: the decoder would go on with zeros.
        # (None is cut within the last row of blocks of its last scan, which
        # cannot be told from the zero bytes an encoder leaves out there.)
        for percent in (50, 75):
            put(f"arithmetic-cut-at-{percent}-with-end",
                arithmetic[: len(arithmetic) * percent // 100] + b"\xff\xd9", "corrupt")
        progressive = tool_jpeg(cjpeg, ["-arithmetic", "-progressive"], source)
        for percent in (20, 50, 80):
            put(f"arithmetic-progressive-cut-at-{percent}-with-end",
                progressive[: len(progressive) * percent // 100] + b"\xff\xd9", "corrupt")
        put("arithmetic-claims-30000x30000", with_size(arithmetic, 30000, 30000), "corrupt")
        put("arithmetic-restart", tool_jpeg(cjpeg, ["-arithmetic", "-restart", "1"], source))

    return kinds


def entropy_start(jpeg):
    """Where the first scan's entropy-coded data begins."""
    sos = jpeg.index(b"\xff\xda")
    return sos + 2 + struct.unpack(">H", jpeg[sos + 2:sos + 4])[0]


def with_size(jpeg, width, height):
    """The same file with its frame header claiming another size."""
    sof = next(i for i in range(len(jpeg) - 1)
               if jpeg[i] == 0xFF and jpeg[i + 1] in (0xC0, 0xC1, 0xC2, 0xC9, 0xCA))
    return jpeg[:sof + 5] + struct.pack(">HH", height, width) + jpeg[sof + 9:]


def damaged_variants(image):
    """Files that lose pixels: cut short, damaged inside the entropy-coded
    data, or claiming a size they cannot hold."""
    files = {}
    for label, options in (("baseline", {}), ("progressive", {"progressive": True})):
        jpeg = pillow_jpeg(image, quality=90, **options)
        start = entropy_start(jpeg)
        files[f"{label}-cut-at-scan"] = jpeg[:start]
        for fraction in (0.25, 0.5, 0.9):
            cut = start + int((len(jpeg) - start) * fraction)
            files[f"{label}-cut-at-{int(fraction * 100)}"] = jpeg[:cut]
        middle = (start + len(jpeg)) // 2
        files[f"{label}-marker-in-data"] = jpeg[:middle] + b"\xff\xd4" + jpeg[middle + 2:]
        files[f"{label}-claims-30000x30000"] = with_size(jpeg, 30000, 30000)
        files[f"{label}-claims-65535x65535"] = with_size(jpeg, 65535, 65535)
    progressive = pillow_jpeg(image, quality=90, progressive=True)
    files["progressive-no-end-marker"] = progressive[:-2]
    baseline = pillow_jpeg(image, quality=90)
    files["cut-in-header"] = baseline[:baseline.index(b"\xff\xdb") + 20]
    files["cmyk-cut-at-50"] = (lambda j: j[: len(j) // 2])(
        pillow_jpeg(image.convert("CMYK"), quality=90))
    return files
