/*
 * Decodes and encodes images through OpenCV's imdecode and imencode, either found by the dynamic
 * linker at run time, where MORVANE_IMGCODECS_SONAME is defined, or linked directly. A loader
 * keeps the function, or the reason it is lacking, in a static that is filled on first use.
 * opencv_imdecode and opencv_imencode test that result before each call and turn failures into
 * image errors naming the file. opencv_failure words a cv::Exception for these messages.
 */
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

// A function of the codecs' library, or why it cannot be had.
template <typename function_type>
struct loaded_function {
  // Null means the function cannot be had, and `failure` then says why.
  function_type function = nullptr;
  std::string failure;
};

#ifdef MORVANE_IMGCODECS_SONAME
// The function of the codecs' library whose symbol is `symbol` (`what`
// for a message), the library loaded by its soname on first use. Its C++
// functions are looked up by their symbols, which the build takes from
// the compiler: a function of a C++ header has no other name that the
// dynamic linker knows.
const loaded_function<void*>& codecs_library() {
  // Filled once, even when several threads arrive together. A failure is kept too, so a library
  // that did not load is not tried again. The handle is not closed here, as the functions found
  // through it must stay loaded.
  static const loaded_function<void*> library = []() -> loaded_function<void*> {
    // RTLD_NOW resolves the library's symbols at once, so an unresolved one fails here with a
    // message instead of at a later call. RTLD_LOCAL keeps its symbols out of the lookups of
    // libraries loaded later.
    void* handle = dlopen(MORVANE_IMGCODECS_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return {nullptr, dlerror()};
    return {handle, {}};
  }();
  return library;
}

template <typename function_type>
loaded_function<function_type> load_codec_function(const char* symbol, const char* what) {
  const loaded_function<void*>& library = codecs_library();
  if (!library.function) return {nullptr, library.failure};
  // Clears any earlier error, so that the text read after dlsym belongs to this lookup.
  dlerror();
  void* found = dlsym(library.function, symbol);
  if (!found) {
    const char* reason = dlerror();
    return {nullptr, reason ? reason : std::string(what) + " is not in " MORVANE_IMGCODECS_SONAME};
  }
  return {reinterpret_cast<function_type>(found), {}};
}

const loaded_function<imdecode_function>& load_imdecode() {
  static const loaded_function<imdecode_function> loaded =
      load_codec_function<imdecode_function>(MORVANE_IMDECODE_SYMBOL, "cv::imdecode");
  return loaded;
}

const loaded_function<imencode_function>& load_imencode() {
  static const loaded_function<imencode_function> loaded =
      load_codec_function<imencode_function>(MORVANE_IMENCODE_SYMBOL, "cv::imencode");
  return loaded;
}
#else
const loaded_function<imencode_function>& load_imencode() {
  // The address of a linked function is not null, so the callers' test for a failed load always
  // passes in this build.
  static const loaded_function<imencode_function> loaded{&cv::imencode, {}};
  return loaded;
}

const loaded_function<imdecode_function>& load_imdecode() {
  static const loaded_function<imdecode_function> loaded{&cv::imdecode, {}};
  return loaded;
}
#endif

}  // namespace

cv::Mat opencv_imdecode(const std::vector<unsigned char>& bytes,
                        const std::filesystem::path& jpg_in_file) {
  const loaded_function<imdecode_function>& loaded = load_imdecode();
  if (!loaded.function) {
    throw error(error_kind::image, "decode image", jpg_in_file,
                "OpenCV's image codecs library cannot be loaded (" + loaded.failure + ")");
  }
  imdecode_function imdecode = loaded.function;
  // Made before the call and asked afterwards, through said(), for the text used as the reason.
  opencv_call call;
  cv::Mat image;
  try {
    // The flag is written as a number because the header that names it is not included when the
    // library is loaded at run time. It asks for three 8-bit channels in blue, green, red order.
    image = imdecode(bytes, 1 /* cv::IMREAD_COLOR */);
  } catch (const cv::Exception& e) {
    throw error(error_kind::image, "decode image", jpg_in_file, opencv_failure(e));
  }
  std::string said = call.said();
  // An empty image with nothing said is returned as it is, so a caller must test for it.
  if (image.empty() && !said.empty()) {
    throw error(error_kind::image, "decode image", jpg_in_file, said);
  }
  return image;
}

std::vector<unsigned char> opencv_imencode(const std::string& extension, const cv::Mat& image,
                                           const std::filesystem::path& image_out_file) {
  const loaded_function<imencode_function>& loaded = load_imencode();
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
  // imencode can fail by returning false as well as by throwing; both end as an image error.
  if (!encoded) {
    std::string said = call.said();
    throw error(error_kind::image, "encode image", image_out_file,
                "OpenCV's " + extension + " encoder failed" + (said.empty() ? "" : ": " + said));
  }
  return bytes;
}

// Uses `err`, the bare description, rather than what(), which adds OpenCV's source position. An
// allocation failure reads "out of memory (failed to allocate 1024 bytes)", its first letter
// lowered to fit inside the brackets.
std::string opencv_failure(const cv::Exception& e) {
  if (e.code != cv::Error::StsNoMem) return e.err;
  std::string detail = e.err;  // "Failed to allocate N bytes"
  if (!detail.empty()) detail[0] = static_cast<char>(std::tolower(detail[0]));
  return "out of memory (" + detail + ")";
}

}  // namespace morvane
