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
    // The input's length picks the factor, the rule and the orientation.
    morvane::coordinate_scaling scaling{
        size % 2 ? 0.5 : 3.7, {34, 18}, {17, 9},
        size % 3 ? morvane::coordinate_rule::truncate : morvane::coordinate_rule::round,
        static_cast<int>(size % 9)};
    morvane::rescale_annotation(*tree, scaling, "fuzz.xml");
    morvane::serialize_annotation(*tree, "fuzz.xml");
  } catch (const morvane::error&) {
  }
  return 0;
}
