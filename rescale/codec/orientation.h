#pragma once

// Turning annotation coordinates with an image that its decoder turns
// upright by the image's EXIF orientation.

#include <optional>
#include <string>

#include "rescale/scale.h"

namespace morvane {

// A point in VOC's pixel coordinates: 1-based, x to the right, y down.
struct voc_point {
  double x = 0;
  double y = 0;
};

// A box by its two corners in the same coordinates.
struct voc_box {
  double xmin = 0;
  double ymin = 0;
  double xmax = 0;
  double ymax = 0;
};

// Whether the decoder turns an image of EXIF orientation `orientation`:
// 2 to 8; 1, 0 (none) and anything else leave it as stored.
bool orientation_turns(int orientation);

// The size an image stored as `stored` has once turned upright: the sides
// swapped for orientations 5 to 8, as they are otherwise. The same rule
// takes the upright size back to the stored one.
image_size turned_size(image_size stored, int orientation);

// Where the pixel at `point` of the stored `stored` image lands once the
// decoder has turned it upright: 2 mirrors x (W + 1 - x, y), 3 mirrors both
// (W + 1 - x, H + 1 - y), 4 mirrors y (x, H + 1 - y), 5 transposes (y, x),
// 6 turns a quarter clockwise (H + 1 - y, x), 7 transposes across the other
// diagonal (H + 1 - y, W + 1 - x), 8 turns a quarter anticlockwise
// (y, W + 1 - x). Other orientations leave the point where it is.
voc_point turn_point(voc_point point, int orientation, image_size stored);

// The box's two corners turned as turn_point turns them, and the smaller
// and larger of each axis taken.
voc_box turn_box(const voc_box& box, int orientation, image_size stored);

// Whether an annotation's coordinates are turned with its image: they are
// where the decoder turns the image (orientation_turns) unless the
// annotation's declared size (`declared`, nothing where it gives none or
// none that reads) is the upright size and differs from the stored one,
// which says its boxes were drawn on the upright image. Where the two
// sizes are equal (orientations 2 to 4, square images) or the declared
// size is neither, the boxes are taken as drawn on the stored pixels, as
// the usual labelling tools show them.
bool coordinates_turn(std::optional<image_size> declared, int orientation, image_size stored);

// What a check says of an image whose coordinates turn with it: that
// EXIF orientation `orientation` turns its `stored` pixels upright as they
// are decoded, `why` the annotation's coordinates were taken as drawn on
// the stored pixels, and that a run turns its `coordinates` too.
std::string turning_note(image_size stored, int orientation, const std::string& why,
                         const std::string& coordinates);

}  // namespace morvane
