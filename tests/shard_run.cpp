// One run as a shard of the output root, for the tests of runs side by
// side: shard_run K N IN_DIR OUT_DIR SCALE. Prints the progress lines; exit
// status 0, 75 when another run holds the root, 1 on any other failure.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "rescale/error.h"
#include "rescale/run/run.h"
#include "rescale/run_options.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: shard_run K N IN_DIR OUT_DIR SCALE\n");
    return 2;
  }
  morvane::run_options options;
  options.shard = morvane::shard_spec{static_cast<unsigned>(std::stoul(argv[1])),
                                      static_cast<unsigned>(std::stoul(argv[2]))};
  options.print_line = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
  try {
    morvane::resize_dataset(argv[3], argv[4], std::strtod(argv[5], nullptr), options);
  } catch (const morvane::busy_error& busy) {
    std::fprintf(stderr, "shard_run: %s\n", busy.what());
    return 75;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shard_run: %s\n", e.what());
    return 1;
  }
  return 0;
}
