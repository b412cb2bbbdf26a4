"""The whole run of a COCO root against a VOC run of the same images: N
generated JPEGs, each with the same few boxes as a VOC annotation and as a
COCO JSON's annotations (with a polygon each), rescaled by `morvane` at
0.5, runs alternated, medians of wall and CPU time per image and the
largest peak RSS (each run's own, from wait4).

usage: coco_run_bench.py BUILD_DIR WORK_DIR [IMAGES [ROUNDS [JOBS]]]
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import time

import cv2
import numpy as np


def make_roots(work, count):
    voc, coco = os.path.join(work, "voc"), os.path.join(work, "coco")
    if os.path.exists(voc) and os.path.exists(coco):
        return voc, coco
    for folder in ("JPEGImages", "Annotations"):
        os.makedirs(os.path.join(voc, folder))
    os.makedirs(os.path.join(coco, "train"))
    rng = np.random.default_rng(7)
    images, annotations = [], []
    for i in range(count):
        name = "%06d" % i
        pixels = rng.integers(0, 255, (480, 640, 3), np.uint8)
        pixels = cv2.GaussianBlur(pixels, (9, 9), 0)
        cv2.imwrite(os.path.join(voc, "JPEGImages", name + ".jpg"), pixels)
        shutil.copy(os.path.join(voc, "JPEGImages", name + ".jpg"), os.path.join(coco, "train"))
        objects = ""
        images.append({"id": i, "file_name": name + ".jpg", "width": 640, "height": 480})
        for k in range(4):
            x, y = 20 + 100 * k, 30 + 60 * k
            objects += ("<object><name>c%d</name><bndbox><xmin>%d</xmin><ymin>%d</ymin>"
                        "<xmax>%d</xmax><ymax>%d</ymax></bndbox></object>" % (k, x, y, x + 90, y + 80))
            annotations.append({"id": len(annotations), "image_id": i, "category_id": k,
                                "iscrowd": 0, "area": 7200.0, "bbox": [x, y, 90, 80],
                                "segmentation": [[x, y, x + 90, y, x + 90, y + 80, x, y + 80]]})
        with open(os.path.join(voc, "Annotations", name + ".xml"), "w") as f:
            f.write("<annotation><size><width>640</width><height>480</height><depth>3</depth>"
                    "</size>%s</annotation>" % objects)
    document = {"images": images, "annotations": annotations,
                "categories": [{"id": k, "name": "c%d" % k} for k in range(4)]}
    with open(os.path.join(coco, "train", "_annotations.coco.json"), "w") as f:
        json.dump(document, f)
    return voc, coco


def timed_run(build, root, out, jobs):
    """(wall s, CPU s, peak RSS MB) of one run of `root` into a fresh `out`."""
    shutil.rmtree(out, ignore_errors=True)
    command = [os.path.join(build, "morvane"), "-q", "-j", str(jobs), root, out, "0.5"]
    start = time.monotonic()
    with subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as child:
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - start
    if child.returncode != 0:
        raise subprocess.CalledProcessError(child.returncode, command)
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def main():
    build, work = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 500
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    jobs = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    os.makedirs(work, exist_ok=True)
    voc, coco = make_roots(work, count)
    with open("/proc/loadavg") as f:
        print("load average before: %s" % " ".join(f.read().split()[:3]))
    results = {"voc": [], "coco": []}
    for _ in range(rounds):
        for kind, root in (("voc", voc), ("coco", coco)):
            results[kind].append(timed_run(build, root, os.path.join(work, "out-" + kind), jobs))
    for kind, runs in results.items():
        print("%-4s run of %d images at -j %d: wall %.3f ms, cpu %.3f ms per image, peak RSS %.0f MB"
              % (kind, count, jobs, 1000 * statistics.median(r[0] for r in runs) / count,
                 1000 * statistics.median(r[1] for r in runs) / count, max(r[2] for r in runs)))
    with open("/proc/loadavg") as f:
        print("load average after: %s" % " ".join(f.read().split()[:3]))


if __name__ == "__main__":
    main()
