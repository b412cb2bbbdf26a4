#pragma once

// Segmentation masks: palette PNGs (colour type 3) whose index values are
// the labels, read and written through libpng itself, since OpenCV's
// decoder turns a palette into colours.

#include <filesystem>
#include <vector>

#include <opencv2/core.hpp>

#include "rescale/scale.h"

namespace morvane {

// A palette image as its file holds it.
struct palette_mask {
  cv::Mat indices;                   // one 8-bit index per pixel (CV_8UC1)
  std::vector<unsigned char> palette;       // PLTE: red, green, blue of each entry
  std::vector<unsigned char> transparency;  // tRNS: an alpha per entry; empty when none
};

// Decodes PNG content of colour type 3, of any bit depth and interlacing,
// to its index values unchanged (an index beyond the palette included),
// with its palette and transparency. Other ancillary chunks are dropped.
// Fails with an image error "cannot decode mask <mask_file>: <reason>"
// for content that is not a PNG, a PNG of another colour type (saying
// which), one that is not the size of its image `image` (said from its
// header, before any pixel is decoded: a mask of another size cannot be
// aligned with its image), and one that libpng finds damaged or cut short
// (in libpng's words).
palette_mask decode_mask(const std::vector<unsigned char>& bytes, image_size image,
                         const std::filesystem::path& mask_file);

// `mask` resized to `output` with nearest neighbour as OpenCV 4.10's
// INTER_NEAREST_EXACT computes it: each output pixel takes the index of
// the input pixel under its centre, pixel centres aligned as the image's
// own resize to the same size aligns them, so that no index appears that
// the mask does not have. (OpenCV 4.6's takes the pixel before the centre
// where an input side is even; the mapping is computed here, so that every
// OpenCV gives the same masks.) The palette and transparency are kept. A
// failure is an image error naming `mask_file`.
palette_mask resize_mask(const palette_mask& mask, image_size output,
                         const std::filesystem::path& mask_file);

// `mask` as the content of a non-interlaced 8-bit palette PNG with its
// palette and, where it has one, its transparency. A mask without a
// palette, or an encoder failure, is an image error
// "cannot encode mask <mask_out_file>: <reason>".
std::vector<unsigned char> encode_mask(const palette_mask& mask,
                                       const std::filesystem::path& mask_out_file);

// A sample's mask content `bytes` (from `mask_file`) made to match its
// rescaled image: decoded against the image's stored size `stored` (as
// decode_mask refuses), turned as the image's decoder turns its pixels by
// EXIF orientation `orientation`, resized to the image's `output` size
// (resize_mask) and encoded (encode_mask, naming `mask_out_file`).
std::vector<unsigned char> rescale_mask(const std::vector<unsigned char>& bytes,
                                        image_size stored, int orientation, image_size output,
                                        const std::filesystem::path& mask_file,
                                        const std::filesystem::path& mask_out_file);

}  // namespace morvane
