"""A small dataset in the layout of the VOC2012 download, made in code:
samples with person-layout parts and action points, ImageSets, palette
masks in SegmentationClass/ and SegmentationObject/ for two of them (one
with transparency), and a folder no run reads (SegmentationClassAug/)."""
import io
import struct
import zlib

import cv2
import numpy as np
from PIL import Image

def voc_palette():
    """VOC's colour map: the bits of each label spread over red, green and blue."""
    palette = []
    for label in range(256):
        r = g = b = 0
        c = label
        for shift in range(7, -1, -1):
            r |= (c & 1) << shift
            g |= ((c >> 1) & 1) << shift
            b |= ((c >> 2) & 1) << shift
            c >>= 3
        palette += [r, g, b]
    return palette


# base, width, height, with masks
SAMPLES = [("2008_000001", 40, 30, True), ("2008_000002", 57, 44, True),
           ("2008_000003", 20, 26, False)]

IMAGE_SETS = {
    "Main/train.txt": "2008_000001\n2008_000003\n",
    "Main/val.txt": "2008_000002\n",
    "Main/trainval.txt": "2008_000001\n2008_000002\n2008_000003\n",
    "Main/person_train.txt": "2008_000001  1\n2008_000003 -1\n",
    "Segmentation/train.txt": "2008_000001\n",
    "Segmentation/val.txt": "2008_000002\n",
    "Layout/train.txt": "2008_000001 1\n",
    "Action/train.txt": "2008_000002 1\n",
}


def photo(width, height, seed):
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 256, (4, 4, 3), dtype=np.uint8)
    return cv2.resize(coarse, (width, height), interpolation=cv2.INTER_CUBIC)


def annotation(base, width, height):
    return (f"<annotation><folder>VOC2012</folder><filename>{base}.jpg</filename>"
            f"<size><width>{width}</width><height>{height}</height><depth>3</depth></size>"
            f"<segmented>1</segmented>"
            f"<object><name>person</name><bndbox><xmin>3</xmin><ymin>5</ymin>"
            f"<xmax>{width - 3}</xmax><ymax>{height - 1}</ymax></bndbox>"
            f"<part><name>head</name><bndbox><xmin>9</xmin><ymin>7</ymin>"
            f"<xmax>17</xmax><ymax>15</ymax></bndbox></part>"
            f"<actions><jumping>1</jumping></actions>"
            f"<point><x>13</x><y>11</y></point></object></annotation>")


def mask_indices(width, height, seed):
    """Labels as VOC draws them: background 0, a few classes, a 255 border."""
    rng = np.random.default_rng(seed)
    labels = rng.choice(np.array([0, 15, 15, 7, 0], dtype=np.uint8), (height // 4 + 1, width // 4 + 1))
    indices = np.kron(labels, np.ones((4, 4), dtype=np.uint8))[:height, :width].copy()
    indices[height // 2, :] = 255
    return indices


def palette_png(indices, transparency=None):
    image = Image.fromarray(indices, mode="P")
    image.putpalette(voc_palette())
    out = io.BytesIO()
    if transparency is None:
        image.save(out, format="PNG")
    else:
        image.save(out, format="PNG", transparency=transparency)
    return out.getvalue()


# PNG colour types by the channels of a mask's samples.
COLOUR_TYPES = {1: 0, 2: 4, 3: 2, 4: 6}


def mask_png(samples):
    """`samples` (height x width, or x channels in the file's order: grey,
    alpha; red, green, blue, alpha; uint8 or uint16) as a PNG of the grey or
    colour type of its channels, at its bit depth, written here byte by byte
    so that no library's own reading of its forms comes in."""
    channels = 1 if samples.ndim == 2 else samples.shape[2]
    depth = 16 if samples.dtype == np.uint16 else 8
    height, width = samples.shape[:2]
    rows = samples.astype(">u2" if depth == 16 else np.uint8).reshape(height, -1).view(np.uint8)
    raw = b"".join(b"\0" + row.tobytes() for row in rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))
    header = struct.pack(">IIBBBBB", width, height, depth, COLOUR_TYPES[channels], 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


def read_mask_png(path):
    """A mask PNG's samples as mask_png takes them, read by OpenCV (its colour
    channels put back in the file's order), with its bit depth and colour
    type from its header."""
    data = open(path, "rb").read()
    samples = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
    order = {4: [0, 3], 2: [2, 1, 0], 6: [2, 1, 0, 3]}.get(data[25])
    if order:
        samples = samples[..., order]
    return samples, data[24], data[25]


def pattern_samples(width, height, channels, dtype, seed):
    """Blobs of a few labels in every channel, as a colour-coded or grey
    mask has them (values spread over the whole range of `dtype`)."""
    rng = np.random.default_rng(seed)
    top = np.iinfo(dtype).max
    shape = (height // 4 + 1, width // 4 + 1) + ((channels,) if channels > 1 else ())
    coarse = rng.choice(np.array([0, 1, top // 3, top - 1, top], dtype=dtype), shape)
    return np.repeat(np.repeat(coarse, 4, axis=0), 4, axis=1)[:height, :width].copy()


def make_voc(root):
    """Writes the dataset at `root` (its VOC2012 folder); returns `root`."""
    for folder in ("JPEGImages", "Annotations", "SegmentationClass", "SegmentationObject",
                   "SegmentationClassAug"):
        (root / folder).mkdir(parents=True)
    for i, (base, width, height, masked) in enumerate(SAMPLES):
        assert cv2.imwrite(str(root / "JPEGImages" / f"{base}.jpg"), photo(width, height, i))
        (root / "Annotations" / f"{base}.xml").write_text(annotation(base, width, height))
        if masked:
            indices = mask_indices(width, height, i)
            (root / "SegmentationClass" / f"{base}.png").write_bytes(palette_png(indices))
            objects = np.where(indices == 255, 255, (indices > 0) * (i + 1)).astype(np.uint8)
            transparency = bytes([255] * 255 + [0]) if i == 1 else None
            (root / "SegmentationObject" / f"{base}.png").write_bytes(
                palette_png(objects, transparency))
            (root / "SegmentationClassAug" / f"{base}.png").write_bytes(palette_png(indices))
    for name, text in IMAGE_SETS.items():
        (root / "ImageSets" / name).parent.mkdir(parents=True, exist_ok=True)
        (root / "ImageSets" / name).write_text(text)
    return root


def sources(size_in, size_out):
    """The input pixel under each output pixel's centre along one side, in
    OpenCV 4.10's fixed point."""
    step = ((size_in << 16) + size_out // 2) // size_out
    start = step // 2 - size_in % 2
    return [min((start + i * step) >> 16, size_in - 1) for i in range(size_out)]


def nearest_exact(indices, size):
    """`indices` resized to (width, height) as OpenCV 4.10's
    INTER_NEAREST_EXACT does; checked against cv2 where it is 4.10 or later."""
    expected = indices[np.ix_(sources(indices.shape[0], size[1]),
                              sources(indices.shape[1], size[0]))]
    if tuple(map(int, cv2.__version__.split(".")[:2])) >= (4, 10):
        assert np.array_equal(
            expected, cv2.resize(indices, size, interpolation=cv2.INTER_NEAREST_EXACT))
    return expected
