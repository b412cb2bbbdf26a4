#pragma once

// The orientation that OpenCV's PNG and TIFF decoders turn an image by as
// they decode it, read from the file as those decoders read it.

#include <cstddef>

namespace morvane {

// Whether content starts as a PNG file does.
bool looks_like_png(const unsigned char* data, std::size_t size);

// The EXIF orientation of PNG content as OpenCV's decoder takes it through
// libpng, or 0 where it finds none: the first eXIf chunk that libpng
// accepts (at least two bytes, opening "II" or "MM", its CRC right) before
// the image data, else the first after it, read as exif_tiff_orientation
// (rescale/codec/exif.h) reads it.
int png_orientation(const unsigned char* data, std::size_t size);

// Whether content starts as a TIFF or BigTIFF file does (the signatures
// OpenCV goes by).
bool looks_like_tiff(const unsigned char* data, std::size_t size);

// The Orientation tag (274) of TIFF content's first directory as libtiff
// reads it for OpenCV's decoder, which turns the image by it: the first
// such entry, a single integer from 1 to 8; 0 for anything else.
int tiff_orientation(const unsigned char* data, std::size_t size);

}  // namespace morvane
