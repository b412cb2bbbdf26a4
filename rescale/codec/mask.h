#pragma once

// Segmentation masks: PNGs whose pixel values are the labels (palette
// indices, grey values or colours), read and written through libpng
// itself, since OpenCV's decoder turns a palette into colours and grey
// into three channels.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <opencv2/core.hpp>

#include "rescale/geometry.h"
#include "rescale/scale.h"

namespace morvane {

// The forms a mask PNG comes in, one for each colour type.
enum class mask_form { palette, grey, grey_alpha, rgb, rgba };

// A mask as its file holds it.
struct mask_image {
  // One pixel a label: a palette mask's 8-bit indices (CV_8UC1); another
  // form's samples in the file's channel order (grey, alpha; red, green,
  // blue, alpha), CV_8U or, at 16 bits, CV_16U in the machine's byte order.
  cv::Mat pixels;
  // The bit depth the mask is written at: 8 for a palette; 1, 2 or 4 for a
  // grey mask of so few bits (its values unscaled, one a byte), else 8 or 16.
  int bit_depth = 8;
  std::vector<unsigned char> palette;       // PLTE: red, green, blue of each entry
  std::vector<unsigned char> transparency;  // tRNS of a palette: an alpha per entry
  // tRNS of a grey or RGB mask: its one transparent value (1 or 3 samples).
  std::vector<std::uint16_t> transparent_value;
};

// The form of `mask`: palette where it has a palette, else by the number
// of channels of its pixels.
mask_form form_of(const mask_image& mask);

// How much of a PNG file holds its header: the signature and IHDR.
constexpr std::size_t mask_header_bytes = 33;

// The bytes a pixel of a mask takes in memory once decoded (1 to 8), told
// from `head`, the start of its PNG file (mask_header_bytes of it); 8, the
// most, where `head` holds no PNG header.
std::size_t mask_bytes_per_pixel(const std::vector<unsigned char>& head);

// What a mask's canvas is filled with where its image is padded: VOC's
// "void" index for a palette, the largest value for grey, black for RGB,
// transparent black for the forms with alpha; samples in the pixels'
// channel order.
struct mask_pad {
  mask_form form;
  int bit_depth;
  std::array<std::uint16_t, 4> value;
};
constexpr std::array<mask_pad, 12> mask_pads = {{
    {mask_form::palette, 8, {255, 0, 0, 0}},
    {mask_form::grey, 1, {1, 0, 0, 0}},
    {mask_form::grey, 2, {3, 0, 0, 0}},
    {mask_form::grey, 4, {15, 0, 0, 0}},
    {mask_form::grey, 8, {255, 0, 0, 0}},
    {mask_form::grey, 16, {65535, 0, 0, 0}},
    {mask_form::grey_alpha, 8, {0, 0, 0, 0}},
    {mask_form::grey_alpha, 16, {0, 0, 0, 0}},
    {mask_form::rgb, 8, {0, 0, 0, 0}},
    {mask_form::rgb, 16, {0, 0, 0, 0}},
    {mask_form::rgba, 8, {0, 0, 0, 0}},
    {mask_form::rgba, 16, {0, 0, 0, 0}},
}};

// Decodes PNG content of any colour type, bit depth and interlacing to
// its pixel values unchanged (a palette index beyond the palette
// included), with its palette and transparency. Other ancillary chunks
// are dropped. Fails with an image error
// "cannot decode mask <mask_file>: <reason>" for content that is not a
// PNG, one that is not the size of its image `image` (said from its
// header, before any pixel is decoded: a mask of another size cannot be
// aligned with its image), and one that libpng finds damaged or cut short
// (in libpng's words).
mask_image decode_mask(const std::vector<unsigned char>& bytes, image_size image,
                       const std::filesystem::path& mask_file);

// For each of `to` output pixels along one side of `from` input pixels
// (both at least 1), the input pixel under its centre: the mapping
// resize_mask applies along each axis, in OpenCV's 16.16 fixed point (the
// step rounded to the nearest unit, started at half a step, less one unit
// where `from` is odd, so that an unscaled side maps to itself).
std::vector<int> nearest_exact_sources(int from, int to);

// `mask` resized to `output` with nearest neighbour, centre-aligned: each
// output pixel takes the input pixel under its centre, the step between
// centres in 16.16 fixed point (the input side over the output side,
// rounded to the nearest unit), so that no label appears that the mask
// does not have and every platform gives the same masks. This is the
// mapping of OpenCV 4.10's INTER_NEAREST_EXACT, which is computed here
// because OpenCV 4.6's takes the pixel before the centre where an input
// side is even. Every form is resized alike; its palette and transparency
// are kept. A failure is an image error naming `mask_file`.
mask_image resize_mask(const mask_image& mask, image_size output,
                       const std::filesystem::path& mask_file);

// `resized`, a mask resized to `geometry.scaled`, placed as `geometry`
// says: as it is; on a canvas of `geometry.output` filled with its form's
// pad (mask_pads: a palette's "void" index 255, its palette extended with
// black entries to 256 where it has fewer), the mask at the geometry's
// offsets; or the window of `geometry.output` the offsets give, cut out of
// it. A failure is an image error naming `mask_file`.
mask_image placed_mask(const mask_image& resized, const sample_geometry& geometry,
                       const std::filesystem::path& mask_file);

// Takes the objects numbered `removed` (from 1, in increasing order) out
// of an instance mask of one 8-bit channel: their indices become 0 and
// those of the objects after each move down by one, so that index k still
// names the k-th object left; 0 and 255 ("void") stay. Other masks stay
// as they are.
void remove_instances(mask_image& mask, const std::vector<int>& removed);

// `mask` as the content of a non-interlaced PNG of its form and bit depth
// (a palette at 8 bits) with its palette and transparency. A mask whose
// pixels, bit depth and palette do not make a form, or an encoder
// failure, is an image error "cannot encode mask <mask_out_file>: <reason>".
std::vector<unsigned char> encode_mask(const mask_image& mask,
                                       const std::filesystem::path& mask_out_file);

// A sample's mask content `bytes` (from `mask_file`) made to match its
// rescaled image: decoded against the image's stored size `stored` (as
// decode_mask refuses), turned as the image's decoder turns its pixels by
// EXIF orientation `orientation`, resized to the image's `output` size
// (resize_mask) and encoded in its own form (encode_mask, naming
// `mask_out_file`).
std::vector<unsigned char> rescale_mask(const std::vector<unsigned char>& bytes,
                                        image_size stored, int orientation, image_size output,
                                        const std::filesystem::path& mask_file,
                                        const std::filesystem::path& mask_out_file);

// The same, by `geometry`: resized to its scaled size, placed
// (placed_mask), and, where `removed_objects` are given, the objects so
// numbered taken out (remove_instances).
std::vector<unsigned char> rescale_mask(const std::vector<unsigned char>& bytes,
                                        image_size stored, int orientation,
                                        const sample_geometry& geometry,
                                        const std::vector<int>& removed_objects,
                                        const std::filesystem::path& mask_file,
                                        const std::filesystem::path& mask_out_file);

}  // namespace morvane
