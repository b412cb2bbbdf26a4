"""deploy/dask/morvane_dask.py on a real Dask cluster of this machine: a
scheduler and three worker processes, all on 127.0.0.1, started by the
test and closed at its end; and a worker's event loop while the module
works on a sample."""
import contextlib
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import (SOURCE, cli_path, dataset_tree, make_dataset, module_path, run_cli,
                      shard_of, tree_bytes)

distributed = pytest.importorskip(
    "distributed", reason="Dask's distributed is not installed (tools/setup.sh installs "
    "python3-distributed)")

SCRIPT = SOURCE / "deploy" / "dask" / "morvane_dask.py"
MODULE_DIR = os.path.dirname(os.path.abspath(module_path("py3")))
SHARDS = 3


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


@pytest.fixture(scope="module")
def cluster():
    # The workers, spawned, start with this interpreter's path.
    sys.path.insert(0, MODULE_DIR)
    cluster = distributed.LocalCluster(
        n_workers=3, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
        memory_limit=0)  # no worker paused for the machine's memory
    client = distributed.Client(cluster)
    try:
        yield cluster, client
    finally:
        client.close()
        cluster.close()


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    """A dataset whose shards last seconds, with a file in ImageSets, and the
    tree one unsharded run makes of it."""
    root = tmp_path_factory.mktemp("dataset")
    make_dataset(root / "in", 400, 1600, 1200)
    (root / "in" / "ImageSets" / "Main").mkdir(parents=True)
    (root / "in" / "ImageSets" / "Main" / "train.txt").write_text("s0000\ns0001\n")
    result = run_cli("-q", "-j", "0", root / "in", root / "whole", "0.5")
    assert result.returncode == 0, result.stderr
    return root / "in", dataset_tree(root / "whole")


def start_script(cluster, source, out, *options):
    return subprocess.Popen(
        [sys.executable, str(SCRIPT), "--scheduler", cluster.scheduler_address,
         "--shards", str(SHARDS), *options, str(source), str(out), "0.5"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(script):
    stdout, stderr = script.communicate(timeout=600)
    reports = [line for line in stdout.splitlines() if line.startswith("shard ")]
    return script.returncode, reports, stderr


def samples_reported(reports):
    """{K: samples} from the lines 'shard K/N done (...), S samples'."""
    done = {}
    for line in reports:
        shard, _, rest = line[len("shard "):].partition(" done (")
        assert rest, line
        done[int(shard.split("/")[0])] = int(rest.rsplit(", ", 1)[1].split(" ")[0])
    return done


def worker_running(client, key_prefix):
    for address, keys in client.processing().items():
        if any(str(key).startswith(key_prefix) for key in keys):
            return address
    return None


def outputs_of(out, bases):
    return sum((out / "Annotations" / f"{base}.xml").exists() for base in bases)


def descendants(pid):
    """`pid` and every process below it."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except OSError:  # ended meanwhile
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        found.append(todo.pop())
        todo.extend(children.get(found[-1], []))
    return found


def listening_addresses(pids):
    """The local addresses of the TCP sockets of `pids` that listen, as
    (address, port) with the address in hexadecimal as /proc/net gives it."""
    inodes = set()
    for pid in pids:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                with contextlib.suppress(OSError):
                    target = os.readlink(f"/proc/{pid}/fd/{fd}")
                    if target.startswith("socket:["):
                        inodes.add(target[len("socket:["):-1])
        except OSError:
            continue
    found = set()
    for table in ["/proc/net/tcp", "/proc/net/tcp6"]:
        with open(table) as rows:
            for row in list(rows)[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    address, port = fields[1].split(":")
                    found.add((address, int(port, 16)))
    return found


def test_the_cluster_listens_on_127_0_0_1_alone(cluster):
    local, client = cluster
    addresses = listening_addresses(descendants(os.getpid()))
    # The scheduler and its HTTP server, and each worker and nanny.
    assert len(addresses) >= 2 + 3 * 2
    assert {address for address, _ in addresses} == {"0100007F"}, addresses


def test_a_shard_whose_worker_is_killed_is_resumed(cluster, dataset, tmp_path):
    local, client = cluster
    source, whole = dataset
    out = tmp_path / "out"
    victim = 1
    victims = [name[:-4] for name in os.listdir(source / "Annotations")
               if shard_of(name[:-4], SHARDS) == victim]
    script = start_script(local, source, out, "--jobs", "1")
    try:
        prefix = f"morvane-shard-{victim}-of-{SHARDS}-"
        wait_for(lambda: worker_running(client, prefix), 120, "the shard to start")
        address = worker_running(client, prefix)
        wait_for(lambda: outputs_of(out, victims) >= 3, 120, "the shard's first samples")
        # The worker answers while its shard runs (with a progress callable).
        pid = client.run(os.getpid, workers=[address])[address]
        assert outputs_of(out, victims) < len(victims), "the shard ended before the worker answered"
        os.kill(pid, signal.SIGKILL)
        status, reports, stderr = finish(script)
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
    assert status == 0, stderr
    assert dataset_tree(out) == whole
    reported = samples_reported(reports)
    assert sorted(reported) == list(range(SHARDS)), reports
    assert reported[victim] < len(victims), "the try after the kill did not resume"


def snapshot(root):
    """Each dataset file's identity and content: what a run that does
    nothing leaves as it was."""
    return {path: (os.stat(root / path).st_ino, os.stat(root / path).st_mtime_ns, data)
            for path, data in tree_bytes(root).items()}


def test_shards_run_again_once_done_do_nothing(cluster, dataset, tmp_path):
    local, _ = cluster
    source, whole = dataset
    out = tmp_path / "out"
    status, reports, stderr = finish(start_script(local, source, out))
    assert status == 0, stderr
    assert dataset_tree(out) == whole
    before = snapshot(out)
    status, reports, stderr = finish(start_script(local, source, out))
    assert status == 0, stderr
    assert samples_reported(reports) == {k: 0 for k in range(SHARDS)}
    assert snapshot(out) == before


@pytest.fixture(scope="module")
def large_samples(tmp_path_factory):
    """Two samples that take a worker a good part of a second each."""
    return make_dataset(tmp_path_factory.mktemp("large") / "in", 2, 8000, 6000)


def rescale_all(source, out, progress):
    import morvane
    calls = []
    morvane.resize_dataset(source, out, 0.5,
                           progress=(lambda *at: calls.append(at)) if progress else None)
    return len(calls)


@pytest.mark.parametrize("progress", [False, True], ids=["no progress", "progress callable"])
def test_a_worker_answers_while_a_sample_is_rescaled(cluster, large_samples, tmp_path, progress):
    # Were the interpreter lock held while a sample is worked on, the
    # worker's event loop would answer only between samples.
    _, client = cluster
    out = tmp_path / "out"
    address = sorted(client.scheduler_info()["workers"])[0]
    pid = client.run(os.getpid, workers=[address])[address]
    future = client.submit(rescale_all, str(large_samples), str(out), progress,
                           workers=[address], pure=False)

    def done():
        return outputs_of(out, ["s0000", "s0001"])

    wait_for(lambda: done() >= 1, 120, "the first sample")
    answers = 0
    while done() < 2:
        assert client.run(os.getpid, workers=[address])[address] == pid
        answers += done() < 2
    assert future.result(timeout=300) == (2 if progress else 0)
    assert answers >= 3, f"{answers} answers while the second sample was rescaled"


def test_a_shard_that_finds_its_dead_try_running_waits_for_it(cluster, dataset, tmp_path):
    # A worker the scheduler took for dead while its shard ran on: the try
    # that replaces it starts beside it.
    local, client = cluster
    source, whole = dataset
    out = tmp_path / "out"
    victim = 2
    victims = [name[:-4] for name in os.listdir(source / "Annotations")
               if shard_of(name[:-4], SHARDS) == victim]
    first_try = subprocess.Popen([cli_path(), "-q", "-j", "1", "--resume", "--shard",
                                  f"{victim}/{SHARDS}", str(source), str(out), "0.5"],
                                 stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: outputs_of(out, victims) >= 3, 120, "the first try's first samples")
        # Held where it is, its lock kept, until the second try has started:
        # however busy the machine, it cannot end first.
        first_try.send_signal(signal.SIGSTOP)
        script = start_script(local, source, out)
        wait_for(lambda: worker_running(client, f"morvane-shard-{victim}-of-{SHARDS}-"), 120,
                 "the second try to start")
        assert first_try.poll() is None, "the first try ended before the second started"
        first_try.send_signal(signal.SIGCONT)
        status, reports, stderr = finish(script)
        assert first_try.wait(timeout=300) == 0
    finally:
        if first_try.poll() is None:
            first_try.kill()
            first_try.wait()
    assert status == 0, stderr
    assert dataset_tree(out) == whole
    assert samples_reported(reports)[victim] == 0


def test_without_a_scheduler_the_shards_run_on_this_machine(tmp_path):
    source = make_dataset(tmp_path / "in", 20)
    assert run_cli("-q", source, tmp_path / "whole", "0.5").returncode == 0
    result = subprocess.run([sys.executable, str(SCRIPT), "--shards", "2", "--jobs", "1",
                             str(source), str(tmp_path / "out"), "0.5"],
                            capture_output=True, text=True, timeout=300,
                            env=dict(os.environ, PYTHONPATH=MODULE_DIR))
    assert result.returncode == 0, result.stderr
    assert dataset_tree(tmp_path / "out") == dataset_tree(tmp_path / "whole")
    assert sorted(samples_reported(line for line in result.stdout.splitlines()
                                   if line.startswith("shard "))) == [0, 1]
