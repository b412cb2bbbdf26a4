#pragma once

// Polygon rings cut to a canvas, and their areas: what a crop leaves of a
// segmentation outline, in every layout that has them.

#include <vector>

namespace morvane {

// A point of a ring, in pixels of real value.
struct ring_point {
  double x = 0;
  double y = 0;
};

// One closed ring: its points in order, the last joined to the first.
using polygon_ring = std::vector<ring_point>;

// `ring` cut to the rectangle 0 <= x <= width, 0 <= y <= height by
// Sutherland-Hodgman: against x = 0, x = width, y = 0 and y = height in
// that order, each pass taking the ring's points in order, each with the
// point before it (the last before the first); a point on an edge is
// inside. Where an edge of the ring crosses the line, the crossing is
// interpolated along that edge. What is left may have fewer than 3 points
// (the ring lay outside), which callers drop.
polygon_ring clip_ring(const polygon_ring& ring, double width, double height);

// The area a ring encloses by the shoelace formula, not negative whatever
// the ring's direction; 0 for fewer than 3 points.
double ring_area(const polygon_ring& ring);

}  // namespace morvane
