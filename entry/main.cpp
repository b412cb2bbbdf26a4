// The command line: morvane [-j N] [-k] [-q] IN_DIR OUT_DIR SCALE.

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rescale/error.h"
#include "rescale/run.h"
#include "rescale/scale.h"

namespace {

constexpr const char* usage_text =
    "usage: morvane [-j N] [--keep-going] [--quiet] IN_DIR OUT_DIR SCALE\n"
    "\n"
    "Rescales the Pascal VOC dataset at IN_DIR (JPEGImages/, Annotations/)\n"
    "by SCALE, a positive number, into OUT_DIR, printing one line per sample.\n"
    "\n"
    "  -j, --jobs N      work on N samples at a time (default 0: one per CPU\n"
    "                    the process may run on); the output and the lines are\n"
    "                    the same whatever N is\n"
    "  -k, --keep-going  report a failing sample on standard error, skip it and\n"
    "                    go on; a summary line ends the run, which exits 1 if\n"
    "                    any sample failed\n"
    "  -q, --quiet       print no progress lines\n"
    "  -h, --help        show this help and exit\n"
    "  -V, --version     show the version and exit\n"
    "\n"
    "See morvane(1).\n";

constexpr unsigned max_jobs = 1024;

struct options {
  std::vector<std::string> operands;
  unsigned jobs = 0;
  bool keep_going = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
};

std::optional<unsigned> parse_jobs(std::string_view text) {
  if (text.empty() || text.size() > 4 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned jobs = static_cast<unsigned>(std::stoul(std::string(text)));
  if (jobs > max_jobs) return std::nullopt;
  return jobs;
}

// The options, or a text saying what is wrong with them.
std::variant<options, std::string> parse_options(int argc, char** argv) {
  options parsed;
  bool operands_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (operands_only || arg.size() < 2 || arg[0] != '-' ||
        (arg[1] >= '0' && arg[1] <= '9') || arg[1] == '.') {
      parsed.operands.emplace_back(arg);
    } else if (arg == "--") {
      operands_only = true;
    } else if (arg == "-h" || arg == "--help") {
      parsed.help = true;
    } else if (arg == "-V" || arg == "--version") {
      parsed.version = true;
    } else if (arg == "-k" || arg == "--keep-going") {
      parsed.keep_going = true;
    } else if (arg == "-q" || arg == "--quiet") {
      parsed.quiet = true;
    } else if (arg == "-j" || arg == "--jobs" || arg.rfind("--jobs=", 0) == 0 ||
               arg.rfind("-j", 0) == 0) {
      std::string_view value;
      if (arg == "-j" || arg == "--jobs") {
        if (++i == argc) return "option '" + std::string(arg) + "' needs a number";
        value = argv[i];
      } else {
        value = arg.substr(arg[1] == 'j' ? 2 : 7);
      }
      std::optional<unsigned> jobs = parse_jobs(value);
      if (!jobs) {
        return "the number of jobs must be a whole number from 0 to " +
               std::to_string(max_jobs) + ", not '" + std::string(value) + "'";
      }
      parsed.jobs = *jobs;
    } else {
      return "unknown option '" + std::string(arg) + "'";
    }
  }
  return parsed;
}

volatile std::sig_atomic_t stop_signal = 0;

// A first SIGINT or SIGTERM asks the run to stop after the sample at hand;
// a second one ends the process at once.
extern "C" void ask_to_stop(int signo) {
  stop_signal = signo;
  std::signal(signo, SIG_DFL);
}

// Thrown between samples once a stop was asked for.
struct stopped {
  int signo;
};

void stop_if_asked() {
  if (stop_signal) throw stopped{stop_signal};
}

void print_line(const std::string& line) {
  // Flushed line by line, so that a reader at the end of a pipe sees each
  // sample as soon as it is done.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
      std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) {
    throw morvane::file_error("write progress to", "standard output", errno);
  }
}

void report_skipped(const std::filesystem::path&, const std::exception& failure) {
  std::fprintf(stderr, "morvane: %s\n", failure.what());
}

void flush_progress() {
  if (std::fflush(stdout) != 0) {
    throw morvane::file_error("write progress to", "standard output", errno);
  }
}

// Names what was refused, then where to find the usage.
int usage_error(const std::string& problem) {
  std::fprintf(stderr, "morvane: %s\nTry 'morvane --help'.\n", problem.c_str());
  return 2;
}

// What is missing or left over when the operands are not exactly
// IN_DIR OUT_DIR SCALE.
std::string operand_problem(const std::vector<std::string>& operands) {
  static const char* const missing[] = {"IN_DIR OUT_DIR SCALE", "OUT_DIR SCALE", "SCALE"};
  if (operands.size() > 3) return "extra operand '" + operands[3] + "'";
  std::string problem = std::string("missing ") + missing[operands.size()];
  if (!operands.empty()) problem += " after '" + operands.back() + "'";
  return problem;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_options(argc, argv);
  if (auto* problem = std::get_if<std::string>(&parsed)) return usage_error(*problem);
  const options& opts = std::get<options>(parsed);
  if (opts.help) {
    std::fputs(usage_text, stdout);
    return 0;
  }
  if (opts.version) {
    std::puts("morvane " MORVANE_VERSION);
    return 0;
  }
  if (opts.operands.size() != 3) return usage_error(operand_problem(opts.operands));
  std::optional<double> scale = morvane::parse_decimal(opts.operands[2]);
  if (!scale || !std::isfinite(*scale) || *scale <= 0) {
    return usage_error("SCALE must be a finite positive number, not '" + opts.operands[2] +
                       "'");
  }

  std::signal(SIGINT, ask_to_stop);
  std::signal(SIGTERM, ask_to_stop);
  try {
    morvane::run_options run;
    run.jobs = opts.jobs;
    if (!opts.quiet) run.print_line = print_line;
    if (opts.keep_going) run.skip_failed = report_skipped;
    run.check_stop = stop_if_asked;
    morvane::run_counts counts =
        morvane::resize_dataset(opts.operands[0], opts.operands[1], *scale, run);
    flush_progress();
    if (opts.keep_going) {
      std::fprintf(stderr, "morvane: %zu samples done, %zu failed\n", counts.done,
                   counts.failed);
      if (counts.failed) return 1;
    }
  } catch (const stopped& stop) {
    std::fflush(stdout);
    std::fprintf(stderr, "morvane: %s\n", stop.signo == SIGINT ? "interrupted" : "terminated");
    return 128 + stop.signo;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "morvane: %s\n", e.what());
    return 1;
  }
  return 0;
}
