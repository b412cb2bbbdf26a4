"""-j N gives what -j 1 gives: the same lines, the same files, the same
stopping point on a failure."""
import os
import shutil
import xml.etree.ElementTree as ET

import pytest

from conftest import SAMPLE, run_cli, tree_bytes


def run_both(in_dir, tmp_path, *options, jobs=("1", "8"), in_place=False):
    """For each job count: exit status, output, errors, the output tree, and
    the listing the run took its samples from."""
    results = {}
    for j in jobs:
        if in_place:
            out = tmp_path / f"j{j}"
            shutil.copytree(in_dir, out, symlinks=True)
            source = out
        else:
            out, source = tmp_path / f"j{j}", in_dir
        names = os.listdir(source / "Annotations")
        result = run_cli("-j", j, *options, source, out, "0.5")
        results[j] = (result.returncode, result.stdout, result.stderr.replace(str(out), "OUT"),
                      tree_bytes(out), names)
    return results


@pytest.mark.parametrize("jobs", ["2", "8", "0"])
def test_same_output_whatever_the_jobs(dataset, jobs, tmp_path):
    results = run_both(dataset, tmp_path, jobs=("1", jobs))
    assert results["1"][0] == 0, results["1"][2]
    assert results[jobs] == results["1"]


def test_failure_mid_listing_stops_at_the_same_sample(dataset, tmp_path):
    broken = tmp_path / "in"
    shutil.copytree(dataset, broken)
    names = os.listdir(broken / "Annotations")
    victim = os.path.splitext(names[len(names) // 2])[0]
    (broken / "JPEGImages" / (victim + ".jpg")).write_bytes(b"not a jpeg")
    results = run_both(broken, tmp_path / "runs")
    assert results["1"][0] == 1
    assert results["8"] == results["1"]
    lines = results["1"][1].splitlines()
    assert len(lines) == len(names) // 2
    files = results["1"][3]
    assert sorted({os.path.dirname(name) for name in files}) == ["Annotations", "JPEGImages"]


def test_in_place_nothing_is_rescaled_twice(tmp_path):
    """Entries whose files are an earlier entry's (the same base name) fail
    instead of rescaling what that entry wrote. The same whatever the
    jobs."""
    import cv2
    dataset = tmp_path / "in"
    shutil.copytree(SAMPLE, dataset)
    (dataset / "Annotations" / "street-01.copy").write_text("")
    results = run_both(dataset, tmp_path / "runs", "-k", in_place=True)
    assert results["8"] == results["1"]
    returncode, stdout, stderr, _, names = results["1"]
    out = tmp_path / "runs" / "j1"
    first_of_two = {"street-01": min(names.index("street-01.xml"), names.index("street-01.copy")),
                    "street-02": names.index("street-02.xml")}
    later = [names[max(names.index("street-01.xml"), names.index("street-01.copy"))]]
    later_files = {later[0]: ("street-01.jpg", names[first_of_two["street-01"]])}
    assert returncode == 1
    assert stderr.splitlines() == [
        f"morvane: cannot read image OUT/JPEGImages/{image}: entry {entry} would rescale it "
        f"again: it is a file of entry {earlier}, replaced earlier in this run"
        + ("" if entry.endswith(".xml")
           else " (not an .xml file: --xml-only leaves such entries out)")
        for entry in names if entry in later for image, earlier in [later_files[entry]]
    ] + [f"morvane: {len(names) - len(later)} samples done, {len(later)} failed"
         " (morvane --check OUT lists every problem)"]
    originals = {path.stem: cv2.imread(str(path)).shape[:2] for path in (SAMPLE / "JPEGImages").iterdir()}
    for base, (height, width) in originals.items():
        assert cv2.imread(str(out / "JPEGImages" / f"{base}.jpg")).shape[:2] == (
            int(height * 0.5), int(width * 0.5)), base


def mask_linked_to_another(root):
    """street-02 given a mask, and street-01 a link to it."""
    from PIL import Image
    (root / "SegmentationClass").mkdir()
    with Image.open(root / "JPEGImages" / "street-02.jpg") as image:
        Image.new("P", image.size).save(root / "SegmentationClass" / "street-02.png")
    (root / "SegmentationClass" / "street-01.png").symlink_to("street-02.png")


LINKS_IN_PLACE = [
    # (what, arrange(root), the pairs named, or None where the run goes on)
    ("an image linked to another sample's",
     lambda root: (root / "JPEGImages" / "street-01.jpg").unlink() or
     (root / "JPEGImages" / "street-01.jpg").symlink_to("street-02.jpg"),
     "street-01.xml (JPEGImages/street-01.jpg leads to street-02.xml's file)"),
    ("an annotation linked to another sample's",
     lambda root: (root / "Annotations" / "street-02.xml").unlink() or
     (root / "Annotations" / "street-02.xml").symlink_to(root / "Annotations" / "street-01.xml"),
     "street-02.xml (Annotations/street-02.xml leads to street-01.xml's file)"),
    ("an image linked to a sample's image that is itself a link",
     lambda root: shutil.move(root / "JPEGImages" / "street-02.jpg", root / "elsewhere.jpg") and
     (root / "JPEGImages" / "street-02.jpg").symlink_to(root / "elsewhere.jpg") or
     (root / "JPEGImages" / "street-01.jpg").unlink() or
     (root / "JPEGImages" / "street-01.jpg").symlink_to("street-02.jpg"),
     "street-01.xml (JPEGImages/street-01.jpg leads to street-02.xml's file)"),
    ("a mask linked to another sample's", mask_linked_to_another,
     "street-01.xml (SegmentationClass/street-01.png leads to street-02.xml's file)"),
    ("a hard link, which keeps the old file",
     lambda root: (root / "JPEGImages" / "street-01.jpg").unlink() or
     os.link(root / "JPEGImages" / "street-02.jpg", root / "JPEGImages" / "street-01.jpg"),
     None),
    ("a link to a file that is no sample's",
     lambda root: shutil.move(root / "JPEGImages" / "street-01.jpg", root / "elsewhere.jpg") and
     (root / "JPEGImages" / "street-01.jpg").symlink_to(root / "elsewhere.jpg"),
     None),
]


@pytest.mark.parametrize("jobs", ["1", "8"])
@pytest.mark.parametrize("what, arrange, pairs", LINKS_IN_PLACE,
                         ids=[case[0] for case in LINKS_IN_PLACE])
def test_in_place_links_between_samples_are_refused_with_nothing_touched(tmp_path, jobs, what,
                                                                        arrange, pairs):
    """A sample reaching another's file through a symbolic link would end
    with its two files at two scales; the run refuses before the first
    sample, naming the pairs. Other links and hard links go on."""
    import cv2
    root = tmp_path / "d"
    shutil.copytree(SAMPLE, root)
    arrange(root)
    before = tree_bytes(root)
    result = run_cli("-j", jobs, root, root, "0.5")
    if pairs:
        assert (result.returncode, result.stdout) == (2, "")
        assert result.stderr == (
            f"morvane: cannot rescale in place {root}: samples reach other samples' files"
            f" through symbolic links, which would leave them mismatched: {pairs}; replace"
            " each link with a copy or a hard link\nTry 'morvane --help'.\n")
        assert tree_bytes(root) == before
        return
    assert result.returncode == 0, result.stderr
    for name in os.listdir(root / "Annotations"):
        base = name[:-4]
        hard_linked = base == "street-01" and what.startswith("a hard link")
        source = "street-02" if hard_linked else base
        original = cv2.imread(str(SAMPLE / "JPEGImages" / f"{source}.jpg")).shape[:2]
        height, width = cv2.imread(str(root / "JPEGImages" / f"{base}.jpg")).shape[:2]
        assert (height, width) == tuple(int(side * 0.5) for side in original), base
        if hard_linked:
            continue  # its annotation describes the image it had
        declared = ET.parse(root / "Annotations" / name).find("size")
        assert (int(declared.find("width").text), int(declared.find("height").text)) == (
            width, height), base


def test_workers_that_cannot_be_started_leave_fewer_workers(tmp_path):
    """Under an address-space limit that holds far fewer than 1,024 workers,
    the run goes on with as many as leave memory for their work."""
    import resource
    if os.environ.get("MORVANE_SANITIZED"):
        pytest.skip("AddressSanitizer reserves more address space than the limit allows")
    from test_faults import make_dataset
    root = make_dataset(tmp_path / "in", 300, 16, 12)
    serial = run_cli("-j", "1", root, tmp_path / "serial", "0.5")
    assert serial.returncode == 0, serial.stderr

    def limit_memory():
        resource.setrlimit(resource.RLIMIT_AS, (800 << 20, 800 << 20))

    limited = run_cli("-j", "1024", root, tmp_path / "limited", "0.5", preexec_fn=limit_memory)
    assert (limited.returncode, limited.stderr) == (0, "")
    assert limited.stdout == serial.stdout
    assert tree_bytes(tmp_path / "limited") == tree_bytes(tmp_path / "serial")


@pytest.mark.parametrize("keep_going", [False, True])
def test_a_sample_that_cannot_be_staged_fails_alike_whatever_the_jobs(tmp_path, keep_going):
    """A file-size limit that the large samples' images exceed fails them
    where they are staged, by a worker or by the committer waiting for
    them: at the same point, with the same lines and tree as -j 1, and
    nothing left behind."""
    import resource
    import signal
    from test_faults import leftovers, make_dataset, write_sample
    root = make_dataset(tmp_path / "in", 40, 16, 12)
    for i in range(3):
        write_sample(root, f"large{i}", 800, 600, 100 + i)

    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (16 << 10, 16 << 10))

    options = ["--keep-going"] if keep_going else []
    results = {}
    for jobs in ["1", "2", "4", "8"]:
        out = tmp_path / f"j{jobs}"
        result = run_cli("-j", jobs, *options, root, out, "0.5", preexec_fn=limit_file_size)
        assert leftovers(out) == [], jobs
        results[jobs] = (result.returncode, result.stdout,
                         result.stderr.replace(str(out), "OUT"), tree_bytes(out))
    assert results["1"][0] == 1
    assert "File too large" in results["1"][2]
    for jobs in ["2", "4", "8"]:
        assert results[jobs] == results["1"], jobs
