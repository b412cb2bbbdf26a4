"""deploy/parallel/morvane-parallel: what it runs for each shard, here and
over ssh (an ssh stand-in that runs the host's command here, so no server
is needed), then for real on this machine with one shard killed and run
again by GNU Parallel's --retries."""
import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import SOURCE, cli_path, dataset_tree, make_dataset, run_cli, shard_of

SCRIPT = SOURCE / "deploy" / "parallel" / "morvane-parallel"

pytestmark = pytest.mark.skipif(shutil.which("parallel") is None,
                                reason="GNU Parallel is not installed (tools/setup.sh "
                                "installs parallel)")


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


def write_script(path, text):
    path.write_text(text)
    path.chmod(0o755)
    return path


def run_script(*args, cwd, env=None):
    """The script run with `args`, the variables of `env` set in its
    environment (or left out, where None)."""
    environment = dict(os.environ, **(env or {}))
    environment = {name: value for name, value in environment.items() if value is not None}
    return subprocess.run(["bash", str(SCRIPT), *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=600, env=environment)


@pytest.fixture
def stand_ins(tmp_path):
    """A morvane that prints its arguments, each in brackets, and an ssh
    that notes the host it was given and runs the command here, as a
    host's shell would."""
    (tmp_path / "in dir").mkdir()
    morvane = write_script(tmp_path / "morvane",
                           '#!/bin/sh\nfor a; do printf "[%s]" "$a"; done; echo\n')
    ssh = write_script(tmp_path / "ssh",
                       f'#!/bin/bash\necho "$1" >> {tmp_path}/hosts\nshift\n'
                       '[ "${1:-}" = -- ] && shift\nexec bash -c "$*"\n')
    return tmp_path, morvane, ssh


# What each shard runs; "{ssh}" stands for the ssh stand-in's path.
@pytest.mark.parametrize("args, env, runs", [
    ([3, "in dir", "o$ut", 0.5], {},
     "[--resume][--wait][-j][1][--shard][{k}/3][--][{root}/in dir][{root}/o$ut][0.5]"),
    ([2, "in dir", "o$ut", 0.5, "--ssh", "{ssh}", "-S", "1/hostA,1/hostB"], {},
     "[--resume][--wait][-j][1][--shard][{k}/2][--][{root}/in dir][{root}/o$ut][0.5]"),
    ([2, "in dir", "o$ut", 0.5, "--ssh", "{ssh}", "-S", "1/hostA,1/hostB"],
     {"SHELL": None, "PARALLEL_SHELL": None},
     "[--resume][--wait][-j][1][--shard][{k}/2][--][{root}/in dir][{root}/o$ut][0.5]"),
    ([2, "in dir", "in dir", 0.5], {"MORVANE_JOBS": "4"},
     "[--wait][-j][4][--shard][{k}/2][--][{root}/in dir][{root}/in dir][0.5]"),
], ids=["here", "over ssh", "over ssh, no SHELL", "in place, -j 4"])
def test_each_shard_runs_morvane_with_its_k_of_n(stand_ins, args, env, runs):
    root, morvane, ssh = stand_ins
    args = [str(ssh) if arg == "{ssh}" else arg for arg in args]
    result = run_script(*args, cwd=root, env=dict(env, MORVANE=str(morvane)))
    assert (result.returncode, result.stderr) == (0, "")
    shards = args[0]
    assert sorted(result.stdout.splitlines()) == [
        f"{k}/{shards}\t" + runs.format(k=k, root=root) for k in range(shards)]
    if "-S" in args:
        assert sorted((root / "hosts").read_text().split()) == ["hostA", "hostB"]


@pytest.mark.parametrize("args, env, message", [
    ([4, "in dir", "out"], {}, "usage: morvane-parallel N IN_DIR OUT_DIR SCALE [PARALLEL_OPTION]..."),
    ([0, "in dir", "out", 0.5], {}, "N must be a positive integer, not '0'"),
    (["4x", "in dir", "out", 0.5], {}, "N must be a positive integer, not '4x'"),
    ([4, "in dir", "out", 0.5], {"MORVANE_JOBS": "all"},
     "MORVANE_JOBS must be a number of workers, not 'all'"),
], ids=["three operands", "no shard", "not a number", "MORVANE_JOBS"])
def test_a_wrong_usage_is_refused(stand_ins, args, env, message):
    root, morvane, _ = stand_ins
    result = run_script(*args, cwd=root, env=dict(env, MORVANE=str(morvane)))
    assert (result.returncode, result.stdout, result.stderr) == (2, "", f"morvane-parallel: {message}\n")


def test_a_killed_shard_is_retried_and_resumes(tmp_path):
    source = make_dataset(tmp_path / "in", 400, 1600, 1200)
    result = run_cli("-q", "-j", "0", source, tmp_path / "whole", "0.5")
    assert result.returncode == 0, result.stderr
    whole = dataset_tree(tmp_path / "whole")
    out = tmp_path / "out"
    victim, shards = 1, 4
    victims = [f"s{i:04}" for i in range(400) if shard_of(f"s{i:04}", shards) == victim]
    tries = tmp_path / "tries"
    # Each try notes its pid and arguments, then is morvane itself.
    morvane = write_script(tmp_path / "morvane",
                           f'#!/bin/sh\necho "$$ $*" >> {tries}\nexec {cli_path()} "$@"\n')

    def victim_tries():
        lines = tries.read_text().splitlines() if tries.exists() else []
        return [int(line.split()[0]) for line in lines if f"--shard {victim}/{shards} " in line]

    def victims_done():
        return sum((out / "Annotations" / f"{base}.xml").exists() for base in victims)

    script = subprocess.Popen(["bash", str(SCRIPT), str(shards), str(source), str(out), "0.5",
                               "--jobs", str(shards)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                              env=dict(os.environ, MORVANE=str(morvane)))
    try:
        wait_for(lambda: victim_tries() and victims_done() >= 3, 120, "the shard's first samples")
        os.kill(victim_tries()[0], signal.SIGKILL)
        present = victims_done()
        stdout, stderr = script.communicate(timeout=600)
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
    assert present < len(victims), "the shard ended before it was killed"
    # The shell that ran the killed try may say so; nothing else is said.
    assert script.returncode == 0, stderr
    assert set(stderr.splitlines()) <= {f"{victim}/{shards}\tKilled"}, stderr
    assert dataset_tree(out) == whole
    assert len(victim_tries()) == 2
    # The retry's lines, numbered from 1 again, count what the kill left.
    lines = [line.split("\t", 1)[1] for line in stdout.splitlines()
             if line.startswith(f"{victim}/{shards}\t")]
    retry_total = int(lines[-1].split(" ")[0].split("/")[1])
    # Less one where the kill came between the renames of a sample, which
    # the retry finishes first.
    assert retry_total in (len(victims) - present, len(victims) - present - 1)
    assert lines[-retry_total:][0].startswith(f"1/{retry_total} ")
