#include "rescale/codec/opencv_codecs.h"

#include <cctype>

#include "rescale/error.h"

#ifdef MORVANE_IMGCODECS_SONAME
#include <dlfcn.h>
#else
#include <opencv2/imgcodecs.hpp>
#endif

namespace morvane {

namespace {

using imdecode_function = cv::Mat (*)(const cv::_InputArray&, int);

#ifdef MORVANE_IMGCODECS_SONAME
// The library by its soname, and its own cv::imdecode(InputArray, int) by
// its symbol.
imdecode_function load_imdecode() {
  static const imdecode_function function = []() -> imdecode_function {
    void* library = dlopen(MORVANE_IMGCODECS_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    return reinterpret_cast<imdecode_function>(
        dlsym(library, "_ZN2cv8imdecodeERKNS_11_InputArrayEi"));
  }();
  return function;
}
#else
imdecode_function load_imdecode() {
  return static_cast<imdecode_function>(&cv::imdecode);
}
#endif

}  // namespace

cv::Mat opencv_imdecode(const std::vector<unsigned char>& bytes,
                        const std::filesystem::path& jpg_in_file) {
  imdecode_function imdecode = load_imdecode();
  if (!imdecode) {
    throw error(error_kind::image, "decode image", jpg_in_file,
                "OpenCV's image codecs library cannot be loaded");
  }
  try {
    return imdecode(bytes, 1 /* cv::IMREAD_COLOR */);
  } catch (const cv::Exception& e) {
    throw error(error_kind::image, "decode image", jpg_in_file, opencv_failure(e));
  }
}

std::string opencv_failure(const cv::Exception& e) {
  if (e.code != cv::Error::StsNoMem) return e.err;
  std::string detail = e.err;  // "Failed to allocate N bytes"
  if (!detail.empty()) detail[0] = static_cast<char>(std::tolower(detail[0]));
  return "out of memory (" + detail + ")";
}

}  // namespace morvane
