// For each file given: whether our direct JPEG decoder took it ("direct")
// or left it to OpenCV ("opencv"), and whether the pixels equal
// cv::imdecode's ("same" or "DIFFERENT"). Exit status 0.

#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "rescale/jpeg.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    cv::Mat expected;
    try {
      expected = cv::imdecode(bytes, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
    }
    std::optional<cv::Mat> direct = morvane::decode_jpeg(bytes.data(), bytes.size());
    bool same = true;
    if (direct) {
      same = !expected.empty() && direct->size() == expected.size() &&
             direct->type() == expected.type() &&
             cv::norm(*direct, expected, cv::NORM_INF) == 0;
    }
    std::cout << argv[i] << ' ' << (direct ? "direct" : "opencv") << ' '
              << (same ? "same" : "DIFFERENT") << '\n';
  }
}
