#pragma once

// COCO's run-length masks: counts of alternating runs of 0 and 1 down the
// columns of an h x w mask (the first run is of zeros, maybe empty), as a
// list of numbers or as the compressed string of COCO's mask API; decoded,
// moved with their image by a sample's geometry, and encoded again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "rescale/geometry.h"

namespace morvane {

// Run lengths, the first one of zeros.
using rle_counts = std::vector<std::uint64_t>;

// The counts a compressed string holds: each value in 5-bit groups, least
// significant first, each written as the character 48 + group, plus 32
// where another group follows, bit 16 of the last group the sign; the
// first three values are counts as they are, each later one the count less
// the count two before it. Nothing where a character is outside '0'..'o',
// the text ends inside a value, or a count comes out negative.
std::optional<rle_counts> rle_from_string(std::string_view text);

// `counts` as the compressed string rle_from_string reads: [5, 3, 10, 2, 7]
// is "53:OM".
std::string rle_to_string(const rle_counts& counts);

// The h x w mask (CV_8UC1, 1 where a run of ones covers it, else 0) that
// `counts` describe down its columns. Nothing where the counts do not add
// up to height x width.
std::optional<cv::Mat> rle_decode(const rle_counts& counts, int height, int width);

// The counts of `mask` (CV_8UC1, any value other than 0 taken as 1) down
// its columns, starting with a run of zeros (0 where the first pixel is
// set).
rle_counts rle_encode(const cv::Mat& mask);

// The number of pixels the runs of ones cover.
std::uint64_t rle_area(const rle_counts& counts);

// The counts of a mask of the sample's upright input size (`counts`,
// down its columns) once moved as its image's pixels move: resized to
// geometry.scaled by the mapping masks get (nearest_exact_sources along
// each axis), then placed at the geometry's offsets on its output, 0
// where a pad leaves the output uncovered, cut where a crop takes it out.
// Worked on the runs, never on the pixels. `scaled_area` is set to the
// pixels the mask has once resized, before the cut.
rle_counts rle_resampled(const rle_counts& counts, const sample_geometry& geometry,
                         std::uint64_t& scaled_area);

}  // namespace morvane
