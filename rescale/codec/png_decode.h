#pragma once

// PNG images decoded through libpng itself, as OpenCV's decoder decodes
// them, but for what lies past the last row and for what libpng says.

#include <cstdint>
#include <filesystem>
#include <vector>

#include <opencv2/core.hpp>

namespace morvane {

class pixel_store;  // rescale/codec/image_buffers.h

// PNG content decoded to 8-bit BGR pixels, as cv::imdecode(bytes,
// cv::IMREAD_COLOR) decodes it before turning it by its EXIF orientation:
// 16-bit samples cut to 8, alpha dropped, a palette or grey made colour.
// Inflating stops at the last row: compressed data that run on past it
// are never inflated (nor is anything after them read), so that they cost
// nothing. The pixels go into `store` where given. Content libpng finds
// damaged or cut short is an image error "cannot decode image
// <jpg_in_file>: <libpng's reason>"; libpng's warnings are not shown.
cv::Mat decode_png(const std::vector<unsigned char>& bytes,
                   const std::filesystem::path& jpg_in_file, pixel_store* store = nullptr);

}  // namespace morvane
