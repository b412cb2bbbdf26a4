#pragma once

// The memory one worker decodes, resamples and encodes its images in, kept
// from one sample to the next.

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

namespace morvane {

// What a worker keeps of one buffer from one sample to the next, at most:
// an image larger than this is rare enough that its own allocation costs
// nothing beside its pixel work, and each worker holding on to the largest
// it met would take memory that the run's budget does not count.
constexpr std::size_t most_kept_bytes = std::size_t{64} << 20;

// Pixels in memory that only grows, up to most_kept_bytes: each image made
// in it reuses what the largest before it took, so that images of changing
// sizes do not make the allocator give memory back and fault it in again
// for every sample.
class pixel_store {
 public:
  // A `rows` x `cols` image of `type`, valid until the next call: over the
  // store's memory, or in memory of its own beyond most_kept_bytes. Its
  // pixels are unspecified.
  cv::Mat image(int rows, int cols, int type);

 private:
  std::vector<unsigned char> bytes_;
};

// What a worker keeps for the images of its samples: the file as read,
// the decoded and resampled pixels, a row of shrink-on-load's resample
// and the encoder's output. One worker's alone: it is not shared between
// threads.
struct image_buffers {
  std::vector<unsigned char> file;
  pixel_store decoded;
  pixel_store resized;
  pixel_store turned;  // a decoded image turned by its EXIF orientation
  std::vector<float> rows;
  std::vector<unsigned char> encoded;

  // Frees each of the vectors that has grown beyond most_kept_bytes; for
  // the end of a sample.
  void drop_oversized();
};

}  // namespace morvane
