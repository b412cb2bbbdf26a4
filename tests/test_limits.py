"""Limits on inputs: small files that would cost gigabytes fail at once,
naming the file, under an address-space limit far below what decoding
them would take."""
import os
import resource
import struct
import subprocess
import zlib

import cv2
import numpy as np
import pytest

from bombs import (blank_png, grey_baseline_jpeg, grey_progressive_jpeg, grey_tiff,
                   one_sample_dataset, rle8_bmp, sparse_file)
from conftest import cli_path, run_cli

LIMIT = 1 << 28
ADDRESS_SPACE = 1 << 29  # 512 MB: none of the images below fits in it decoded


def limited_run(*args):
    """The command line under ADDRESS_SPACE, where the sanitizers allow it."""
    limit = None
    if not os.environ.get("MORVANE_SANITIZED"):
        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
    return subprocess.run([cli_path(), *map(str, args)], capture_output=True, text=True,
                          preexec_fn=limit, timeout=60)


def image_error(root, reason, action="decode image"):
    return f"morvane: cannot {action} {root}/JPEGImages/s0.jpg: {reason}\n"


# Each image has one pixel row or column more than the default limit allows.
OVER_THE_LIMIT = {
    "progressive JPEG": (lambda: grey_progressive_jpeg(16384 + 8, 16384), "16392x16384"),
    "PNG": (lambda: blank_png(16385, 16384, bit_depth=1), "16385x16384"),
    "BMP": (lambda: b"BM" + bytes(12) + (40).to_bytes(4, "little") +
            (16384).to_bytes(4, "little") + (-16385).to_bytes(4, "little", signed=True) +
            bytes(28), "16384x16385"),
    "PPM": (lambda: b"P6\n# comment\n16384 16385\n255\n", "16384x16385"),
    # A JPEG 2000 codestream's SIZ segment: the grid 16385x16384 at offset 1x0.
    "JPEG 2000": (lambda: b"\xff\x4f\xff\x51" + struct.pack(
        ">HHIIIIIIIIHBBB", 41, 0, 16386, 16384, 1, 0, 16386, 16384, 0, 0, 1, 7, 1, 1),
        "16385x16384"),
}


@pytest.mark.parametrize("kind", OVER_THE_LIMIT)
def test_an_image_over_the_pixel_limit_fails_from_its_header(tmp_path, kind):
    make, size = OVER_THE_LIMIT[kind]
    root = one_sample_dataset(tmp_path / "in", make())
    result = limited_run(root, tmp_path / "out", "0.5")
    assert (result.returncode, result.stderr) == (1, image_error(
        root, f"the size {size} exceeds the limit of {LIMIT} pixels")), kind
    assert list((tmp_path / "out" / "JPEGImages").iterdir()) == []


def test_max_pixels_raises_and_lowers_the_limit(tmp_path):
    image = np.full((72, 96, 3), 128, np.uint8)
    for name, data in (("jpeg", cv2.imencode(".jpg", image)[1]),
                       ("png", cv2.imencode(".png", image)[1]),
                       ("tiff", cv2.imencode(".tiff", image)[1])):
        root = one_sample_dataset(tmp_path / name, data.tobytes())
        lowered = run_cli("--max-pixels", 6911, root, tmp_path / f"{name}-low", "0.5")
        assert (lowered.returncode, lowered.stderr) == (1, image_error(
            root, "the size 96x72 exceeds the limit of 6911 pixels")), name
        exact = run_cli("--max-pixels=6912", root, tmp_path / f"{name}-exact", "0.5")
        assert (exact.returncode, exact.stdout) == (0, "1/1 s0.xml: 96x72 -> 48x36\n"), name


def test_max_pixels_0_leaves_opencvs_own_limit(tmp_path):
    root = one_sample_dataset(tmp_path / "in", grey_progressive_jpeg(32768, 32776))
    result = limited_run("--max-pixels", 0, root, tmp_path / "out", "0.5")
    assert (result.returncode, result.stderr) == (1, image_error(
        root, "the size 32768x32776 exceeds OpenCV's limit of 2^20 pixels a side and 2^30 in all"))


@pytest.mark.parametrize("options", [[], ["--max-pixels", 1 << 40]], ids=["default", "raised"])
def test_opencvs_limit_holds_for_its_formats_whatever_max_pixels_is(tmp_path, options):
    root = one_sample_dataset(tmp_path / "in", blank_png(1 << 20 | 1, 1, bit_depth=1))
    result = limited_run(*options, root, tmp_path / "out", "0.5")
    reason = ("the size 1048577x1 exceeds OpenCV's limit of 2^20 pixels a side and 2^30 in all")
    assert (result.returncode, result.stderr) == (1, image_error(root, reason))


@pytest.mark.parametrize("value", ["", "-1", "1e9", "x", "18446744073709551616"])
def test_max_pixels_must_be_a_whole_number(tmp_path, value):
    result = run_cli("--max-pixels", value, tmp_path, tmp_path / "out", "0.5")
    assert result.returncode == 2
    assert result.stderr == ("morvane: the pixel limit must be a whole number, 0 for none,"
                             f" not '{value}'\nTry 'morvane --help'.\n")
    assert not (tmp_path / "out").exists()


def test_a_jpeg_of_more_than_500_scans_fails_before_decoding(tmp_path):
    # 1024x1024 grey, one DC scan and 500 AC scans; each scan is a pass
    # over every block, so a larger image of as many scans takes minutes.
    root = one_sample_dataset(tmp_path / "in", grey_progressive_jpeg(1024, 1024, ac_scans=500))
    result = limited_run(root, tmp_path / "out", "0.5")
    assert (result.returncode, result.stderr) == (1, image_error(
        root, "the file has more than 500 scans"))
    fine = one_sample_dataset(tmp_path / "fine", grey_progressive_jpeg(1024, 1024, ac_scans=499))
    result = run_cli(fine, tmp_path / "fine-out", "0.5")
    assert (result.returncode, result.stdout) == (0, "1/1 s0.xml: 1024x1024 -> 512x512\n")


def test_an_annotation_over_64_mib_fails_before_it_is_read(tmp_path):
    limit = 64 << 20
    root = one_sample_dataset(tmp_path / "in", annotation_size=limit + 1)
    result = limited_run(root, tmp_path / "out", "0.5")
    assert (result.returncode, result.stderr) == (1, (
        f"morvane: cannot read annotation {root}/Annotations/s0.xml: the file has "
        f"{limit + 1} bytes, more than the limit of {limit} bytes\n"))


def test_an_image_file_over_2_gib_fails_before_it_is_read(tmp_path):
    root = one_sample_dataset(tmp_path / "in")
    sparse_file(root / "JPEGImages" / "s0.jpg", 1 << 31)
    result = limited_run(root, tmp_path / "out", "0.5")
    assert (result.returncode, result.stderr) == (1, image_error(
        root, f"the file has {1 << 31} bytes, more than the limit of {(1 << 31) - 1} bytes",
        action="read image"))


OUT_OF_MEMORY = {
    # Within the pixel limit, but more than the address space allows: 768 MB
    # decoded, and for the progressive JPEG 512 MB of coefficients before.
    "baseline JPEG": lambda: grey_baseline_jpeg(16000, 16000),
    "progressive JPEG": lambda: grey_progressive_jpeg(16384, 16384, ac_scans=1),
    "PNG": lambda: blank_png(16000, 16000, bit_depth=1),
}


@pytest.mark.parametrize("kind", OUT_OF_MEMORY)
def test_running_out_of_memory_names_the_file(tmp_path, kind):
    if os.environ.get("MORVANE_SANITIZED"):
        pytest.skip("AddressSanitizer reserves more address space than the limit allows")
    image = OUT_OF_MEMORY[kind]()
    root = one_sample_dataset(tmp_path / "in", image)
    result = limited_run(root, tmp_path / "out", "0.5")
    assert result.returncode == 1
    prefix = image_error(root, "out of memory")[:-1]
    assert result.stderr.startswith(prefix) and result.stderr.count("\n") == 1, result.stderr


def peak_rss_of(*args):
    """The command line's exit status and peak resident memory in bytes,
    measured in a process of its own that runs nothing else."""
    import sys
    measure = ("import resource, subprocess, sys\n"
               "code = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode\n"
               "print(code, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024)\n")
    out = subprocess.run([sys.executable, "-c", measure, cli_path(), *map(str, args)],
                         capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]), int(out[1])


def test_memory_stays_within_the_budget_whatever_the_jobs(tmp_path):
    """8 entries sharing a 62 MB annotation of 200,000 objects (about 700 MB
    each while rescaled): at -j 8, without a budget, 5 GB at the peak; the
    workers wait for the budget (1 GiB) instead."""
    if os.environ.get("MORVANE_SANITIZED"):
        pytest.skip("the sanitizers' own memory is no measure of the run's")
    root = tmp_path / "in"
    (root / "JPEGImages").mkdir(parents=True)
    (root / "Annotations").mkdir()
    image = tmp_path / "image.jpg"
    image.write_bytes(grey_progressive_jpeg(16, 16))
    one = ("<object><name>thing</name><pose>Unspecified</pose><truncated>0</truncated>"
           "<difficult>0</difficult><bndbox><xmin>1</xmin><ymin>1</ymin><xmax>4</xmax>"
           "<ymax>4</ymax></bndbox><note>" + "x" * 120 + "</note></object>\n")
    big = tmp_path / "big.xml"
    big.write_text("<annotation>" + one * 200_000 + "</annotation>\n")
    assert big.stat().st_size > 60_000_000
    for i in range(8):
        os.link(big, root / "Annotations" / f"s{i}.xml")
        os.link(image, root / "JPEGImages" / f"s{i}.jpg")
    code, peak = peak_rss_of("-q", "-j", "8", root, tmp_path / "out", "0.5")
    assert code == 0
    assert peak < 1.5e9, f"{peak / 1e6:.0f} MB"


EOL, EOB = b"\x00\x00", b"\x00\x01"
CUT_SHORT = {
    # 216 bytes declaring 16000x16000: 1.8 GB of black once decoded.
    "tiff-strip-of-no-bytes": (grey_tiff(16000, 16000), "strip 1 of 1 holds no data"),
    "tiff-strip-past-the-file": (grey_tiff(64, 64, counts=(5000,)), "strip 1 ends past the file"),
    "tiff-uncompressed-short": (grey_tiff(64, 64, 1, (100, 100), bytes(100)),
                                "its uncompressed strips hold 200 bytes of the 4096 of its rows"),
    # About 1 KB declaring 8000x8000.
    "bmp-rle8-ended-early": (rle8_bmp(8000, 8000, b"\xff\x05" * 4 + EOB),
                             "its run-length codes end before its last row"),
    "bmp-rle8-out-of-codes": (rle8_bmp(8000, 8000, EOL * 100),
                              "its run-length codes end before its last row"),
}
WHOLE = {
    "tiff-deflate": grey_tiff(64, 64, counts=(len(zlib.compress(bytes(4096))),),
                              data=zlib.compress(bytes(4096))),
    "tiff-uncompressed": grey_tiff(64, 64, 1, (4096,), bytes(4096)),
    "bmp-rle8-row-by-row": rle8_bmp(8, 4, (b"\x08\x07" + EOL) * 4 + EOB),
    "bmp-rle8-ended-on-the-last-row": rle8_bmp(8, 4, (b"\x08\x07" + EOL) * 3 + b"\x08\x07" + EOB),
    "bmp-rle8-skipping-by-delta": rle8_bmp(8, 4, b"\x00\x02\x00\x04" + EOB),
}


@pytest.mark.parametrize("case", sorted(CUT_SHORT))
def test_an_image_whose_data_end_early_fails_before_it_is_decoded(tmp_path, case):
    """In a run and in a check, whatever the format, and before anything of
    the image's size is allocated."""
    content, reason = CUT_SHORT[case]
    root = one_sample_dataset(tmp_path / "in", content)
    message = (f"cannot decode image {root / 'JPEGImages' / 's0.jpg'}: "
               f"the data ends before the image does: {reason}")
    code, peak = peak_rss_of("-q", root, tmp_path / "out", "0.5")
    assert code == 1
    assert peak < 200e6, f"{peak / 1e6:.0f} MB"
    result = run_cli("-q", root, tmp_path / "out", "0.5")
    assert result.stderr == f"morvane: {message}\n"
    result = run_cli("--check", root)
    assert result.returncode == 1
    assert message.split(": ", 1)[1] in result.stdout


@pytest.mark.parametrize("case", sorted(WHOLE))
def test_an_image_whose_data_are_all_there_is_decoded(tmp_path, case):
    root = one_sample_dataset(tmp_path / "in", WHOLE[case])
    result = run_cli("-q", root, tmp_path / "out", "0.5")
    assert (result.returncode, result.stderr) == (0, "")
