/*
 * Maps annotation coordinates from an image's stored pixels to its upright ones. coordinates_turn
 * decides whether that is needed, and turn_box does it by turning two corners with turn_point and
 * ordering them again.
 */
#include "rescale/codec/orientation.h"

#include <algorithm>

namespace morvane {

namespace {

bool swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

}  // namespace

bool orientation_turns(int orientation) { return orientation >= 2 && orientation <= 8; }

image_size turned_size(image_size stored, int orientation) {
  if (swaps_sides(orientation)) return {stored.height, stored.width};
  return stored;
}

// The stored sides are used, not the upright ones. In an image stored 4 wide and 3 high,
// orientation 6 takes (1, 1) to (3 + 1 - 1, 1) = (3, 1), the top right of the upright 3 by 4
// image.
voc_point turn_point(voc_point point, int orientation, image_size stored) {
  const double x = point.x;
  const double y = point.y;
  const double w = stored.width;
  const double h = stored.height;
  switch (orientation) {
    case 2: return {w + 1 - x, y};
    case 3: return {w + 1 - x, h + 1 - y};
    case 4: return {x, h + 1 - y};
    case 5: return {y, x};
    case 6: return {h + 1 - y, x};
    case 7: return {h + 1 - y, w + 1 - x};
    case 8: return {y, w + 1 - x};
    default: return point;
  }
}

voc_box turn_box(const voc_box& box, int orientation, image_size stored) {
  if (!orientation_turns(orientation)) return box;
  voc_point a = turn_point({box.xmin, box.ymin}, orientation, stored);
  voc_point b = turn_point({box.xmax, box.ymax}, orientation, stored);
  // Mirroring swaps the corners: with width 10 and orientation 2, x from 2 to 5 becomes 9 and 6,
  // stored as 6 to 9.
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

bool coordinates_turn(std::optional<image_size> declared, int orientation, image_size stored) {
  if (!orientation_turns(orientation)) return false;
  image_size upright = turned_size(stored, orientation);
  bool sides_differ = upright.width != stored.width || upright.height != stored.height;
  bool declared_upright = declared && declared->width == upright.width &&
                          declared->height == upright.height;
  return !(sides_differ && declared_upright);
}

}  // namespace morvane
