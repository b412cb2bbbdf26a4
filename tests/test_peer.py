"""morvane's command line against the straightforward Python script: the
same progress lines, byte-identical JPEGs, the same annotation trees, by
one factor and with each rescaling option."""
import os
import xml.etree.ElementTree as ET

import pytest

from conftest import run_cli, run_peer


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
    assert sorted(os.listdir(ours)) == ["Annotations", "JPEGImages"]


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
