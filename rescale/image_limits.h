#pragma once

// The limits on what a run reads and writes: what an input may cost before
// it is decoded (the pixel limit, and the size an image file's header
// declares, read without OpenCV) and how large an output image may be.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace morvane {

// Images of more pixels than this fail unless the run says otherwise
// (run_options::max_pixels): 2^28, 16384x16384.
constexpr std::uint64_t default_max_pixels = std::uint64_t{1} << 28;

// OpenCV's own limits on the images its decoders take.
constexpr std::uint64_t opencv_max_pixels = std::uint64_t{1} << 30;
constexpr std::uint64_t opencv_max_side = std::uint64_t{1} << 20;

// The largest image file read: the most content cv::imdecode takes.
constexpr std::uint64_t max_image_file_bytes = INT_MAX;

// The largest side a JPEG file can hold, and so an output image.
constexpr int max_jpeg_side = 65500;

// The largest annotation file read.
constexpr std::uint64_t max_annotation_file_bytes = std::uint64_t{64} << 20;
// The largest file shared by many samples that a run reads (one annotation
// document may cover a whole dataset).
constexpr std::uint64_t max_shared_file_bytes = std::uint64_t{4} << 30;

// A JPEG of more scans fails: each costs a pass over the whole image.
constexpr unsigned max_jpeg_scans = 500;

struct declared_size {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// Why an image of `size` is not to be decoded, or nothing if it may be:
// more pixels than `max_pixels` (0: no limit of our own), or, where
// `opencv_limits`, more than OpenCV's decoders take.
std::optional<std::string> size_beyond_limits(declared_size size, std::uint64_t max_pixels,
                                              bool opencv_limits);

// The size the header of image content declares, for the formats besides
// JPEG that OpenCV recognises by content and whose header gives it plainly
// (PNG, BMP, TIFF, WebP, PBM/PGM/PPM, PAM, PFM, Sun raster, Radiance HDR,
// OpenEXR, JPEG 2000); nothing for other content or a header cut short.
std::optional<declared_size> header_size(const unsigned char* data, std::size_t size);

}  // namespace morvane
