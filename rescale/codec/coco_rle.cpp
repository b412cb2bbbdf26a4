/*
 * Converts a mask between run counts, their compressed string and a cv::Mat, and resizes, pads or
 * crops it on the runs alone. The counts link the forms: a string is parsed into counts, which are
 * then painted as pixels or moved to a new geometry, and the result is measured or written back as
 * a string. A pixel's position is column x height + row, and the entries at odd indices are runs
 * of ones. Nothing is kept between calls.
 */
#include "rescale/codec/coco_rle.h"

#include <algorithm>
#include <cstddef>

#include "rescale/codec/mask.h"

namespace morvane {

std::optional<rle_counts> rle_from_string(std::string_view text) {
  rle_counts counts;
  std::size_t at = 0;
  while (at < text.size()) {
    std::int64_t value = 0;
    int shift = 0;
    bool more = true;
    while (more) {
      // Twelve groups fill 60 bits; refusing a thirteenth keeps the shifts here, the sign fill's
      // included, below 64.
      if (at == text.size() || shift >= 60) return std::nullopt;
      int c = static_cast<unsigned char>(text[at]) - 48;
      if (c < 0 || c > 63) return std::nullopt;
      value |= static_cast<std::int64_t>(c & 0x1f) << shift;
      more = (c & 0x20) != 0;
      shift += 5;
      ++at;
      // Sets the bits above the last group, making the value negative: 'O' is group 31, which
      // becomes -1, and as the fourth value after 5, 3, 10 it gives the count 3 - 1 = 2.
      if (!more && (c & 0x10)) value = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) | (~std::uint64_t{0} << shift));
    }
    std::size_t m = counts.size();
    if (m > 2) value += static_cast<std::int64_t>(counts[m - 2]);
    if (value < 0) return std::nullopt;
    counts.push_back(static_cast<std::uint64_t>(value));
  }
  return counts;
}

std::string rle_to_string(const rle_counts& counts) {
  std::string text;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    std::int64_t value = static_cast<std::int64_t>(counts[i]);
    if (i > 2) value -= static_cast<std::int64_t>(counts[i - 2]);
    bool more = true;
    while (more) {
      int c = static_cast<int>(value & 0x1f);
      value >>= 5;
      // Stops once the bits left only repeat this group's sign bit. So 16 takes two groups, 16 and
      // then 0: alone, group 16 would read back as -16.
      more = (c & 0x10) ? value != -1 : value != 0;
      if (more) c |= 0x20;
      text += static_cast<char>(c + 48);
    }
  }
  return text;
}

std::optional<cv::Mat> rle_decode(const rle_counts& counts, int height, int width) {
  const std::uint64_t total = static_cast<std::uint64_t>(height) * static_cast<std::uint64_t>(width);
  std::uint64_t sum = 0;
  for (std::uint64_t count : counts) {
    // sum never exceeds total here, so the subtraction cannot wrap, while sum + count could with a
    // huge count.
    if (count > total - sum) return std::nullopt;
    sum += count;
  }
  if (sum != total) return std::nullopt;
  // Column by column: the transposed mask's rows.
  cv::Mat columns(width, height, CV_8UC1, cv::Scalar(0));
  // A newly allocated Mat has no gaps between its rows, so one pointer reaches all pixels and a
  // run can carry on from one column into the next.
  unsigned char* pixels = columns.ptr<unsigned char>(0);
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i % 2 == 1) std::fill(pixels + at, pixels + at + counts[i], 1);
    at += counts[i];
  }
  cv::Mat mask;
  cv::transpose(columns, mask);
  return mask;
}

rle_counts rle_encode(const cv::Mat& mask) {
  cv::Mat columns;
  cv::transpose(mask, columns);
  // The loop below walks the pixels through a single pointer, which needs rows without gaps.
  if (!columns.isContinuous()) columns = columns.clone();
  const unsigned char* pixels = columns.ptr<unsigned char>(0);
  const std::size_t total = columns.total();
  rle_counts counts;
  // Starting from 0 makes a set first pixel push an empty run of zeros, which keeps ones at odd
  // indices: pixels 1 1 0 give [0, 2, 1].
  unsigned char value = 0;
  std::uint64_t run = 0;
  for (std::size_t i = 0; i < total; ++i) {
    unsigned char pixel = pixels[i] != 0;
    if (pixel != value) {
      counts.push_back(run);
      run = 0;
      value = pixel;
    }
    ++run;
  }
  counts.push_back(run);
  return counts;
}

std::uint64_t rle_area(const rle_counts& counts) {
  std::uint64_t area = 0;
  for (std::size_t i = 1; i < counts.size(); i += 2) area += counts[i];
  return area;
}

namespace {

// The runs of ones of one column: [begin, end) of its rows.
struct run {
  std::uint64_t begin;
  std::uint64_t end;
};

// Counts written down the columns, a run at a time.
class counts_writer {
 public:
  // Extends the last run, or opens a new one when the value changes. Empty lengths are dropped
  // first, so they cannot split a run, and neighbouring pieces of the same value merge across
  // columns.
  void add(bool one, std::uint64_t length) {
    if (length == 0) return;
    // The last run is of ones where the counts are even in number.
    if (one != (counts_.size() % 2 == 0)) counts_.push_back(0);
    counts_.back() += length;
  }
  rle_counts finish() { return std::move(counts_); }

 private:
  rle_counts counts_{0};
};

}  // namespace

// The counts must not add up to more than the input's width x height, as the column index taken
// from them is not checked.
rle_counts rle_resampled(const rle_counts& counts, const sample_geometry& geometry,
                         std::uint64_t& scaled_area) {
  const image_size input = geometry.input;
  const std::uint64_t height = static_cast<std::uint64_t>(input.height);
  // Each input column's runs of ones.
  std::vector<std::vector<run>> columns(static_cast<std::size_t>(input.width));
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    std::uint64_t end = at + counts[i];
    if (i % 2 == 1) {
      // Cuts a run at column ends: with height 4, positions 3 to 9 become [3, 4) in column 0, [0,
      // 4) in column 1 and [0, 1) in column 2.
      for (std::uint64_t from = at; from < end;) {
        std::uint64_t column = from / height;
        std::uint64_t stop = std::min(end, (column + 1) * height);
        columns[column].push_back({from - column * height, stop - column * height});
        from = stop;
      }
    }
    at = end;
  }
  std::vector<int> source_columns = nearest_exact_sources(input.width, geometry.scaled.width);
  std::vector<int> source_rows = nearest_exact_sources(input.height, geometry.scaled.height);
  // The first scaled row whose source row is at least `row`.
  auto first_row = [&](std::uint64_t row) {
    return static_cast<std::int64_t>(
        std::lower_bound(source_rows.begin(), source_rows.end(), static_cast<int>(row)) -
        source_rows.begin());
  };
  scaled_area = 0;
  for (int x = 0; x < geometry.scaled.width; ++x) {
    for (const run& r : columns[static_cast<std::size_t>(source_columns[x])]) {
      scaled_area += static_cast<std::uint64_t>(first_row(r.end) - first_row(r.begin));
    }
  }
  const std::int64_t out_height = geometry.output.height;
  counts_writer out;
  for (int x = 0; x < geometry.output.width; ++x) {
    int from_x = x - geometry.offset_x;
    // The first row of this output column not yet written. Runs come in ascending order, so top -
    // y below is not negative.
    std::int64_t y = 0;
    if (from_x >= 0 && from_x < geometry.scaled.width) {
      for (const run& r : columns[static_cast<std::size_t>(source_columns[from_x])]) {
        std::int64_t top = std::clamp<std::int64_t>(first_row(r.begin) + geometry.offset_y, 0, out_height);
        std::int64_t bottom = std::clamp<std::int64_t>(first_row(r.end) + geometry.offset_y, 0, out_height);
        if (bottom <= top) continue;
        out.add(false, static_cast<std::uint64_t>(top - y));
        out.add(true, static_cast<std::uint64_t>(bottom - top));
        y = bottom;
      }
    }
    // Completes the column with zeros, or writes all of it where the scaled image does not reach,
    // so that the output's counts add up to its width x height.
    out.add(false, static_cast<std::uint64_t>(out_height - y));
  }
  return out.finish();
}

}  // namespace morvane
