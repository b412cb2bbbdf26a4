#!/usr/bin/python3
"""Rescales one dataset over a Dask cluster, one shard of it per task:

    python3 deploy/dask/morvane_dask.py --scheduler tcp://HOST:8786 --shards 16 \\
        IN_DIR OUT_DIR SCALE

Each task runs morvane.resize_dataset(IN_DIR, OUT_DIR, SCALE, shard=(K, N),
resume=True, wait=True) on a worker, which must import the module and see
IN_DIR and OUT_DIR at the same paths (a shared file system). A task whose
worker died is run again by the scheduler (up to its allowed-failures), and
one that raised up to --retries times more: each try resumes, doing only
what the shard left, and one that finds its shard's dead try still running
waits for it. One line is printed as each shard ends. Without --scheduler,
the shards run on a cluster of this machine alone (127.0.0.1).

From Python, `rescale_on(client, in_dir, out_dir, scale, shards)` does the
same with a Client of one's own. The exit status is 0 when every shard is
done, 1 when one failed, 2 for bad usage."""
import argparse
import os
import sys
import uuid


def rescale_shard(in_dir, out_dir, scale, shard, jobs):
    """Runs shard (K, N) of the dataset on this worker; the number of samples
    this try did (those a resumed try found done are not counted). In place
    a finished sample cannot be told from one to do: no resuming there."""
    import morvane
    done = [0]

    def count(settled, total, name):
        done[0] = settled

    in_place = os.path.exists(out_dir) and os.path.samefile(in_dir, out_dir)
    morvane.resize_dataset(in_dir, out_dir, scale, shard=shard, resume=not in_place,
                           wait=True, jobs=jobs, progress=count)
    return done[0]


# A cluster of this machine whose scheduler, workers and their HTTP servers
# all listen on 127.0.0.1 (the HTTP servers would take every address).
LOOPBACK_ONLY = {"host": "127.0.0.1", "dashboard_address": "127.0.0.1:0",
                 "worker_dashboard_address": "127.0.0.1:0"}


def shard_key(shard, run):
    """The task's name: it says which shard a worker runs."""
    return f"morvane-shard-{shard[0]}-of-{shard[1]}-{run}"


def rescale_on(client, in_dir, out_dir, scale, shards, jobs=0, retries=2, report=print):
    """Runs the `shards` shards of the dataset on `client`'s cluster, calling
    `report` with a line as each ends; the shards that failed, as
    {(K, N): exception}."""
    from distributed import as_completed
    run = uuid.uuid4().hex
    futures = {}
    for k in range(shards):
        shard = (k, shards)
        future = client.submit(rescale_shard, in_dir, out_dir, scale, shard, jobs,
                               key=shard_key(shard, run), retries=retries, pure=False)
        futures[future] = shard
    failed = {}
    for ended, future in enumerate(as_completed(futures), 1):
        k, n = futures[future]
        try:
            samples = future.result()
        except Exception as failure:
            failed[(k, n)] = failure
            report(f"shard {k}/{n} failed ({ended} of {n} ended): {failure!r}")
        else:
            report(f"shard {k}/{n} done ({ended} of {n} ended), {samples} samples")
    return failed


if __name__ != "__main__":
    # Sent to the workers whole, so that they need only the morvane module.
    import cloudpickle
    cloudpickle.register_pickle_by_value(sys.modules[__name__])


def main(argv):
    parser = argparse.ArgumentParser(
        prog="morvane_dask.py",
        description="Rescales one dataset over a Dask cluster, a shard per task.")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="the scheduler's address (default: a cluster of this machine)")
    parser.add_argument("--shards", type=int, metavar="N", required=True)
    parser.add_argument("--jobs", type=int, default=0, metavar="J",
                        help="workers of each shard (default 0: the CPUs it may use)")
    parser.add_argument("--retries", type=int, default=2, metavar="R",
                        help="tries again of a shard that raised (default 2)")
    parser.add_argument("in_dir")
    parser.add_argument("out_dir")
    parser.add_argument("scale", type=float)
    args = parser.parse_args(argv)
    if args.shards < 1 or args.jobs < 0 or args.retries < 0:
        parser.error("--shards must be positive, --jobs and --retries not negative")

    from distributed import Client, LocalCluster
    in_dir, out_dir = os.path.abspath(args.in_dir), os.path.abspath(args.out_dir)
    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        cluster = LocalCluster(**LOOPBACK_ONLY)
        client = Client(cluster)
    try:
        failed = rescale_on(client, in_dir, out_dir, args.scale, args.shards, args.jobs,
                            args.retries, report=lambda line: print(line, flush=True))
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
