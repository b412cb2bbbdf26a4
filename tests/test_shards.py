"""Shards of one run at the same time into one output root, without a
scheduler: together they make the tree of one unsharded run, fresh or in
place, also when one of them is killed and run again."""
import collections
import random
import shutil
import signal
import subprocess
import time

import pytest

from conftest import cli_path, dataset_tree, make_dataset, run_cli, shard_of

SHARDS = 4
SAMPLES = 400


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    """The input and the tree one unsharded run makes of it."""
    root = tmp_path_factory.mktemp("shards")
    make_dataset(root / "in", SAMPLES, 640, 480)
    result = run_cli("-j", "0", root / "in", root / "whole", "0.5")
    assert result.returncode == 0, result.stderr
    return root / "in", dataset_tree(root / "whole")


def start_shard(index, source, out, *options, jobs=2):
    return subprocess.Popen([cli_path(), "-j", str(jobs), *options, "--shard", f"{index}/{SHARDS}",
                             str(source), str(out), "0.5"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(process):
    stdout, stderr = process.communicate(timeout=120)
    return process.returncode, stdout, stderr


def run_all_shards(source, out, *options):
    """All shards at once; each one's (status, stdout, stderr)."""
    processes = [start_shard(i, source, out, *options) for i in range(SHARDS)]
    return [finish(p) for p in processes]


def printed_names(stdout):
    return [line.split(" ")[1].rstrip(":") for line in stdout.splitlines()]


@pytest.mark.parametrize("where", ["fresh", "in place"])
def test_shards_at_once_give_the_tree_of_one_run(dataset, tmp_path, where):
    source, whole = dataset
    if where == "in place":
        out = tmp_path / "in"
        shutil.copytree(source, out)
        source = out
    else:
        # Each shard makes the missing directories, all at the same moment.
        out = tmp_path / "a" / "b" / "out"
    results = run_all_shards(source, out)
    for index, (status, _, stderr) in enumerate(results):
        assert (status, stderr) == (0, ""), index
    assert dataset_tree(out) == whole

    printed = collections.Counter()
    for index, (_, stdout, _) in enumerate(results):
        names = printed_names(stdout)
        assert all(shard_of(name[:-4], SHARDS) == index for name in names), index
        lines = stdout.splitlines()
        assert [line.split(" ")[0] for line in lines] == [
            f"{i}/{len(lines)}" for i in range(1, len(lines) + 1)], index
        printed.update(names)
    # Each sample by exactly one shard.
    assert sorted(printed) == sorted(f"s{i:04}.xml" for i in range(SAMPLES))
    assert set(printed.values()) == {1}
    # And the hash spreads them evenly: within a fifth of a fair share.
    sizes = [len(stdout.splitlines()) for _, stdout, _ in results]
    assert max(sizes) < 1.2 * SAMPLES / SHARDS and min(sizes) > 0.8 * SAMPLES / SHARDS, sizes


@pytest.mark.parametrize("resume", [False, True], ids=["run again", "resume"])
@pytest.mark.parametrize("round", range(4))
def test_a_killed_shard_run_again_completes_the_tree(dataset, tmp_path, resume, round):
    source, whole = dataset
    out = tmp_path / "out"
    victim = round % SHARDS
    victims = [f"s{i:04}" for i in range(SAMPLES) if shard_of(f"s{i:04}", SHARDS) == victim]

    def victims_done():
        # A sample is there once its annotation is (new ones are linked in
        # annotation last).
        return sum((out / "Annotations" / f"{base}.xml").exists() for base in victims)

    # Killed at a moment drawn anew each round, from its start to near its end.
    kill_after = random.Random(round * 2 + resume).randrange(0, len(victims) - 10)
    processes = [start_shard(i, source, out, jobs=1 if i == victim else 2)
                 for i in range(SHARDS)]
    deadline = time.monotonic() + 60
    while victims_done() < kill_after and time.monotonic() < deadline:
        time.sleep(0.001)
    processes[victim].send_signal(signal.SIGKILL)
    results = [finish(p) for p in processes]
    assert results[victim][0] == -signal.SIGKILL, "it ended before it was killed"
    for index, (status, _, stderr) in enumerate(results):
        if index != victim:
            assert (status, stderr) == (0, ""), index
    present = victims_done()
    options = ["--resume"] if resume else []
    status, stdout, stderr = finish(start_shard(victim, source, out, *options))
    assert (status, stderr) == (0, "")
    assert dataset_tree(out) == whole

    lines = stdout.splitlines()
    if resume:
        # Less one where the killed run died between the renames of a sample
        # that replaced one, which the re-run finishes first.
        assert len(lines) in (len(victims) - present, len(victims) - present - 1)
    else:
        assert len(lines) == len(victims)
    if lines:
        assert lines[-1] == f"{len(lines)}/{len(lines)} " + lines[-1].split(" ", 1)[1]


@pytest.mark.parametrize("where", ["fresh", "in place"])
def test_a_resume_of_a_shard_that_completed_does_nothing(tmp_path, where):
    """Schedulers retry tasks that finished: a --resume of a shard that
    completed exits 0 with nothing done, in place too (where a second run
    would rescale again), and the shard left to do is still resumed."""
    source = make_dataset(tmp_path / "in", 12, 64, 48)
    out = tmp_path / "out"
    if where == "in place":
        out = source
    for index in (0, 1):
        assert run_cli("--shard", f"{index}/3", source, out, "0.5").returncode == 0
    before = dataset_tree(out)
    for index in (0, 1):
        again = run_cli("--resume", "--shard", f"{index}/3", source, out, "0.5")
        assert (again.returncode, again.stdout, again.stderr) == (0, "", ""), index
    assert dataset_tree(out) == before
    rest = run_cli("--resume", "--shard", "2/3", source, out, "0.5")
    if where == "in place":
        # The record names no run of that shard to finish.
        assert rest.returncode == 2
        rest = run_cli("--shard", "2/3", source, out, "0.5")
    assert rest.returncode == 0, rest.stderr
    assert len(rest.stdout.splitlines()) == sum(
        shard_of(f"s{i:04}", 3) == 2 for i in range(12))


@pytest.mark.parametrize("first, second", [
    (["--shard", "1/4"], ["--shard", "1/4"]),
    (["--shard", "1/4"], ["--shard", "1/2"]),
    (["--shard", "1/4"], []),
    ([], ["--shard", "0/4"]),
], ids=["the same shard twice", "shards of two N", "a whole run beside a shard",
        "a shard beside a whole run"])
def test_shards_that_could_overlap_are_refused(dataset, tmp_path, first, second):
    source, _ = dataset
    out = tmp_path / "out"
    running = subprocess.Popen([cli_path(), "-j", "1", *first, str(source), str(out), "0.5"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Started (its first line is out), and held there, its locks with it.
        assert running.stdout.readline()
        running.send_signal(signal.SIGSTOP)
        refused = run_cli(*second, source, out, "0.5")
        assert refused.returncode == 75, refused.stderr
        assert refused.stdout == ""
        assert refused.stderr == f"morvane: another run is writing {out}\n"
    finally:
        running.kill()
        running.wait()


def test_many_small_shards_at_once_never_fail(tmp_path):
    """Shards that end while others start: a journal that goes between
    another shard's listing and its opening of it must not fail that shard
    (before the journal was mended: 6 of 480 runs, 8 shards of 25)."""
    source = make_dataset(tmp_path / "in", 200)
    failures = []
    for round in range(30):
        out = tmp_path / f"out{round}"
        processes = [subprocess.Popen([cli_path(), "-j", "1", "--shard", f"{k}/8", str(source),
                                       str(out), "0.5"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                     for k in range(8)]
        for process in processes:
            _, stderr = process.communicate(timeout=60)
            if process.returncode != 0:
                failures.append(stderr)
    assert failures == []


def test_in_place_a_link_to_another_shards_file_is_refused_by_every_shard(tmp_path):
    """street-01 (shard 0 of 2) has for image a link to street-02's (shard 1):
    whether shard 0 read it before or after shard 1 replaced it would depend
    on how the two runs go, so every shard refuses before the first sample,
    in either order, and nothing is touched."""
    from conftest import SAMPLE, tree_bytes
    assert (shard_of("street-01", 2), shard_of("street-02", 2)) == (0, 1)
    for order in ([1, 0], [0, 1]):
        root = tmp_path / "".join(map(str, order))
        shutil.copytree(SAMPLE, root)
        (root / "JPEGImages" / "street-01.jpg").unlink()
        (root / "JPEGImages" / "street-01.jpg").symlink_to("street-02.jpg")
        before = tree_bytes(root)
        for k in order:
            result = run_cli("--shard", f"{k}/2", root, root, "0.5")
            assert (result.returncode, result.stdout) == (2, ""), k
            assert "street-01.xml (JPEGImages/street-01.jpg leads to street-02.xml's file)" \
                in result.stderr, k
        assert tree_bytes(root) == before


@pytest.mark.parametrize("shards", [1, SHARDS], ids=["one run", "shards"])
def test_a_run_resumed_once_done_changes_nothing(tmp_path, shards):
    # What a scheduler does with a task that ended but whose end it did not
    # hear of: it runs it again.
    source = make_dataset(tmp_path / "in", 20)
    (source / "ImageSets" / "Main").mkdir(parents=True)
    (source / "ImageSets" / "Main" / "train.txt").write_text("s0000\n")
    (source / "ImageSets" / "Main" / "val.txt").write_text("")
    out = tmp_path / "out"

    def run_every_shard():
        for index in range(shards):
            shard = ["--shard", f"{index}/{shards}"] if shards > 1 else []
            yield run_cli("--resume", *shard, source, out, "0.5")

    def files():
        return {path: (path.stat().st_ino, path.stat().st_mtime_ns, path.read_bytes())
                for path in sorted(out.rglob("*"))
                if path.is_file() and (not path.name.startswith(".morvane")
                                       or path.name == ".morvane-run")}

    assert [result.returncode for result in run_every_shard()] == [0] * shards
    before = files()
    for index, result in enumerate(run_every_shard()):
        assert (result.returncode, result.stdout, result.stderr) == (0, "", ""), index
    assert files() == before
