#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "rescale/image_limits.h"

namespace morvane {

// Whether content starts as a JPEG does (the signature OpenCV goes by).
bool looks_like_jpeg(const unsigned char* data, std::size_t size);

enum class jpeg_outcome {
  decoded,         // the image holds the pixels
  left_to_opencv,  // whole and sound, but OpenCV decodes it its own way
  corrupt,         // pixels would be lost, or there are none; see problem
};

struct jpeg_decoding {
  jpeg_outcome outcome = jpeg_outcome::corrupt;
  cv::Mat image;
  std::string problem;  // libjpeg's account, or the size that does not fit
};

struct image_buffers;  // rescale/codec/image_buffers.h

// How decode_jpeg decodes: by default as OpenCV does.
struct jpeg_decode_request {
  // See decode_jpeg.
  std::uint64_t max_pixels = default_max_pixels;
  // 1, 2, 4 or 8: the image decoded at 1/scale_denom of its size, by
  // libjpeg's scaled inverse DCT, each side rounded up. Scaled pixel k
  // stands for the block of scale_denom full pixels from k * scale_denom.
  unsigned scale_denom = 1;
  // Whether the EXIF orientation is applied; if not, the image is as stored.
  bool turn = true;
  // Where given, the image is made in these buffers (and valid until their
  // next use), otherwise in memory of its own.
  image_buffers* buffers = nullptr;
};

// Decodes JPEG content with libjpeg-turbo itself, giving exactly the
// pixels cv::imdecode gives in its default colour mode: three channels in
// OpenCV's order, grey expanded, EXIF orientation applied as OpenCV applies
// it. CMYK and YCCK content, and streams without Huffman tables, are
// checked here but left to OpenCV.
//
// Unlike OpenCV, which fills in whatever is missing, it refuses content
// that would lose pixels: data cut short or damaged, or a declared size
// beyond what the file could hold. Warnings that lose nothing, such as
// extraneous bytes before a marker, are let pass. It also refuses, from
// the header, before anything of the image's size is allocated, an image
// of more than `max_pixels` pixels (0: OpenCV's limits, which hold too for
// content left to OpenCV) and a file of more than max_jpeg_scans scans.
jpeg_decoding decode_jpeg(const unsigned char* data, std::size_t size,
                          std::uint64_t max_pixels = default_max_pixels);

// decode_jpeg as `request` asks. The pixel limit and the checks hold for
// the image's full size at any scale.
jpeg_decoding decode_jpeg(const unsigned char* data, std::size_t size,
                          const jpeg_decode_request& request);

// What a JPEG's header declares, before any pixel is decoded.
struct jpeg_header {
  unsigned width = 0;   // as stored, before the EXIF orientation turns it
  unsigned height = 0;
  int orientation = 0;  // as exif_orientation reads it; 0 when none
};

// Reads the header of JPEG content alone; nothing when libjpeg cannot read
// one.
std::optional<jpeg_header> read_jpeg_header(const unsigned char* data, std::size_t size);

// Encodes a three-channel 8-bit image as OpenCV's cv::imencode(".jpg")
// does with IMWRITE_JPEG_QUALITY at `quality` (1 to 100) and its other
// settings at their defaults, byte for byte: baseline, 4:2:0, JFIF header.
// Gives nothing for any other image, or if libjpeg fails. Where `scratch`
// is given, the encoder writes into it first (and grows it to what the
// image took), so that only the result is allocated.
std::optional<std::vector<unsigned char>> encode_jpeg_bgr(
    const cv::Mat& image, int quality, std::vector<unsigned char>* scratch = nullptr);

}  // namespace morvane
