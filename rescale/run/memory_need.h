#pragma once

// What a sample of a run is estimated to take in memory while a worker
// works on it, told from the head of its image file before that is read
// in full, so that workers share a memory budget by it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rescale/resize_options.h"

namespace morvane {

// Enough of an image file for its header (EXIF and ICC segments
// included), and what is read first, where most headers lie.
constexpr std::size_t first_header_bytes = 16 << 10;
constexpr std::size_t header_bytes = 256 << 10;

// Whether `head`, the start of an image file, holds enough of it for the
// image's size where its header gives one: it declares the size, or it
// is the whole file.
bool holds_declared_size(const std::vector<unsigned char>& head, std::uint64_t file_bytes);

// A sample's mask as its memory need is told: its file's size and the
// bytes a pixel of it takes decoded (1 to 8, as mask_bytes_per_pixel
// tells from the file's head).
struct mask_file_need {
  std::uint64_t file_bytes = 0;
  std::uint64_t bytes_per_pixel = 8;
};

// What a sample takes in memory while it is read, rescaled and encoded:
// its image file of `image_file_bytes` as read (`head` its start), the
// decoded image (the size its header declares, else about what a PNG of
// that file would decode to; at most `max_pixels` where that is not 0;
// with the RGBA raster beside it for a TIFF, and twice where its EXIF
// orientation transposes it) and the rescaled one (by `resize_scale`, or
// to `resize.max_side`), the annotation's tree and text for a file of
// `annotation_file_bytes`, and each of `masks` as read, decoded and turned
// at the image's size, and resized and encoded at its rescaled size, at
// its own bytes a pixel.
std::uint64_t sample_memory_need(const std::vector<unsigned char>& head,
                                 std::uint64_t image_file_bytes,
                                 std::uint64_t annotation_file_bytes, std::uint64_t max_pixels,
                                 double resize_scale, const resize_options& resize,
                                 const std::vector<mask_file_need>& masks = {});

}  // namespace morvane
