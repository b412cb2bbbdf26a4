#pragma once

// The memory one worker decodes, resamples and encodes its images in, kept
// from one sample to the next.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace morvane {

// What a worker keeps of one buffer from one sample to the next, at most:
// an image larger than this is rare enough that its own allocation costs
// nothing beside its pixel work. Workers that share a memory budget keep
// less (image_buffers::most_kept), so that what they all keep fits in it.
constexpr std::size_t most_kept_bytes = std::size_t{64} << 20;

// Pixels in memory that only grows, up to `most_kept` bytes: each image
// made in it reuses what the largest before it took, so that images of
// changing sizes do not make the allocator give memory back and fault it
// in again for every sample.
class pixel_store {
 public:
  explicit pixel_store(std::size_t most_kept = most_kept_bytes) : most_kept_(most_kept) {}

  // A `rows` x `cols` image of `type`, valid until the next call: over the
  // store's memory, or in memory of its own beyond the store's most kept.
  // Its pixels are unspecified.
  cv::Mat image(int rows, int cols, int type);

  // The bytes the store holds.
  std::size_t kept_bytes() const { return bytes_.capacity(); }

 private:
  std::size_t most_kept_;
  std::vector<unsigned char> bytes_;
};

// What a worker keeps for the images of its samples: the file as read,
// the decoded and resampled pixels, a row of shrink-on-load's resample
// and the encoder's output, each up to `most_kept` bytes between samples.
// One worker's alone: it is not shared between threads.
struct image_buffers {
  // The number of buffers, each up to most_kept.
  static constexpr std::size_t count = 6;

  explicit image_buffers(std::size_t most_kept = most_kept_bytes)
      : most_kept(most_kept), decoded(most_kept), resized(most_kept), turned(most_kept) {}

  std::size_t most_kept;
  std::vector<unsigned char> file;
  pixel_store decoded;
  pixel_store resized;
  pixel_store turned;  // a decoded image turned by its EXIF orientation
  std::vector<float> rows;
  std::vector<unsigned char> encoded;
  // What of kept_bytes() a memory budget counts as held by this worker.
  std::uint64_t counted = 0;

  // Frees each of the vectors that has grown beyond most_kept; for the end
  // of a sample.
  void drop_oversized();

  // The bytes the buffers hold, at most count * most_kept once
  // drop_oversized has run.
  std::uint64_t kept_bytes() const;
};

}  // namespace morvane
