#!/usr/bin/env python3
"""The dataset rescale written the straightforward way, with cv2 and
ElementTree: what a user would write instead of morvane. Tests compare
morvane's output with this script's; the benchmark times it.

usage: peer_rescale.py [--max-side N [--no-upscale]] [--interpolation NAME]
                       [--round] [--quality Q] IN_DIR OUT_DIR [SCALE]
"""
import argparse
import math
import os
import xml.etree.ElementTree as ET

import cv2

INTERPOLATIONS = {
    "linear": cv2.INTER_LINEAR,
    "area": cv2.INTER_AREA,
    "cubic": cv2.INTER_CUBIC,
    "lanczos": cv2.INTER_LANCZOS4,
    "nearest": cv2.INTER_NEAREST,
}


def round_half_away_from_zero(value):
    """C's round(): Python's round() takes halves to the even neighbour."""
    magnitude = abs(value)
    whole = math.floor(magnitude)
    if magnitude - whole >= 0.5:
        whole += 1
    return -whole if value < 0 else whole


def output_size(w, h, resize_scale, max_side, upscale):
    """The factor for the boxes, and the output width and height."""
    if max_side is None:
        return resize_scale, int(w * resize_scale), int(h * resize_scale)
    longer = max(w, h)
    if not upscale and longer <= max_side:
        return 1.0, w, h
    factor = max_side / longer
    resize_w = max_side if w == longer else int(w * factor)
    resize_h = max_side if h == longer else int(h * factor)
    return factor, resize_w, resize_h


def resize_dataset(in_dir, out_dir, resize_scale, max_side=None, upscale=True,
                   interpolation="linear", round_coordinates=False, quality=None):
    jpg_in_dir = os.path.join(in_dir, "JPEGImages")
    xml_in_dir = os.path.join(in_dir, "Annotations")
    jpg_out_dir = os.path.join(out_dir, "JPEGImages")
    xml_out_dir = os.path.join(out_dir, "Annotations")
    for d in (jpg_out_dir, xml_out_dir):
        os.makedirs(d, exist_ok=True)
    to_integer = round_half_away_from_zero if round_coordinates else int
    write_params = [] if quality is None else [cv2.IMWRITE_JPEG_QUALITY, quality]
    names = os.listdir(xml_in_dir)
    num = len(names)
    for i, name in enumerate(names):
        base_name, _ = os.path.splitext(name)
        im_inp = cv2.imread(os.path.join(jpg_in_dir, base_name + ".jpg"))
        if im_inp is None:
            raise RuntimeError("cannot read image for " + name)
        h, w = im_inp.shape[:2]
        factor, resize_w, resize_h = output_size(w, h, resize_scale, max_side, upscale)
        im_resize = cv2.resize(im_inp, (resize_w, resize_h),
                               interpolation=INTERPOLATIONS[interpolation])

        tree = ET.parse(os.path.join(xml_in_dir, base_name + ".xml"))
        root = tree.getroot()
        def scale(element, input_side, output_side):
            value = float(element.text)
            scaled = to_integer(value * factor)
            if round_coordinates and 0 <= value <= input_side:
                scaled = min(scaled, output_side)  # rounding stays inside the image
            element.text = str(scaled)

        for obj in root.findall("object"):
            boxes = [obj.find("bndbox")] + [part.find("bndbox") for part in obj.findall("part")]
            for box in boxes:
                if box is None:
                    continue
                for coordinate in ("xmin", "ymin", "xmax", "ymax"):
                    horizontal = coordinate[0] == "x"
                    scale(box.find(coordinate), w if horizontal else h,
                          resize_w if horizontal else resize_h)
            for point in obj.findall("point"):
                scale(point.find("x"), w, resize_w)
                scale(point.find("y"), h, resize_h)
        size = root.find("size")
        if size is not None:
            for side, value in (("width", resize_w), ("height", resize_h), ("depth", 3)):
                element = size.find(side)
                if element is not None:
                    element.text = str(value)

        tree.write(os.path.join(xml_out_dir, base_name + ".xml"), encoding="utf-8")
        if not cv2.imwrite(os.path.join(jpg_out_dir, base_name + ".jpg"), im_resize,
                           write_params):
            raise RuntimeError("cannot write image for " + name)
        print("{}/{} {}: {}x{} -> {}x{}".format(i + 1, num, name, w, h, resize_w, resize_h))


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("usage: ")[1])
    parser.add_argument("--max-side", type=int)
    parser.add_argument("--no-upscale", dest="upscale", action="store_false")
    parser.add_argument("--interpolation", choices=sorted(INTERPOLATIONS), default="linear")
    parser.add_argument("--round", dest="round_coordinates", action="store_true")
    parser.add_argument("--quality", type=int)
    parser.add_argument("in_dir")
    parser.add_argument("out_dir")
    parser.add_argument("scale", type=float, nargs="?")
    args = parser.parse_args()
    if (args.scale is None) == (args.max_side is None):
        parser.error("give SCALE or --max-side")
    resize_dataset(args.in_dir, args.out_dir, args.scale, args.max_side, args.upscale,
                   args.interpolation, args.round_coordinates, args.quality)


if __name__ == "__main__":
    main()
