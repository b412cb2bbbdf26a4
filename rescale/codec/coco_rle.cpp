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
      if (at == text.size() || shift >= 60) return std::nullopt;
      int c = static_cast<unsigned char>(text[at]) - 48;
      if (c < 0 || c > 63) return std::nullopt;
      value |= static_cast<std::int64_t>(c & 0x1f) << shift;
      more = (c & 0x20) != 0;
      shift += 5;
      ++at;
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
    if (count > total - sum) return std::nullopt;
    sum += count;
  }
  if (sum != total) return std::nullopt;
  // Column by column: the transposed mask's rows.
  cv::Mat columns(width, height, CV_8UC1, cv::Scalar(0));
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
  if (!columns.isContinuous()) columns = columns.clone();
  const unsigned char* pixels = columns.ptr<unsigned char>(0);
  const std::size_t total = columns.total();
  rle_counts counts;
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

cv::Mat rle_mask_scaled(const cv::Mat& mask, image_size scaled) {
  std::vector<int> columns = nearest_exact_sources(mask.cols, scaled.width);
  std::vector<int> rows = nearest_exact_sources(mask.rows, scaled.height);
  cv::Mat resized(scaled.height, scaled.width, CV_8UC1);
  for (int y = 0; y < resized.rows; ++y) {
    const unsigned char* source = mask.ptr<unsigned char>(rows[y]);
    unsigned char* target = resized.ptr<unsigned char>(y);
    for (int x = 0; x < resized.cols; ++x) target[x] = source[columns[x]];
  }
  return resized;
}

cv::Mat rle_mask_placed(const cv::Mat& scaled, const sample_geometry& geometry) {
  cv::Mat placed(geometry.output.height, geometry.output.width, CV_8UC1, cv::Scalar(0));
  // The part of the output the scaled mask covers, and where in it.
  int left = std::max(0, geometry.offset_x);
  int top = std::max(0, geometry.offset_y);
  int right = std::min(placed.cols, geometry.offset_x + scaled.cols);
  int bottom = std::min(placed.rows, geometry.offset_y + scaled.rows);
  if (right > left && bottom > top) {
    cv::Rect to(left, top, right - left, bottom - top);
    cv::Rect from(left - geometry.offset_x, top - geometry.offset_y, to.width, to.height);
    scaled(from).copyTo(placed(to));
  }
  return placed;
}

}  // namespace morvane
