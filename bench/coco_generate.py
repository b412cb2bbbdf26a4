"""Writes a COCO instances file of the shape of COCO 2017's train split:
118,287 images and 860,001 annotations (about 450 MB), most of them
polygons of 6 to 40 points, about 1 % crowd objects with uncompressed RLE
masks, as COCO's own file has them.

usage: coco_generate.py OUT.json [FRACTION]

FRACTION (default 1) scales both counts down for a smaller file. The
content is the same for the same arguments.
"""

import random
import sys

IMAGES = 118287
ANNOTATIONS = 860001


def polygon(rng, width, height):
    cx, cy = rng.uniform(0, width), rng.uniform(0, height)
    r = rng.uniform(5, min(width, height) / 3)
    points = rng.randint(6, 40)
    out = []
    for _ in range(points):
        out.append("%.2f" % min(max(cx + rng.uniform(-r, r), 0), width))
        out.append("%.2f" % min(max(cy + rng.uniform(-r, r), 0), height))
    return out


def rle_counts(rng, width, height):
    total = width * height
    counts = []
    left = total
    while left > 0 and len(counts) < 200:
        run = min(left, rng.randint(1, total // 50 + 1))
        counts.append(run)
        left -= run
    if left:
        counts.append(left)
    if len(counts) % 2 == 0:
        counts.append(0)
    return counts


def main():
    out_path = sys.argv[1]
    fraction = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    images = max(1, int(IMAGES * fraction))
    annotations = max(1, int(ANNOTATIONS * fraction))
    rng = random.Random(2017)
    sizes = []
    with open(out_path, "w", encoding="utf-8") as out:
        out.write('{"info": {"description": "COCO-shaped benchmark", "version": "1.0", '
                  '"year": 2017, "date_created": "2017/09/01"}, "licenses": '
                  '[{"url": "http://creativecommons.org/licenses/by-nc-sa/2.0/", "id": 1, '
                  '"name": "Attribution-NonCommercial-ShareAlike License"}], "images": [')
        for i in range(images):
            width, height = rng.choice([(640, 480), (640, 427), (480, 640), (500, 375),
                                        (640, 426), (427, 640), (612, 612)])
            sizes.append((width, height))
            number = 100000 + i
            out.write('%s{"license": 1, "file_name": "%012d.jpg", "coco_url": '
                      '"http://images.example.org/train2017/%012d.jpg", "height": %d, '
                      '"width": %d, "date_captured": "2013-11-14 11:18:45", '
                      '"flickr_url": "http://farm.example.org/%d.jpg", "id": %d}'
                      % ("," if i else "", number, number, height, width, number, number))
        out.write('], "annotations": [')
        for a in range(annotations):
            image = rng.randrange(images)
            width, height = sizes[image]
            x, y = rng.uniform(0, width - 20), rng.uniform(0, height - 20)
            w, h = rng.uniform(1, width - x), rng.uniform(1, height - y)
            crowd = rng.random() < 0.01
            if crowd:
                segmentation = '{"counts": [%s], "size": [%d, %d]}' % (
                    ",".join(map(str, rle_counts(rng, width, height))), height, width)
            else:
                rings = [polygon(rng, width, height) for _ in range(1 if rng.random() < 0.9 else 2)]
                segmentation = "[" + ",".join("[" + ",".join(r) + "]" for r in rings) + "]"
            out.write('%s{"segmentation": %s, "area": %r, "iscrowd": %d, "image_id": %d, '
                      '"bbox": [%.2f,%.2f,%.2f,%.2f], "category_id": %d, "id": %d}'
                      % ("," if a else "", segmentation, w * h * 0.6, int(crowd), 100000 + image,
                         x, y, w, h, rng.randint(1, 90), a + 1))
        out.write('], "categories": [')
        out.write(",".join('{"supercategory": "thing", "id": %d, "name": "class %d"}' % (c, c)
                           for c in range(1, 91)))
        out.write("]}")


if __name__ == "__main__":
    main()
