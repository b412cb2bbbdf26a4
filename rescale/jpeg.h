#pragma once

#include <cstddef>
#include <optional>

#include <opencv2/core.hpp>

namespace morvane {

// Whether content starts as a JPEG does (the signature OpenCV goes by).
bool looks_like_jpeg(const unsigned char* data, std::size_t size);

// Decodes JPEG content with libjpeg-turbo itself, giving exactly the
// pixels cv::imdecode gives in its default colour mode: three channels in
// OpenCV's order, grey expanded, EXIF orientation applied as OpenCV applies
// it. Gives nothing for content it leaves to OpenCV: CMYK and YCCK, other
// sample precisions, streams without Huffman tables, sizes OpenCV refuses,
// and anything libjpeg warns about or fails on.
std::optional<cv::Mat> decode_jpeg(const unsigned char* data, std::size_t size);

}  // namespace morvane
