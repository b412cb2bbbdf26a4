"""The command line's contract: usage, exit status, messages."""
import os
import re
import select
import shutil
import signal
import subprocess

from pathlib import Path

import pytest
from PIL import Image

from conftest import SAMPLE, SOURCE, cli_path, run_cli


JOBS_RANGE = "the number of jobs must be a whole number from 0 to 1024"


@pytest.mark.parametrize("args, problem", [
    ([], "missing IN_DIR OUT_DIR SCALE"),
    (["in"], "missing OUT_DIR SCALE after 'in'"),
    (["in", "out"], "missing SCALE after 'out'"),
    (["in", "out", "0.5", "extra"], "extra operand 'extra'"),
    (["in", "out", "50%"], "SCALE must be a finite positive number, not '50%'"),
    (["in", "out", "abc"], "SCALE must be a finite positive number, not 'abc'"),
    (["in", "out", "0"], "SCALE must be a finite positive number, not '0'"),
    (["in", "out", "-1"], "SCALE must be a finite positive number, not '-1'"),
    (["in", "out", "nan"], "SCALE must be a finite positive number, not 'nan'"),
    (["in", "out", "inf"], "SCALE must be a finite positive number, not 'inf'"),
    (["in", "out", "0x10"], "SCALE must be a finite positive number, not '0x10'"),
    (["in", "out", ""], "SCALE must be a finite positive number, not ''"),
    (["-j"], "option '-j' needs a number"),
    (["-j", "x", "in", "out", "0.5"], f"{JOBS_RANGE}, not 'x'"),
    (["-j", "-1", "in", "out", "0.5"], f"{JOBS_RANGE}, not '-1'"),
    (["--jobs=2000", "in", "out", "0.5"], f"{JOBS_RANGE}, not '2000'"),
    (["--bogus", "in", "out", "0.5"], "unknown option '--bogus'"),
    (["--max-side", "640", "in", "out", "0.5"], "give SCALE or --max-side, not both (SCALE '0.5')"),
    (["--max-side", "640", "in"], "missing OUT_DIR after 'in'"),
    (["--max-side"], "option '--max-side' needs a number"),
    (["--max-side", "0", "in", "out"], "--max-side must be a whole number from 1 to 65500, not '0'"),
    (["--max-side", "65501", "in", "out"], "--max-side must be a whole number from 1 to 65500, not '65501'"),
    (["--max-side=1.5", "in", "out"], "--max-side must be a whole number from 1 to 65500, not '1.5'"),
    (["--max-side", "-640", "in", "out"], "--max-side must be a whole number from 1 to 65500, not '-640'"),
    (["--no-upscale", "in", "out", "0.5"], "--no-upscale needs --max-side"),
    (["--interpolation", "bilinear", "in", "out", "0.5"], "--interpolation must be linear, area, cubic, lanczos or nearest, not 'bilinear'"),
    (["--interpolation=LINEAR", "in", "out", "0.5"], "--interpolation must be linear, area, cubic, lanczos or nearest, not 'LINEAR'"),
    (["--interpolation"], "option '--interpolation' needs a name"),
    (["--quality", "0", "in", "out", "0.5"], "--quality must be a whole number from 1 to 100, not '0'"),
    (["--quality=101", "in", "out", "0.5"], "--quality must be a whole number from 1 to 100, not '101'"),
    (["--quality", "9x", "in", "out", "0.5"], "--quality must be a whole number from 1 to 100, not '9x'"),
    (["--quality"], "option '--quality' needs a number"),
    (["--round=yes", "in", "out", "0.5"], "unknown option '--round=yes'"),
    (["--shard"], "option '--shard' needs K/N"),
    (["--shard", "in", "out", "0.5"], "the shard must be K/N, two whole numbers with 0 <= K < N, not 'in'"),
    (["--shard", "4/4", "in", "out", "0.5"], "the shard must be K/N, two whole numbers with 0 <= K < N, not '4/4'"),
    (["--shard", "0/0", "in", "out", "0.5"], "the shard must be K/N, two whole numbers with 0 <= K < N, not '0/0'"),
    (["--shard", "-1/4", "in", "out", "0.5"], "the shard must be K/N, two whole numbers with 0 <= K < N, not '-1/4'"),
    (["--shard=+1/4", "in", "out", "0.5"], "the shard must be K/N, two whole numbers with 0 <= K < N, not '+1/4'"),
    (["--shard", "1 /4", "in", "out", "0.5"], "the shard must be K/N, two whole numbers with 0 <= K < N, not '1 /4'"),
    (["--shard", "1/4/8", "in", "out", "0.5"], "the shard must be K/N, two whole numbers with 0 <= K < N, not '1/4/8'"),
    (["--shard", "0x1/4", "in", "out", "0.5"], "the shard must be K/N, two whole numbers with 0 <= K < N, not '0x1/4'"),
    (["--shard=1/", "in", "out", "0.5"], "the shard must be K/N, two whole numbers with 0 <= K < N, not '1/'"),
    (["--shard", "1", "in", "out", "0.5"], "the shard must be K/N, two whole numbers with 0 <= K < N, not '1'"),
    (["--shard=99999999999/4", "in", "out", "0.5"], "the shard must be K/N, two whole numbers with 0 <= K < N, not '99999999999/4'"),
    (["--resume", "in", "out"], "missing SCALE after 'out'"),
    (["--check", "--shard", "0/2", "root"], "--shard is for a run, not for --check"),
    (["--check", "--quality", "80", "root"], "--quality is for a run, not for --check"),
    (["--check", "-q", "root"], "--quiet is for a run, not for --check"),
    (["--progress=sometimes", "in", "out", "0.5"],
     "--progress must be auto, always or never, not 'sometimes'"),
    (["--progress", "AUTO", "--check", "root"],
     "--progress must be auto, always or never, not 'AUTO'"),
    (["--preview", "/nonexistent/sheet.jpg", "in", "out", "0.5"],
     "the contact sheet's folder '/nonexistent' is not a directory"),
    (["--preview=", "in", "out", "0.5"], "option '--preview' needs a file"),
    (["--preview-samples=0", "--preview", "s.jpg", "in", "out", "0.5"],
     "the number of preview samples must be a whole number from 1 to 256, not '0'"),
], ids=repr)
def test_bad_usage_names_what_it_refused_and_exits_2_before_touching_files(
        args, problem, tmp_path):
    result = run_cli(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr == f"morvane: {problem}\nTry 'morvane --help'.\n"
    assert list(tmp_path.iterdir()) == []


def test_option_values_may_follow_an_equals_sign(tmp_path):
    for name, args in [("spaced", ["--max-side", "100", "--interpolation", "area",
                                   "--quality", "70"]),
                       ("joined", ["--max-side=100", "--interpolation=area", "--quality=70"])]:
        result = run_cli(*args, SAMPLE, tmp_path / name)
        assert result.returncode == 0, result.stderr
    for sub in ("JPEGImages", "Annotations"):
        for spaced in sorted((tmp_path / "spaced" / sub).iterdir()):
            assert spaced.read_bytes() == (tmp_path / "joined" / sub / spaced.name).read_bytes()


def test_every_option_of_the_help_is_parsed_as_the_help_shows_it(tmp_path):
    # Each line of the option list: "  -j, --jobs N" or "      --wait".
    usage = run_cli("--help").stdout
    listed = re.findall(r"^  (?:-(\w), |    )--([a-z-]+)(?: (\S+))?", usage, re.MULTILINE)
    assert len(listed) == len(re.findall(r"^ {2}(?: {4})?-", usage, re.MULTILINE))
    assert {"check", "jobs", "preview", "interpolation", "quality"} <= {n for _, n, _ in listed}
    for short, name, argument in listed:
        spellings = [f"--{name}"] + ([f"-{short}"] if short else [])
        for spelt in spellings:
            if argument:
                result = run_cli(spelt, cwd=tmp_path)
                assert result.stderr.startswith(f"morvane: option '{spelt}' needs "), spelt
            else:
                value = f"{spelt}=1" if spelt.startswith("--") else f"{spelt}1"
                result = run_cli(value, cwd=tmp_path)
                assert result.stderr.startswith(f"morvane: unknown option '{value}'"), spelt
            assert result.returncode == 2, spelt
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_help_prints_usage_and_exits_0(flag):
    result = run_cli(flag)
    assert result.returncode == 0
    assert result.stdout.startswith("usage: morvane [OPTION]... IN_DIR OUT_DIR SCALE\n")
    assert result.stderr == ""


@pytest.mark.parametrize("flag", ["-V", "--version"])
def test_version_prints_the_project_version_and_exits_0(flag):
    version = (SOURCE / "VERSION").read_text().strip()
    result = run_cli(flag)
    assert (result.returncode, result.stdout, result.stderr) == (0, f"morvane {version}\n", "")


def test_failure_prints_one_line_naming_file_and_reason(tmp_path):
    dataset = tmp_path / "in"
    shutil.copytree(SAMPLE, dataset)
    (dataset / "JPEGImages" / "park-03.jpg").unlink()
    result = run_cli(dataset, tmp_path / "out", "0.5")
    assert result.returncode == 1
    assert result.stderr == (f"morvane: cannot read image {dataset}/JPEGImages/park-03.jpg:"
                             " No such file or directory\n")
    # Every sample before the failing one was printed, and only those.
    names = [line.split(" ")[1].rstrip(":") for line in result.stdout.splitlines()]
    assert "park-03.xml" not in names


def test_codecs_that_cannot_be_loaded_say_why(tmp_path):
    """A BMP in a .jpg name needs OpenCV's codecs, opened at run time: a
    broken library of that soname first on the path fails the sample
    with the loader's own reason."""
    dataset = tmp_path / "in"
    shutil.copytree(SAMPLE, dataset)
    image = dataset / "JPEGImages" / "park-03.jpg"
    Image.open(image).save(image, "BMP")
    soname = re.search(rb"libopencv_imgcodecs\.so\.\d+", Path(cli_path()).read_bytes())
    broken = tmp_path / "lib"
    broken.mkdir()
    (broken / soname.group().decode()).write_bytes(b"not a library")
    result = run_cli(dataset, tmp_path / "out", "0.5",
                     env=dict(os.environ, LD_LIBRARY_PATH=str(broken)))
    assert result.returncode == 1
    assert result.stderr.startswith(
        f"morvane: cannot decode image {image}: OpenCV's image codecs library cannot be "
        f"loaded ({broken}/{soname.group().decode()}: ")
    assert "file too short" in result.stderr


def test_progress_that_cannot_be_written_fails_the_run(tmp_path):
    with open("/dev/full", "w") as full:
        result = subprocess.run([cli_path(), str(SAMPLE), str(tmp_path / "out"), "0.5"],
                                stdout=full, stderr=subprocess.PIPE, text=True)
    assert result.returncode == 1
    assert result.stderr == ("morvane: cannot write progress to standard output:"
                             " No space left on device\n")


def test_resuming_in_place_is_refused_before_touching_anything(tmp_path):
    dataset = tmp_path / "in"
    shutil.copytree(SAMPLE, dataset)
    result = run_cli("--resume", dataset, dataset, "0.5")
    assert result.returncode == 2
    assert result.stderr == (f"morvane: cannot resume in {dataset}: it is the input;"
                             " a sample done before would be rescaled again\n"
                             "Try 'morvane --help'.\n")
    assert sorted(p.name for p in dataset.iterdir()) == ["Annotations", "JPEGImages"]


def test_a_second_run_in_place_says_the_root_was_rescaled_already(tmp_path):
    """It still rescales again, as asked, but says so once; a run of other
    arguments says nothing."""
    import cv2
    dataset = tmp_path / "in"
    shutil.copytree(SAMPLE, dataset)
    first = run_cli("-q", dataset, dataset, "0.5")
    assert (first.returncode, first.stderr) == (0, "")
    sizes = {p.name: cv2.imread(str(p)).shape[:2] for p in (dataset / "JPEGImages").iterdir()}
    second = run_cli("-q", "-j", "2", dataset, dataset, "0.5")
    version = (SOURCE / "VERSION").read_text().strip()
    assert (second.returncode, second.stderr) == (
        0, f"morvane: the record shows {dataset} already rescaled in place by these arguments"
        f" (version={version} scale=0.5); rescaling it again\n")
    for name, (height, width) in sizes.items():
        assert cv2.imread(str(dataset / "JPEGImages" / name)).shape[:2] == (
            int(height * 0.5), int(width * 0.5)), name
    other = run_cli("-q", dataset, dataset, "2")
    assert (other.returncode, other.stderr) == (0, "")


@pytest.mark.parametrize("first, second", [
    (["0.5"], ["0.25"]),
    (["0.5", "--interpolation", "area"], ["0.5"]),
    (["--max-side", "200"], ["--max-side", "200", "--round"]),
], ids=["another factor", "another interpolation", "rounded boxes"])
def test_resuming_over_other_arguments_is_refused(tmp_path, first, second):
    out = tmp_path / "out"
    assert run_cli("--shard=0/2", SAMPLE, out, *first).returncode == 0
    result = run_cli("--resume", "--shard", "1/2", SAMPLE, out, *second)
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.startswith(f"morvane: cannot resume in {out}: {out}/.morvane-run"
                                    " records a run with other arguments (version=")
    assert run_cli("--resume", "--shard", "1/2", SAMPLE, out, *first).returncode == 0


def test_a_signal_the_caller_ignores_stays_ignored(tmp_path):
    dataset = tmp_path / "in"
    for sub in ("JPEGImages", "Annotations"):
        (dataset / sub).mkdir(parents=True)
    for i in range(200):
        for sub, suffix in (("JPEGImages", ".jpg"), ("Annotations", ".xml")):
            os.link(SAMPLE / sub / f"street-01{suffix}", dataset / sub / f"s{i:03d}{suffix}")
    process = subprocess.Popen([cli_path(), "-j", "1", dataset, tmp_path / "out", "0.5"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    assert process.stdout.readline().startswith("1/200 ")
    process.send_signal(signal.SIGINT)
    stdout, stderr = process.communicate(timeout=60)
    assert (process.returncode, stderr) == (0, "")
    assert stdout.splitlines()[-1].startswith("200/200 ")


def test_quiet_prints_no_progress_but_still_reports_failures(tmp_path):
    dataset = tmp_path / "in"
    shutil.copytree(SAMPLE, dataset)
    (dataset / "JPEGImages" / "park-03.jpg").unlink()
    result = run_cli("--quiet", "--keep-going", dataset, tmp_path / "out", "0.5")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == (f"morvane: cannot read image {dataset}/JPEGImages/park-03.jpg:"
                             " No such file or directory\n"
                             f"morvane: 4 samples done, 1 failed (morvane --check {dataset}"
                             " lists every problem)\n")
    assert len(list((tmp_path / "out" / "JPEGImages").iterdir())) == 4
    assert run_cli("-q", SAMPLE, tmp_path / "again", "0.5").stdout == ""


def full_pipe():
    """A pipe whose buffer is full, so that a writer blocks until its read
    end is drained: (read end, write end)."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    chunk = b"x" * 65536
    while chunk:
        try:
            os.write(write_end, chunk)
        except BlockingIOError:
            chunk = chunk[:len(chunk) // 2]
    os.set_blocking(write_end, True)
    return read_end, write_end


def test_each_progress_line_reaches_a_pipe_while_the_run_goes_on(tmp_path):
    # Every sample after the first fails, and its report blocks on a full
    # standard error: the first line must have reached the pipe by then,
    # for nothing else can flush it before the test drains standard error.
    dataset = tmp_path / "in"
    shutil.copytree(SAMPLE, dataset)
    first, *others = os.listdir(dataset / "Annotations")
    for name in others:
        (dataset / "JPEGImages" / name.replace(".xml", ".jpg")).unlink()
    errors, stderr = full_pipe()
    process = subprocess.Popen([cli_path(), "-k", str(dataset), str(tmp_path / "out"), "0.5"],
                               stdout=subprocess.PIPE, stderr=stderr)
    os.close(stderr)
    try:
        readable, _, _ = select.select([process.stdout], [], [], 60)
        assert readable, "no progress line while the run was held up after its first sample"
        assert process.stdout.readline().decode().startswith(f"1/5 {first}: ")
    finally:
        with os.fdopen(errors, "rb") as drained:
            report = drained.read()
        process.stdout.close()
        process.wait()
    assert report.decode().endswith(
        f"morvane: 1 sample done, 4 failed (morvane --check {dataset} lists every problem)\n")


def test_the_contact_sheet_may_go_into_the_output_root_the_run_makes(tmp_path):
    out = tmp_path / "out"
    result = run_cli("-q", "--preview", out / "preview.jpg", SAMPLE, out, "0.5")
    assert result.returncode == 0, result.stderr
    assert (out / "preview.jpg").stat().st_size > 0


RECORDS = [
    # (what, the record's bytes, what the refusal shows of it)
    ("a carriage return", b"version=0.1.0 scale=0.25\r\x1b[2J\n", "version=0.1.0 scale=0.25\\r\\x1b[2J"),
    ("over 1 MiB", b"x" * (1 << 20) + b"y\n", "(a record of more than 1 MiB)"),
    ("a 1 MB line", b"y" * 1000000 + b"\n", "y" * 80 + "... (1000000 bytes)"),
    ("binary", b"\xff\x00\xc3\xa9" * 40 + b"\n",
     "\\xff\\x00\\xc3\\xa9" * 20 + "... (160 bytes)"),
]


@pytest.mark.parametrize("what, record, shown", RECORDS, ids=[c[0] for c in RECORDS])
def test_a_strange_record_is_shown_safely_and_stops_only_what_it_must(tmp_path, what, record,
                                                                      shown):
    """--resume and a run into that root are refused, the record's text
    escaped; in place, where the record decides nothing, runs go on, and
    --overwrite starts it afresh."""
    out = tmp_path / "out"
    assert run_cli(SAMPLE, out, "0.5").returncode == 0
    (out / ".morvane-run").write_bytes(record)
    for options in (["--resume"], []):
        result = run_cli(*options, SAMPLE, out, "0.5")
        assert result.returncode == 2, result.stderr
        assert f"records a run with other arguments ({shown}, not version=" in result.stderr
        assert "\r" not in result.stderr and "\x1b" not in result.stderr
        assert len(result.stderr) < 1000 and result.stderr.isascii()
    in_place = tmp_path / "in"
    shutil.copytree(SAMPLE, in_place)
    (in_place / ".morvane-run").write_bytes(record)
    assert run_cli(in_place, in_place, "0.5").returncode == 0
    assert run_cli("--overwrite", SAMPLE, out, "0.5").returncode == 0
    assert (out / ".morvane-run").read_text().count("\n") == 1


def one_image_root(root, content, side):
    (root / "JPEGImages").mkdir(parents=True)
    (root / "Annotations").mkdir()
    (root / "JPEGImages" / "s.jpg").write_bytes(content)
    (root / "Annotations" / "s.xml").write_text(
        f"<annotation><size><width>{side}</width><height>{side}</height><depth>3</depth></size>"
        "</annotation>")
    return root


def png_with_a_damaged_text_chunk():
    """A valid 4x4 grey PNG whose tEXt chunk has a wrong CRC: libpng warns
    and drops the chunk."""
    import struct
    import zlib
    chunk = lambda kind, data, crc=None: (struct.pack(">I", len(data)) + kind + data + struct.pack(
        ">I", zlib.crc32(kind + data) if crc is None else crc))
    head = struct.pack(">IIBBBBB", 4, 4, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"tEXt", b"a\x00b", 0) +
            chunk(b"IDAT", zlib.compress(bytes(20))) + chunk(b"IEND", b""))


@pytest.mark.parametrize("case, content, status, line", [
    ("OpenCV's exception", b"P6\n64 64\n255\n" + bytes(100), 1,
     "cannot decode image {}: Unexpected end of input stream"),
    ("libpng's warning", png_with_a_damaged_text_chunk(), 0, None),
], ids=["opencv-exception", "libpng-warning"])
def test_what_a_library_says_is_folded_into_one_line(tmp_path, case, content, status, line):
    """Standard error holds the one line of the error, or nothing, in a run
    and in a check (whose problem line is on standard output)."""
    root = one_image_root(tmp_path / "in", content, 4 if status == 0 else 64)
    image = root / "JPEGImages" / "s.jpg"
    result = run_cli("-q", root, tmp_path / "out", "0.5")
    assert result.returncode == status, case
    assert result.stderr == ("" if line is None else f"morvane: {line.format(image)}\n"), case
    result = run_cli("--check", root)
    assert result.returncode == status, case
    assert result.stderr == "", case
    if line is not None:
        assert result.stdout.splitlines()[0] == f"s.xml: {line.format(image)}", case
