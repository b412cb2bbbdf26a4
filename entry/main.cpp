// The command line: morvane [OPTION]... IN_DIR OUT_DIR SCALE (or --max-side N
// in place of SCALE), and morvane --check [OPTION]... ROOT.

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#endif

#include "rescale/check.h"
#include "rescale/error.h"
#include "rescale/image.h"
#include "rescale/preview.h"
#include "rescale/run.h"
#include "rescale/scale.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* usage_text =
    "usage: morvane [OPTION]... IN_DIR OUT_DIR SCALE\n"
    "       morvane [OPTION]... --max-side N [--no-upscale] IN_DIR OUT_DIR\n"
    "       morvane --check [-j N] [--max-pixels N] [--preview FILE] ROOT\n"
    "\n"
    "Rescales the Pascal VOC dataset at IN_DIR (JPEGImages/, Annotations/)\n"
    "by SCALE, a positive number, into OUT_DIR, printing one line per sample.\n"
    "With --check, reads the dataset at ROOT as a run would, writes nothing,\n"
    "and prints one line per problem and a summary; exits 1 if there is any.\n"
    "\n"
    "  -j, --jobs N      work on N samples at a time (default 0: one per CPU\n"
    "                    the process may run on); the output and the lines are\n"
    "                    the same whatever N is\n"
    "  -k, --keep-going  report a failing sample on standard error, skip it and\n"
    "                    go on; a summary line ends the run, which exits 1 if\n"
    "                    any sample failed\n"
    "      --wait        if another run is writing OUT_DIR, wait for it to end\n"
    "                    instead of exiting 75 at once\n"
    "      --shard K/N   take only shard K (0 to N-1) of N: the samples whose\n"
    "                    base name's 64-bit FNV-1a hash is K modulo N; N shards\n"
    "                    run at once into one OUT_DIR give the tree of one run\n"
    "      --resume      leave out the samples whose two outputs are already in\n"
    "                    OUT_DIR, so that a run that died does only what it\n"
    "                    left; refused in place (OUT_DIR = IN_DIR) and where\n"
    "                    OUT_DIR holds outputs of other arguments. In place, a\n"
    "                    run that died cannot be finished this way: its re-run\n"
    "                    rescales again what it had done\n"
    "  --max-pixels N    an image of more than N pixels fails (default 268435456,\n"
    "                    2^28; 0: only OpenCV's own limit of 2^30)\n"
    "  --preview FILE    write a contact sheet (JPEG) of the output, or of\n"
    "                    ROOT, with the boxes drawn, problem samples first\n"
    "  --preview-samples N  show N samples on it (default 16)\n"
    "  -q, --quiet       print no progress lines\n"
    "  -h, --help        show this help and exit\n"
    "  -V, --version     show the version and exit\n"
    "\n"
    "How samples are rescaled (by default: bilinear, boxes truncated toward\n"
    "zero, JPEG quality 95):\n"
    "  --max-side N      instead of SCALE: each sample's own factor brings the\n"
    "                    longer side of its image to exactly N pixels (1 to\n"
    "                    65500); its boxes are scaled by the same factor\n"
    "  --no-upscale      with --max-side: leave images whose longer side is at\n"
    "                    most N at their size\n"
    "  --interpolation linear|area|cubic|lanczos|nearest\n"
    "                    how pixels are resampled (default linear; area suits\n"
    "                    shrinking best)\n"
    "  --round           round box coordinates to the nearest integer, halves\n"
    "                    away from zero, instead of truncating them\n"
    "  --quality Q       the output JPEG quality, 1 to 100 (default 95)\n"
    "\n"
    "See morvane(1).\n";

constexpr unsigned max_jobs = 1024;
constexpr unsigned max_preview_samples = 256;

// EX_TEMPFAIL: another run holds the output root; try again later.
constexpr int exit_busy = 75;

struct options {
  std::vector<std::string> operands;
  unsigned jobs = 0;
  bool keep_going = false;
  bool wait = false;
  bool help = false;
  bool check = false;
  std::optional<std::string> preview_file;
  std::optional<unsigned> preview_samples;
  morvane::resize_options resize;
  std::uint64_t max_pixels = morvane::default_max_pixels;
  std::optional<morvane::shard_spec> shard;
  bool resume = false;
  bool quiet = false;
  bool version = false;
};

// A count from 0 to `max`, written in plain digits.
std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.size() > 19 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t count = std::stoull(std::string(text));
  if (count > max) return std::nullopt;
  return count;
}

std::optional<unsigned> parse_jobs(std::string_view text) {
  std::optional<std::uint64_t> jobs = parse_count(text, max_jobs);
  if (!jobs) return std::nullopt;
  return static_cast<unsigned>(*jobs);
}

// A whole number from `low` to `high`, written in plain digits.
std::optional<int> parse_whole(std::string_view text, int low, int high) {
  std::optional<std::uint64_t> number = parse_count(text, static_cast<std::uint64_t>(high));
  if (!number || *number < static_cast<std::uint64_t>(low)) return std::nullopt;
  return static_cast<int>(*number);
}

// Whether `arg` is the long option `name`, alone or as "name=VALUE".
bool is_long_option(std::string_view arg, std::string_view name) {
  return arg.rfind(name, 0) == 0 && (arg.size() == name.size() || arg[name.size()] == '=');
}

// The value of the long option at argv[i]: what follows its "=", or the
// next argument (which then is taken); nothing when there is none.
std::optional<std::string_view> long_option_value(std::string_view name, int& i, int argc,
                                                  char** argv) {
  std::string_view arg = argv[i];
  if (arg.size() > name.size()) return arg.substr(name.size() + 1);
  if (++i == argc) return std::nullopt;
  return std::string_view(argv[i]);
}

// The resize option at argv[i], if it is one, into `resize`: nothing when
// it is not one, an empty text when it is taken, else what is wrong.
std::optional<std::string> parse_resize_option(int& i, int argc, char** argv,
                                               morvane::resize_options& resize) {
  std::string_view arg = argv[i];
  if (arg == "--no-upscale") {
    resize.upscale = false;
  } else if (arg == "--round") {
    resize.round_coordinates = true;
  } else if (is_long_option(arg, "--max-side")) {
    std::optional<std::string_view> value = long_option_value("--max-side", i, argc, argv);
    if (!value) return std::string("option '--max-side' needs a number");
    resize.max_side = parse_whole(*value, 1, morvane::max_jpeg_side);
    if (!resize.max_side) {
      return "--max-side must be a whole number from 1 to " +
             std::to_string(morvane::max_jpeg_side) + ", not '" + std::string(*value) + "'";
    }
  } else if (is_long_option(arg, "--interpolation")) {
    std::optional<std::string_view> value = long_option_value("--interpolation", i, argc, argv);
    if (!value) return std::string("option '--interpolation' needs a name");
    std::optional<morvane::interpolation> method = morvane::interpolation_named(*value);
    if (!method) {
      return std::string("--interpolation must be ") + morvane::interpolation_choices +
             ", not '" + std::string(*value) + "'";
    }
    resize.method = *method;
  } else if (is_long_option(arg, "--quality")) {
    std::optional<std::string_view> value = long_option_value("--quality", i, argc, argv);
    if (!value) return std::string("option '--quality' needs a number");
    std::optional<int> quality =
        parse_whole(*value, morvane::min_jpeg_quality, morvane::max_jpeg_quality);
    if (!quality) {
      return "--quality must be a whole number from " +
             std::to_string(morvane::min_jpeg_quality) + " to " +
             std::to_string(morvane::max_jpeg_quality) + ", not '" + std::string(*value) + "'";
    }
    resize.quality = *quality;
  } else {
    return std::nullopt;
  }
  return std::string();
}

// "K/N", both plain decimal, 0 <= K < N.
std::optional<morvane::shard_spec> parse_shard(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<std::uint64_t> index = parse_count(text.substr(0, slash), UINT_MAX);
  std::optional<std::uint64_t> count = parse_count(text.substr(slash + 1), UINT_MAX);
  if (!index || !count || *index >= *count) return std::nullopt;
  return morvane::shard_spec{static_cast<unsigned>(*index), static_cast<unsigned>(*count)};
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
    } else if (arg == "--check") {
      parsed.check = true;
    } else if (is_long_option(arg, "--preview")) {
      std::optional<std::string_view> value = long_option_value("--preview", i, argc, argv);
      if (!value || value->empty()) return std::string("option '--preview' needs a file");
      parsed.preview_file = std::string(*value);
    } else if (is_long_option(arg, "--preview-samples")) {
      std::optional<std::string_view> value =
          long_option_value("--preview-samples", i, argc, argv);
      if (!value) return std::string("option '--preview-samples' needs a number");
      std::optional<std::uint64_t> samples = parse_count(*value, max_preview_samples);
      if (!samples || *samples == 0) {
        return "the number of preview samples must be a whole number from 1 to " +
               std::to_string(max_preview_samples) + ", not '" + std::string(*value) + "'";
      }
      parsed.preview_samples = static_cast<unsigned>(*samples);
    } else if (is_long_option(arg, "--max-pixels")) {
      std::optional<std::string_view> value = long_option_value("--max-pixels", i, argc, argv);
      if (!value) return std::string("option '--max-pixels' needs a number");
      std::optional<std::uint64_t> max_pixels = parse_count(*value, UINT64_MAX);
      if (!max_pixels) {
        return "the pixel limit must be a whole number, 0 for none, not '" + std::string(*value) +
               "'";
      }
      parsed.max_pixels = *max_pixels;
    } else if (arg == "--wait") {
      parsed.wait = true;
    } else if (arg == "--resume") {
      parsed.resume = true;
    } else if (is_long_option(arg, "--shard")) {
      std::optional<std::string_view> value = long_option_value("--shard", i, argc, argv);
      if (!value) return std::string("option '--shard' needs K/N");
      parsed.shard = parse_shard(*value);
      if (!parsed.shard) {
        return "the shard must be K/N, two whole numbers with 0 <= K < N, not '" +
               std::string(*value) + "'";
      }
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
    } else if (std::optional<std::string> problem =
                   parse_resize_option(i, argc, argv, parsed.resize)) {
      if (!problem->empty()) return *problem;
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

// Stops the run on `signo` after the sample at hand, unless the process
// was started with it ignored (as a shell starts a background job's
// SIGINT), which it then stays.
void stop_on(int signo) {
  if (std::signal(signo, ask_to_stop) == SIG_IGN) std::signal(signo, SIG_IGN);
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

// Names what was refused, then where to find the usage.
int usage_error(const std::string& problem) {
  std::fprintf(stderr, "morvane: %s\nTry 'morvane --help'.\n", problem.c_str());
  return 2;
}

void report_problem(const std::filesystem::path& name, const std::string& problem) {
  print_line(morvane::display(name) + ": " + problem);
}

// "1 sample", "2 samples": `count` of `noun`.
std::string counted(std::size_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string check_summary(const morvane::check_counts& counts) {
  std::string summary = counted(counts.samples, "sample") + " checked, ";
  if (counts.problems == 0) return summary + "no problems";
  return summary + counted(counts.problems, "problem") + " in " +
         counted(counts.samples_with_problems, "sample");
}

// What is missing or left over when `operands` are not exactly `names`.
std::optional<std::string> count_problem(const std::vector<std::string>& operands,
                                         const std::vector<std::string>& names) {
  if (operands.size() > names.size()) return "extra operand '" + operands[names.size()] + "'";
  if (operands.size() == names.size()) return std::nullopt;
  std::string problem = "missing";
  for (std::size_t i = operands.size(); i < names.size(); ++i) problem += " " + names[i];
  if (!operands.empty()) problem += " after '" + operands.back() + "'";
  return problem;
}

// Whether two paths name one place as written ("out" and "out/" do).
bool same_place(const fs::path& a, const fs::path& b) {
  return (a / "").lexically_normal() == (b / "").lexically_normal();
}

// The first option given that only a run takes, if any.
std::optional<std::string> run_only_option(const options& opts) {
  const morvane::resize_options plain;
  const morvane::resize_options& resize = opts.resize;
  const std::pair<bool, const char*> given[] = {
      {opts.quiet, "--quiet"},
      {opts.wait, "--wait"},
      {opts.shard.has_value(), "--shard"},
      {opts.resume, "--resume"},
      {resize.max_side.has_value(), "--max-side"},
      {!resize.upscale, "--no-upscale"},
      {resize.method != plain.method, "--interpolation"},
      {resize.round_coordinates, "--round"},
      {resize.quality != plain.quality, "--quality"},
  };
  for (const auto& [is_given, name] : given) {
    if (is_given) return std::string(name);
  }
  return std::nullopt;
}

// What is wrong with the operands for the mode the options ask for.
std::optional<std::string> operand_problem(const options& opts) {
  if (opts.preview_samples && !opts.preview_file) return "--preview-samples goes with --preview";
  if (opts.check) {
    if (opts.keep_going) return "--check always goes on; --keep-going is not for it";
    if (std::optional<std::string> option = run_only_option(opts)) {
      return *option + " is for a run, not for --check";
    }
    return count_problem(opts.operands, {"ROOT"});
  }
  if (opts.preview_file && opts.operands.size() >= 2) {
    // The output root itself the run makes; any other folder must be there.
    fs::path folder = fs::u8path(*opts.preview_file).parent_path();
    std::error_code ec;
    if (!folder.empty() && !fs::is_directory(folder, ec) &&
        !same_place(folder, fs::u8path(opts.operands[1]))) {
      return "the contact sheet's folder '" + morvane::display(folder) + "' is not a directory";
    }
  }
  if (opts.resize.max_side) {
    if (opts.operands.size() == 3) {
      return "give SCALE or --max-side, not both (SCALE '" + opts.operands[2] + "')";
    }
    return count_problem(opts.operands, {"IN_DIR", "OUT_DIR"});
  }
  if (!opts.resize.upscale) return "--no-upscale needs --max-side";
  return count_problem(opts.operands, {"IN_DIR", "OUT_DIR", "SCALE"});
}

// --check ROOT: 0 when it finds nothing, 1 when it finds problems.
int check_root(const options& opts) {
  morvane::check_options check;
  check.jobs = opts.jobs;
  check.report_problem = report_problem;
  check.check_stop = stop_if_asked;
  check.max_pixels = opts.max_pixels;
  if (opts.preview_file) check.preview_file = fs::u8path(*opts.preview_file);
  if (opts.preview_samples) check.preview_samples = *opts.preview_samples;
  morvane::check_counts counts = morvane::check_dataset(fs::u8path(opts.operands[0]), check);
  print_line(check_summary(counts));
  return counts.problems ? 1 : 0;
}

#ifdef _WIN32
// The arguments as the wide command line has them, in UTF-8 (the operands
// become paths as UTF-8; argv would have lost what the ANSI code page
// lacks), in `storage`, and argv-like pointers to them in `pointers`.
void utf8_arguments(std::vector<std::string>& storage, std::vector<char*>& pointers) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 0; wide && i < count; ++i) storage.push_back(fs::path(wide[i]).u8string());
  ::LocalFree(wide);
  for (std::string& argument : storage) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  std::vector<std::string> arguments;
  std::vector<char*> pointers;
  utf8_arguments(arguments, pointers);
  argc = static_cast<int>(arguments.size());
  argv = pointers.data();
  // Lines end in "\n" as everywhere, not "\r\n".
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
#endif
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
  if (std::optional<std::string> problem = operand_problem(opts)) return usage_error(*problem);
  std::optional<double> scale;
  if (!opts.check && !opts.resize.max_side) {
    scale = morvane::parse_decimal(opts.operands[2]);
    if (!scale || !std::isfinite(*scale) || *scale <= 0) {
      return usage_error("SCALE must be a finite positive number, not '" + opts.operands[2] +
                         "'");
    }
  }

  stop_on(SIGINT);
  stop_on(SIGTERM);
  try {
    if (opts.check) return check_root(opts);
    morvane::run_options run;
    run.jobs = opts.jobs;
    if (!opts.quiet) run.print_line = print_line;
    if (opts.keep_going) run.skip_failed = report_skipped;
    run.check_stop = stop_if_asked;
    run.resize = opts.resize;
    run.max_pixels = opts.max_pixels;
    run.wait = opts.wait;
    run.shard = opts.shard;
    run.resume = opts.resume;
    morvane::run_counts counts =
        morvane::resize_dataset(fs::u8path(opts.operands[0]), fs::u8path(opts.operands[1]),
                                scale, run);
    if (opts.preview_file) {
      morvane::write_contact_sheet(
          fs::u8path(opts.operands[1]), fs::u8path(*opts.preview_file),
          opts.preview_samples.value_or(morvane::default_preview_samples), opts.jobs,
          stop_if_asked);
    }
    if (opts.keep_going) {
      std::string pointer;
      if (counts.failed) {
        pointer = " (morvane --check " + opts.operands[0] + " lists every problem)";
      }
      std::fprintf(stderr, "morvane: %zu samples done, %zu failed%s\n", counts.done,
                   counts.failed, pointer.c_str());
      if (counts.failed) return 1;
    }
  } catch (const stopped& stop) {
    std::fflush(stdout);
    std::fprintf(stderr, "morvane: %s\n", stop.signo == SIGINT ? "interrupted" : "terminated");
    return 128 + stop.signo;
  } catch (const morvane::busy_error& busy) {
    std::fprintf(stderr, "morvane: another run is writing %s\n",
                 morvane::display(busy.root()).c_str());
    return exit_busy;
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
