// The command line: morvane IN_DIR OUT_DIR SCALE.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "rescale/error.h"
#include "rescale/run.h"
#include "rescale/scale.h"

namespace {

constexpr const char* usage_text =
    "usage: morvane IN_DIR OUT_DIR SCALE\n"
    "\n"
    "Rescales the Pascal VOC dataset at IN_DIR (JPEGImages/, Annotations/)\n"
    "by SCALE, a positive number, into OUT_DIR, printing one line per sample.\n"
    "\n"
    "  -h, --help  show this help and exit\n";

void print_line(const std::string& line) {
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
      std::fputc('\n', stdout) == EOF) {
    throw morvane::file_error("write progress to", "standard output", errno);
  }
}

int usage_error(const char* problem) {
  std::fprintf(stderr, "morvane: %s\n%s", problem, usage_text);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(usage_text, stdout);
      return 0;
    }
  }
  if (argc != 4) return usage_error("expected IN_DIR OUT_DIR SCALE");
  std::optional<double> scale = morvane::parse_decimal(argv[3]);
  if (!scale || !std::isfinite(*scale) || *scale <= 0) {
    return usage_error("SCALE must be a finite positive number");
  }

  try {
    morvane::resize_dataset(argv[1], argv[2], *scale, print_line);
    if (std::fflush(stdout) != 0) {
      throw morvane::file_error("write progress to", "standard output", errno);
    }
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "morvane: %s\n", e.what());
    return 1;
  }
  return 0;
}
