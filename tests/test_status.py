"""The status line on standard error: drawn on a terminal (a pseudo-terminal
here), kept to the terminal's width, out of the way of every other message,
and replaced by a summary; plain lines elsewhere only when asked for; the
lines on standard output the same bytes whatever it does."""
import fcntl
import os
import pty
import re
import shutil
import signal
import struct
import subprocess
import termios

import pytest

from conftest import SAMPLE, cli_path, make_dataset

STATUS = re.compile(r"(\d+)/(\d+) (\d+)%(?:, [\d.]+ a second(?:, .+ left)?)?, (\d+) (failed|with problems)")
SUMMARY = re.compile(r"(?:(\d+) of )?(\d+) samples? in [\d.]+ s(?:, [\d.]+ a second)?, (\d+) "
                     r"(failed|with problems)")


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    """Enough samples for a run to last several redraws on any machine."""
    return make_dataset(tmp_path_factory.mktemp("many") / "in", 300, 640, 480)


def run_on_terminal(args, stdout_on_terminal=False, columns=80, on_first_status=None):
    """Runs the command line with standard error on a pseudo-terminal of
    `columns` columns (and standard output too, or on a pipe): (exit status,
    standard output's bytes, what the terminal received). The terminal's
    own "\\r\\n" for a newline comes back as "\\n". `on_first_status` is
    called with the process once a status line has been drawn."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    process = subprocess.Popen([cli_path(), *map(str, args)], stdin=subprocess.DEVNULL,
                               stdout=slave if stdout_on_terminal else subprocess.PIPE,
                               stderr=slave)
    os.close(slave)
    received = b""
    # The pipe is read at the end: nothing here fills it past its buffer.
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: every writer has closed the terminal
            break
        if not chunk:
            break
        received += chunk
        if on_first_status and STATUS.search(received.decode()):
            on_first_status(process)
            on_first_status = None
    os.close(master)
    stdout = b"" if stdout_on_terminal else process.stdout.read()
    return process.wait(timeout=60), stdout, received.replace(b"\r\n", b"\n").decode()


def run_on_pipes(args):
    return subprocess.run([cli_path(), *map(str, args)], capture_output=True)


def drawn(received):
    """The status lines drawn, in order, and the lines as a terminal shows
    them at the end: each carriage return starts writing over its line
    again, and a line's trailing blanks are dropped."""
    statuses = []
    lines = []
    for line in received.split("\n"):
        shown = ""
        for piece in line.split("\r"):
            if STATUS.fullmatch(piece):
                statuses.append(piece)
            shown = piece + shown[len(piece):]
        lines.append(shown.rstrip(" "))
    return statuses, lines


@pytest.mark.parametrize("args, stdout_on_terminal", [
    ([], False),
    (["-q"], True),
    (["-q"], False),
    (["--progress=always"], True),
    (["--progress", "auto"], False),
], ids=repr)
def test_a_status_line_is_updated_then_replaced_by_its_summary(many, tmp_path, args,
                                                               stdout_on_terminal):
    status, stdout, received = run_on_terminal(
        ["-j", "1", *args, many, tmp_path / "out", "0.5"], stdout_on_terminal)
    assert status == 0, received
    statuses, shown = drawn(received)
    counts = [int(STATUS.fullmatch(s).group(1)) for s in statuses]
    assert len(counts) >= 2 and counts == sorted(counts) and counts[0] >= 1, statuses
    assert all(STATUS.fullmatch(s).group(2, 5) == ("300", "failed") for s in statuses)
    # The status line cleared, and one summary line in its place, last.
    assert shown[-1] == "" and [line for line in shown if SUMMARY.search(line)] == shown[-2:-1]
    assert SUMMARY.fullmatch(shown[-2]).group(1, 2, 3) == (None, "300", "0"), shown[-2]
    assert not any(STATUS.search(line) for line in shown), "a status line left behind"
    lines = (received.encode() if stdout_on_terminal else stdout).count(b" -> ")
    assert lines == (0 if "-q" in args else 300)


@pytest.mark.parametrize("args, stdout_on_terminal", [
    ([], True),                        # the lines are on the terminal
    (["--progress=never"], False),
    (["--progress=never", "-q"], True),
], ids=repr)
def test_no_status_line_where_it_is_not_wanted(tmp_path, args, stdout_on_terminal):
    status, stdout, received = run_on_terminal([*args, SAMPLE, tmp_path / "out", "0.5"],
                                               stdout_on_terminal)
    assert status == 0
    assert "\r" not in received and not SUMMARY.search(received)
    assert received == ("" if not stdout_on_terminal or "-q" in args
                        else run_on_pipes([SAMPLE, tmp_path / "again", "0.5"]).stdout.decode())


def test_standard_output_has_the_same_bytes_with_and_without_it(many, tmp_path):
    plain = run_on_pipes(["-j", "4", many, tmp_path / "plain", "0.5"])
    assert plain.returncode == 0 and plain.stderr == b""
    for mode in ("auto", "always", "never"):
        status, stdout, _ = run_on_terminal([f"--progress={mode}", "-j", "4", many,
                                             tmp_path / mode, "0.5"])
        assert (status, stdout) == (0, plain.stdout), mode


def test_on_a_pipe_only_always_writes_a_status_and_never_redraws(tmp_path):
    auto = run_on_pipes([SAMPLE, tmp_path / "auto", "0.5"])
    assert auto.stderr == b""
    always = run_on_pipes(["--progress=always", SAMPLE, tmp_path / "always", "0.5"])
    assert always.returncode == 0 and always.stdout == auto.stdout
    text = always.stderr.decode()
    assert "\r" not in text and text.endswith("\n")
    *plain, summary = text.splitlines()
    assert all(STATUS.fullmatch(line) for line in plain), plain
    assert SUMMARY.fullmatch(summary).group(1, 2, 3) == (None, "5", "0")


@pytest.mark.parametrize("columns", [20, 32])
def test_the_line_is_cut_to_the_terminal_s_width(many, tmp_path, columns):
    status, _, received = run_on_terminal(["-j", "1", many, tmp_path / "out", "0.5"],
                                          columns=columns)
    assert status == 0
    # All but the summary, a line of its own that the terminal may wrap.
    *drawn_lines, summary = received.split("\r")
    assert "\n" not in "".join(drawn_lines) and SUMMARY.fullmatch(summary.strip("\n"))
    assert all(len(line) < columns for line in drawn_lines), drawn_lines
    cut = [line for line in drawn_lines if line.strip()]
    assert cut and all(re.fullmatch(r"\d+/300 \d+%.*", line) for line in cut), cut


def test_failures_and_notes_are_written_whole_between_status_lines(many, tmp_path):
    dataset = tmp_path / "in"
    shutil.copytree(many, dataset)
    (dataset / "Leftover").mkdir()
    for i in (40, 250):
        (dataset / "JPEGImages" / f"s{i:04}.jpg").write_bytes(b"not a jpeg")
    status, _, received = run_on_terminal(["-k", "-j", "1", dataset, tmp_path / "out", "0.5"])
    assert status == 1
    statuses, shown = drawn(received)
    messages = [line for line in shown if line.startswith("morvane:")]
    assert messages[0] == "morvane: left as they are: Leftover/"
    assert [m.split(":")[1] for m in messages[1:3]] == [
        f" cannot decode image {dataset}/JPEGImages/s{i:04}.jpg" for i in (40, 250)]
    assert messages[3].startswith("morvane: 298 samples done, 2 failed")
    # Nothing else on a message's line: the status line was cleared first.
    assert [line for line in shown if line] == [*messages[:3], *shown[-3:-2], messages[3]]
    failed = [int(STATUS.fullmatch(s).group(4)) for s in statuses]
    assert failed == sorted(failed) and 1 in failed, statuses
    # The line drawn again just after a failure's message counts it.
    for count, i in enumerate((40, 250), start=1):
        after = received.split(f"s{i:04}.jpg")[1]
        shown_next = next(piece for piece in re.split(r"[\r\n]", after) if STATUS.fullmatch(piece))
        assert int(STATUS.fullmatch(shown_next).group(4)) == count, shown_next
    summary = [line for line in shown if SUMMARY.fullmatch(line)]
    assert [SUMMARY.fullmatch(s).group(2, 3) for s in summary] == [("300", "2")]


def test_an_interrupted_run_says_how_far_it_got(many, tmp_path):
    status, stdout, received = run_on_terminal(
        ["-j", "1", many, tmp_path / "out", "0.5"],
        on_first_status=lambda process: process.send_signal(signal.SIGINT))
    assert status == 128 + signal.SIGINT
    _, shown = drawn(received)
    summary, interrupted = [line for line in shown if line][-2:]
    done, total, failed, _ = SUMMARY.fullmatch(summary).groups()
    assert (total, failed, interrupted) == ("300", "0", "morvane: interrupted")
    assert int(done) == stdout.count(b"\n") < 300


def test_check_keeps_a_status_line_too(many, tmp_path):
    dataset = tmp_path / "in"
    shutil.copytree(many, dataset)
    (dataset / "JPEGImages" / "s0007.jpg").write_bytes(b"not a jpeg")
    plain = run_on_pipes(["--check", dataset])
    status, stdout, received = run_on_terminal(["--check", "-j", "1", dataset])
    assert (status, stdout) == (1, plain.stdout)
    statuses, shown = drawn(received)
    assert statuses and all(STATUS.fullmatch(s).group(5) == "with problems" for s in statuses)
    [summary] = [line for line in shown if line]
    assert SUMMARY.fullmatch(summary).group(1, 2, 3, 4) == (None, "300", "1", "with problems")


def test_a_short_run_tells_no_time_left_and_one_sample_is_one(tmp_path):
    """A run of a fraction of a second has no time left worth telling; one
    sample is "1 sample" in the summary and in -k's count."""
    status, _, received = run_on_terminal(["-j", "1", SAMPLE, tmp_path / "out", "0.5"])
    assert status == 0
    statuses, shown = drawn(received)
    assert statuses and not any("left" in line for line in statuses), statuses
    one = make_dataset(tmp_path / "one", 1)
    status, _, received = run_on_terminal([one, tmp_path / "one-out", "0.5"])
    assert status == 0
    assert re.fullmatch(r"1 sample in [\d.]+ s, [\d.]+ a second, 0 failed", drawn(received)[1][-2])
    two = make_dataset(tmp_path / "two", 2)
    (two / "JPEGImages" / "s0001.jpg").write_bytes(b"not a jpeg")
    result = run_on_pipes(["-k", two, tmp_path / "two-out", "0.5"])
    assert result.returncode == 1
    assert result.stderr.decode().splitlines()[-1].startswith(
        "morvane: 1 sample done, 1 failed"), result.stderr
