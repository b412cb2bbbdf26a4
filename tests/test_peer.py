"""morvane's command line against the straightforward Python script: the
same progress lines, byte-identical JPEGs, the same annotation trees, by
one factor and with each rescaling option."""
import os
import xml.etree.ElementTree as ET

import pytest

from conftest import dataset_entries, run_cli, run_peer


def element_tuple(element):
    return (element.tag, element.attrib, element.text, element.tail,
            [element_tuple(child) for child in element])


def files(root, sub):
    return sorted(os.listdir(root / sub))


def assert_same_output(dataset, options, scale, tmp_path):
    """Runs both on `dataset` with `options` and `scale` (None with
    --max-side) and compares what they print and write."""
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    scale_operand = [] if scale is None else [scale]
    cli = run_cli(*options, dataset, ours, *scale_operand)
    assert cli.returncode == 0, cli.stderr
    peer = run_peer(*options, dataset, theirs, *scale_operand)

    assert cli.stdout.splitlines() == peer.stdout.splitlines()
    assert files(ours, "JPEGImages") == files(theirs, "JPEGImages")
    assert files(ours, "Annotations") == files(theirs, "Annotations")
    for name in files(ours, "JPEGImages"):
        ours_bytes = (ours / "JPEGImages" / name).read_bytes()
        theirs_bytes = (theirs / "JPEGImages" / name).read_bytes()
        assert ours_bytes == theirs_bytes, name
    for name in files(ours, "Annotations"):
        ours_tree = ET.parse(ours / "Annotations" / name).getroot()
        theirs_tree = ET.parse(theirs / "Annotations" / name).getroot()
        assert element_tuple(ours_tree) == element_tuple(theirs_tree), name
    assert dataset_entries(ours) == ["Annotations", "JPEGImages"]


@pytest.mark.parametrize("factor", ["0.5", "1", "1.5"])
def test_matches_python_script(dataset, factor, tmp_path):
    assert_same_output(dataset, [], factor, tmp_path)


# Each option alone, then together. The sample's images are 320 to 400
# pixels wide and the real dataset's from under 200 to over 1000, so 360
# both shrinks and enlarges, and --no-upscale leaves some as they are.
OPTION_SETS = [
    (["--max-side", "640"], None),
    (["--max-side", "360"], None),
    (["--max-side", "360", "--no-upscale"], None),
    (["--interpolation", "area"], "0.25"),
    (["--interpolation", "area"], "1.5"),
    (["--interpolation", "cubic"], "0.5"),
    (["--interpolation", "lanczos"], "0.7"),
    (["--interpolation", "nearest"], "0.5"),
    (["--round"], "0.5"),
    (["--round"], "0.37"),
    (["--quality", "1"], "0.5"),
    (["--quality", "60"], "0.5"),
    (["--quality", "100"], "0.5"),
    (["--max-side", "300", "--interpolation", "area", "--round", "--quality", "80"], None),
    (["--max-side", "500", "--no-upscale", "--interpolation", "cubic", "--round"], None),
]


@pytest.mark.parametrize("options, scale", OPTION_SETS, ids=lambda v: repr(v))
def test_options_match_python_script(dataset, options, scale, tmp_path):
    assert_same_output(dataset, options, scale, tmp_path)


def write_sample(root, base, width, height, box):
    import cv2
    import numpy

    (root / "JPEGImages").mkdir(parents=True, exist_ok=True)
    (root / "Annotations").mkdir(parents=True, exist_ok=True)
    pixels = numpy.random.default_rng(width * 7919 + height).integers(
        0, 256, (height, width, 3), dtype=numpy.uint8)
    assert cv2.imwrite(str(root / "JPEGImages" / f"{base}.jpg"), pixels)
    coordinates = "".join(f"<{name}>{value}</{name}>"
                          for name, value in zip(("xmin", "ymin", "xmax", "ymax"), box))
    (root / "Annotations" / f"{base}.xml").write_text(
        f"<annotation><size><width>{width}</width><height>{height}</height></size>"
        f"<object><bndbox>{coordinates}</bndbox></object></annotation>")


def boxes(root):
    found = {}
    for path in sorted((root / "Annotations").iterdir()):
        box = ET.parse(path).getroot().find("object/bndbox")
        found[path.stem] = [box.find(name).text for name in ("xmin", "ymin", "xmax", "ymax")]
    return found


def test_rounding_takes_halves_away_from_zero_in_both(tmp_path):
    write_sample(tmp_path / "in", "a", 8, 6, ["2.5", "-2.5", "-0.4", "0.49999999999999994"])
    write_sample(tmp_path / "in", "b", 8, 6, ["1.25", "-1.25", "3.75", "-0.2"])
    for name in ("ours", "theirs"):
        run = run_cli if name == "ours" else run_peer
        result = run("--round", tmp_path / "in", tmp_path / name, "1")
        assert result.returncode == 0, result.stderr
    assert boxes(tmp_path / "ours") == {"a": ["3", "-3", "0", "0"], "b": ["1", "-1", "4", "0"]}
    assert boxes(tmp_path / "theirs") == boxes(tmp_path / "ours")
    result = run_cli("--round", tmp_path / "in", tmp_path / "doubled", "2")
    assert boxes(tmp_path / "doubled")["b"] == ["3", "-3", "8", "0"]


@pytest.mark.parametrize("size, max_side, expected", [
    ((500, 375), 640, "640x480"),
    ((333, 250), 100, "100x75"),
    ((1000, 3), 640, "640x1"),
    ((581, 400), 640, "640x440"),
])
def test_longest_side_sizes(size, max_side, expected, tmp_path):
    write_sample(tmp_path / "in", "a", *size, [0, 0, *size])
    result = run_cli("--max-side", max_side, tmp_path / "in", tmp_path / "out")
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"1/1 a.xml: {size[0]}x{size[1]} -> {expected}\n"
    assert run_peer("--max-side", max_side, tmp_path / "in", tmp_path / "theirs").stdout == \
        result.stdout


def test_longest_side_that_leaves_no_height_fails_the_sample(tmp_path):
    write_sample(tmp_path / "in", "a", 641, 1, [0, 0, 641, 1])
    result = run_cli("--max-side", "640", tmp_path / "in", tmp_path / "out")
    assert result.returncode == 1
    assert result.stderr == (f"morvane: cannot resize image {tmp_path}/in/JPEGImages/a.jpg:"
                             " output size 640x0 has no pixels\n")
    assert list((tmp_path / "out" / "JPEGImages").iterdir()) == []
