#!/usr/bin/env python3
"""The dataset rescale as a Pillow script in a process pool would do it:
each image decoded in draft mode (libjpeg's shrink-on-load, at the
smallest of 1/2, 1/4 and 1/8 that is still at least the output size), then
resized to the output size; the boxes scaled with ElementTree as
tests/peer_rescale.py does. The same output tree; the benchmark times it.

usage: peer_pillow_draft.py [-j N] IN_DIR OUT_DIR SCALE
"""
import argparse
import multiprocessing
import os
import xml.etree.ElementTree as ET

from PIL import Image

in_dir = out_dir = factor = None


def setup(in_root, out_root, resize_scale):
    global in_dir, out_dir, factor
    in_dir, out_dir, factor = in_root, out_root, resize_scale


def scale_annotation(root, resize_w, resize_h):
    """The boxes, parts and points of `root` times the factor, truncated
    toward zero, and its size set to the output's."""
    def scale(element):
        element.text = str(int(float(element.text) * factor))

    for obj in root.findall("object"):
        boxes = [obj.find("bndbox")] + [part.find("bndbox") for part in obj.findall("part")]
        for box in boxes:
            if box is None:
                continue
            for coordinate in ("xmin", "ymin", "xmax", "ymax"):
                scale(box.find(coordinate))
        for point in obj.findall("point"):
            scale(point.find("x"))
            scale(point.find("y"))
    size = root.find("size")
    if size is not None:
        for side, value in (("width", resize_w), ("height", resize_h), ("depth", 3)):
            element = size.find(side)
            if element is not None:
                element.text = str(value)


def one(name):
    base_name, _ = os.path.splitext(name)
    with Image.open(os.path.join(in_dir, "JPEGImages", base_name + ".jpg")) as im:
        w, h = im.size
        resize_w, resize_h = int(w * factor), int(h * factor)
        im.draft("RGB", (resize_w, resize_h))
        im.convert("RGB").resize((resize_w, resize_h), Image.BILINEAR).save(
            os.path.join(out_dir, "JPEGImages", base_name + ".jpg"), quality=95)
    tree = ET.parse(os.path.join(in_dir, "Annotations", base_name + ".xml"))
    scale_annotation(tree.getroot(), resize_w, resize_h)
    tree.write(os.path.join(out_dir, "Annotations", base_name + ".xml"), encoding="utf-8")
    return "{}: {}x{} -> {}x{}".format(name, w, h, resize_w, resize_h)


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("usage: ")[1])
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count())
    parser.add_argument("in_dir")
    parser.add_argument("out_dir")
    parser.add_argument("scale", type=float)
    args = parser.parse_args()
    for folder in ("JPEGImages", "Annotations"):
        os.makedirs(os.path.join(args.out_dir, folder), exist_ok=True)
    names = os.listdir(os.path.join(args.in_dir, "Annotations"))
    with multiprocessing.Pool(args.jobs, setup, (args.in_dir, args.out_dir, args.scale)) as pool:
        for i, line in enumerate(pool.imap_unordered(one, names, chunksize=8)):
            print("{}/{} {}".format(i + 1, len(names), line))


if __name__ == "__main__":
    main()
