// The command line: morvane [-j N] [--keep-going] [--shard K/N] [--resume]
// IN_DIR OUT_DIR SCALE.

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
    "usage: morvane [-j N] [--keep-going] [--shard K/N] [--resume] IN_DIR OUT_DIR SCALE\n"
    "\n"
    "Rescales the Pascal VOC dataset at IN_DIR (JPEGImages/, Annotations/)\n"
    "by SCALE, a positive number, into OUT_DIR, printing one line per sample.\n"
    "\n"
    "  -j, --jobs N      work on N samples at a time (0: one per core; default\n"
    "                    1); the output and the lines are the same whatever N is\n"
    "  -k, --keep-going  report a failing sample on standard error, skip it and\n"
    "                    go on; a summary line ends the run, which exits 1 if\n"
    "                    any sample failed\n"
    "      --shard K/N   take only shard K (0 to N-1) of N: the samples whose\n"
    "                    base name's 64-bit FNV-1a hash is K modulo N; N shards\n"
    "                    run at once into one OUT_DIR give the tree of one run\n"
    "      --resume      leave out the samples whose two outputs are already in\n"
    "                    OUT_DIR, so that a run that died does only what it\n"
    "                    left; refused in place (OUT_DIR = IN_DIR) and where\n"
    "                    OUT_DIR holds outputs of other arguments. In place, a\n"
    "                    run that died cannot be finished this way: its re-run\n"
    "                    rescales again what it had done\n"
    "  -h, --help        show this help and exit\n";

constexpr unsigned max_jobs = 1024;

struct options {
  std::vector<std::string> operands;
  unsigned jobs = 1;
  bool keep_going = false;
  bool help = false;
  std::optional<morvane::shard_spec> shard;
  bool resume = false;
};

std::optional<unsigned> parse_count(std::string_view text) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return static_cast<unsigned>(std::stoul(std::string(text)));
}

// "K/N", both plain decimal, 0 <= K < N.
std::optional<morvane::shard_spec> parse_shard(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<unsigned> index = parse_count(text.substr(0, slash));
  std::optional<unsigned> count = parse_count(text.substr(slash + 1));
  if (!index || !count || *index >= *count) return std::nullopt;
  return morvane::shard_spec{*index, *count};
}

// An option's value: the rest of `arg` after "--name=", or the next
// argument; nothing when there is none.
std::optional<std::string_view> option_value(std::string_view arg, std::string_view name,
                                             int argc, char** argv, int& i) {
  if (arg.size() > name.size()) return arg.substr(name.size() + 1);
  if (++i == argc) return std::nullopt;
  return std::string_view(argv[i]);
}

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
    } else if (arg == "-k" || arg == "--keep-going") {
      parsed.keep_going = true;
    } else if (arg == "--resume") {
      parsed.resume = true;
    } else if (arg == "--shard" || arg.rfind("--shard=", 0) == 0) {
      std::optional<std::string_view> value = option_value(arg, "--shard", argc, argv, i);
      if (!value) return std::string("option --shard needs K/N");
      parsed.shard = parse_shard(*value);
      if (!parsed.shard) {
        return "the shard must be K/N, two whole numbers with 0 <= K < N, not '" +
               std::string(*value) + "'";
      }
    } else if (arg == "-j" || arg == "--jobs" || arg.rfind("--jobs=", 0) == 0 ||
               arg.rfind("-j", 0) == 0) {
      std::string_view value;
      if (arg == "-j" || arg == "--jobs") {
        if (++i == argc) return std::string("option ") + std::string(arg) + " needs a number";
        value = argv[i];
      } else {
        value = arg.substr(arg[1] == 'j' ? 2 : 7);
      }
      std::optional<unsigned> jobs = parse_jobs(value);
      if (!jobs) {
        return "the number of jobs must be a whole number from 0 to " +
               std::to_string(max_jobs);
      }
      parsed.jobs = *jobs;
    } else {
      return "unknown option " + std::string(arg);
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
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
      std::fputc('\n', stdout) == EOF) {
    throw morvane::file_error("write progress to", "standard output", errno);
  }
}

void report_skipped(const std::filesystem::path&, const std::exception& failure) {
  std::fflush(stdout);
  std::fprintf(stderr, "morvane: %s\n", failure.what());
}

void flush_progress() {
  if (std::fflush(stdout) != 0) {
    throw morvane::file_error("write progress to", "standard output", errno);
  }
}

int usage_error(const std::string& problem) {
  std::fprintf(stderr, "morvane: %s\n%s", problem.c_str(), usage_text);
  return 2;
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
  if (opts.operands.size() != 3) return usage_error("expected IN_DIR OUT_DIR SCALE");
  std::optional<double> scale = morvane::parse_decimal(opts.operands[2]);
  if (!scale || !std::isfinite(*scale) || *scale <= 0) {
    return usage_error("SCALE must be a finite positive number");
  }

  std::signal(SIGINT, ask_to_stop);
  std::signal(SIGTERM, ask_to_stop);
  try {
    morvane::run_options run;
    run.jobs = opts.jobs;
    run.print_line = print_line;
    if (opts.keep_going) run.skip_failed = report_skipped;
    run.check_stop = stop_if_asked;
    run.shard = opts.shard;
    run.resume = opts.resume;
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
  } catch (const morvane::error& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "morvane: %s\n", e.what());
    return e.kind() == morvane::error_kind::refused ? 2 : 1;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "morvane: %s\n", e.what());
    return 1;
  }
  return 0;
}
