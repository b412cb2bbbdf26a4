"""The COCO JSON bench: the JSON's own work of a run (read_coco, then
rewrite_coco, by morvane_coco_json) on a generated file of the shape of
COCO 2017's train instances, at -j 1 and -j <cores>, runs alternated,
medians of wall and CPU time and the largest peak RSS (the child's own, from wait4);
then the peer, Python's json, once.

usage: coco_bench.py BUILD_DIR WORK_DIR [FRACTION [ROUNDS]] [--no-peer]

The file is generated into WORK_DIR once for each FRACTION
(coco_generate.py).
"""

import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(command):
    """Runs `command`: (its standard output, its peak RSS in MB, as the
    system accounts it to the child)."""
    with tempfile.TemporaryFile("w+") as errors:
        with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=errors,
                              text=True) as child:
            out = child.stdout.read()
            _, status, usage = os.wait4(child.pid, 0)
            child.returncode = os.waitstatus_to_exitcode(status)
        errors.seek(0)
        if child.returncode != 0:
            raise subprocess.CalledProcessError(child.returncode, command, out, errors.read())
    return out, usage.ru_maxrss / 1024


def main():
    args = [a for a in sys.argv[1:] if a != "--no-peer"]
    build, work = args[0], args[1]
    fraction = args[2] if len(args) > 2 else "1"
    rounds = int(args[3]) if len(args) > 3 else 3
    os.makedirs(work, exist_ok=True)
    source = os.path.join(work, "instances_%s.json" % fraction)
    if not os.path.exists(source):
        subprocess.run([sys.executable, os.path.join(HERE, "coco_generate.py"), source, fraction],
                       check=True)
    out = os.path.join(work, "out.json")
    print("file: %s, %.0f MB" % (source, os.path.getsize(source) / 1e6))
    with open("/proc/loadavg") as f:
        print("load average before: %s" % " ".join(f.read().split()[:3]))
    cores = os.cpu_count()
    results = {1: [], cores: []}
    for _ in range(rounds):
        for jobs in (1, cores):
            text, rss = timed([os.path.join(build, "morvane_coco_json"), source, out, str(jobs)])
            fields = text.split()
            read, rewrite, cpu = float(fields[1]), float(fields[3]), float(fields[5])
            results[jobs].append((read + rewrite, read, rewrite, cpu, rss))
    for jobs, runs in results.items():
        print("morvane -j %-3d wall %.2f s (read %.2f, rewrite %.2f), cpu %.2f s, peak RSS %.0f MB"
              % (jobs, statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs),
                 statistics.median(r[2] for r in runs), statistics.median(r[3] for r in runs),
                 max(r[4] for r in runs)))
    if "--no-peer" not in sys.argv:
        text, rss = timed(["/usr/bin/python3", os.path.join(HERE, "coco_peer_json.py"), source, out])
        print("python json   %s, peak RSS %.0f MB" % (text.strip(), rss))
    with open("/proc/loadavg") as f:
        print("load average after: %s" % " ".join(f.read().split()[:3]))


if __name__ == "__main__":
    main()
