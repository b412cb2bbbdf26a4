"""The peer line of the COCO bench: Python's json loading a COCO file,
halving every image's size, box, polygon and area as morvane_coco_json
does, and dumping it. Prints "seconds <wall> cpu <cpu>".

usage: coco_peer_json.py IN.json OUT.json
"""

import json
import sys
import time


def main():
    start, cpu = time.perf_counter(), time.process_time()
    with open(sys.argv[1], encoding="utf-8") as f:
        document = json.load(f)
    for image in document["images"]:
        image["width"] //= 2
        image["height"] //= 2
    for annotation in document["annotations"]:
        annotation["bbox"] = [v * 0.5 for v in annotation["bbox"]]
        annotation["area"] *= 0.25
        segmentation = annotation["segmentation"]
        if isinstance(segmentation, list):
            annotation["segmentation"] = [[v * 0.5 for v in ring] for ring in segmentation]
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(document, f)
    print("seconds %.3f cpu %.3f" % (time.perf_counter() - start, time.process_time() - cpu))


if __name__ == "__main__":
    main()
