// The JSON's own work of a COCO run: reads a COCO file into memory, then
// times reading it (read_coco) and rewriting it (rewrite_coco) for images
// that each become four fifths of their size (640 x 480 to 512 x 384, as
// --max-side 512 makes them: ratios that give coordinates of many digits),
// the output written to OUT as it is made. Prints "read <seconds> rewrite <seconds> cpu <seconds>
// annotations <count>" on standard output.
//
// usage: morvane_coco_json IN.json OUT.json JOBS

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rescale/codec/coco_json.h"
#include "rescale/error.h"

namespace {

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: morvane_coco_json IN.json OUT.json JOBS\n");
    return 2;
  }
  using namespace morvane;
  using clock = std::chrono::steady_clock;
  std::ifstream in(argv[1], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned jobs = static_cast<unsigned>(std::atoi(argv[3]));
  std::FILE* out = std::fopen(argv[2], "wb");
  if (!out) {
    std::perror(argv[2]);
    return 1;
  }
  try {
    double cpu_start = cpu_seconds();
    auto start = clock::now();
    coco_document document = read_coco(text, argv[1], jobs);
    auto read = clock::now();
    std::vector<coco_image_change> changes(document.images.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
      image_size size = document.images[i].size.value_or(image_size{640, 480});
      sample_geometry& g = changes[i].geometry;
      g.input = size;
      g.scaled = {size.width * 4 / 5, size.height * 4 / 5};
      g.output = g.scaled;
      g.factor_x = g.factor_y = 0.8;
      changes[i].stored = size;
    }
    coco_rewrite_counts counts = rewrite_coco(
        text, document, changes, jobs,
        [&](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), out); },
        argv[2]);
    std::fclose(out);
    auto done = clock::now();
    (void)counts;
    std::printf("read %.3f rewrite %.3f cpu %.3f annotations %zu\n",
                std::chrono::duration<double>(read - start).count(),
                std::chrono::duration<double>(done - read).count(), cpu_seconds() - cpu_start,
                document.annotations.size());
  } catch (const error& e) {
    std::fprintf(stderr, "morvane_coco_json: %s\n", e.what());
    return 1;
  }
  return 0;
}
