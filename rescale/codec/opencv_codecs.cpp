#include "rescale/codec/opencv_codecs.h"

#include <cctype>
#include <string>

#include "rescale/codec/opencv_messages.h"
#include "rescale/error.h"

#ifdef MORVANE_IMGCODECS_SONAME
#include <dlfcn.h>
#else
#include <opencv2/imgcodecs.hpp>
#endif

namespace morvane {

namespace {

using imdecode_function = cv::Mat (*)(const cv::_InputArray&, int);
using imencode_function = bool (*)(const cv::String&, const cv::_InputArray&,
                                   std::vector<unsigned char>&, const std::vector<int>&);

// The codecs' decoder, or why it cannot be had.
struct loaded_imdecode {
  imdecode_function function = nullptr;
  std::string failure;
};

// The codecs' encoder, or why it cannot be had.
struct loaded_imencode {
  imencode_function function = nullptr;
  std::string failure;
};

#ifdef MORVANE_IMGCODECS_SONAME
// The library by its soname, and its own cv::imdecode(InputArray, int) by
// its symbol.
const loaded_imdecode& load_imdecode() {
  static const loaded_imdecode loaded = []() -> loaded_imdecode {
    void* library = dlopen(MORVANE_IMGCODECS_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) return {nullptr, dlerror()};
    dlerror();
    void* symbol = dlsym(library, "_ZN2cv8imdecodeERKNS_11_InputArrayEi");
    if (!symbol) {
      const char* reason = dlerror();
      return {nullptr, reason ? reason : "cv::imdecode is not in " MORVANE_IMGCODECS_SONAME};
    }
    return {reinterpret_cast<imdecode_function>(symbol), {}};
  }();
  return loaded;
}

const loaded_imencode& load_imencode() {
  static const loaded_imencode loaded = []() -> loaded_imencode {
    void* library = dlopen(MORVANE_IMGCODECS_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) return {nullptr, dlerror()};
    dlerror();
    void* symbol = dlsym(library,
                         "_ZN2cv8imencodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"
                         "RKNS_11_InputArrayERSt6vectorIhSaIhEERKSB_IiSaIiEE");
    if (!symbol) {
      const char* reason = dlerror();
      return {nullptr, reason ? reason : "cv::imencode is not in " MORVANE_IMGCODECS_SONAME};
    }
    return {reinterpret_cast<imencode_function>(symbol), {}};
  }();
  return loaded;
}
#else
const loaded_imencode& load_imencode() {
  static const loaded_imencode loaded{static_cast<imencode_function>(&cv::imencode), {}};
  return loaded;
}

const loaded_imdecode& load_imdecode() {
  static const loaded_imdecode loaded{static_cast<imdecode_function>(&cv::imdecode), {}};
  return loaded;
}
#endif

}  // namespace

cv::Mat opencv_imdecode(const std::vector<unsigned char>& bytes,
                        const std::filesystem::path& jpg_in_file) {
  const loaded_imdecode& loaded = load_imdecode();
  if (!loaded.function) {
    throw error(error_kind::image, "decode image", jpg_in_file,
                "OpenCV's image codecs library cannot be loaded (" + loaded.failure + ")");
  }
  imdecode_function imdecode = loaded.function;
  opencv_call call;
  cv::Mat image;
  try {
    image = imdecode(bytes, 1 /* cv::IMREAD_COLOR */);
  } catch (const cv::Exception& e) {
    throw error(error_kind::image, "decode image", jpg_in_file, opencv_failure(e));
  }
  std::string said = call.said();
  if (image.empty() && !said.empty()) {
    throw error(error_kind::image, "decode image", jpg_in_file, said);
  }
  return image;
}

std::vector<unsigned char> opencv_imencode(const std::string& extension, const cv::Mat& image,
                                           const std::filesystem::path& image_out_file) {
  const loaded_imencode& loaded = load_imencode();
  if (!loaded.function) {
    throw error(error_kind::image, "encode image", image_out_file,
                "OpenCV's image codecs library cannot be loaded (" + loaded.failure + ")");
  }
  std::vector<unsigned char> bytes;
  bool encoded = false;
  opencv_call call;
  try {
    encoded = loaded.function(extension, image, bytes, {});
  } catch (const cv::Exception& e) {
    throw error(error_kind::image, "encode image", image_out_file, opencv_failure(e));
  }
  if (!encoded) {
    std::string said = call.said();
    throw error(error_kind::image, "encode image", image_out_file,
                "OpenCV's " + extension + " encoder failed" + (said.empty() ? "" : ": " + said));
  }
  return bytes;
}

std::string opencv_failure(const cv::Exception& e) {
  if (e.code != cv::Error::StsNoMem) return e.err;
  std::string detail = e.err;  // "Failed to allocate N bytes"
  if (!detail.empty()) detail[0] = static_cast<char>(std::tolower(detail[0]));
  return "out of memory (" + detail + ")";
}

}  // namespace morvane
