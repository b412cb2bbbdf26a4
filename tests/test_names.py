"""Names in the listing: whatever the file system allows is a sample name,
handled as the plain Python script handles it; entries that are not files
fail as unreadable without ever blocking the run."""
import os
import shutil

import pytest

from conftest import run_cli, run_peer
from test_faults import make_dataset, sample_state, write_sample

ODD_BASES = [
    "with space",
    "caf\u00e9-\u00fc\u4e2d",
    ".hidden",
    "-dash",
    "100%",
    "#1",
    "a&b;c",
    "x" * 251,  # the annotation's name is then 255 bytes, the usual limit
]


def test_odd_names_are_samples_like_any_other(tmp_path):
    root = make_dataset(tmp_path / "in", 0)
    for i, base in enumerate(ODD_BASES):
        write_sample(root, base, 64, 48, i)
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    result = run_cli(root, ours, "0.5")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == run_peer(root, theirs, "0.5").stdout.splitlines()
    for base in ODD_BASES:
        assert ((ours / "JPEGImages" / f"{base}.jpg").read_bytes()
                == (theirs / "JPEGImages" / f"{base}.jpg").read_bytes()), base
        assert sample_state(ours, base) == ((32, 24), (32, 24))


def test_a_dataset_path_with_a_leading_dash_follows_a_double_dash(tmp_path):
    make_dataset(tmp_path / "-in", 1)
    assert run_cli("-in", "out", "0.5", cwd=tmp_path).returncode == 2
    result = run_cli("--", "-in", "-out", "0.5", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "-out" / "JPEGImages" / "s000.jpg").is_file()


def make_odd_entry(root, kind):
    """Puts an entry of `kind` among the samples, as sample "odd"."""
    annotation = root / "Annotations" / "odd.xml"
    image = root / "JPEGImages" / "odd.jpg"
    if kind.startswith("annotation"):
        shutil.copy(root / "JPEGImages" / "s000.jpg", image)  # read first, so it must be fine
    if kind == "annotation is a directory":
        annotation.mkdir()
    elif kind == "annotation is a FIFO":
        os.mkfifo(annotation)
    elif kind == "image is a FIFO":
        annotation.write_text("<annotation/>")
        os.mkfifo(image)
    elif kind == "image is a directory":
        annotation.write_text("<annotation/>")
        image.mkdir()
    elif kind == "annotation is a dangling symbolic link":
        annotation.symlink_to(root / "nowhere.xml")
    elif kind == "image is a device":
        annotation.write_text("<annotation/>")
        image.symlink_to("/dev/zero")


@pytest.mark.parametrize("kind, reason", [
    ("annotation is a directory", "cannot read annotation {a}: not a regular file"),
    ("annotation is a FIFO", "cannot read annotation {a}: not a regular file"),
    ("image is a FIFO", "cannot read image {i}: not a regular file"),
    ("image is a directory", "cannot read image {i}: not a regular file"),
    ("annotation is a dangling symbolic link",
     "cannot read annotation {a}: No such file or directory"),
    ("image is a device", "cannot read image {i}: not a regular file"),
])
def test_entries_that_are_not_files_fail_and_never_block(tmp_path, kind, reason):
    root = make_dataset(tmp_path / "in", 3)
    make_odd_entry(root, kind)
    result = run_cli("--keep-going", root, tmp_path / "out", "0.5", timeout=60)
    assert result.returncode == 1
    message = reason.format(a=root / "Annotations" / "odd.xml", i=root / "JPEGImages" / "odd.jpg")
    assert result.stderr.splitlines() == [f"morvane: {message}",
                                          f"morvane: 3 samples done, 1 failed"
                                          f" (morvane --check {root} lists every problem)"]


def test_symbolic_links_are_read_through_and_replaced_never_written_through(tmp_path):
    root = make_dataset(tmp_path / "data", 1)
    elsewhere = make_dataset(tmp_path / "elsewhere", 0)
    write_sample(elsewhere, "linked", 64, 48, 7)
    for sub, suffix in (("Annotations", ".xml"), ("JPEGImages", ".jpg")):
        (root / sub / f"linked{suffix}").symlink_to(elsewhere / sub / f"linked{suffix}")
    originals = {p: p.read_bytes() for p in elsewhere.rglob("linked.*")}

    result = run_cli(root, root, "0.5")
    assert result.returncode == 0, result.stderr
    assert sample_state(root, "linked") == ((32, 24), (32, 24))
    for sub, suffix in (("Annotations", ".xml"), ("JPEGImages", ".jpg")):
        assert not (root / sub / f"linked{suffix}").is_symlink()
    assert {p: p.read_bytes() for p in originals} == originals


# Names with control characters, and how the command line shows them.
CONTROL_NAMES = [
    ("an escape sequence", "red\x1b[31m", "red\\x1b[31m"),
    ("a newline", "two\nlines", "two\\nlines"),
    ("a tab and a carriage return", "a\tb\rc", "a\\tb\\rc"),
    ("a C1 control", "csi\u009b2J", "csi\\xc2\\x9b2J"),
]


@pytest.mark.parametrize("what, base, shown", CONTROL_NAMES, ids=[c[0] for c in CONTROL_NAMES])
def test_control_characters_in_names_are_escaped_in_lines_and_errors(tmp_path, what, base, shown):
    """In the progress line, a failing sample's error and --check's line,
    as GNU tools quote names, so that no name colours the terminal or
    splits a line; the files keep their names."""
    root = make_dataset(tmp_path / "in", 0)
    for i, sample in enumerate([base, "broken" + base]):
        write_sample(root, sample, 64, 48, i)
        # No <filename>: XML has no way to hold a control character.
        (root / "Annotations" / f"{sample}.xml").write_text(
            "<annotation><size><width>64</width><height>48</height></size></annotation>")
    (root / "JPEGImages" / f"broken{base}.jpg").write_bytes(b"not an image")
    result = run_cli("-k", "-j1", root, tmp_path / "out", "0.5")
    lines = result.stdout.splitlines()
    assert len(lines) == 1 and lines[0].endswith(f" {shown}.xml: 64x48 -> 32x24"), lines
    errors = result.stderr.splitlines()
    assert len(errors) == 2, errors
    assert errors[0].startswith(f"morvane: cannot decode image {root}/JPEGImages/broken{shown}.jpg")
    assert sample_state(tmp_path / "out", base) == ((32, 24), (32, 24))
    check = run_cli("--check", root)
    assert check.stdout.splitlines()[0].startswith(f"broken{shown}.xml: "), check.stdout
    assert len(check.stdout.splitlines()) == 2
