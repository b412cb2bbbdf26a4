// For each file given: whether our direct JPEG decoder took it ("direct"),
// left it to OpenCV ("opencv") or refused it ("corrupt"), and whether the
// pixels equal cv::imdecode's ("same" or "DIFFERENT"). Exit status 0.

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "rescale/codec/jpeg.h"

namespace {
const char* const outcome_names[] = {"direct", "opencv", "corrupt"};
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    morvane::jpeg_decoding direct = morvane::decode_jpeg(bytes.data(), bytes.size());
    const cv::Mat& image = direct.image;
    bool same = true;
    if (direct.outcome == morvane::jpeg_outcome::decoded) {
      cv::Mat expected;
      try {
        expected = cv::imdecode(bytes, cv::IMREAD_COLOR);
      } catch (const cv::Exception&) {
      }
      same = !expected.empty() && image.size() == expected.size() &&
             image.type() == expected.type() && cv::norm(image, expected, cv::NORM_INF) == 0;
    }
    std::cout << argv[i] << ' ' << outcome_names[static_cast<int>(direct.outcome)] << ' '
              << (same ? "same" : "DIFFERENT") << '\n';
  }
}
