#pragma once

#include <cstddef>
#include <optional>
#include <vector>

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

// Encodes a three-channel 8-bit image as OpenCV's cv::imencode(".jpg")
// does with its default settings, byte for byte: quality 95, baseline,
// 4:2:0, JFIF header. Gives nothing for any other image, or if libjpeg
// fails; the caller then leaves it to OpenCV.
std::optional<std::vector<unsigned char>> encode_jpeg_bgr(const cv::Mat& image);

}  // namespace morvane
