#include "rescale/codec/polygon.h"

#include <cmath>
#include <cstddef>

namespace morvane {

namespace {

// One Sutherland-Hodgman pass: keeps what lies on the inside of one line,
// `inside` saying where a point lies and `cross` where the segment from a
// to b meets the line.
template <typename Inside, typename Cross>
polygon_ring clip_pass(const polygon_ring& ring, Inside inside, Cross cross) {
  polygon_ring kept;
  if (ring.empty()) return kept;
  kept.reserve(ring.size() + 2);
  ring_point before = ring.back();
  bool before_inside = inside(before);
  for (const ring_point& point : ring) {
    bool point_inside = inside(point);
    if (point_inside) {
      if (!before_inside) kept.push_back(cross(before, point));
      kept.push_back(point);
    } else if (before_inside) {
      kept.push_back(cross(before, point));
    }
    before = point;
    before_inside = point_inside;
  }
  return kept;
}

// Where the segment a-b meets the vertical line x = edge.
ring_point at_x(const ring_point& a, const ring_point& b, double edge) {
  double t = (edge - a.x) / (b.x - a.x);
  return {edge, a.y + t * (b.y - a.y)};
}

// Where the segment a-b meets the horizontal line y = edge.
ring_point at_y(const ring_point& a, const ring_point& b, double edge) {
  double t = (edge - a.y) / (b.y - a.y);
  return {a.x + t * (b.x - a.x), edge};
}

}  // namespace

polygon_ring clip_ring(const polygon_ring& ring, double width, double height) {
  polygon_ring out = clip_pass(
      ring, [](const ring_point& p) { return p.x >= 0; },
      [](const ring_point& a, const ring_point& b) { return at_x(a, b, 0); });
  out = clip_pass(
      out, [&](const ring_point& p) { return p.x <= width; },
      [&](const ring_point& a, const ring_point& b) { return at_x(a, b, width); });
  out = clip_pass(
      out, [](const ring_point& p) { return p.y >= 0; },
      [](const ring_point& a, const ring_point& b) { return at_y(a, b, 0); });
  return clip_pass(
      out, [&](const ring_point& p) { return p.y <= height; },
      [&](const ring_point& a, const ring_point& b) { return at_y(a, b, height); });
}

double ring_area(const polygon_ring& ring) {
  if (ring.size() < 3) return 0;
  double twice = 0;
  for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    twice += ring[j].x * ring[i].y - ring[i].x * ring[j].y;
  }
  return std::fabs(twice) / 2;
}

}  // namespace morvane
