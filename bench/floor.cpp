// The floor for a run: the pixel work alone. Reads every image of
// IN_DIR/JPEGImages into memory, then times decode, resize and encode of
// each, in this process, with nothing else. Prints
// "<images> <seconds>" on standard output.
//
// usage: morvane_floor IN_DIR SCALE

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "rescale/codec/image.h"
#include "rescale/image_limits.h"
#include "rescale/resize_options.h"
#include "rescale/scale.h"
#include "rescale/store/file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: morvane_floor IN_DIR SCALE\n");
    return 2;
  }
  namespace fs = std::filesystem;
  double scale = std::atof(argv[2]);
  std::vector<std::vector<unsigned char>> files;
  for (const auto& entry : fs::directory_iterator(fs::path(argv[1]) / "JPEGImages")) {
    files.push_back(morvane::read_file(entry.path(), "image", morvane::max_image_file_bytes));
  }
  auto start = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  for (const auto& file : files) {
    cv::Mat im_inp = morvane::decode_image(file, "image");
    morvane::image_size output =
        morvane::scaled_image_size({im_inp.cols, im_inp.rows}, scale, "image");
    cv::Mat im_resize = morvane::resize_image(im_inp, output, morvane::interpolation::linear, "image");
    bytes += morvane::encode_jpeg(im_resize, morvane::default_jpeg_quality, "image").size();
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%zu %.6f\n", files.size(), took.count());
  return bytes > 0 ? 0 : 1;
}
