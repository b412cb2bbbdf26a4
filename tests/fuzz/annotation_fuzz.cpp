// libFuzzer target: any bytes as an annotation, parsed, rescaled and
// written back. Errors are the expected outcome for most inputs; crashes,
// leaks, undefined behaviour and hangs are what it looks for.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rescale/codec/annotation.h"
#include "rescale/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    morvane::annotation_tree tree = morvane::parse_annotation(bytes, "fuzz.xml");
    morvane::rescale_annotation(*tree, size % 2 ? 0.5 : 3.7, {17, 9}, "fuzz.xml");
    morvane::serialize_annotation(*tree, "fuzz.xml");
  } catch (const morvane::error&) {
  }
  return 0;
}
