#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <opencv2/core.hpp>

#include "rescale/geometry.h"
#include "rescale/image_limits.h"
#include "rescale/resize_options.h"
#include "rescale/scale.h"

namespace morvane {

struct image_buffers;  // rescale/codec/image_buffers.h

// An input image decoded and resized, with both sizes for the progress line
// and the factor its boxes are to be scaled by.
struct rescaled_image {
  cv::Mat im_resize;  // the image written: placed on its canvas, or cut
  image_size input;   // w, h
  image_size output;  // resize_w, resize_h: the canvas for pad and crop
  double factor = 1;  // along x (geometry.factor_x)
  int orientation = 0;  // as decoded_orientation gives it
  // Where every pixel and coordinate of the sample goes (geometry_of).
  sample_geometry geometry;
};

// Decodes image file content by its content, not its name, as OpenCV's
// default colour mode does: three 8-bit channels in OpenCV's order, EXIF
// orientation applied. Content that is empty or that no decoder accepts
// fails with an image error naming `jpg_in_file`; so does an image of more
// than `max_pixels` pixels (0: only OpenCV's own limits), refused from its
// header where the format's header gives the size (header_size), or else
// once decoded.
cv::Mat decode_image(const std::vector<unsigned char>& bytes,
                     const std::filesystem::path& jpg_in_file,
                     std::uint64_t max_pixels = default_max_pixels);

// The EXIF orientation decode_image turns this content by as it decodes
// it: a JPEG's, as its header gives it, a PNG's or a TIFF's, as OpenCV's
// decoders of those formats read it (rescale/codec/format_orientation.h); 0 for
// other content, which no decoder turns.
int decoded_orientation(const std::vector<unsigned char>& bytes);

// The output size: each side by the truncated product with the factor. A
// side that is not finite, not positive or larger than a JPEG can hold
// fails with an error naming `jpg_in_file`, before any pixel is touched.
image_size scaled_image_size(image_size input, double resize_scale,
                             const std::filesystem::path& jpg_in_file);

// A sample's factor and the output size it gives.
struct sample_scale {
  double factor;
  image_size output;
};

// A sample's own factor and output size by the longest-side rule: the
// factor is `max_side` divided by the longer side, the longer side comes
// out exactly `max_side` (both, for a square) and the shorter is its
// truncated product with the factor. Without `upscale`, an image whose
// longer side is at most `max_side` keeps its size, with factor 1. A
// shorter side of 0 fails as scaled_image_size does.
sample_scale scale_to_longest_side(image_size input, int max_side, bool upscale,
                                   const std::filesystem::path& jpg_in_file);

// `im_inp` resized to exactly `output` with `method`, made in `into`'s
// memory where it is of that size.
cv::Mat resize_image(const cv::Mat& im_inp, image_size output, interpolation method,
                     const std::filesystem::path& jpg_in_file, cv::Mat into = cv::Mat());

// `resized`, the image resampled to `geometry.scaled`, placed as
// `geometry` says: as it is, on a canvas of `geometry.output` filled with
// `pad_value` (blue, green, red) at the geometry's offsets, or the window
// of `geometry.output` the offsets give cut out of it (sharing its pixels).
// The canvas is made in `canvas`'s memory where it is of that size; where
// `resized` is already its window there, it is not copied.
cv::Mat placed_image(const cv::Mat& resized, const sample_geometry& geometry,
                     const std::array<int, 3>& pad_value, cv::Mat canvas = cv::Mat());

// Decodes and resizes the image file content `bytes` of `jpg_in_file`: to
// the geometry geometry_of gives for its upright size, `resize_scale` and
// `options` (the factor unused where they give a size rule of their own),
// resampled to its scaled size with `options.method`, then placed
// (placed_image, on `options.pad_value` or default_pad_value). An image of more
// than `max_pixels` pixels fails before it is decoded (see
// run_options::max_pixels). With `options.shrink_on_load`, a JPEG decoded
// by libjpeg-turbo (not one left to OpenCV) is decoded scaled where
// shrink_denominator allows it; the sizes and the factor are the full
// image's all the same. Where `buffers` are given, the pixels and the
// result are held in them (the result valid until their next use).
rescaled_image rescale_image_content(const std::vector<unsigned char>& bytes,
                                     const std::filesystem::path& jpg_in_file,
                                     double resize_scale, const resize_options& options,
                                     std::uint64_t max_pixels,
                                     image_buffers* buffers = nullptr);

// `im_resize` (three 8-bit channels) as a JPEG file's content at `quality`
// (1 to 100), the same bytes as OpenCV's encoder gives with
// IMWRITE_JPEG_QUALITY at that quality and its other settings at their
// defaults. An encoder failure is an image error naming `jpg_out_file`.
// `scratch`, where given, is the encoder's reused output buffer.
std::vector<unsigned char> encode_jpeg(const cv::Mat& im_resize, int quality,
                                       const std::filesystem::path& jpg_out_file,
                                       std::vector<unsigned char>* scratch = nullptr);

// `im_resize` as the content of a file named `image_out_file`, in the
// format its extension names as OpenCV's imwrite picks it: a ".jpg",
// ".jpeg" or ".jpe" name in any letter case as encode_jpeg gives it at
// `quality`; any other with OpenCV's encoder for the extension at its
// default settings (PNG and WebP lossless). A failure is an image error
// naming `image_out_file`. `scratch` as encode_jpeg takes it.
std::vector<unsigned char> encode_image(const cv::Mat& im_resize, int quality,
                                        const std::filesystem::path& image_out_file,
                                        std::vector<unsigned char>* scratch = nullptr);

}  // namespace morvane
