/*
 * Checks clipping a polygon ring to a canvas and measuring its area. Each ring is clipped to 10 by
 * 8, then compared as text, which fixes the points, their order and the starting point, and by its
 * area.
 */
#include "rescale/codec/polygon.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morvane {
namespace {

std::string text_of(const polygon_ring& ring) {
  std::string text;
  for (const ring_point& p : ring) {
    char point[64];
    std::snprintf(point, sizeof point, "(%.1f,%.1f)", p.x, p.y);
    text += point;
  }
  return text;
}

TEST(Polygon, ClipsRingsToTheCanvasEdgeByEdge) {
  struct row {
    const char* name;
    polygon_ring ring;
    const char* clipped;
    double area;
  };
  // In "a corner cut" the triangle has legs of 4 and area 8; what lies within x <= 10 and y <= 8
  // is a triangle with legs of 2, so area 2.
  const row rows[] = {
      {"inside", {{1, 1}, {5, 1}, {5, 4}}, "(1.0,1.0)(5.0,1.0)(5.0,4.0)", 6},
      {"on the edges", {{0, 0}, {10, 0}, {10, 8}, {0, 8}},
       "(0.0,0.0)(10.0,0.0)(10.0,8.0)(0.0,8.0)", 80},
      {"across the left edge", {{-2, 0}, {2, 0}, {2, 4}, {-2, 4}},
       "(0.0,0.0)(2.0,0.0)(2.0,4.0)(0.0,4.0)", 8},
      {"over every edge", {{-5, -5}, {15, -5}, {15, 13}, {-5, 13}},
       "(0.0,8.0)(0.0,0.0)(10.0,0.0)(10.0,8.0)", 80},
      {"outside", {{11, 1}, {14, 1}, {14, 3}}, "", 0},
      {"a corner cut", {{8, 6}, {12, 6}, {12, 10}}, "(10.0,8.0)(8.0,6.0)(10.0,6.0)", 2},
  };
  for (const row& r : rows) {
    polygon_ring clipped = clip_ring(r.ring, 10, 8);
    EXPECT_EQ(text_of(clipped), r.clipped) << r.name;
    EXPECT_DOUBLE_EQ(ring_area(clipped), r.area) << r.name;
  }
}

TEST(Polygon, TheAreaIsTheSameInEitherDirection) {
  // Half of 4 * 3 is 6, without a sign for the direction; two points enclose nothing and give 0.
  polygon_ring ring{{0, 0}, {4, 0}, {4, 3}};
  polygon_ring reversed(ring.rbegin(), ring.rend());
  EXPECT_DOUBLE_EQ(ring_area(ring), 6);
  EXPECT_DOUBLE_EQ(ring_area(reversed), 6);
  EXPECT_DOUBLE_EQ(ring_area({{0, 0}, {4, 0}}), 0);
}

}  // namespace
}  // namespace morvane
