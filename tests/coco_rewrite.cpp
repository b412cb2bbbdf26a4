// coco_rewrite IN_JSON OUT_JSON JOBS: the COCO document IN_JSON read and
// rewritten as a run does it (by JOBS threads) into OUT_JSON, each image's change one line
// of standard input, in the order of images[]:
//   LEFT_OUT IN_W IN_H SCALED_W SCALED_H OUT_W OUT_H LEFT TOP PLACE ORIENTATION STORED_W STORED_H
// PLACE 0 scaled, 1 padded, 2 cropped. Prints
// "cropped_out <n> left_out <m>"; a failure prints its message and exits 1.

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "rescale/codec/coco_json.h"
#include "rescale/error.h"

int main(int argc, char** argv) {
  using namespace morvane;
  if (argc != 4) {
    std::cerr << "usage: coco_rewrite IN_JSON OUT_JSON JOBS\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    unsigned jobs = static_cast<unsigned>(std::stoi(argv[3]));
    coco_document document = read_coco(text, argv[1], jobs);
    std::vector<coco_image_change> changes(document.images.size());
    for (coco_image_change& change : changes) {
      sample_geometry& g = change.geometry;
      int place = 0;
      std::cin >> change.left_out >> g.input.width >> g.input.height >> g.scaled.width >>
          g.scaled.height >> g.output.width >> g.output.height >> g.offset_x >> g.offset_y >>
          place >> change.orientation >> change.stored.width >> change.stored.height;
      g.place = static_cast<placement>(place);
      g.factor_x = g.ratio_x();
      g.factor_y = g.ratio_y();
    }
    std::ofstream out(argv[2], std::ios::binary);
    coco_rewrite_counts counts = rewrite_coco(
        text, document, changes, jobs,
        [&](std::string_view piece) { out.write(piece.data(), static_cast<std::streamsize>(piece.size())); },
        argv[2]);
    std::cout << "cropped_out " << counts.objects_cropped_out << " left_out "
              << counts.annotations_left_out << "\n";
  } catch (const error& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
