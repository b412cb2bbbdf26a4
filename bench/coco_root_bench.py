"""A whole run of a COCO root whose JSON is of the shape of COCO 2017's
train instances (coco_generate.py) and whose images are flat JPEGs of the
sizes it gives them (cheap to decode and encode, so that the JSON's work
weighs most): `morvane` at 0.8, once
as one run and once as 8 shards into one output (shards 0 to 6, then 7,
which finds every image done and rewrites the JSON). Prints the wall and
CPU time and the peak RSS of each run (each child's own, from wait4); for
the shards, the largest peak and the peak of the shard that rewrote the
JSON.

usage: coco_root_bench.py BUILD_DIR WORK_DIR [FRACTION [JOBS]]

The root is generated into WORK_DIR once for each FRACTION.
"""

import os
import re
import shutil
import subprocess
import sys
import time

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SHARDS = 8


def make_root(work, fraction):
    root = os.path.join(work, "root-%s" % fraction)
    if os.path.exists(os.path.join(root, "done")):
        return root
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "annotations"))
    os.makedirs(os.path.join(root, "train2017"))
    source = os.path.join(root, "annotations", "instances_train2017.json")
    subprocess.run([sys.executable, os.path.join(HERE, "coco_generate.py"), source, fraction],
                   check=True)
    with open(source, encoding="utf-8") as f:
        images_text = f.read().split('"annotations": [', 1)[0]
    jpegs = {}
    for match in re.finditer(r'"file_name": "([^"]+)".*?"height": (\d+), "width": (\d+)',
                             images_text):
        name, height, width = match.group(1), int(match.group(2)), int(match.group(3))
        if (width, height) not in jpegs:
            ok, jpeg = cv2.imencode(".jpg", np.full((height, width, 3), 128, np.uint8))
            assert ok
            jpegs[width, height] = jpeg.tobytes()
        with open(os.path.join(root, "train2017", name), "wb") as f:
            f.write(jpegs[width, height])
    open(os.path.join(root, "done"), "w").close()
    return root


def timed_run(build, root, out, jobs, shard=None):
    """(wall s, CPU s, peak RSS MB) of one run of `root` into `out`."""
    command = [os.path.join(build, "morvane"), "-q", "-j", str(jobs)]
    if shard:
        command += ["--shard", shard]
    command += [root, out, "0.8"]
    start = time.monotonic()
    with subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) as child:
        errors = child.stderr.read()
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - start
    if child.returncode != 0:
        raise subprocess.CalledProcessError(child.returncode, command, None, errors)
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def main():
    build, work = sys.argv[1], sys.argv[2]
    fraction = sys.argv[3] if len(sys.argv) > 3 else "1"
    jobs = int(sys.argv[4]) if len(sys.argv) > 4 else os.cpu_count()
    os.makedirs(work, exist_ok=True)
    root = make_root(work, fraction)
    json_file = os.path.join(root, "annotations", "instances_train2017.json")
    print("root: %s, JSON %.0f MB" % (root, os.path.getsize(json_file) / 1e6))
    with open("/proc/loadavg") as f:
        print("load average before: %s" % " ".join(f.read().split()[:3]))
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    wall, cpu, rss = timed_run(build, root, out, jobs)
    print("one run at -j %d: wall %.2f s, cpu %.2f s, peak RSS %.0f MB" % (jobs, wall, cpu, rss))
    shutil.rmtree(out, ignore_errors=True)
    shards = [timed_run(build, root, out, jobs, "%d/%d" % (k, SHARDS))
              for k in range(SHARDS)]
    if not os.path.exists(os.path.join(out, "annotations", "instances_train2017.json")):
        raise SystemExit("the last shard did not write the JSON")
    print("%d shards at -j %d: wall %.2f s, cpu %.2f s in all; largest peak RSS %.0f MB, "
          "the shard that wrote the JSON %.0f MB"
          % (SHARDS, jobs, sum(s[0] for s in shards), sum(s[1] for s in shards),
             max(s[2] for s in shards), shards[-1][2]))
    shutil.rmtree(out, ignore_errors=True)
    with open("/proc/loadavg") as f:
        print("load average after: %s" % " ".join(f.read().split()[:3]))


if __name__ == "__main__":
    main()
