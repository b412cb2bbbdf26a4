#pragma once

#include <cstddef>

#include <opencv2/core.hpp>

namespace morvane {

// The EXIF orientation (1 to 8 are meaningful) that OpenCV's JPEG decoder
// reads from the content of a JPEG's first APP1 segment, or 0 when it finds
// none. OpenCV's reading is followed exactly, including its leniencies: no
// "Exif" signature check, the value read as 16 bits whatever its declared
// type, the first orientation entry winning, and entries read before a
// malformed one still counting.
int exif_orientation(const unsigned char* app1, std::size_t size);

// The same reading of EXIF data that starts with its TIFF header, as
// OpenCV's PNG decoder hands it an eXIf chunk's content.
int exif_tiff_orientation(const unsigned char* tiff_data, std::size_t size);

class pixel_store;  // rescale/codec/image_buffers.h

// Turns `image` upright for `orientation` with the same flips and
// transposition OpenCV applies; other values leave it as it is. A
// transposed image is made in `transposed` where given, otherwise in
// memory of its own.
void apply_exif_orientation(cv::Mat& image, int orientation, pixel_store* transposed = nullptr);

}  // namespace morvane
