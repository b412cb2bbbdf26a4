"""Runs side by side on one output root: one writer at a time, or shards of
one count; a run that finds another's journal never takes it for a dead
one's. The windows between two steps of a run are held open with strace's
fault injection where strace is installed."""
import contextlib
import fcntl
import os
import platform
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BUILD, cli_path, run_cli, shard_of, tree_bytes
from test_faults import leftovers, listing, make_dataset, sample_state

STRACE = "/usr/bin/strace"
needs_strace = pytest.mark.skipif(not os.path.exists(STRACE), reason="strace is not installed")
# The number of clock_nanosleep in /proc/PID/syscall.
CLOCK_NANOSLEEP = {"x86_64": 230, "aarch64": 115}.get(platform.machine())
OPENAT = {"x86_64": 257, "aarch64": 56}.get(platform.machine())


def shard_run_path():
    return os.environ.get("MORVANE_SHARD_RUN", str(BUILD / "shard_run"))


def under_strace(faults, program, *args):
    """`program` started under strace, each of `faults` an -e inject=
    clause (a delay of one numbered call)."""
    command = [STRACE, "-f", "-qq", "-o", "/dev/null"]
    for fault in faults:
        command += ["-e", f"inject={fault}"]
    return subprocess.Popen(command + [program, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def wait_until(condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.005)


def sleeping(process):
    """Whether the main thread of `process` is in a sleep: where a run that
    waits for the output root passes its time between tries."""
    fields = (Path("/proc") / str(process.pid) / "syscall").read_text().split()
    return fields[:1] == [str(CLOCK_NANOSLEEP)]


def held_in_open(tracer, name):
    """Whether the program that `tracer` (strace) runs is held in an openat
    of a path ending in `name`: seen in two looks 0.1 s apart, which only a
    delay that strace injects lasts."""
    def in_open():
        children = Path(f"/proc/{tracer.pid}/task/{tracer.pid}/children").read_text().split()
        for pid in children:
            for task in Path(f"/proc/{pid}/task").iterdir():
                fields = (task / "syscall").read_text().split()
                if fields[:1] != [str(OPENAT)]:
                    continue
                with open(f"/proc/{pid}/mem", "rb") as memory:
                    memory.seek(int(fields[2], 16))
                    if memory.read(4096).split(b"\0")[0].endswith(os.fsencode(name)):
                        return True
        return False
    try:
        if not in_open():
            return False
        time.sleep(0.1)
        return in_open()
    except (FileNotFoundError, ProcessLookupError, OSError):
        return False  # the program is not started yet, or a task ended as it was read


def lock_held(path):
    """Whether anyone holds a lock on `path`, seen in /proc/locks (trying
    the lock would disturb the run that is about to take it)."""
    if not path.exists():
        return False
    st = path.stat()
    device = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    return any(line.split()[5] == device for line in
               Path("/proc/locks").read_text().splitlines() if len(line.split()) > 5)


def rescaled_once(root, side=(48, 36), shard=None, before=None):
    """Whether every sample (with `shard` (K, N), every sample of that shard,
    the others being as in `before`) is rescaled once, image and annotation
    alike."""
    def expected(base):
        return (side, side) if shard is None or shard_of(base, shard[1]) == shard[0] \
            else before[base]
    return {name[:-4]: sample_state(root, name[:-4]) for name in listing(root)} == {
        name[:-4]: expected(name[:-4]) for name in listing(root)}


def states(root):
    return {name[:-4]: sample_state(root, name[:-4]) for name in listing(root)}


@contextlib.contextmanager
def holding(lock_file):
    """The lock of a run that holds the output root, held by the test."""
    with open(lock_file, "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        yield


@pytest.mark.skipif(CLOCK_NANOSLEEP is None, reason="clock_nanosleep's number is not known here")
def test_a_second_run_is_refused_at_once_or_waits_with_wait(tmp_path):
    root = make_dataset(tmp_path / "data", 3)
    before = tree_bytes(root)
    with holding(root / ".morvane.lock"):
        refused = run_cli(root, root, "0.5")
        assert (refused.returncode, refused.stdout, refused.stderr) == (
            75, "", f"morvane: another run is writing {root}\n")
        assert tree_bytes(root) == before

        stopped = subprocess.Popen([cli_path(), "--wait", str(root), str(root), "0.5"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        waiting = subprocess.Popen([cli_path(), "--wait", str(root), str(root), "0.5"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_until(lambda: sleeping(stopped) and sleeping(waiting), "both runs waiting")
        stopped.send_signal(signal.SIGINT)
        assert stopped.communicate(timeout=10) == ("", "morvane: interrupted\n")
        assert stopped.returncode == 130
        assert tree_bytes(root) == before
    stdout, stderr = waiting.communicate(timeout=60)
    assert waiting.returncode == 0, stderr
    assert len(stdout.splitlines()) == 3
    assert rescaled_once(root)
    assert leftovers(root) == []


def test_runs_that_wait_take_turns(tmp_path):
    """Six runs in place at once, three halving and three doubling, each
    waiting for the root: they take turns, so every sample ends at its
    first size (96x72 divides by 8) with its annotation agreeing."""
    root = make_dataset(tmp_path / "data", 20)
    runs = [subprocess.Popen([cli_path(), "--wait", "-j", "4", str(root), str(root), factor],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            for factor in ["0.5", "2"] * 3]
    for run in runs:
        _, stderr = run.communicate(timeout=120)
        assert run.returncode == 0, stderr
    assert rescaled_once(root, side=(96, 72))
    assert leftovers(root) == []


@needs_strace
@pytest.mark.parametrize("second_out", ["same root", "fresh copy"])
def test_two_runs_at_once_into_one_root(tmp_path, second_out):
    """The first run is held between a sample's renames; a second one into
    the same root, in place or from another input, is refused meanwhile and
    leaves every pair as the first one makes it."""
    root = make_dataset(tmp_path / "data", 4)
    other = make_dataset(tmp_path / "other", 4)
    first = under_strace(["rename:delay_enter=1500000:when=2"], cli_path(), root, root, "0.5")
    wait_until(lambda: list(root.glob(".morvane-*.journal")), "the first run's journal")
    # From another input, at a factor the root's record allows: at another
    # one it would be refused for its arguments before it looks for a lock.
    second = run_cli(*((root, root, "0.25") if second_out == "same root" else (other, root, "0.5")))
    assert (second.returncode, second.stderr) == (75, f"morvane: another run is writing {root}\n")
    stdout, stderr = first.communicate(timeout=60)
    assert first.returncode == 0, stderr
    assert rescaled_once(root)
    assert leftovers(root) == []


@needs_strace
def test_a_journal_being_made_is_never_taken_for_a_dead_runs(tmp_path):
    """Shard 0 is held just before it locks its new journal; shard 1, over no
    samples, looks for dead runs' journals meanwhile, and is held in its
    next listing (where, had it taken that journal, it would be removing
    that run's files with the journal's lock held). Neither disturbs the
    other."""
    root = make_dataset(tmp_path / "data", 4)
    before = states(root)
    empty = make_dataset(tmp_path / "empty", 0)
    # Shard 0's flocks: the root, its count, its shard, then its journal.
    writer = under_strace(["flock:delay_enter=1500000:when=4"], shard_run_path(), 0, 2, root,
                          root, "0.5")
    wait_until(lambda: lock_held(root / ".morvane-shard-0-of-2.lock"), "shard 0's own lock")
    # Shard 1's listings of the root: for other counts' locks, for journals,
    # then (only with a journal found) for the temporary files of its run.
    finder = under_strace(["getdents64:delay_enter=2000000:when=5"], shard_run_path(), 1, 2,
                          empty, root, "0.5")
    for run in (finder, writer):
        stdout, stderr = run.communicate(timeout=60)
        assert run.returncode == 0, stderr
    assert rescaled_once(root, shard=(0, 2), before=before)
    assert leftovers(root) == []


@needs_strace
def test_a_journal_gone_before_it_is_opened_had_nothing_left(tmp_path):
    """Shard 1 lists the root while shard 0's journal is there, and is held
    until shard 0 has finished and removed it."""
    root = make_dataset(tmp_path / "data", 2)
    before = states(root)
    empty = make_dataset(tmp_path / "empty", 0)
    writer = under_strace(["rename:delay_enter=1000000:when=1"], shard_run_path(), 0, 2, root,
                          root, "0.5")
    wait_until(lambda: list(root.glob(".morvane-*.journal")), "shard 0's journal")
    # Shard 1's listings of the root: for other counts' locks, then for journals.
    finder = under_strace(["getdents64:delay_exit=2500000:when=3"], shard_run_path(), 1, 2,
                          empty, root, "0.5")
    stdout, stderr = writer.communicate(timeout=60)
    assert writer.returncode == 0, stderr
    assert not list(root.glob(".morvane-*.journal"))
    stdout, stderr = finder.communicate(timeout=60)
    assert finder.returncode == 0, stderr
    assert rescaled_once(root, shard=(0, 2), before=before)


@needs_strace
def test_of_two_shards_with_different_arguments_started_together_one_is_refused(tmp_path):
    """Shard 0 at 0.5 is held with the record's lock taken; shard 1 at 0.25,
    started meanwhile, waits for that lock, then finds shard 0's arguments
    in the record and refuses, having written nothing."""
    root = make_dataset(tmp_path / "in", 8)
    out = tmp_path / "out"
    # Shard 0's flocks: the root, its count, its shard, then the record's.
    first = under_strace(["flock:delay_exit=1500000:when=4"], cli_path(), "--shard", "0/2",
                         root, out, "0.5")
    wait_until(lambda: lock_held(out / ".morvane-run.lock"), "shard 0 holding the record")
    second = run_cli("--shard", "1/2", root, out, "0.25")
    stdout, stderr = first.communicate(timeout=60)
    assert first.returncode == 0, stderr
    assert second.returncode == 2, second.stderr
    assert "records a run with other arguments" in second.stderr
    assert all(sample_state(out, name[:-4]) == ((48, 36), (48, 36)) for name in listing(out))
    assert sorted(listing(out)) == sorted(n for n in listing(root) if shard_of(n[:-4], 2) == 0)


@needs_strace
def test_a_shard_that_read_the_record_before_another_entered_it_asks_it_again(tmp_path):
    """Shard 1 reads the root's record before shard 0 enters it (held there
    by a delay of that read), and finds shard 0's copy of ImageSets after:
    the copy is of a run the record now names, not a foreign output."""
    root = tmp_path / "in"
    root.mkdir()
    for name in ("Annotations", "JPEGImages"):
        (root / name).symlink_to(Path(__file__).resolve().parent.parent / "data" / name)
    (root / "ImageSets" / "Main").mkdir(parents=True)
    (root / "ImageSets" / "Main" / "train.txt").write_text("a\n")
    out = tmp_path / "out"
    out.mkdir()
    late = subprocess.Popen([STRACE, "-f", "-qq", "-o", "/dev/null", "-P", str(out / ".morvane-run"),
                             "-e", "inject=openat:delay_exit=2000000:when=1",
                             cli_path(), "-q", "--shard", "1/2", str(root), str(out), "0.5"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_until(lambda: held_in_open(late, ".morvane-run"), "shard 1 reading the record")
    first = run_cli("-q", "--shard", "0/2", root, out, "0.5")
    assert first.returncode == 0, first.stderr
    stdout, stderr = late.communicate(timeout=60)
    assert (late.returncode, stderr) == (0, "")
