"""morvane's command line against the straightforward Python script: the
same progress lines, byte-identical JPEGs, the same annotation trees."""
import os
import xml.etree.ElementTree as ET

import pytest

from conftest import run_cli, run_peer


def element_tuple(element):
    return (element.tag, element.attrib, element.text, element.tail,
            [element_tuple(child) for child in element])


def files(root, sub):
    return sorted(os.listdir(root / sub))


@pytest.mark.parametrize("factor", ["0.5", "1", "1.5"])
def test_matches_python_script(dataset, factor, tmp_path):
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    cli = run_cli(dataset, ours, factor)
    assert cli.returncode == 0, cli.stderr
    peer = run_peer(dataset, theirs, factor)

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
    assert sorted(name for name in os.listdir(ours)
                  if not name.startswith(".morvane")) == ["Annotations", "JPEGImages"]
