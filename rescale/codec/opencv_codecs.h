#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace morvane {

// cv::imdecode(bytes, cv::IMREAD_COLOR), from OpenCV's image codecs
// library, which is loaded on first use only: it brings in over a hundred
// other libraries, whose loading would cost every run a tenth of a second,
// and JPEG content, nearly all of a dataset, never needs it. A library that
// cannot be loaded, or a decoder that throws, is an image error naming
// `jpg_in_file`, as is content it cannot decode where OpenCV says why (in
// its words, as one line: opencv_call); content it cannot decode without
// a word gives an empty image.
cv::Mat opencv_imdecode(const std::vector<unsigned char>& bytes,
                        const std::filesystem::path& jpg_in_file);

// cv::imencode(extension, image, bytes) with the format's default settings,
// from the same library, loaded the same way. A library that cannot be
// loaded, or an encoder that throws or fails, is an image error naming
// `image_out_file`.
std::vector<unsigned char> opencv_imencode(const std::string& extension, const cv::Mat& image,
                                           const std::filesystem::path& image_out_file);

// The reason an OpenCV exception gives, for a user: its own text, but for
// running out of memory, which says so.
std::string opencv_failure(const cv::Exception& e);

}  // namespace morvane
