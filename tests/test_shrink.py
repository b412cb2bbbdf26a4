"""--shrink-on-load from the command line: where it applies its outputs are
close to the exact run's, with the same sizes, boxes and lines; where it
does not, they are the exact run's byte for byte. And the image buffers a
worker reuses: a run over many image sizes takes no page faults a sample,
in either mode."""
import io
import os
import subprocess

import cv2
import numpy as np
import pytest
from PIL import Image

from conftest import cli_path, run_cli, tree_bytes


def waves(width, height, phase=0.0):
    """A smooth colour picture, close to what a scaled decode keeps."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    channels = [128 + 90 * np.sin(x / 23.0 + phase), 128 + 90 * np.sin(y / 29.0),
                128 + 60 * np.sin((x + y) / 37.0)]
    return np.dstack(channels).clip(0, 255).astype(np.uint8)


def annotation(width, height):
    return (f"<annotation><size><width>{width}</width><height>{height}</height>"
            f"<depth>3</depth></size><object><name>a</name><bndbox><xmin>3</xmin>"
            f"<ymin>5</ymin><xmax>{width - 7}</xmax><ymax>{height - 2}</ymax></bndbox>"
            f"</object></annotation>")


def add_sample(root, base, content, width, height):
    (root / "JPEGImages").mkdir(parents=True, exist_ok=True)
    (root / "Annotations").mkdir(exist_ok=True)
    (root / "JPEGImages" / f"{base}.jpg").write_bytes(content)
    (root / "Annotations" / f"{base}.xml").write_text(annotation(width, height))


def jpeg(pixels, quality=95):
    return cv2.imencode(".jpg", pixels, [cv2.IMWRITE_JPEG_QUALITY, quality])[1].tobytes()


def pillow_jpeg(pixels, mode="RGB", orientation=None):
    image = Image.fromarray(pixels[:, :, ::-1]).convert(mode)
    out = io.BytesIO()
    kwargs = {}
    if orientation:
        exif = Image.Exif()
        exif[0x0112] = orientation
        kwargs["exif"] = exif.tobytes()
    image.save(out, "JPEG", quality=95, **kwargs)
    return out.getvalue()


def both_runs(tmp_path, dataset, *args):
    """The exact run's and the shrink-on-load run's outputs and lines, for
    options then a factor, or --max-side N."""
    runs = {}
    options, factor = (args, ()) if args[0] == "--max-side" else (args[:-1], args[-1:])
    for mode, flags in (("exact", []), ("shrunk", ["--shrink-on-load"])):
        out = tmp_path / mode
        done = run_cli(*flags, *options, dataset, out, *factor)
        assert done.returncode == 0, done.stderr
        runs[mode] = (tree_bytes(out), done.stdout)
    return runs


def image_of(content):
    return cv2.imdecode(np.frombuffer(content, np.uint8), cv2.IMREAD_COLOR)


# (id, what the sample is, the arguments): inputs it must leave to a decode
# in full, so that the output is the exact run's.
NOT_APPLIED = [
    ("a factor above 1/2", lambda: jpeg(waves(300, 200)), ["0.51"]),
    ("a factor above 1/2 by --max-side", lambda: jpeg(waves(300, 200)), ["--max-side", "160"]),
    ("PNG content", lambda: cv2.imencode(".png", waves(300, 200))[1].tobytes(), ["0.25"]),
    ("a CMYK JPEG", lambda: pillow_jpeg(waves(300, 200), "CMYK"), ["0.25"]),
    ("nearest", lambda: jpeg(waves(300, 200)), ["--interpolation", "nearest", "0.25"]),
]


@pytest.mark.parametrize("case", NOT_APPLIED, ids=[c[0] for c in NOT_APPLIED])
def test_where_it_does_not_apply_the_output_is_the_exact_runs(tmp_path, case):
    _, content, args = case
    add_sample(tmp_path / "in", "a", content(), 300, 200)
    runs = both_runs(tmp_path, tmp_path / "in", *args)
    assert runs["shrunk"] == runs["exact"]


# (id, input size, arguments, the EXIF orientation or None): each at its
# factor's smallest scale, on both sides of a scale's boundary.
APPLIED = [
    ("1/2 exactly", (640, 480), ["0.5"], None),
    ("1/2, odd sides", (501, 377), ["0.5"], None),
    ("just under 1/2", (640, 480), ["0.49"], None),
    ("1/4 exactly", (640, 480), ["0.25"], None),
    ("just over 1/4, at 1/2", (640, 480), ["0.26"], None),
    ("1/8", (1003, 757), ["0.125"], None),
    ("under 1/8", (1003, 757), ["0.1"], None),
    ("--max-side", (900, 611), ["--max-side", "300"], None),
    ("area", (501, 377), ["--interpolation", "area", "0.3"], None),
    ("cubic", (501, 377), ["--interpolation", "cubic", "0.3"], None),
    ("lanczos", (501, 377), ["--interpolation", "lanczos", "0.3"], None),
    ("turned a quarter", (501, 377), ["0.3"], 6),
    ("mirrored", (501, 377), ["0.3"], 2),
    ("transposed across the other diagonal", (501, 377), ["0.4"], 7),
]


@pytest.mark.parametrize("case", APPLIED, ids=[c[0] for c in APPLIED])
def test_where_it_applies_only_the_pixels_differ_and_barely(tmp_path, case):
    _, (width, height), args, orientation = case
    pixels = waves(width, height)
    content = pillow_jpeg(pixels, orientation=orientation) if orientation else jpeg(pixels)
    add_sample(tmp_path / "in", "a", content, width, height)
    runs = both_runs(tmp_path, tmp_path / "in", *args)
    (exact, exact_lines), (shrunk, shrunk_lines) = runs["exact"], runs["shrunk"]
    assert shrunk_lines == exact_lines
    assert shrunk["Annotations/a.xml"] == exact["Annotations/a.xml"]
    assert shrunk["JPEGImages/a.jpg"] != exact["JPEGImages/a.jpg"]
    got, expected = image_of(shrunk["JPEGImages/a.jpg"]), image_of(exact["JPEGImages/a.jpg"])
    assert got.shape == expected.shape
    # Wrong by half a pixel anywhere, or turned the wrong way, it would be
    # tens of levels off.
    assert np.abs(got.astype(int) - expected.astype(int)).mean() < 2.5


def test_with_max_side_each_samples_own_factor_decides(tmp_path):
    add_sample(tmp_path / "in", "large", jpeg(waves(800, 600)), 800, 600)
    add_sample(tmp_path / "in", "small", jpeg(waves(300, 200)), 300, 200)
    runs = both_runs(tmp_path, tmp_path / "in", "--max-side", "200")
    exact, shrunk = runs["exact"][0], runs["shrunk"][0]
    assert runs["shrunk"][1] == runs["exact"][1]
    assert shrunk["JPEGImages/small.jpg"] == exact["JPEGImages/small.jpg"]  # at 2/3
    assert shrunk["JPEGImages/large.jpg"] != exact["JPEGImages/large.jpg"]  # at 1/4


def many_sizes(root, count):
    """`count` photo-like samples about 500x375, no two of one size but
    the first three, the largest: whichever worker takes one has its
    buffers grown to what the run needs from its first sample on. Sizes
    like these, at 0.5, are the ones an allocator that gave memory back
    after each sample would fault in again for every sample."""
    rng = np.random.default_rng(7)
    for i in range(count):
        width, height = int(rng.integers(400, 560)), int(rng.integers(300, 420))
        if i < 3:
            width, height = 560, 420
        add_sample(root, f"{i:04d}", jpeg(waves(width, height, i), 90), width, height)


def minor_faults(*args):
    child = subprocess.Popen([cli_path(), "-q", *map(str, args)], stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    stderr = child.stderr.read().decode()
    child.stderr.close()
    assert os.waitstatus_to_exitcode(status) == 0, stderr
    return usage.ru_minflt


@pytest.mark.parametrize("jobs", [1, 3])
@pytest.mark.parametrize("flags", [[], ["--shrink-on-load"]], ids=["exact", "shrink-on-load"])
def test_page_faults_a_sample_stay_low_over_many_image_sizes(tmp_path, jobs, flags):
    if os.environ.get("MORVANE_SANITIZED"):
        pytest.skip("AddressSanitizer's allocator is not the one measured")
    few, many = 20, 220
    many_sizes(tmp_path / "many", many)
    (tmp_path / "few").mkdir()
    for folder in ("JPEGImages", "Annotations"):
        (tmp_path / "few" / folder).mkdir()
        for name in sorted(os.listdir(tmp_path / "many" / folder))[:few]:
            os.link(tmp_path / "many" / folder / name, tmp_path / "few" / folder / name)
    # What the samples after the first few add: buffers grown to the
    # largest image stay, rather than memory given back to the system and
    # faulted in again. With reuse a sample takes 0.2 to 5 faults here;
    # without it, 17 at -j 1 with --shrink-on-load.
    base = minor_faults(*flags, "-j", jobs, tmp_path / "few", tmp_path / "out-few", "0.5")
    total = minor_faults(*flags, "-j", jobs, tmp_path / "many", tmp_path / "out-many", "0.5")
    per_sample = (total - base) / (many - few)
    assert per_sample < 8, (base, total)
