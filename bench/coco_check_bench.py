"""`morvane --check` of a COCO root whose JSON is bench/coco_generate.py's
(COCO 2017 train's shape, scaled by FRACTION), its images tiny JPEGs (so
the JSON dominates; every sample then has problems, its size not the
JSON's), alone and with a contact sheet, at -j 1 and -j JOBS: wall and CPU
time and peak RSS of each (the child's own, from wait4), medians of the
alternated rounds, and the load average.

usage: coco_check_bench.py BUILD_DIR WORK_DIR [FRACTION [JOBS [ROUNDS]]]

FRACTION defaults to 0.1 (a 45 MB JSON), JOBS to the CPUs, ROUNDS to 3.
The root is made once in WORK_DIR and kept for later runs.
"""

import os
import re
import statistics
import subprocess
import sys
import time

# The hard links one file may have on ext4, less a margin.
LINKS_PER_FILE = 60000


def root_of(work, fraction):
    return os.path.join(work, "coco-%g" % fraction)


def make_root(work, fraction):
    """Run in a child of its own: the peak RSS that wait4 gives for a check
    counts what its process held when it was forked from this one."""
    root = root_of(work, fraction)
    json_file = os.path.join(root, "annotations", "instances_train.json")
    if os.path.exists(json_file):
        return root
    os.makedirs(os.path.join(root, "annotations"), exist_ok=True)
    os.makedirs(os.path.join(root, "train"), exist_ok=True)
    generator = os.path.join(os.path.dirname(os.path.abspath(__file__)), "coco_generate.py")
    subprocess.run([sys.executable, generator, json_file + ".tmp", str(fraction)], check=True)
    with open(json_file + ".tmp") as f:
        names = sorted(set(re.findall(r'"file_name": "([^"]+)"', f.read())))
    tiny = [os.path.join(work, "tiny-%d.jpg" % k)
            for k in range((len(names) + LINKS_PER_FILE - 1) // LINKS_PER_FILE)]
    write = ("import sys, cv2, numpy\n"
             "for f in sys.argv[1:]: cv2.imwrite(f, numpy.full((4, 6, 3), 100, numpy.uint8))")
    subprocess.run([sys.executable, "-c", write, *tiny], check=True)
    for i, name in enumerate(names):
        os.link(tiny[i // LINKS_PER_FILE], os.path.join(root, "train", name))
    os.rename(json_file + ".tmp", json_file)


def timed_check(build, root, jobs, sheet):
    """(wall s, CPU s, peak RSS MB) of one check of `root`."""
    command = [os.path.join(build, "morvane"), "--check", "--progress", "never", "-j", str(jobs)]
    if sheet:
        command += ["--preview", sheet]
    command.append(root)
    start = time.monotonic()
    with subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as child:
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - start
    if child.returncode not in (0, 1):
        raise subprocess.CalledProcessError(child.returncode, command)
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def main():
    if sys.argv[1] == "--make-root":
        make_root(sys.argv[2], float(sys.argv[3]))
        return
    build, work = sys.argv[1], sys.argv[2]
    fraction = float(sys.argv[3]) if len(sys.argv) > 3 else 0.1
    jobs = int(sys.argv[4]) if len(sys.argv) > 4 else len(os.sched_getaffinity(0))
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 3
    os.makedirs(work, exist_ok=True)
    subprocess.run([sys.executable, os.path.abspath(__file__), "--make-root", work,
                    str(fraction)], check=True)
    root = root_of(work, fraction)
    size = os.path.getsize(os.path.join(root, "annotations", "instances_train.json"))
    with open("/proc/loadavg") as f:
        print("load average before: %s" % " ".join(f.read().split()[:3]))
    sheet_file = os.path.join(work, "sheet.jpg")
    cases = [(j, sheet) for j in sorted({1, jobs}) for sheet in (None, sheet_file)]
    results = {case: [] for case in cases}
    for _ in range(rounds):
        for case in cases:
            results[case].append(timed_check(build, root, *case))
    for (j, sheet), runs in results.items():
        print("check of a %.1f MB JSON at -j %d%s: wall %.2f s, cpu %.2f s, peak RSS %.0f MB"
              % (size / 1e6, j, " with a sheet" if sheet else "",
                 statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs),
                 max(r[2] for r in runs)))
    with open("/proc/loadavg") as f:
        print("load average after: %s" % " ".join(f.read().split()[:3]))


if __name__ == "__main__":
    main()
