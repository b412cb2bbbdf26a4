"""The segmentation mask codec (rescale/codec/mask.h) against the libraries
VOC's users read masks with: the labels resized exactly as OpenCV 4.10's
cv2.resize(..., INTER_NEAREST_EXACT) resizes them (4.6's, Debian 12's,
takes the pixel before the centre where a side is even), palette masks
read by PIL as mode "P" with the input's palette and transparency, grey and
colour masks of 8 and 16 bits read back in their own form."""
import os
import re
import subprocess

import cv2
import numpy as np
import pytest
from PIL import Image

from conftest import BUILD, SOURCE
from voc_fixture import (mask_png, nearest_exact, pattern_samples, read_mask_png, sources,
                         voc_palette)

MASK_RESIZE = os.environ.get("MORVANE_MASK_RESIZE", str(BUILD / "mask_resize"))


def write_mask(path, width, height, seed, labels=21, palette=None, **save_options):
    """A mask of blobs of labels below `labels`, and on their edges 255
    (VOC's "void") or, with a short palette, which PIL packs, 0; as PIL
    writes it."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, labels, (height // 4 + 1, width // 4 + 1), dtype=np.uint8)
    indices = cv2.resize(coarse, (width, height), interpolation=cv2.INTER_NEAREST)
    edges = cv2.morphologyEx(indices, cv2.MORPH_GRADIENT, np.ones((3, 3), np.uint8)) > 0
    indices[edges] = 255 if palette is None else 0
    image = Image.fromarray(indices, mode="P")
    image.putpalette(voc_palette() if palette is None else palette)
    image.save(path, "PNG", **save_options)
    return indices


def resize(tmp_path, source, image_size, output_size):
    out = tmp_path / "out.png"
    result = subprocess.run([MASK_RESIZE, source, *map(str, (*image_size, *output_size)), out],
                            capture_output=True, text=True)
    return result, out


# (input side, output side) pairs: halving, odd factors, enlarging, one row.
SIZES = [((40, 30), (20, 15)), ((59, 41), (22, 15)), ((25, 20), (37, 30)),
         ((60, 60), (60, 60)), ((21, 33), (1, 33)), ((50, 24), (17, 8))]


@pytest.mark.parametrize("image_size, output_size", SIZES,
                         ids=[f"{i[0]}x{i[1]}-{o[0]}x{o[1]}" for i, o in SIZES])
def test_indices_as_opencv_resizes_them_and_palette_kept(tmp_path, image_size, output_size):
    source = tmp_path / "in.png"
    indices = write_mask(source, *image_size, seed=sum(image_size))
    result, out = resize(tmp_path, source, image_size, output_size)
    assert result.returncode == 0, result.stderr
    written = Image.open(out)
    assert written.mode == "P"
    assert written.size == output_size
    expected = nearest_exact(indices, output_size)
    assert np.array_equal(np.asarray(written), expected)
    assert set(np.unique(expected)) <= set(np.unique(indices))
    assert written.getpalette() == Image.open(source).getpalette()


def test_transparency_and_a_short_palette_are_kept(tmp_path):
    source = tmp_path / "in.png"
    palette = [0, 0, 0, 200, 10, 10, 10, 200, 10, 10, 10, 200]
    indices = write_mask(source, 30, 20, seed=3, labels=4, palette=palette,
                         transparency=bytes([0, 128, 255]))
    result, out = resize(tmp_path, source, (30, 20), (15, 10))
    assert result.returncode == 0, result.stderr
    written = Image.open(out)
    assert written.mode == "P"
    assert written.info["transparency"] == bytes([0, 128, 255])
    assert written.getpalette()[:len(palette)] == palette
    assert np.array_equal(np.asarray(written),
                          nearest_exact(indices, (15, 10)))


def test_packed_indices_are_read_as_their_values(tmp_path):
    source = tmp_path / "in.png"
    indices = write_mask(source, 33, 17, seed=5, labels=2, palette=[0, 0, 0, 255, 255, 255],
                         bits=1)
    result, out = resize(tmp_path, source, (33, 17), (33, 17))
    assert result.returncode == 0, result.stderr
    assert np.array_equal(np.asarray(Image.open(out)), indices)


# (form, channels, sample type, what PIL reads an 8-bit one as)
FORMS = [("grey", 1, np.uint8, "L"), ("grey 16-bit", 1, np.uint16, None),
         ("grey with alpha", 2, np.uint8, "LA"), ("grey with alpha 16-bit", 2, np.uint16, None),
         ("RGB", 3, np.uint8, "RGB"), ("RGB 16-bit", 3, np.uint16, None),
         ("RGBA", 4, np.uint8, "RGBA"), ("RGBA 16-bit", 4, np.uint16, None)]


@pytest.mark.parametrize("form, channels, dtype, pil_mode", FORMS, ids=[f[0] for f in FORMS])
def test_grey_and_colour_masks_are_resized_in_their_own_form(tmp_path, form, channels, dtype,
                                                             pil_mode):
    source = tmp_path / "in.png"
    for (image_size, output_size) in SIZES[:3]:
        samples = pattern_samples(*image_size, channels, dtype, seed=sum(image_size))
        source.write_bytes(mask_png(samples))
        result, out = resize(tmp_path, source, image_size, output_size)
        assert result.returncode == 0, result.stderr
        written, bit_depth, colour_type = read_mask_png(out)
        assert (bit_depth, colour_type) == tuple(source.read_bytes()[24:26])
        assert np.array_equal(written, nearest_exact(samples, output_size)), image_size
        if pil_mode:
            with Image.open(out) as image:
                assert image.mode == pil_mode


def test_what_is_not_a_png_mask_of_the_images_size_fails_naming_it(tmp_path):
    text = tmp_path / "text.png"
    text.write_text("<annotation/>")
    grey = tmp_path / "grey.png"
    grey.write_bytes(mask_png(np.zeros((20, 30), np.uint8)))
    palette = tmp_path / "in.png"
    write_mask(palette, 30, 20, seed=1)
    cases = [
        (text, (30, 20), "not a PNG file"),
        (palette, (15, 10), "the mask is 30x20 but its image is 15x10: it cannot be aligned with it"),
        (grey, (20, 30), "the mask is 30x20 but its image is 20x30: it cannot be aligned with it"),
    ]
    for source, image_size, reason in cases:
        result, _ = resize(tmp_path, source, image_size, (10, 10))
        assert result.returncode == 1
        assert result.stderr == f"cannot decode mask {source}: {reason}\n"


def stated_mapping(text):
    """The step and the input pixel of output pixel j as `text` states them
    ("step = ...", "takes input pixel min(...)"), as functions of the sides,
    every division an integer one."""
    plain = re.sub(r"\s+", " ", text.replace("`", "").replace("_", "").replace("\\", ""))
    step = re.search(r"step = (\(in \* 65536 \+ out / 2\) / out)", plain).group(1)
    source = re.search(r"takes input pixel (min\(.*?, in - 1\))", plain).group(1)

    def python(expression):
        return re.sub(r"\bin\b", "n_in", expression.replace("/", "//"))
    return (eval(f"lambda n_in, out: {python(step)}"),
            eval(f"lambda n_in, out, j, step: {python(source)}"))


@pytest.mark.parametrize("document", ["README.md", "doc/morvane.1.scd"])
def test_the_documents_state_the_mapping_masks_get(document):
    step_of, source_of = stated_mapping((SOURCE / document).read_text())
    for size_in in range(1, 40):
        for size_out in range(1, 40):
            step = step_of(size_in, size_out)
            assert [source_of(size_in, size_out, j, step) for j in range(size_out)] == \
                sources(size_in, size_out), (document, size_in, size_out)
