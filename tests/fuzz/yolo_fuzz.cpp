// libFuzzer target: any bytes as a data.yaml (read, and rewritten from
// one root to another) and as a label file (read, and moved onto a pad
// and a crop canvas under each task's rules). Errors are the expected
// outcome for most inputs; crashes, leaks, undefined behaviour and hangs
// are what it looks for.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rescale/codec/yolo_label.h"
#include "rescale/codec/yolo_paths.h"
#include "rescale/error.h"

namespace {

morvane::sample_geometry canvas(morvane::placement place) {
  morvane::sample_geometry g;
  g.input = {500, 375};
  g.place = place;
  if (place == morvane::placement::padded) {
    g.scaled = {640, 480};
    g.output = {640, 640};
    g.offset_y = 80;
  } else {
    g.scaled = {853, 640};
    g.output = {640, 640};
    g.offset_x = -106;
  }
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    morvane::parse_data_yaml(bytes, "data.yaml");
    morvane::rewrite_data_yaml(bytes, "/data/in", "/data/o #'\"ut", "data.yaml");
  } catch (const morvane::error&) {
  }
  morvane::rewrite_obj_data(bytes, "/data/in", "/out");
  morvane::rewrite_list_file(bytes, "/data/in", "/out");
  morvane::parse_names_file(bytes);
  morvane::yolo_label_rules rules[4];
  rules[1].keypoints = 2;
  rules[1].keypoint_dims = 3;
  rules[2].keypoints = 1;
  rules[2].keypoint_dims = 2;
  rules[3].oriented = true;
  rules[3].class_count = 3;
  for (const morvane::yolo_label_rules& r : rules) {
    for (morvane::placement place : {morvane::placement::padded, morvane::placement::cropped}) {
      try {
        morvane::rewrite_yolo_label(bytes, r, canvas(place), "a.txt");
      } catch (const morvane::error&) {
      }
    }
  }
  return 0;
}
