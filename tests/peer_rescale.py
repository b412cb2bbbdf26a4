#!/usr/bin/env python3
"""The dataset rescale written the straightforward way, with cv2 and
ElementTree: what a user would write instead of morvane. Tests compare
morvane's output with this script's; the benchmark times it.

usage: peer_rescale.py IN_DIR OUT_DIR SCALE
"""
import os
import sys
import xml.etree.ElementTree as ET

import cv2


def resize_dataset(in_dir, out_dir, resize_scale):
    jpg_in_dir = os.path.join(in_dir, "JPEGImages")
    xml_in_dir = os.path.join(in_dir, "Annotations")
    jpg_out_dir = os.path.join(out_dir, "JPEGImages")
    xml_out_dir = os.path.join(out_dir, "Annotations")
    for d in (jpg_out_dir, xml_out_dir):
        os.makedirs(d, exist_ok=True)
    names = os.listdir(xml_in_dir)
    num = len(names)
    for i, name in enumerate(names):
        base_name, _ = os.path.splitext(name)
        im_inp = cv2.imread(os.path.join(jpg_in_dir, base_name + ".jpg"))
        if im_inp is None:
            raise RuntimeError("cannot read image for " + name)
        h, w = im_inp.shape[:2]
        resize_w, resize_h = int(w * resize_scale), int(h * resize_scale)
        im_resize = cv2.resize(im_inp, (resize_w, resize_h))

        tree = ET.parse(os.path.join(xml_in_dir, base_name + ".xml"))
        root = tree.getroot()
        for obj in root.findall("object"):
            box = obj.find("bndbox")
            if box is None:
                continue
            for coordinate in ("xmin", "ymin", "xmax", "ymax"):
                element = box.find(coordinate)
                element.text = str(int(float(element.text) * resize_scale))
        size = root.find("size")
        if size is not None:
            for side, value in (("width", resize_w), ("height", resize_h)):
                element = size.find(side)
                if element is not None:
                    element.text = str(value)

        tree.write(os.path.join(xml_out_dir, base_name + ".xml"), encoding="utf-8")
        if not cv2.imwrite(os.path.join(jpg_out_dir, base_name + ".jpg"), im_resize):
            raise RuntimeError("cannot write image for " + name)
        print("{}/{} {}: {}x{} -> {}x{}".format(i + 1, num, name, w, h, resize_w, resize_h))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    resize_dataset(sys.argv[1], sys.argv[2], float(sys.argv[3]))
