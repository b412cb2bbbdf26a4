/*
 * Maps annotation points and boxes from stored pixels to the upright image, and decides whether an
 * annotation needs that at all. coordinates_turn decides from the sizes, turn_box moves two
 * corners through turn_point and sorts them, and turning_note words the outcome. The `stored`
 * sizes passed in are those before turning.
 */
#include "rescale/codec/orientation.h"

#include <algorithm>

#include "rescale/number_text.h"

namespace morvane {

namespace {

bool swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

}  // namespace

bool orientation_turns(int orientation) { return orientation >= 2 && orientation <= 8; }

image_size turned_size(image_size stored, int orientation) {
  if (swaps_sides(orientation)) return {stored.height, stored.width};
  return stored;
}

voc_point turn_point(voc_point point, int orientation, image_size stored) {
  const double x = point.x;
  const double y = point.y;
  const double w = stored.width;
  const double h = stored.height;
  // The + 1 comes from 1-based pixels: with a stored size of 100 x 50 and orientation 6, (1, 1)
  // goes to (50, 1), the top right of the 50 x 100 upright image.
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
  // A mirror swaps which corner is smaller: in a width of 100, orientation 2 takes xmin 10 and
  // xmax 30 to 91 and 71, returned as 71 and 91.
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

bool coordinates_turn(std::optional<image_size> declared, int orientation, image_size stored) {
  if (!orientation_turns(orientation)) return false;
  image_size upright = turned_size(stored, orientation);
  bool sides_differ = upright.width != stored.width || upright.height != stored.height;
  bool declared_upright = declared && declared->width == upright.width &&
                          declared->height == upright.height;
  // Stored 400 x 300 with orientation 6 is upright at 300 x 400: a declared 300 x 400 gives false,
  // a declared 400 x 300 or none gives true.
  return !(sides_differ && declared_upright);
}

std::string turning_note(image_size stored, int orientation, const std::string& why,
                         const std::string& coordinates) {
  image_size upright = turned_size(stored, orientation);
  std::string turn = upright.width == stored.width && upright.height == stored.height
                         ? ""
                         : " to " + size_text(upright.width, upright.height);
  return "EXIF orientation " + std::to_string(orientation) + " turns the stored " +
         size_text(stored.width, stored.height) + " pixels upright" + turn +
         " as they are decoded; " + why + ", so a run takes the " + coordinates +
         " as drawn on the stored pixels and turns them too";
}

}  // namespace morvane
