"""The peer line of the COCO bench: Python's json loading a COCO file,
scaling every image's size, box, polygon and area by 4/5 as
morvane_coco_json does, and dumping it. Prints "seconds <wall> cpu <cpu>".

usage: coco_peer_json.py IN.json OUT.json
"""

import json
import sys
import time


def main():
    start, cpu = time.perf_counter(), time.process_time()
    with open(sys.argv[1], encoding="utf-8") as f:
        document = json.load(f)
    ratios = {}
    for image in document["images"]:
        ratio_x = (image["width"] * 4 // 5) / image["width"]
        ratio_y = (image["height"] * 4 // 5) / image["height"]
        image["width"] = image["width"] * 4 // 5
        image["height"] = image["height"] * 4 // 5
        ratios[image["id"]] = ratio_x, ratio_y
    for annotation in document["annotations"]:
        rx, ry = ratios[annotation["image_id"]]
        x, y, w, h = annotation["bbox"]
        annotation["bbox"] = [x * rx, y * ry, w * rx, h * ry]
        annotation["area"] *= rx * ry
        segmentation = annotation["segmentation"]
        if isinstance(segmentation, list):
            annotation["segmentation"] = [
                [v * (ry if i % 2 else rx) for i, v in enumerate(ring)] for ring in segmentation]
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(document, f)
    print("seconds %.3f cpu %.3f" % (time.perf_counter() - start, time.process_time() - cpu))


if __name__ == "__main__":
    main()
