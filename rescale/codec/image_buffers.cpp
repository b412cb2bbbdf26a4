/*
 * Image memory is reused from sample to sample: pixel stores cap themselves as they grow, while
 * the plain vectors may outgrow the limit during a sample and are cut back by drop_oversized.
 */
#include "rescale/codec/image_buffers.h"

#include <cstddef>

namespace morvane {

cv::Mat pixel_store::image(int rows, int cols, int type) {
  std::size_t step = static_cast<std::size_t>(cols) * CV_ELEM_SIZE(type);
  std::size_t need = step * static_cast<std::size_t>(rows);
  // Too large to keep: the image owns its memory and the store stays as it was.
  if (need > most_kept_) return cv::Mat(rows, cols, type);
  if (bytes_.size() < need) {
    // The old pixels are not kept: freed first, they need no copying.
    std::vector<unsigned char>().swap(bytes_);
    bytes_.resize(need);
  }
  // This Mat neither owns nor frees the bytes, so growing the store leaves it dangling.
  return cv::Mat(rows, cols, type, bytes_.data(), step);
}

namespace {

template <typename element>
void drop_if_oversized(std::vector<element>& buffer, std::size_t most_kept) {
  // Swapping with an empty vector gives the capacity back, which clear() would not.
  if (buffer.capacity() * sizeof(element) > most_kept) std::vector<element>().swap(buffer);
}

}  // namespace

void image_buffers::drop_oversized() {
  drop_if_oversized(file, most_kept);
  drop_if_oversized(rows, most_kept);
  drop_if_oversized(encoded, most_kept);
}

std::uint64_t image_buffers::kept_bytes() const {
  return std::uint64_t{file.capacity()} + rows.capacity() * sizeof(float) + encoded.capacity() +
         decoded.kept_bytes() + resized.kept_bytes() + turned.kept_bytes();
}

}  // namespace morvane
