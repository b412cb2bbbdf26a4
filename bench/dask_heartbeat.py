#!/usr/bin/python3
"""Whether a Dask worker stays responsive while the module runs one long
shard: a cluster of one worker process on 127.0.0.1 runs a shard of about
--seconds, of samples that take about a second each (12000x9000, -j 1),
without and with a progress callable, then, as a control, a
task that holds the interpreter lock (a sum in C) for several seconds. While
each runs, the client asks the worker for the time every 0.2 s and the
scheduler how long ago the worker's last heartbeat came; afterwards it
counts the worker's "Event loop was unresponsive" lines.

    /usr/bin/python3 bench/dask_heartbeat.py [--seconds 60] [--module-dir build/python]

It prints a line for each task; the figures are in doc/engines.md.
"""
import argparse
import os
import pathlib
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Samples that each take the worker about a second: the interpreter lock,
# were it held during one, would stall the worker's event loop that long.
WIDTH, HEIGHT = 12000, 9000
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "deploy" / "dask"))


def rescale(source, out, with_progress, shard=(0, 2)):
    import morvane
    calls = []
    progress = (lambda *at: calls.append(at[0])) if with_progress else None
    started = time.monotonic()
    morvane.resize_dataset(source, out, 0.5, shard=shard, progress=progress)
    return time.monotonic() - started, len(calls)


def hold_the_lock(count):
    started = time.monotonic()
    sum(range(count))
    return time.monotonic() - started, 0


def heartbeat_age(address, dask_scheduler=None):
    return time.time() - dask_scheduler.workers[address].last_seen


def watch(client, address, future):
    """The longest answer of the worker, and (asked of the scheduler on a
    thread of its own) the oldest heartbeat, seen while `future` runs."""
    oldest = [0.0]

    def ask_the_scheduler():
        while not future.done():
            oldest[0] = max(oldest[0], client.run_on_scheduler(heartbeat_age, address))
            time.sleep(0.2)

    scheduler_side = threading.Thread(target=ask_the_scheduler)
    scheduler_side.start()
    longest = 0.0
    asks = 0
    while not future.done():
        started = time.monotonic()
        client.run(time.monotonic, workers=[address])
        longest = max(longest, time.monotonic() - started)
        asks += 1
        time.sleep(0.2)
    scheduler_side.join()
    return longest, oldest[0], asks


def make_input(root, count):
    """`count` samples of WIDTH x HEIGHT, two images linked many times over."""
    from conftest import make_dataset
    make_dataset(root, 2, WIDTH, HEIGHT)
    annotation = (root / "Annotations" / "s0000.xml").read_text()
    for i in range(2, count):
        os.link(root / "JPEGImages" / f"s{i % 2:04}.jpg", root / "JPEGImages" / f"s{i:04}.jpg")
        (root / "Annotations" / f"s{i:04}.xml").write_text(annotation)


def listen_for_stalls():
    """Keeps, on the worker, each "Event loop was unresponsive" line its
    event loop logs."""
    import logging

    class keep(logging.Handler):
        def __init__(self):
            super().__init__(logging.INFO)
            self.lines = []

        def emit(self, record):
            text = record.getMessage()
            if "unresponsive" in text:
                self.lines.append(text)

    logger = logging.getLogger("distributed.core")
    logger.morvane_stalls = keep()
    logger.addHandler(logger.morvane_stalls)
    if logger.getEffectiveLevel() > logging.INFO:
        logger.setLevel(logging.INFO)


def stalls_heard():
    import logging
    return list(logging.getLogger("distributed.core").morvane_stalls.lines)


def unresponsive_lines(client, address):
    return client.run(stalls_heard, workers=[address])[address]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--module-dir", default=str(ROOT / "build" / "python"))
    args = parser.parse_args()
    sys.path.insert(0, os.path.abspath(args.module_dir))
    import distributed
    import morvane_dask

    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        # Two samples timed, then a shard that lasts --seconds.
        make_input(scratch / "probe", 2)
        took, _ = rescale(str(scratch / "probe"), str(scratch / "probe-out"), False, (0, 1))
        count = max(4, int(2 * args.seconds / (took / 2)))
        make_input(scratch / "in", count)
        print(f"shard 0/2 of {count} samples of {WIDTH}x{HEIGHT} at 0.5, -j 1"
              f" ({took / 2:.2f} s a sample)", flush=True)

        cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                           **morvane_dask.LOOPBACK_ONLY)
        client = distributed.Client(cluster)
        try:
            address = next(iter(client.scheduler_info()["workers"]))
            pid = client.run(os.getpid, workers=[address])[address]
            client.run(listen_for_stalls, workers=[address])
            runs = [("shard, no progress", rescale, (False,)),
                    ("shard, progress callable", rescale, (True,)),
                    ("control: sum() holding the lock", hold_the_lock, None)]
            print(f"{'task':34} {'seconds':>8} {'calls':>6} {'asks':>5} {'longest answer':>15}"
                  f" {'oldest heartbeat':>17} {'unresponsive':>12}")
            for index, (name, task, task_args) in enumerate(runs):
                before = len(unresponsive_lines(client, address))
                if task is rescale:
                    future = client.submit(task, str(scratch / "in"), str(scratch / f"out{index}"),
                                           *task_args, pure=False)
                else:
                    future = client.submit(task, 1_000_000_000, pure=False)
                longest, oldest, asks = watch(client, address, future)
                seconds, calls = future.result()
                warnings = unresponsive_lines(client, address)[before:]
                same = client.run(os.getpid, workers=[address]).get(address) == pid
                print(f"{name:34} {seconds:8.1f} {calls:6} {asks:5} {longest:13.3f} s"
                      f" {oldest:15.3f} s {len(warnings):12}"
                      + ("" if same else "  (worker restarted)"), flush=True)
                for line in warnings:
                    print(f"    {line}")
        finally:
            client.close()
            cluster.close()


if __name__ == "__main__":
    main()
