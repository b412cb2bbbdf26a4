"""The command line's contract: usage, exit status, messages."""
import shutil
import subprocess

import pytest

from conftest import SAMPLE, cli_path, run_cli


@pytest.mark.parametrize("args", [
    [],
    ["in"],
    ["in", "out"],
    ["in", "out", "0.5", "extra"],
    ["in", "out", "abc"],
    ["in", "out", "0"],
    ["in", "out", "-1"],
    ["in", "out", "nan"],
    ["in", "out", "inf"],
    ["in", "out", "0x10"],
    ["in", "out", ""],
    ["-j"],
    ["-j", "x", "in", "out", "0.5"],
    ["-j", "-1", "in", "out", "0.5"],
    ["--jobs=2000", "in", "out", "0.5"],
    ["--bogus", "in", "out", "0.5"],
    ["--max-side", "640", "in", "out", "0.5"],
    ["--max-side", "640", "in"],
    ["--max-side"],
    ["--max-side", "0", "in", "out"],
    ["--max-side", "65501", "in", "out"],
    ["--max-side=1.5", "in", "out"],
    ["--max-side", "-640", "in", "out"],
    ["--no-upscale", "in", "out", "0.5"],
    ["--interpolation", "bilinear", "in", "out", "0.5"],
    ["--interpolation=LINEAR", "in", "out", "0.5"],
    ["--interpolation"],
    ["--quality", "0", "in", "out", "0.5"],
    ["--quality=101", "in", "out", "0.5"],
    ["--quality", "9x", "in", "out", "0.5"],
    ["--quality"],
    ["--round=yes", "in", "out", "0.5"],
    ["--shard"],
    ["--shard", "in", "out", "0.5"],
    ["--shard", "4/4", "in", "out", "0.5"],
    ["--shard", "0/0", "in", "out", "0.5"],
    ["--shard", "-1/4", "in", "out", "0.5"],
    ["--shard=+1/4", "in", "out", "0.5"],
    ["--shard", "1 /4", "in", "out", "0.5"],
    ["--shard", "1/4/8", "in", "out", "0.5"],
    ["--shard", "0x1/4", "in", "out", "0.5"],
    ["--shard=1/", "in", "out", "0.5"],
    ["--shard", "1", "in", "out", "0.5"],
    ["--shard=99999999999/4", "in", "out", "0.5"],
    ["--resume", "in", "out"],
], ids=repr)
def test_bad_usage_exits_2_before_touching_files(args, tmp_path):
    result = run_cli(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    assert "usage: morvane [OPTION]... IN_DIR OUT_DIR SCALE" in result.stderr
    assert result.stderr.startswith("morvane: ")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args, problem", [
    (["--max-side", "640", "in", "out", "0.5"], "give SCALE or --max-side, not both"),
    (["--max-side=640", "in"], "expected IN_DIR OUT_DIR with --max-side"),
    (["in", "out"], "expected IN_DIR OUT_DIR SCALE"),
    (["--max-side", "0", "in", "out"], "--max-side must be a whole number from 1 to 65500"),
    (["--no-upscale", "in", "out", "0.5"], "--no-upscale needs --max-side"),
    (["--interpolation", "bilinear", "in", "out", "0.5"],
     "--interpolation must be linear, area, cubic, lanczos or nearest"),
    (["--quality", "0", "in", "out", "0.5"], "--quality must be a whole number from 1 to 100"),
], ids=repr)
def test_rescaling_option_errors_say_what_is_wrong(args, problem, tmp_path):
    result = run_cli(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr.splitlines()[0] == "morvane: " + problem


def test_option_values_may_follow_an_equals_sign(tmp_path):
    for name, args in [("spaced", ["--max-side", "100", "--interpolation", "area",
                                   "--quality", "70"]),
                       ("joined", ["--max-side=100", "--interpolation=area", "--quality=70"])]:
        result = run_cli(*args, SAMPLE, tmp_path / name)
        assert result.returncode == 0, result.stderr
    for sub in ("JPEGImages", "Annotations"):
        for spaced in sorted((tmp_path / "spaced" / sub).iterdir()):
            assert spaced.read_bytes() == (tmp_path / "joined" / sub / spaced.name).read_bytes()


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_help_prints_usage_and_exits_0(flag):
    result = run_cli(flag)
    assert result.returncode == 0
    assert result.stdout.startswith("usage: morvane [OPTION]... IN_DIR OUT_DIR SCALE\n")
    assert result.stderr == ""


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
                             " a sample done before would be rescaled again\n")
    assert sorted(p.name for p in dataset.iterdir()) == ["Annotations", "JPEGImages"]


def test_resuming_over_another_factor_is_refused(tmp_path):
    out = tmp_path / "out"
    assert run_cli("--shard=0/2", SAMPLE, out, "0.5").returncode == 0
    result = run_cli("--resume", "--shard", "1/2", SAMPLE, out, "0.25")
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.startswith(f"morvane: cannot resume in {out}: {out}/.morvane-run"
                                    " records a run with other arguments (version=")
