"""deploy/slurm/morvane.sbatch: what it runs in each task's environment,
then on a real Slurm (a controller, one node and munge, started in the
test's own directory with their own key, socket, ports and state, and
stopped by their pids at the end)."""
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import SOURCE, cli_path, dataset_tree, make_dataset, run_cli, shard_of

SCRIPT = SOURCE / "deploy" / "slurm" / "morvane.sbatch"
DAEMONS = ["mungekey", "munged", "slurmctld", "slurmd"]
CLIENTS = ["sbatch", "sinfo", "squeue", "scancel"]
SEARCH_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])


def tool(name):
    return shutil.which(name, path=SEARCH_PATH)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def slurm_conf(root, munge_socket, host):
    return "\n".join([
        "ClusterName=morvanetest",
        # On loopback whatever the host name resolves to (a minimal machine's
        # /etc/hosts may not name it).
        f"SlurmctldHost={host}(127.0.0.1)",
        f"SlurmctldPort={free_port()}",
        f"SlurmdPort={free_port()}",
        "AuthType=auth/munge",
        f"AuthInfo=socket={munge_socket}",
        "SlurmUser=root",
        "SlurmdUser=root",
        f"StateSaveLocation={root}/state",
        f"SlurmdSpoolDir={root}/spool",
        f"SlurmctldPidFile={root}/slurmctld.pid",
        f"SlurmdPidFile={root}/slurmd.pid",
        f"SlurmctldLogFile={root}/slurmctld.log",
        f"SlurmdLogFile={root}/slurmd.log",
        "ProctrackType=proctrack/linuxproc",
        "TaskPlugin=task/none",
        "JobAcctGatherType=jobacct_gather/none",
        "AccountingStorageType=accounting_storage/none",
        "JobCompType=jobcomp/none",
        "MpiDefault=none",
        "SelectType=select/cons_tres",
        "SelectTypeParameters=CR_Core",
        "ReturnToService=2",
        "KillWait=5",
        f"NodeName={host} NodeAddr=127.0.0.1 CPUs={os.cpu_count()} State=UNKNOWN",
        "PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP",
        ""])


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def alive(pid):
    """Whether `pid` runs (a zombie, which no parent of ours reaps, does not)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def stop(pid_file):
    try:
        pid = int(pid_file.read_text())
    except (FileNotFoundError, ValueError):
        return
    for signo, seconds in [(signal.SIGTERM, 10), (signal.SIGKILL, 5)]:
        try:
            os.kill(pid, signo)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + seconds
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if not alive(pid):
            return


class cluster:
    """The running daemons and how to reach them."""

    def __init__(self, root):
        self.root = root
        self.env = dict(os.environ, SLURM_CONF=str(root / "slurm.conf"),
                        MORVANE=cli_path(), PATH=SEARCH_PATH)

    def run(self, *args, check=True):
        result = subprocess.run([tool(args[0]), *map(str, args[1:])], env=self.env,
                                capture_output=True, text=True, cwd=self.root, timeout=300)
        if check:
            assert result.returncode == 0, (args, result.stdout, result.stderr, self.logs())
        return result

    def sbatch(self, *options, operands, check=True):
        """Submits the script with `operands`; the job's id and sbatch's
        status. Task K's output goes to job-<id>_<K>.out, a job without an
        array's to job-<id>.out."""
        array = any(option.startswith("--array") for option in options)
        output = "job-%A_%a.out" if array else "job-%j.out"
        result = self.run("sbatch", "--parsable", f"--output={self.root}/{output}",
                          *options, SCRIPT, *operands, check=check)
        return result.stdout.strip().split(";")[0], result.returncode

    def logs(self):
        return {name: (self.root / name).read_text()[-3000:]
                for name in ["slurmctld.log", "slurmd.log", "munged.log"]
                if (self.root / name).exists()}

    def output(self, job, task=None):
        path = self.root / (f"job-{job}.out" if task is None else f"job-{job}_{task}.out")
        return path.read_text() if path.exists() else ""

    def state(self, job_and_task):
        return self.run("squeue", "-h", "-j", job_and_task, "-o", "%T", check=False).stdout.strip()


def array_task(first, last, step, task):
    count = (last - first) // step + 1
    return {"SLURM_ARRAY_TASK_ID": str(task), "SLURM_ARRAY_TASK_MIN": str(first),
            "SLURM_ARRAY_TASK_MAX": str(last), "SLURM_ARRAY_TASK_STEP": str(step),
            "SLURM_ARRAY_TASK_COUNT": str(count)}


# What the script runs, in the environment Slurm gives a task; out is "in"
# for a run in place. (The ids Slurm gives a list 1,3,7: min 1, max 7,
# step 1, count 3.)
@pytest.mark.parametrize("env, out, runs", [
    (array_task(0, 15, 1, 0), "out", "--resume -j 0 --shard 0/16"),
    (array_task(0, 15, 1, 15), "out", "--resume -j 0 --shard 15/16"),
    (array_task(5, 8, 1, 7), "out", "--resume -j 0 --shard 2/4"),
    (array_task(0, 30, 10, 20), "out", "--resume -j 0 --shard 2/4"),
    (dict(array_task(0, 3, 1, 1), SLURM_CPUS_PER_TASK="6"), "out",
     "--resume -j 6 --shard 1/4"),
    (array_task(0, 3, 1, 1), "in", "-j 0 --shard 1/4"),
    ({"MORVANE_SHARD": "1/4"}, "out", "--resume -j 0 --shard 1/4"),
    ({}, "out", "--resume -j 0"),
    (dict(array_task(1, 7, 1, 3), SLURM_ARRAY_TASK_COUNT="3"), "out", None),
    (dict(array_task(0, 3, 1, 1), MORVANE_SHARD="1/4"), "out", None),
], ids=["first of 16", "last of 16", "5-8", "0-30:10", "cpus per task", "in place",
        "one shard named", "no array", "a list of ids", "a shard named in an array"])
def test_the_script_runs_morvane_with_the_task_s_shard(tmp_path, env, out, runs):
    (tmp_path / "in").mkdir()
    stand_in = tmp_path / "morvane"
    stand_in.write_text('#!/bin/sh\necho "$@"\nexit 75\n')
    stand_in.chmod(0o755)
    result = subprocess.run(
        ["bash", str(SCRIPT), "in", out, "0.5"], cwd=tmp_path, capture_output=True, text=True,
        env=dict({k: v for k, v in os.environ.items() if not k.startswith("SLURM_")},
                 MORVANE=str(stand_in), **env))
    if runs is None:
        assert result.returncode == 2
        assert result.stdout == ""
        assert result.stderr.startswith("morvane.sbatch: ")
    else:
        assert result.returncode == 75  # morvane's own
        assert result.stdout == f"{runs} -- in {out} 0.5\n"


@pytest.fixture(scope="module")
def slurm(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("starting munged, slurmctld and slurmd here needs root")
    missing = [name for name in DAEMONS + CLIENTS if tool(name) is None]
    if missing:
        pytest.skip(f"not installed: {', '.join(missing)} (tools/setup.sh installs "
                    "slurm-wlm and munge)")
    root = tmp_path_factory.mktemp("slurm")
    os.chmod(root, 0o755)  # munged wants its socket's directory reachable
    (root / "state").mkdir()
    (root / "spool").mkdir()
    munge_socket = root / "munge.socket"
    host = socket.gethostname().split(".")[0]
    (root / "slurm.conf").write_text(slurm_conf(root, munge_socket, host))
    up = cluster(root)
    pid_files = [root / "slurmd.pid", root / "slurmctld.pid", root / "munged.pid"]
    try:
        subprocess.run([tool("mungekey"), "--create", f"--keyfile={root}/munge.key"],
                       check=True, capture_output=True)
        subprocess.run([tool("munged"), "--force", f"--socket={munge_socket}",
                        f"--key-file={root}/munge.key", f"--pid-file={root}/munged.pid",
                        f"--log-file={root}/munged.log", f"--seed-file={root}/munged.seed"],
                       check=True, capture_output=True)
        started = time.monotonic()
        for daemon in ["slurmctld", "slurmd"]:
            subprocess.run([tool(daemon), "-f", str(root / "slurm.conf")], env=up.env,
                           check=True, capture_output=True)
        wait_for(lambda: up.run("sinfo", "-h", "-o", "%T", check=False).stdout.strip() == "idle",
                 60, f"an idle node: {up.logs()}")
        print(f"node idle {time.monotonic() - started:.1f} s after starting slurmctld")
        yield up
    finally:
        for pid_file in pid_files:
            stop(pid_file)


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    """A dataset large enough that a task can be cancelled while it runs,
    and the tree one unsharded run makes of it."""
    root = tmp_path_factory.mktemp("dataset")
    make_dataset(root / "in", 400, 1600, 1200)
    result = run_cli("-j", "0", root / "in", root / "whole", "0.5")
    assert result.returncode == 0, result.stderr
    return root / "in", dataset_tree(root / "whole")


@pytest.mark.parametrize("array", ["0-3", "5-8"])
def test_an_array_gives_the_tree_of_one_run(slurm, dataset, tmp_path, array):
    source, whole = dataset
    out = tmp_path / "out"
    job, _ = slurm.sbatch("--wait", f"--array={array}", "--cpus-per-task=2",
                          operands=(source, out, "0.5"))
    assert dataset_tree(out) == whole
    first, last = map(int, array.split("-"))
    for shard, task in enumerate(range(first, last + 1)):
        lines = slurm.output(job, task).splitlines()
        expected = sorted(f"{name[:-4]}.xml" for name in os.listdir(source / "Annotations")
                          if shard_of(name[:-4], 4) == shard)
        assert sorted(line.split(" ")[1].rstrip(":") for line in lines) == expected, task
        assert lines[-1].startswith(f"{len(lines)}/{len(lines)} "), task


def test_a_list_of_ids_is_refused(slurm, dataset, tmp_path):
    source, _ = dataset
    job, status = slurm.sbatch("--wait", "--array=1,3,7",
                               operands=(source, tmp_path / "out", "0.5"), check=False)
    assert status != 0
    assert slurm.output(job, 3) == ("morvane.sbatch: the array must be one range of ids"
                                    " (--array=A-B or A-B:S), not a list\n")
    assert not (tmp_path / "out").exists()


def test_a_cancelled_shard_resubmitted_alone_resumes(slurm, dataset, tmp_path):
    source, whole = dataset
    out = tmp_path / "out"
    victim = 2
    victims = [name[:-4] for name in os.listdir(source / "Annotations")
               if shard_of(name[:-4], 4) == victim]

    def victims_done():
        return sum((out / "JPEGImages" / f"{base}.jpg").exists() for base in victims)

    job, _ = slurm.sbatch("--array=0-3", "--cpus-per-task=1",
                          operands=(source, out, "0.5"))
    # Cancelled once it has done a few samples, well before its last.
    wait_for(lambda: victims_done() >= 3, 120, f"task {victim} to start: {slurm.logs()}")
    slurm.run("scancel", f"{job}_{victim}")
    wait_for(lambda: slurm.state(job) == "", 120, "the array to end")
    done_before = victims_done()
    assert done_before < len(victims), "the task ended before it was cancelled"
    assert dataset_tree(out) != whole

    again, _ = slurm.sbatch("--wait", f"--export=ALL,MORVANE_SHARD={victim}/4",
                            operands=(source, out, "0.5"))
    assert dataset_tree(out) == whole
    resumed = slurm.output(again).splitlines()
    assert len(resumed) == len(victims) - done_before
    assert resumed[0].startswith(f"1/{len(resumed)} ")
