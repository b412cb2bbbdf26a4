"""The command line under faults: damaged input, --keep-going, signals,
a full disk, a directory it may not write. Whatever happens, every output
file is whole and each sample is either wholly old or wholly new."""
import hashlib
import os
import pathlib
import random
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

import cv2
import numpy as np
import pytest
from PIL import Image

from conftest import cli_path, run_cli, tree_bytes
from voc_fixture import mask_indices, palette_png


def write_sample(root, base, width, height, seed, extension=".jpg"):
    rng = np.random.default_rng(seed)
    image = cv2.GaussianBlur(rng.integers(0, 256, (height, width, 3), dtype=np.uint8), (5, 5), 0)
    assert cv2.imwrite(str(root / "JPEGImages" / f"{base}{extension}"), image)
    (root / "Annotations" / f"{base}.xml").write_text(
        f"<annotation><filename>{escape(base)}.jpg</filename>"
        f"<size><width>{width}</width><height>{height}</height><depth>3</depth></size>"
        f"<object><name>thing</name><bndbox><xmin>1</xmin><ymin>2</ymin>"
        f"<xmax>{width - 1}</xmax><ymax>{height - 1}</ymax></bndbox></object></annotation>")


MASK_FOLDERS = ("SegmentationClass", "SegmentationObject")


def make_dataset(root, count, width=96, height=72, masks=False, extension=".jpg"):
    """`count` samples, their images named `extension`; with `masks`, each
    with a mask in both mask folders."""
    (root / "JPEGImages").mkdir(parents=True)
    (root / "Annotations").mkdir()
    for folder in MASK_FOLDERS if masks else ():
        (root / folder).mkdir()
    for i in range(count):
        write_sample(root, f"s{i:03}", width, height, i, extension)
        for folder in MASK_FOLDERS if masks else ():
            (root / folder / f"s{i:03}.png").write_bytes(
                palette_png(mask_indices(width, height, i)))
    return root


def listing(root):
    return os.listdir(root / "Annotations")


def leftovers(root):
    """Temporary files and journals anywhere under root (lock files and the
    run record stay)."""
    return sorted(str(p) for p in root.rglob(".morvane-*")
                  if p.suffix != ".lock" and p.name != ".morvane-run")


def sample_state(root, base):
    """(declared size, image size) of a sample, both files read in full."""
    tree = ET.parse(root / "Annotations" / f"{base}.xml")
    declared = (int(tree.find("size/width").text), int(tree.find("size/height").text))
    image_file, = (root / "JPEGImages").glob(f"{base}.*")
    with Image.open(image_file) as image:
        image.load()  # fails on a truncated file
        return declared, image.size


def digest(root):
    return {name: hashlib.sha256(content).hexdigest()
            for name, content in tree_bytes(root).items()}


def test_damaged_image_fails_the_run_naming_the_file(tmp_path):
    root = make_dataset(tmp_path / "in", 3)
    image = root / "JPEGImages" / "s001.jpg"
    image.write_bytes(image.read_bytes()[: image.stat().st_size // 2])
    result = run_cli(root, tmp_path / "out", "0.5")
    assert result.returncode == 1
    assert result.stderr == (f"morvane: cannot decode image {image}: "
                             "Corrupt JPEG data: premature end of data segment\n")


def test_a_huge_declared_size_fails_from_the_header(tmp_path):
    """A few hundred bytes claiming 16000x16000 pixels, within the pixel
    limit: refused before anything of that size is allocated, under an
    address-space limit far below the 768 MB it would take."""
    import resource
    if os.environ.get("MORVANE_SANITIZED"):
        pytest.skip("AddressSanitizer reserves more address space than the limit allows")
    root = make_dataset(tmp_path / "in", 1)
    image = root / "JPEGImages" / "s000.jpg"
    data = bytearray(image.read_bytes())
    sof = data.index(b"\xff\xc0")
    data[sof + 5:sof + 9] = (16000).to_bytes(2, "big") * 2
    image.write_bytes(bytes(data))

    def limit_memory():
        resource.setrlimit(resource.RLIMIT_AS, (1 << 29, 1 << 29))

    result = subprocess.run([cli_path(), str(root), str(tmp_path / "out"), "0.5"],
                            capture_output=True, text=True, preexec_fn=limit_memory, timeout=60)
    assert result.returncode == 1
    assert result.stderr == (f"morvane: cannot decode image {image}: "
                             "the file is too short for the declared size 16000x16000\n")


@pytest.mark.parametrize("jobs", ["1", "4"])
def test_keep_going_skips_failing_samples_and_counts_them(tmp_path, jobs):
    root = make_dataset(tmp_path / "in", 6)
    broken_image = root / "JPEGImages" / "s001.jpg"
    broken_image.write_bytes(broken_image.read_bytes()[:-200])
    (root / "Annotations" / "s004.xml").write_text("<annotation><size>")
    result = run_cli("-j", jobs, "--keep-going", root, tmp_path / "out", "0.5")
    assert result.returncode == 1
    failed = {"s001.xml", "s004.xml"}
    names = listing(root)
    expected_lines = [f"{i + 1}/6 {name}: 96x72 -> 48x36" for i, name in enumerate(names)
                      if name not in failed]
    assert result.stdout.splitlines() == expected_lines
    errors = result.stderr.splitlines()
    assert errors[-1] == (f"morvane: 4 samples done, 2 failed"
                          f" (morvane --check {root} lists every problem)")
    assert sorted(errors[:-1]) == sorted([
        f"morvane: cannot decode image {broken_image}: "
        "Corrupt JPEG data: premature end of data segment",
        f"morvane: cannot parse annotation {root}/Annotations/s004.xml: "
        "Premature end of data in tag size line 1 (line 1, column 19)",
    ])
    out = tmp_path / "out"
    assert sorted(p.name for p in (out / "JPEGImages").iterdir()) == sorted(
        name.replace(".xml", ".jpg") for name in names if name not in failed)
    assert leftovers(out) == []


# Each with libxml2's reason (as libxml2 2.9 words it, then as 2.12 and
# later do) and where it stands.
BADLY_ENCODED = {
    # libxml2's converter reports this one itself.
    "declared EUC-JP": (b'<?xml version="1.0" encoding="EUC-JP"?>\n<a><n>\xff\xfe.></n></a>',
                        ["input conversion failed due to input error, bytes 0xFF 0xFE 0x2E 0x3E",
                         "Invalid bytes in character encoding"],
                        "(line 1, column 38)"),
    # libxml2 2.9's text for this one has a line break in it.
    "undeclared, not UTF-8": (b"<a><n>\xff\xfe.></n></a>",
                              ["Input is not proper UTF-8, indicate encoding ! Bytes: 0xFF 0xFE "
                               "0x2E 0x3E", "Invalid bytes in character encoding"],
                              "(line 1, column 7)"),
}


@pytest.mark.parametrize("case", BADLY_ENCODED)
def test_an_annotation_in_a_broken_encoding_fails_with_one_line(tmp_path, case):
    content, reasons, position = BADLY_ENCODED[case]
    root = make_dataset(tmp_path / "in", 1)
    annotation = root / "Annotations" / "s000.xml"
    annotation.write_bytes(content)
    result = run_cli(root, tmp_path / "out", "0.5")
    assert result.returncode == 1
    assert result.stderr in [f"morvane: cannot parse annotation {annotation}: {reason} {position}\n"
                             for reason in reasons]


def test_keep_going_with_nothing_failing_exits_0(tmp_path):
    root = make_dataset(tmp_path / "in", 2)
    result = run_cli("-k", root, tmp_path / "out", "0.5")
    assert result.returncode == 0
    assert result.stderr == "morvane: 2 samples done, 0 failed\n"


def wait_for_lines(process, count):
    lines = []
    while len(lines) < count:
        line = process.stdout.readline()
        assert line, "the run ended early"
        lines.append(line)
    return lines


@pytest.mark.parametrize("jobs", ["1", "4"])
@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM], ids=["INT", "TERM"])
def test_a_signal_stops_the_run_between_samples(tmp_path, jobs, signo):
    root = make_dataset(tmp_path / "in", 150, 400, 300)
    out = tmp_path / "out"
    process = subprocess.Popen([cli_path(), "-j", jobs, str(root), str(out), "0.5"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Progress goes to a pipe, block-buffered: wait for the first output
    # files to appear instead.
    while len(list((out / "JPEGImages").glob("*.jpg"))) < 3:
        assert process.poll() is None, "the run ended early"
        time.sleep(0.005)
    process.send_signal(signo)
    stdout, stderr = process.communicate(timeout=60)
    assert process.returncode == 128 + signo
    assert stderr == ("morvane: interrupted\n" if signo == signal.SIGINT
                      else "morvane: terminated\n")
    done = len(stdout.splitlines())
    assert 3 <= done < 150
    names = listing(root)
    written = sorted(p.stem for p in (out / "JPEGImages").iterdir())
    assert written == sorted(name[:-4] for name in names[:done])
    for base in written:
        assert sample_state(out, base) == ((200, 150), (200, 150))
    assert leftovers(out) == []


def mask_sizes(root, base):
    """The sizes of a sample's masks, each read in full, where it has them."""
    sizes = []
    for folder in MASK_FOLDERS:
        if (root / folder).is_dir():
            with Image.open(root / folder / f"{base}.png") as mask:
                mask.load()
                sizes.append(mask.size)
    return sizes


@pytest.mark.parametrize("masks, extension", [(False, ".jpg"), (True, ".png")],
                         ids=["no masks", "masks and PNG images"])
def test_in_place_runs_killed_at_random_leave_every_sample_whole(tmp_path, masks, extension):
    """Kills in-place runs at random moments, each time then letting a run
    over no samples finish what the killed one left between its renames:
    annotation, image and masks are all old or all new."""
    root = make_dataset(tmp_path / "data", 150, 240, 180, masks, extension)
    nothing = make_dataset(tmp_path / "nothing", 0)
    bases = [name[:-4] for name in listing(root)]
    rng = random.Random(20261222)
    kills = attempt = 0
    while kills < 20 and attempt < 100:
        attempt += 1
        jobs = rng.choice(["1", "1", "4"])
        factor = ["0.9", "1.1"][attempt % 2]
        process = subprocess.Popen([cli_path(), "-j", jobs, str(root), str(root), factor],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(rng.uniform(0, 0.08))
        process.kill()
        _, stderr = process.communicate()
        kills += process.returncode == -signal.SIGKILL
        assert process.returncode in (0, -signal.SIGKILL), stderr
        finish = run_cli(nothing, root, "1")
        assert finish.returncode == 0, finish.stderr
        for base in bases:
            declared, actual = sample_state(root, base)
            assert [declared, *mask_sizes(root, base)] == [actual] * (1 + 2 * masks), \
                f"{base} after kill {attempt}: mixed old and new"
    assert kills >= 20


def test_a_clean_failure_leaves_no_temporary_file(tmp_path):
    root = make_dataset(tmp_path / "in", 5)
    (root / "Annotations" / "s003.xml").write_text("<annotation><object><bndbox><xmin>x"
                                                   "</xmin></bndbox></object></annotation>")
    for jobs in ("1", "4"):
        out = tmp_path / f"out-{jobs}"
        assert run_cli("-j", jobs, root, out, "0.5").returncode == 1
        assert leftovers(out) == []


@pytest.fixture
def small_disk(tmp_path):
    """A 1 MiB file system of its own, where the machine allows mounting."""
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs",
                              str(mount_point)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here: {mounted.stderr.strip()}")
    yield mount_point
    subprocess.run(["umount", str(mount_point)], check=True)


def test_a_full_disk_is_a_clear_error_and_keeps_the_originals(small_disk, tmp_path):
    root = make_dataset(small_disk / "data", 8, 192, 144)
    # Fill the disk but for a little, so that a sample's staging fails.
    disk = os.statvfs(small_disk)
    (small_disk / "filler").write_bytes(b"\0" * (disk.f_bavail * disk.f_frsize - 12 * 1024))
    before = digest(root)
    result = run_cli(root, root, "1.5")
    assert result.returncode == 1
    assert result.stderr.startswith("morvane: cannot write ")
    assert result.stderr.endswith(": No space left on device\n")
    done = len(result.stdout.splitlines())
    for i, name in enumerate(listing(root)):
        base = name[:-4]
        declared, actual = sample_state(root, base)
        assert declared == actual
        unchanged = all(digest(root)[key] == before[key]
                        for key in (f"Annotations/{name}", f"JPEGImages/{base}.jpg"))
        assert unchanged == (i >= done), name
    assert leftovers(root) == []


def as_another_user():
    """Runs the child as nobody when we are root, whom permissions do not
    stop."""
    if os.geteuid() == 0:
        os.setgid(65534)
        os.setuid(65534)


@pytest.fixture
def open_dir():
    """A scratch directory that another user can reach."""
    import tempfile
    path = tempfile.mkdtemp(prefix="morvane-test-")
    os.chmod(path, 0o755)
    yield pathlib.Path(path)
    subprocess.run(["chmod", "-R", "u+w", path])
    shutil.rmtree(path)


@pytest.mark.parametrize("locked", ["the output root", "JPEGImages", "Annotations"])
def test_a_directory_it_may_not_write_is_a_clear_error(open_dir, locked):
    root = make_dataset(open_dir / "data", 3)
    for path in [root, *root.rglob("*")]:
        path.chmod(0o755 if path.is_dir() else 0o644)
    if os.geteuid() == 0:
        for path in [root, *root.rglob("*")]:
            os.chown(path, 65534, 65534)
    target = {"the output root": root, "JPEGImages": root / "JPEGImages",
              "Annotations": root / "Annotations"}[locked]
    target.chmod(0o555)
    try:
        subprocess.run(["true"], preexec_fn=as_another_user, check=True)
    except (subprocess.SubprocessError, OSError) as e:
        pytest.skip(f"cannot run a program as another user here: {e}")
    # The other user may not reach the build tree: it runs a copy.
    program = shutil.copy(cli_path(), open_dir / "morvane")
    before = digest(root)
    result = subprocess.run([program, str(root), str(root), "0.5"], capture_output=True,
                            text=True, preexec_fn=as_another_user, cwd=open_dir)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith("morvane: cannot ")
    assert result.stderr.endswith(": Permission denied\n")
    assert digest(root) == before
    assert leftovers(root) == []


@pytest.mark.parametrize("jobs", [1, 3])
def test_output_folders_on_another_file_system_stage_beside_their_targets(tmp_path, jobs):
    """JPEGImages and the mask folders of the output lead to a tmpfs, the
    root does not: a rename from the root's staging folder could not reach
    them, so their files are staged beside them, and every sample is whole."""
    shm = pathlib.Path("/dev/shm")
    if not shm.is_dir() or os.stat(shm).st_dev == os.stat(tmp_path).st_dev:
        pytest.skip("no tmpfs apart from the scratch directory")
    root = make_dataset(tmp_path / "in", 6, masks=True)
    out = tmp_path / "out"
    out.mkdir()
    elsewhere = pathlib.Path(tempfile.mkdtemp(dir=shm))
    try:
        for folder in ["JPEGImages", *MASK_FOLDERS]:
            (elsewhere / folder).mkdir()
            (out / folder).symlink_to(elsewhere / folder)
        result = run_cli("-j", str(jobs), root, out, "0.5")
        assert (result.returncode, result.stderr) == (0, "")
        for name in listing(root):
            assert sample_state(out, name[:-4]) == ((48, 36), (48, 36))
            for folder in MASK_FOLDERS:
                assert (out / folder / f"{name[:-4]}.png").is_file()
        assert leftovers(out) == [] and leftovers(elsewhere) == []
    finally:
        shutil.rmtree(elsewhere)


@pytest.mark.skipif(not os.path.exists("/usr/bin/strace"), reason="strace is not installed")
def test_a_journal_that_cannot_record_a_sample_fails_it_before_anything_is_in_place(tmp_path):
    """The journal's second write, which records the second sample (the
    entry of the first stays until then), fails: the first sample is done,
    the second fails with none of its files in place, and the run stops."""
    root = make_dataset(tmp_path / "in", 3)
    out = tmp_path / "out"
    result = subprocess.run(["/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                             "inject=pwrite64:error=EIO:when=2", cli_path(), str(root), str(out),
                             "0.5"], capture_output=True, text=True)
    assert result.returncode == 1
    assert result.stderr.startswith("morvane: cannot write journal ")
    assert result.stderr.endswith(": Input/output error\n")
    assert len(result.stdout.splitlines()) == 1
    first, *others = listing(root)
    assert sample_state(out, first[:-4]) == ((48, 36), (48, 36))
    for name in others:
        assert not (out / "Annotations" / name).exists()
        assert not (out / "JPEGImages" / f"{name[:-4]}.jpg").exists()
    assert leftovers(out) == []


def test_replaced_files_keep_their_mode_and_owner(tmp_path):
    """In place, and over an earlier run's output alike; new files get the
    usual mode."""
    import stat

    def state(path):
        info = path.stat()
        return stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid

    root = make_dataset(tmp_path / "data", 2)
    out = tmp_path / "out"
    assert run_cli(root, out, "0.5").returncode == 0
    owner = (65534, 100) if os.geteuid() == 0 else (os.getuid(), os.getgid())
    kept = [root / "Annotations" / "s000.xml", root / "JPEGImages" / "s000.jpg",
            out / "Annotations" / "s001.xml", out / "JPEGImages" / "s001.jpg"]
    for mode, path in zip([0o640, 0o600, 0o604, 0o660], kept):
        path.chmod(mode)
        os.chown(path, *owner)
    before = {path: state(path) for path in kept}
    assert run_cli(root, root, "0.5").returncode == 0
    assert run_cli(root, out, "0.5").returncode == 0
    assert {path: state(path) for path in kept} == before

    umask = os.umask(0o022)
    os.umask(umask)
    assert run_cli(root, tmp_path / "fresh", "0.5").returncode == 0
    for path in (tmp_path / "fresh").rglob("s00*"):
        assert state(path) == (0o666 & ~umask, os.getuid(), os.getgid()), path


@pytest.mark.parametrize("closed", [(0,), (1,), (0, 1, 2)], ids=["stdin", "stdout", "all"])
def test_closed_standard_descriptors_take_no_file_of_the_run(tmp_path, closed):
    """No file of the run becomes the standard input or output (enough
    samples that progress is flushed during the run): progress into a
    closed standard output is an error, and the samples before it are
    done."""
    root = make_dataset(tmp_path / "in", 150, 32, 24)
    out = tmp_path / "out"

    def close_them():
        for fd in closed:
            os.close(fd)

    result = subprocess.run([cli_path(), str(root), str(out), "0.5"], capture_output=True,
                            text=True, preexec_fn=close_them)
    if 1 in closed:
        assert result.returncode == 1
        if 2 not in closed:
            assert result.stderr == ("morvane: cannot write progress to standard output: "
                                     "Bad file descriptor\n")
    else:
        assert (result.returncode, result.stderr, len(result.stdout.splitlines())) == (0, "", 150)
    written = [name for name in listing(root) if (out / "Annotations" / name).exists()]
    assert written == listing(root)[:len(written)]
    # The first write of progress, a buffer's worth, failed and ended the run.
    assert (len(written) < 150) == (1 in closed)
    for name in written:
        assert sample_state(out, name[:-4]) == ((16, 12), (16, 12))
    assert [p.stat().st_size for p in out.glob(".morvane*.lock") if p.stat().st_size] == []
    assert leftovers(out) == []


@pytest.mark.skipif(not os.path.exists("/usr/bin/strace"), reason="strace is not installed")
def test_recovery_leaves_files_restored_after_a_kill_alone(tmp_path):
    """Killed between a sample's renames, then the originals copied back
    over the output (the hidden journal and temporary files stay): the next
    run does not put the dead run's new image beside a restored annotation."""
    original = make_dataset(tmp_path / "original", 3)
    root = tmp_path / "data"
    shutil.copytree(original, root)
    killed = subprocess.run(["/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                             "inject=rename:signal=SIGKILL:when=4", cli_path(), str(root),
                             str(root), "0.5"], capture_output=True, text=True)
    assert killed.returncode != 0
    assert list(root.glob(".morvane-*.journal"))
    shutil.copytree(original, root, dirs_exist_ok=True)
    finish = run_cli(make_dataset(tmp_path / "nothing", 0), root, "1")
    assert finish.returncode == 0, finish.stderr
    assert digest(root) == digest(original)
    assert leftovers(root) == []


@pytest.mark.skipif(not os.path.exists("/usr/bin/strace"), reason="strace is not installed")
@pytest.mark.parametrize("when", range(1, 10))
def test_a_run_killed_at_each_rename_of_samples_with_masks_is_finished_by_the_next(tmp_path,
                                                                                 when):
    """Killed at the Nth rename of an in-place run (each sample renames its
    annotation, its two masks and its image, named .png): the next run puts
    every staged file of the sample under way in place, under its own
    name, and leaves nothing behind."""
    root = make_dataset(tmp_path / "data", 3, 40, 30, masks=True, extension=".png")
    names = sorted(os.listdir(root / "JPEGImages"))
    killed = subprocess.run(["/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                             f"inject=rename,renameat,renameat2:signal=SIGKILL:when={when}",
                             cli_path(), "-j", "1", str(root), str(root), "0.5"],
                            capture_output=True, text=True)
    finish = run_cli(make_dataset(tmp_path / "nothing", 0), root, "1")
    assert finish.returncode == 0, finish.stderr
    assert sorted(os.listdir(root / "JPEGImages")) == names
    for base in (name[:-4] for name in names):
        declared, actual = sample_state(root, base)
        assert [declared, *mask_sizes(root, base)] == [actual] * 3, \
            f"{base} killed at rename {when} ({killed.returncode}): mixed old and new"
    assert leftovers(root) == []


@pytest.mark.skipif(not os.path.exists("/usr/bin/strace"), reason="strace is not installed")
@pytest.mark.parametrize("calls", ["rename,renameat,renameat2", "flock"])
@pytest.mark.parametrize("when", range(1, 13))
def test_an_in_place_run_killed_anywhere_is_finished_by_resume(tmp_path, calls, when):
    """Killed at the Nth rename (each sample renames its annotation, two
    masks and its image) or the Nth lock (the root's, the record's, the
    journal's, then the record's after each sample) of an in-place run:
    --resume rescales only what the dead run had not, so every sample ends
    rescaled once, or, where the run died before its record named it, is
    refused with nothing touched; a --resume after that does nothing."""
    root = make_dataset(tmp_path / "data", 3, 40, 30, masks=True, extension=".png")
    bases = [name[:-4] for name in listing(root)]
    killed = subprocess.run(["/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                             f"inject={calls}:signal=SIGKILL:when={when}",
                             cli_path(), "-j", "1", str(root), str(root), "0.5"],
                            capture_output=True, text=True)
    resumed = run_cli("-j", "1", "--resume", root, root, "0.5")
    if resumed.returncode == 2:
        assert resumed.stderr.startswith(f"morvane: cannot resume in {root}: it is the input;")
        sizes = {(40, 30)}
    else:
        assert resumed.returncode == 0, resumed.stderr
        sizes = {(20, 15)}
    for base in bases:
        declared, actual = sample_state(root, base)
        assert {declared, actual, *mask_sizes(root, base)} == sizes, \
            f"{base} killed at {calls} {when} ({killed.returncode})"
    assert leftovers(root) == []
    if resumed.returncode == 0:
        before = tree_bytes(root)
        again = run_cli("--resume", root, root, "0.5")
        assert (again.returncode, again.stdout, again.stderr) == (0, "", "")
        assert tree_bytes(root) == before


@pytest.mark.skipif(not os.path.exists("/usr/bin/strace"), reason="strace is not installed")
@pytest.mark.parametrize("when", range(1, 15))
def test_a_run_into_a_fresh_root_killed_at_each_link_leaves_whole_samples_or_none(tmp_path,
                                                                                  when):
    """Killed at the Nth link of a run into a fresh root (the run's own at
    the start, then each sample's image, two masks and annotation, linked
    in from files without a name): every annotation in place has its image
    and masks, and the next run undoes the sample cut short, so that it
    ends with the tree of one run and nothing behind."""
    root = make_dataset(tmp_path / "in", 3, 40, 30, masks=True)
    out = tmp_path / "out"
    killed = subprocess.run(["/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                             f"inject=link,linkat:signal=SIGKILL:when={when}",
                             cli_path(), "-j", "1", str(root), str(out), "0.5"],
                            capture_output=True, text=True)
    if (out / "Annotations").is_dir():
        for name in listing(out):
            base = name[:-4]
            declared, actual = sample_state(out, base)
            assert [declared, *mask_sizes(out, base)] == [actual] * 3, \
                f"{base} killed at link {when} ({killed.returncode}): not whole"
    resumed = run_cli("--resume", root, out, "0.5")
    assert resumed.returncode == 0, resumed.stderr
    assert run_cli(root, tmp_path / "fresh", "0.5").returncode == 0
    assert tree_bytes(out) == tree_bytes(tmp_path / "fresh")
    assert leftovers(out) == []


def test_few_descriptors_leave_samples_staged_ahead_no_read_short_of_one(tmp_path):
    """With 64 descriptors, 15 workers staging up to 16 samples each ahead
    of the committer still read every input: what is staged beyond what
    the descriptors allow goes to named temporary files."""
    root = make_dataset(tmp_path / "in", 300, 40, 30, masks=True)
    limited = run_cli("-j", "15", root, tmp_path / "out", "0.5", preexec_fn=lambda:
                      resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64)))
    assert limited.returncode == 0, limited.stderr
    assert run_cli("-j", "1", root, tmp_path / "one", "0.5").returncode == 0
    assert tree_bytes(tmp_path / "out") == tree_bytes(tmp_path / "one")
    assert leftovers(tmp_path / "out") == []


def swapped(tmp_path):
    """IN_DIR and OUT_DIR swapped: the original dataset given as OUT."""
    original = make_dataset(tmp_path / "orig", 6)
    assert run_cli(original, tmp_path / "half", "0.5").returncode == 0
    return tmp_path / "half", original


def made_elsewhere(tmp_path):
    """OUT holds a rescale at 0.25 that no run recorded (another tool's)."""
    root = make_dataset(tmp_path / "in", 6)
    assert run_cli(root, tmp_path / "out", "0.25").returncode == 0
    (tmp_path / "out" / ".morvane-run").unlink()
    return root, tmp_path / "out"


def other_factor(tmp_path):
    root = make_dataset(tmp_path / "in", 6)
    assert run_cli(root, tmp_path / "out", "0.25").returncode == 0
    return root, tmp_path / "out"


def out_inside_in(tmp_path):
    root = make_dataset(tmp_path / "in", 6)
    return root, root / "Annotations"


def in_inside_out(tmp_path):
    out = make_dataset(tmp_path / "out", 0)
    root = make_dataset(out / "JPEGImages" / "in", 2)
    return root, out


def sharing(folder):
    """An output root of its own whose `folder` is a link to the input's."""
    def arrange(tmp_path):
        root = make_dataset(tmp_path / "in", 2)
        (root / folder).mkdir(exist_ok=True)
        out = tmp_path / "out"
        out.mkdir()
        (out / folder).symlink_to(root / folder)
        return root, out
    return arrange


def foreign_mask(tmp_path):
    """A sample with a mask, and in OUT a file of its mask's name that no
    run made."""
    root = make_dataset(tmp_path / "in", 1)
    (root / "SegmentationClass").mkdir()
    Image.new("P", (96, 72)).save(root / "SegmentationClass" / "s000.png")
    out = tmp_path / "out"
    (out / "SegmentationClass").mkdir(parents=True)
    (out / "SegmentationClass" / "s000.png").write_bytes(b"a mask of its own")
    return root, out


def foreign_image_sets(tmp_path):
    """ImageSets in the input, and in OUT another dataset's list of the same
    name."""
    root = make_dataset(tmp_path / "in", 1)
    (root / "ImageSets" / "Main").mkdir(parents=True)
    (root / "ImageSets" / "Main" / "train.txt").write_text("s000\n")
    out = tmp_path / "out"
    (out / "ImageSets" / "Main").mkdir(parents=True)
    (out / "ImageSets" / "Main" / "train.txt").write_text("theirs\n")
    return root, out


def out_inside_in_image_sets(tmp_path):
    root = make_dataset(tmp_path / "in", 2)
    (root / "ImageSets").mkdir()
    return root, root / "ImageSets" / "half"


FOREIGN_OUTPUTS = [
    # (what, arrange(tmp_path) -> (IN, OUT), the reason after "cannot write into OUT: ",
    #  whether --overwrite then goes on)
    ("swapped arguments", swapped,
     "it holds samples that no morvane run with these arguments made ({out}/Annotations/{first});"
     " --overwrite replaces them", True),
    ("another tool's outputs", made_elsewhere,
     "it holds samples that no morvane run with these arguments made ({out}/Annotations/{first});"
     " --overwrite replaces them", True),
    ("outputs of another factor", other_factor,
     "{out}/.morvane-run records a run with other arguments (version={version} scale=0.25,"
     " not version={version} scale=0.5); --overwrite replaces its outputs", True),
    ("another tool's mask", foreign_mask,
     "it holds samples that no morvane run with these arguments made"
     " ({out}/SegmentationClass/s000.png); --overwrite replaces them", True),
    ("another dataset's ImageSets", foreign_image_sets,
     "it holds files that no morvane run with these arguments made"
     " ({out}/ImageSets/Main/train.txt); --overwrite replaces them", True),
    ("OUT inside IN's Annotations", out_inside_in,
     "it is inside the input's Annotations ({in_}/Annotations); give an output root outside"
     " the input", False),
    ("IN inside OUT's JPEGImages", in_inside_out,
     "the input {in_} is inside its JPEGImages; give an output root that does not hold the"
     " input", False),
    ("OUT inside IN's ImageSets", out_inside_in_image_sets,
     "it is inside the input's ImageSets ({in_}/ImageSets); give an output root outside"
     " the input", False),
] + [
    (f"OUT's {folder} a link to IN's", sharing(folder),
     f"its {folder} is the input's ({{in_}}/{folder}); rescale in place with the input as the"
     " output root, or into a root of its own", False)
    for folder in ["JPEGImages", "Annotations", "SegmentationClass", "ImageSets"]
]


@pytest.mark.parametrize("what, arrange, reason, overwritable", FOREIGN_OUTPUTS,
                         ids=[case[0] for case in FOREIGN_OUTPUTS])
def test_a_run_never_writes_over_samples_no_run_with_its_arguments_made(tmp_path, what, arrange,
                                                                      reason, overwritable):
    """Refused before anything is touched, both roots' bytes unchanged;
    --overwrite goes on where the roots are apart."""
    in_, out = arrange(tmp_path)
    before = {root: digest(root) for root in (in_, out) if root.exists()}
    entries = {root: sorted(os.listdir(root)) for root in before}
    result = run_cli(in_, out, "0.5")
    version = (pathlib.Path(__file__).parent.parent / "VERSION").read_text().strip()
    first = listing(in_)[0]
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == (
        f"morvane: cannot write into {out}: "
        + reason.format(out=out, in_=in_, first=first, version=version)
        + "\nTry 'morvane --help'.\n")
    assert {root: digest(root) for root in before} == before
    assert {root: sorted(os.listdir(root)) for root in before} == entries  # not even a lock
    overwritten = run_cli("--overwrite", in_, out, "0.5")
    if not overwritable:
        assert overwritten.returncode == 2
        return
    assert overwritten.returncode == 0, overwritten.stderr
    assert run_cli(in_, tmp_path / "fresh", "0.5").returncode == 0
    assert tree_bytes(out) == tree_bytes(tmp_path / "fresh")


def other_shards_samples(tmp_path):
    """OUT holds, at 0.25, shard 1's samples of two, which no run recorded;
    shard 0 would start the record."""
    root = make_dataset(tmp_path / "in", 8)
    out = tmp_path / "out"
    assert run_cli("--shard", "1/2", root, out, "0.25").returncode == 0
    (out / ".morvane-run").unlink()
    return root, out, ["--shard", "0/2"], "Annotations", ", or with --overwrite and without --shard"


def a_smaller_input(tmp_path):
    """OUT holds another tool's rescale of 8 samples; the run's input has one
    of them."""
    root, out = made_elsewhere(tmp_path)
    smaller = make_dataset(tmp_path / "smaller", 0)
    shutil.copy(root / "Annotations" / "s000.xml", smaller / "Annotations")
    shutil.copy(root / "JPEGImages" / "s000.jpg", smaller / "JPEGImages")
    (out / "Annotations" / "s000.xml").unlink()
    (out / "JPEGImages" / "s000.jpg").unlink()
    return smaller, out, [], "Annotations", ""


def stray(folder, name):
    """OUT holds only `folder`/`name`, which no run made."""
    def arrange(tmp_path):
        root = make_dataset(tmp_path / "in", 2)
        (tmp_path / "out" / folder).mkdir(parents=True)
        (tmp_path / "out" / folder / name).write_bytes(b"theirs")
        return root, tmp_path / "out", [], folder, ""
    return arrange


UNRECORDED_OUTPUTS = [
    # (what, arrange(tmp_path) -> (IN, OUT, options, the folder of the file
    #  named, the message's end))
    ("another shard's samples", other_shards_samples),
    ("samples beyond a smaller input", a_smaller_input),
    ("an image under another extension", stray("JPEGImages", "zz.PNG")),
    ("an image of no sample", stray("JPEGImages", "zz.jpg")),
    ("a mask of no sample", stray("SegmentationObject", "zz.png")),
]


@pytest.mark.parametrize("what, arrange", UNRECORDED_OUTPUTS,
                         ids=[case[0] for case in UNRECORDED_OUTPUTS])
def test_the_run_that_starts_the_record_refuses_any_output_no_run_made(tmp_path, what, arrange):
    """Whatever their names, files a run would take for outputs are never
    vouched for by the record a run starts: refused before anything is
    touched, naming the first."""
    in_, out, options, folder, ending = arrange(tmp_path)
    before = digest(out)
    result = run_cli(*options, in_, out, "0.5")
    first = next(name for name in os.listdir(out / folder) if not name.startswith("."))
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == (
        f"morvane: cannot write into {out}: it holds samples that no morvane run with these"
        f" arguments made ({out}/{folder}/{first}), which the record this run starts would"
        f" vouch for; rescale into an empty OUT_DIR{ending}\nTry 'morvane --help'.\n")
    assert digest(out) == before and not (out / ".morvane-run").exists()


@pytest.mark.parametrize("name", ["notes.txt", "zz.jpg.bak", "Thumbs.db"])
def test_files_no_run_takes_for_outputs_stay_left_alone(tmp_path, name):
    root = make_dataset(tmp_path / "in", 2)
    (tmp_path / "out" / "JPEGImages").mkdir(parents=True)
    (tmp_path / "out" / "JPEGImages" / name).write_bytes(b"theirs")
    assert run_cli(root, tmp_path / "out", "0.5").returncode == 0
    assert (tmp_path / "out" / "JPEGImages" / name).read_bytes() == b"theirs"


def test_an_overwrite_leaves_no_image_of_the_old_rescale_under_another_extension(tmp_path):
    """OUT held another tool's rescale with PNG images; the input's images
    are JPEG now: --overwrite leaves each sample one image."""
    root = make_dataset(tmp_path / "in", 3, extension=".png")
    out = tmp_path / "out"
    assert run_cli(root, out, "0.25").returncode == 0
    (out / ".morvane-run").unlink()
    shutil.rmtree(root)
    make_dataset(root, 3)
    result = run_cli("--overwrite", root, out, "0.5")
    assert result.returncode == 0, result.stderr
    assert run_cli(root, tmp_path / "fresh", "0.5").returncode == 0
    assert tree_bytes(out) == tree_bytes(tmp_path / "fresh")
    assert run_cli("--resume", root, out, "0.5").returncode == 0


def test_resume_after_an_overwrite_cut_short_gives_the_tree_of_one_run(tmp_path):
    """OUT held a rescale at 0.25 that no run recorded; a run at 0.5 into it
    is refused, and an --overwrite cut short after 3 lines leaves nothing
    of the old rescale for --resume to trust."""
    root = make_dataset(tmp_path / "in", 60, 192, 144)
    out = tmp_path / "out"
    assert run_cli(root, out, "0.25").returncode == 0
    (out / ".morvane-run").unlink()
    for options in ([], ["--overwrite"]):
        process = subprocess.Popen([cli_path(), "-j1", *options, root, out, "0.5"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        lines = [process.stdout.readline() for _ in range(3)]
        process.kill()
        process.communicate()
        if not options:
            assert (process.returncode, lines) == (2, ["", "", ""])
    assert lines[2].startswith("3/60 ")
    resumed = run_cli("--resume", root, out, "0.5")
    assert resumed.returncode == 0, resumed.stderr
    assert run_cli(root, tmp_path / "fresh", "0.5").returncode == 0
    assert tree_bytes(out) == tree_bytes(tmp_path / "fresh")


@pytest.mark.parametrize("case", ["a smaller input", "one shard"])
def test_an_overwrite_that_would_leave_old_samples_vouched_for_is_refused(tmp_path, case):
    """OUT held a rescale at 0.25 that no run recorded. An --overwrite that
    writes only some of its samples would start a record that vouches for
    the rest, which a later --resume would keep: refused, OUT as it was."""
    root = make_dataset(tmp_path / "in", 6)
    out = tmp_path / "out"
    assert run_cli(root, out, "0.25").returncode == 0
    (out / ".morvane-run").unlink()
    before = digest(out)
    if case == "a smaller input":
        smaller = tmp_path / "smaller"
        shutil.copytree(root, smaller)
        (smaller / "Annotations" / "s005.xml").unlink()
        result = run_cli("--overwrite", smaller, out, "0.5")
        reason = (f"cannot overwrite {out}: it holds samples this run does not write"
                  f" ({out}/Annotations/s005.xml), which a fresh record would vouch for;"
                  " remove them, or rescale into a fresh root")
    else:
        result = run_cli("--overwrite", "--shard", "0/2", root, out, "0.5")
        reason = (f"cannot overwrite {out}: a shard cannot vouch for the samples of the other"
                  " shards; overwrite without --shard, or rescale into a fresh root")
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == f"morvane: {reason}\nTry 'morvane --help'.\n"
    assert digest(out) == before


def test_an_overwrite_leaves_no_mask_of_the_old_rescale(tmp_path):
    """OUT held a rescale, with masks, that no run recorded; an --overwrite
    from an input without masks leaves none of the old masks beside the
    samples it writes."""
    root = make_dataset(tmp_path / "in", 3)
    out = tmp_path / "out"
    assert run_cli(root, out, "0.25").returncode == 0
    (out / ".morvane-run").unlink()
    (out / "SegmentationClass").mkdir()
    stale = out / "SegmentationClass" / "s001.png"
    Image.new("P", (24, 18)).save(stale)
    result = run_cli("--overwrite", root, out, "0.5")
    assert result.returncode == 0, result.stderr
    assert not stale.exists()
    assert run_cli(root, tmp_path / "fresh", "0.5").returncode == 0
    assert tree_bytes(out) == tree_bytes(tmp_path / "fresh")


@pytest.mark.parametrize("root_kind", ["missing", "a file"])
def test_a_missing_input_creates_nothing(tmp_path, root_kind):
    root = tmp_path / "in"
    if root_kind == "a file":
        root.write_text("")
    result = run_cli(root, tmp_path / "a" / "out", "0.5")
    assert result.returncode == 1
    assert result.stderr.startswith(f"morvane: cannot list annotations in {root}/Annotations: ")
    assert not (tmp_path / "a").exists()


def test_a_full_output_disk_is_not_pointed_at_the_input(small_disk, tmp_path):
    """With --keep-going, samples that fail for want of room in OUT are no
    problem of IN's, which --check IN_DIR would look over in vain."""
    root = make_dataset(tmp_path / "in", 8, 192, 144)
    out = small_disk / "out"
    disk = os.statvfs(small_disk)
    (small_disk / "filler").write_bytes(b"\0" * (disk.f_bavail * disk.f_frsize - 12 * 1024))
    result = run_cli("-k", "-j1", root, out, "1.5")
    assert result.returncode == 1
    errors = result.stderr.splitlines()
    assert errors[0].endswith(": No space left on device"), errors
    assert errors[-1].endswith(f" failed (writing {out} failed; see above)"), errors


def test_links_in_the_inputs_image_sets_and_outs_folders_are_followed(tmp_path):
    """As decided: a link in the input's ImageSets is read through (its
    copy is a file), and a folder of OUT that is a link to another place
    is written through."""
    root = make_dataset(tmp_path / "in", 2)
    (tmp_path / "lists").mkdir()
    (tmp_path / "lists" / "train.txt").write_text("s000\ns001\n")
    (root / "ImageSets" / "Main").mkdir(parents=True)
    (root / "ImageSets" / "Main" / "train.txt").symlink_to(tmp_path / "lists" / "train.txt")
    out = tmp_path / "out"
    (tmp_path / "disk2" / "JPEGImages").mkdir(parents=True)
    out.mkdir()
    (out / "JPEGImages").symlink_to(tmp_path / "disk2" / "JPEGImages")
    assert run_cli(root, out, "0.5").returncode == 0
    copy = out / "ImageSets" / "Main" / "train.txt"
    assert not copy.is_symlink() and copy.read_text() == "s000\ns001\n"
    assert (out / "JPEGImages").is_symlink()
    assert sorted(os.listdir(tmp_path / "disk2" / "JPEGImages")) == ["s000.jpg", "s001.jpg"]
