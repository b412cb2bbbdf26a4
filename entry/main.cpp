// The command line: morvane [OPTION]... IN_DIR OUT_DIR SCALE (or --max-side N
// in place of SCALE), and morvane --check [OPTION]... ROOT.

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#endif

#include "rescale/check/check.h"
#include "rescale/check/preview.h"
#include "rescale/error.h"
#include "rescale/formats/format.h"
#include "rescale/image_limits.h"
#include "rescale/number_text.h"
#include "rescale/resize_options.h"
#include "rescale/run/run.h"
#include "rescale/run_options.h"
#include "rescale/shown_text.h"

#include "entry/status_line.h"

namespace {

namespace fs = std::filesystem;

// Turns the command line into one rescaling run or one check and reports the outcome as text and
// an exit status. Each option in one table carries the function that stores its value, and the
// parser, the help and the refusals under --check all walk that table. The filled options are then
// judged together with the operands, and only after that are signal handlers set and the library
// called. The library reports back through callbacks defined here, which share one optional status
// line, a stop flag and a mark for input failures. Errors travel as exceptions to main, which
// picks the exit status.
constexpr const char* usage_text =
    "usage: morvane [OPTION]... IN_DIR OUT_DIR SCALE\n"
    "       morvane [OPTION]... --max-side N [--no-upscale] IN_DIR OUT_DIR\n"
    "       morvane [OPTION]... --size WxH --fit MODE IN_DIR OUT_DIR\n"
    "       morvane --check [-j N] [--max-pixels N] [--preview FILE]\n"
    "                       [--progress WHEN] ROOT\n"
    "\n"
    "Rescales the Pascal VOC dataset at IN_DIR (JPEGImages/, Annotations/)\n"
    "by SCALE, a positive number, into OUT_DIR, printing one line per sample.\n"
    "With --check, reads the dataset at ROOT as a run would, writes nothing,\n"
    "and prints one line per problem and a summary; exits 1 if there is any.\n";

// Stands between the two groups of options in the help. The defaults it names are plain text, so
// they must be changed by hand along with the defaults of resize_options.
constexpr const char* rescaling_heading =
    "How samples are rescaled (by default: bilinear, boxes truncated toward\n"
    "zero, JPEG quality 95):\n";

// Upper bound for --preview-samples, used both by the test and in the message that states the
// rule.
constexpr unsigned max_preview_samples = 256;

// EX_TEMPFAIL: another run holds the output root; try again later.
constexpr int exit_busy = 75;

// The options' names in the library's messages about their rules.
const morvane::option_spelling command_line_spelling = {
    "SCALE",       "left out",      "--max-side",  "--no-upscale", "--interpolation",
    "--quality",   "a whole number ", "--min-side", "--size",      "WxH",
    "--fit",       "--fit ",        "",            "--anchor",     "--pad-value",
    "R,G,B",       "--min-visibility"};

// Filled one argument at a time by the take functions, so an option given twice keeps its last
// value. An empty optional or a null pointer means the option was not given, which later steps
// need to tell apart from a given value. Rules that involve several options are left to
// operand_problem, since the order on the command line is free.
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
  bool xml_only = false;
  const morvane::dataset_format* format = nullptr;
  bool oriented_boxes = false;
  bool overwrite = false;
  bool quiet = false;
  bool version = false;
  morvane_cli::progress_when progress = morvane_cli::progress_when::automatic;
};

// ---- option values ----------------------------------------------------------

// A count from 0 to `max`, written in plain digits.
std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t max) {
  // Nineteen digits are the most that always fit: 9999999999999999999 is below 2^64, so
  // std::stoull cannot overflow and throw. The digits-only test is needed because stoull would
  // also accept leading blanks, a sign or trailing text, and the empty test because it throws on
  // no digits at all.
  if (text.empty() || text.size() > 19 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t count = std::stoull(std::string(text));
  if (count > max) return std::nullopt;
  return count;
}

// The whole-number rescaling option `option` from its text, or the rule it
// breaks, worded as the library words it.
std::optional<std::string> take_whole(morvane::rescale_option option, std::string_view text,
                                      int& value) {
  morvane::whole_range range = morvane::range_of(option);
  // parse_count holds the number to the upper end of the range only, so the lower end is tested
  // next. `value` is written only on success; a refused text leaves it as it was.
  std::optional<std::uint64_t> number = parse_count(text, static_cast<std::uint64_t>(range.high));
  if (!number || *number < static_cast<std::uint64_t>(range.low)) {
    return morvane::range_rule(option, command_line_spelling) + ", not '" + std::string(text) +
           "'";
  }
  value = static_cast<int>(*number);
  return std::nullopt;
}

// "K/N", both plain decimal, 0 <= K < N.
std::optional<morvane::shard_spec> parse_shard(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The bound of UINT_MAX makes the later casts to unsigned lossless. "1/2/3" fails here, because
  // the text after the first slash is "2/3", which is not all digits.
  std::optional<std::uint64_t> index = parse_count(text.substr(0, slash), UINT_MAX);
  std::optional<std::uint64_t> count = parse_count(text.substr(slash + 1), UINT_MAX);
  // "3/4" passes and "4/4" does not. A count of 0 needs no test of its own: no index is below 0,
  // so "0/0" is refused by the same comparison.
  if (!index || !count || *index >= *count) return std::nullopt;
  return morvane::shard_spec{static_cast<unsigned>(*index), static_cast<unsigned>(*count)};
}

using problem = std::optional<std::string>;

// 0 is accepted and stored as it is; the help gives it the meaning of one job per CPU.
problem take_jobs(std::string_view value, options& opts) {
  std::optional<std::uint64_t> jobs = parse_count(value, morvane::max_jobs);
  if (!jobs) {
    return "the number of jobs must be a whole number from 0 to " +
           std::to_string(morvane::max_jobs) +
           ", not '" + std::string(value) + "'";
  }
  opts.jobs = static_cast<unsigned>(*jobs);
  return std::nullopt;
}

problem take_shard(std::string_view value, options& opts) {
  // Stored before it is judged: a refused text leaves the member empty, and parse_options stops at
  // the first problem, so nothing goes on with it.
  opts.shard = parse_shard(value);
  if (opts.shard) return std::nullopt;
  return "the shard must be K/N, two whole numbers with 0 <= K < N, not '" + std::string(value) +
         "'";
}

problem take_max_pixels(std::string_view value, options& opts) {
  // With UINT64_MAX as the bound, the limit that counts is parse_count's own one of 19 digits.
  std::optional<std::uint64_t> max_pixels = parse_count(value, UINT64_MAX);
  if (!max_pixels) {
    return "the pixel limit must be a whole number, 0 for none, not '" + std::string(value) + "'";
  }
  opts.max_pixels = *max_pixels;
  return std::nullopt;
}

problem take_preview(std::string_view value, options& opts) {
  if (value.empty()) return std::string("option '--preview' needs a file");
  // Judged from the name alone while the options are parsed, so that a suffix no sheet can be
  // written for is refused before any sample is touched.
  if (!morvane::sheet_format_of(fs::u8path(value))) {
    return "the contact sheet's name must end in .png, .jpg or .jpeg, not '" + std::string(value) +
           "'";
  }
  opts.preview_file = std::string(value);
  return std::nullopt;
}

problem take_preview_samples(std::string_view value, options& opts) {
  std::optional<std::uint64_t> samples = parse_count(value, max_preview_samples);
  // parse_count accepts 0, which would ask for a sheet showing nothing, so it is refused apart
  // from the upper bound.
  if (!samples || *samples == 0) {
    return "the number of preview samples must be a whole number from 1 to " +
           std::to_string(max_preview_samples) + ", not '" + std::string(value) + "'";
  }
  opts.preview_samples = static_cast<unsigned>(*samples);
  return std::nullopt;
}

problem take_progress(std::string_view value, options& opts) {
  std::optional<morvane_cli::progress_when> when = morvane_cli::progress_when_named(value);
  if (!when) return "--progress must be auto, always or never, not '" + std::string(value) + "'";
  opts.progress = *when;
  return std::nullopt;
}

problem take_max_side(std::string_view value, options& opts) {
  // take_whole writes to a plain int while max_side is an optional, so the number passes through a
  // local and the optional is set only once the value is known to be good. take_min_side does the
  // same.
  int side = 0;
  if (problem wrong = take_whole(morvane::rescale_option::max_side, value, side)) return wrong;
  opts.resize.max_side = side;
  return std::nullopt;
}

problem take_min_side(std::string_view value, options& opts) {
  int side = 0;
  if (problem wrong = take_whole(morvane::rescale_option::min_side, value, side)) return wrong;
  opts.resize.min_side = side;
  return std::nullopt;
}

// "WxH", two whole numbers from 1 to 65500.
problem take_size(std::string_view value, options& opts) {
  // Splits at the first "x": "640x480" gives 640 and 480, while "640x480x3" leaves "480x3" for the
  // height, which is not all digits and fails. Without an "x" both sides stay empty and meet the
  // same refusal.
  std::size_t x = value.find('x');
  std::optional<std::uint64_t> width, height;
  if (x != std::string_view::npos) {
    width = parse_count(value.substr(0, x), morvane::max_jpeg_side);
    height = parse_count(value.substr(x + 1), morvane::max_jpeg_side);
  }
  // Zero passes parse_count, so it is refused here. The upper bound was applied while parsing,
  // which also keeps the casts to int below in range.
  if (!width || !height || *width == 0 || *height == 0) {
    return "--size must be WxH, each side a whole number from 1 to " +
           std::to_string(morvane::max_jpeg_side) + ", not '" + std::string(value) + "'";
  }
  opts.resize.size = morvane::image_size{static_cast<int>(*width), static_cast<int>(*height)};
  return std::nullopt;
}

problem take_fit(std::string_view value, options& opts) {
  // An unknown name leaves the member empty, which doubles as the test for the refusal;
  // take_anchor works the same way.
  opts.resize.fit = morvane::fit_named(value);
  if (opts.resize.fit) return std::nullopt;
  return std::string("--fit must be ") + morvane::fit_choices + ", not '" + std::string(value) +
         "'";
}

problem take_anchor(std::string_view value, options& opts) {
  opts.resize.anchor = morvane::anchor_named(value);
  if (opts.resize.anchor) return std::nullopt;
  return "--anchor must be center or top-left, not '" + std::string(value) + "'";
}

// "V" or "R,G,B", each from 0 to 255; kept as blue, green, red.
problem take_pad_value(std::string_view value, options& opts) {
  std::vector<std::optional<std::uint64_t>> parts;
  // Runs once more than there are commas, so even an empty value yields one part. After the last
  // comma find returns npos, and the huge length npos - at makes substr take the rest of the text.
  // "10,20,30" gives three parts; "10," gives 10 and an empty part, which parse_count refuses.
  for (std::size_t at = 0;;) {
    std::size_t comma = value.find(',', at);
    parts.push_back(parse_count(value.substr(at, comma - at), 255));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  // Only one or three parts are meaningful, and each must have parsed. The element reads below
  // rely on this test having passed.
  bool whole = parts.size() == 1 || parts.size() == 3;
  for (const std::optional<std::uint64_t>& part : parts) whole = whole && part.has_value();
  if (!whole) {
    return "--pad-value must be a whole number from 0 to 255, or three of them (R,G,B), not '" +
           std::string(value) + "'";
  }
  // For three parts the values are red, green and blue in turn, so "10,20,30" is stored as {30,
  // 20, 10}. For a single "114" the first, the chosen middle and the last part are the same
  // element, which gives grey {114, 114, 114}.
  int red = static_cast<int>(*parts[0]);
  int green = static_cast<int>(*parts[parts.size() == 3 ? 1 : 0]);
  int blue = static_cast<int>(*parts.back());
  opts.resize.pad_value = std::array<int, 3>{blue, green, red};
  return std::nullopt;
}

problem take_min_visibility(std::string_view value, options& opts) {
  std::optional<morvane::decimal_fraction> least = morvane::decimal_fraction_of(value);
  if (least) {
    // The fraction is digits over ten to the power of places, so comparing digits with that power
    // tests for at most 1 in whole numbers, with no rounding. With digits 25 and places 2, unit is
    // 100 and 25 passes; with digits 15 and places 1, unit is 10 and 15 is refused.
    std::uint64_t unit = 1;
    for (int i = 0; i < least->places; ++i) unit *= 10;
    if (least->digits <= unit) {
      opts.resize.min_visibility = least;
      return std::nullopt;
    }
  }
  return "--min-visibility must be from 0 to 1, not '" + std::string(value) + "'";
}

problem take_interpolation(std::string_view value, options& opts) {
  std::optional<morvane::interpolation> method = morvane::interpolation_named(value);
  // The first half of the message comes from the library, worded with this program's option names;
  // only the refused text is added here.
  if (!method) {
    return morvane::interpolation_rule(command_line_spelling) + ", not '" + std::string(value) +
           "'";
  }
  opts.resize.method = *method;
  return std::nullopt;
}

problem take_format(std::string_view value, options& opts) {
  // The pointer is borrowed from the library and not freed here. Null means no --format was given,
  // so a failed lookup has to end the parse instead of passing for that case.
  opts.format = morvane::format_named(value);
  if (!opts.format) {
    return "--format must be " + morvane::format_choices() + ", not '" + std::string(value) + "'";
  }
  return std::nullopt;
}

problem take_yolo_task(std::string_view value, options& opts) {
  if (value != "obb") {
    return "--yolo-task must be obb (the one task a label line does not show), not '" +
           std::string(value) + "'";
  }
  opts.oriented_boxes = true;
  return std::nullopt;
}

problem take_quality(std::string_view value, options& opts) {
  // quality is a plain int holding its default, so take_whole can write to it directly; on a
  // refusal the default stays in place.
  return take_whole(morvane::rescale_option::quality, value, opts.resize.quality);
}

// A flag: sets the member it stands for.
template <bool options::*flag>
problem set_flag(std::string_view, options& opts) {
  // Each member given as the template argument makes a separate plain function, which is what the
  // function pointer in option_entry can hold. The value is ignored, since a flag has none.
  opts.*flag = true;
  return std::nullopt;
}

// Written out by hand because set_flag takes a pointer to a bool of `options` itself, and no such
// pointer can reach a member inside `resize`. This one also sets false where a flag sets true.
// set_round and set_shrink_on_load are separate for the first reason.
problem set_no_upscale(std::string_view, options& opts) {
  opts.resize.upscale = false;
  return std::nullopt;
}

problem set_round(std::string_view, options& opts) {
  opts.resize.round_coordinates = true;
  return std::nullopt;
}

problem set_shrink_on_load(std::string_view, options& opts) {
  opts.resize.shrink_on_load = true;
  return std::nullopt;
}

// ---- the table of options ---------------------------------------------------

// One option of the command line, which both the parser and the help are
// made from.
struct option_entry {
  const char* name;        // the long name, after "--"
  // The 0 is tested before the letter is compared in find_option, so an entry without a short name
  // cannot match any argument.
  char short_name;         // its one-letter name after "-", or 0
  // Null here is what tells the parser that the option takes no value: find_option then refuses
  // one attached to it, and parse_options leaves the next argument alone.
  const char* argument;    // what the help calls its value; null for a flag
  // Completes the message "option '--jobs' needs a number", so it is read only for entries that
  // have an argument.
  const char* needs;       // what a missing value is said to be: "a number"
  // The last line must end in "\n" as well: help_lines finds the end of each line by it and would
  // not finish without it.
  const char* help;        // lines of the help, each ended by "\n"
  // Takes the value (empty for a flag) into the options; what is wrong
  // with it, if anything.
  problem (*take)(std::string_view value, options& opts);
  // Whether it was given in a way that changes a run, which --check
  // refuses; null for an option that --check takes.
  bool (*changes_a_run)(const options& opts);
  // help_text passes over the table twice, once for each value of this member.
  bool rescaling;  // listed under how samples are rescaled
};

// The defaults to compare with. method and quality are not optionals, so whether they were given
// is told by their differing from these; a value equal to the default counts as not given.
const morvane::resize_options plain_rescaling;

// Order matters in two places: the help lists the entries of each group as they stand here, and
// run_only_option names the first match. A new option needs an entry, a take function and a member
// to store into; if it has no sense with --check, it also needs a changes_a_run test, or the check
// would accept it and ignore it.
const option_entry option_table[] = {
    {"check", 0, nullptr, nullptr,
     "look ROOT over instead of rescaling (see above)\n",
     set_flag<&options::check>, nullptr, false},
    {"jobs", 'j', "N", "a number",
     "work on N samples at a time (default 0: one per CPU\n"
     "the process may run on); the output and the lines are\n"
     "the same whatever N is\n",
     take_jobs, nullptr, false},
    {"keep-going", 'k', nullptr, nullptr,
     "report a failing sample on standard error, skip it and\n"
     "go on; a summary line ends the run, which exits 1 if\n"
     "any sample failed\n",
     set_flag<&options::keep_going>, nullptr, false},
    {"quiet", 'q', nullptr, nullptr, "print no progress lines\n", set_flag<&options::quiet>,
     [](const options& o) { return o.quiet; }, false},
    {"progress", 0, "WHEN", "auto, always or never",
     "keep a status line on standard error: done and total,\n"
     "rate, time left, failures; then a summary. auto (the\n"
     "default): where standard error is a terminal and the\n"
     "lines are not on one (or -q); always: a plain line every\n"
     "few seconds where it is no terminal; never\n",
     take_progress, nullptr, false},
    {"wait", 0, nullptr, nullptr,
     "if another run is writing OUT_DIR, wait for it to end\n"
     "instead of exiting 75 at once\n",
     set_flag<&options::wait>, [](const options& o) { return o.wait; }, false},
    {"shard", 0, "K/N", "K/N",
     "take only shard K (0 to N-1) of N: the samples whose\n"
     "base name's 64-bit FNV-1a hash is K modulo N; N shards\n"
     "run at once into one OUT_DIR give the tree of one run\n",
     take_shard, [](const options& o) { return o.shard.has_value(); }, false},
    {"resume", 0, nullptr, nullptr,
     "leave out the samples whose two outputs are already in\n"
     "OUT_DIR, so that a run that died does only what it\n"
     "left; refused in place (OUT_DIR = IN_DIR) and where\n"
     "OUT_DIR holds outputs of other arguments. In place, a\n"
     "run that died cannot be finished this way: its re-run\n"
     "rescales again what it had done\n",
     set_flag<&options::resume>, [](const options& o) { return o.resume; }, false},
    {"xml-only", 0, nullptr, nullptr,
     "take only the entries of IN_DIR/Annotations whose names\n"
     "end in .xml and do not start with . (by default every\n"
     "entry is a sample), and say on standard error how many\n"
     "were left out; --check takes it too\n",
     set_flag<&options::xml_only>, nullptr, false},
    {"format", 0, "voc|coco|yolo", "a name",
     "read IN_DIR (or ROOT) as this layout instead of the one\n"
     "its folders and files show; --check takes it too\n",
     take_format, nullptr, false},
    {"yolo-task", 0, "obb", "a name",
     "read a YOLO root's label lines of 9 numbers as oriented\n"
     "boxes, not 4-point polygons, where its data.yaml does not\n"
     "say task: obb (a darknet root has none)\n",
     take_yolo_task, [](const options& o) { return o.oriented_boxes; }, false},
    {"overwrite", 0, nullptr, nullptr,
     "write over samples in OUT_DIR that no run with these\n"
     "arguments made, which is otherwise refused: their\n"
     "outputs are removed first, and OUT_DIR's record of runs\n"
     "starts afresh\n",
     set_flag<&options::overwrite>, [](const options& o) { return o.overwrite; }, false},
    {"max-pixels", 0, "N", "a number",
     "an image of more than N pixels fails (default 268435456,\n"
     "2^28; 0: only OpenCV's own limit of 2^30)\n",
     take_max_pixels, nullptr, false},
    {"preview", 0, "FILE", "a file",
     "write a contact sheet (PNG or JPEG, by FILE's suffix)\n"
     "of the output, or of ROOT, with the boxes drawn,\n"
     "problem samples first\n",
     take_preview, nullptr, false},
    {"preview-samples", 0, "N", "a number", "show N samples on it (default 16)\n",
     take_preview_samples, nullptr, false},
    {"help", 'h', nullptr, nullptr, "show this help and exit\n", set_flag<&options::help>,
     nullptr, false},
    {"version", 'V', nullptr, nullptr, "show the version and exit\n",
     set_flag<&options::version>, nullptr, false},
    {"max-side", 0, "N", "a number",
     "instead of SCALE: each sample's own factor brings the\n"
     "longer side of its image to exactly N pixels (1 to\n"
     "65500); its boxes are scaled by the same factor\n",
     take_max_side, [](const options& o) { return o.resize.max_side.has_value(); }, true},
    {"min-side", 0, "N", "a number",
     "instead of SCALE: bring the shorter side to exactly N\n"
     "pixels; with --max-side M (more than N) too, the longer\n"
     "side to M instead where it would pass M\n",
     take_min_side, [](const options& o) { return o.resize.min_side.has_value(); }, true},
    {"size", 0, "WxH", "WxH",
     "instead of SCALE: bring every image to W x H as --fit\n"
     "says (W and H from 1 to 65500)\n",
     take_size, [](const options& o) { return o.resize.size.has_value(); }, true},
    {"fit", 0, "stretch|within|pad|crop", "a name",
     "with --size: stretch to it, fit within it, fit within\n"
     "it on a W x H canvas (pad), or cover it and cut the\n"
     "rest (crop: boxes are held to the image, objects left\n"
     "with none removed)\n",
     take_fit, [](const options& o) { return o.resize.fit.has_value(); }, true},
    {"anchor", 0, "center|top-left", "a name",
     "with pad or crop: where the image or the window goes\n"
     "(default center)\n",
     take_anchor, [](const options& o) { return o.resize.anchor.has_value(); }, true},
    {"pad-value", 0, "V|R,G,B", "a value",
     "with pad: the canvas's grey or colour, 0 to 255\n"
     "(default 114)\n",
     take_pad_value, [](const options& o) { return o.resize.pad_value.has_value(); }, true},
    {"min-visibility", 0, "F", "a number",
     "with crop: also remove objects keeping less than F (0\n"
     "to 1) of their box's area (default 0)\n",
     take_min_visibility,
     [](const options& o) { return o.resize.min_visibility.has_value(); }, true},
    {"no-upscale", 0, nullptr, nullptr,
     "with --max-side: leave images whose longer side is at\n"
     "most N at their size; with --min-side, --fit within or\n"
     "pad: images whose own factor would be above 1\n",
     set_no_upscale, [](const options& o) { return !o.resize.upscale; }, true},
    {"interpolation", 0, "linear|area|cubic|lanczos|nearest", "a name",
     "how pixels are resampled (default linear; area suits\n"
     "shrinking best)\n",
     take_interpolation,
     [](const options& o) { return o.resize.method != plain_rescaling.method; }, true},
    {"round", 0, nullptr, nullptr,
     "round box coordinates to the nearest integer, halves\n"
     "away from zero, instead of truncating them\n",
     set_round, [](const options& o) { return o.resize.round_coordinates; }, true},
    {"quality", 0, "Q", "a number", "the output JPEG quality, 1 to 100 (default 95)\n",
     take_quality, [](const options& o) { return o.resize.quality != plain_rescaling.quality; },
     true},
    {"shrink-on-load", 0, nullptr, nullptr,
     "decode a JPEG whose output is at most half its size at\n"
     "1/2, 1/4 or 1/8 of it, then resample it where the full\n"
     "image puts each pixel: faster, close to the exact output\n"
     "but not OpenCV's byte for byte (not with nearest)\n",
     set_shrink_on_load, [](const options& o) { return o.resize.shrink_on_load; }, true},
};

// The help's column where the options' texts start.
constexpr std::size_t help_column = 20;

// An entry as the help lists it: "  -j, --jobs N      work on ...", its
// text on the next line where the names leave it no room.
std::string help_lines(const option_entry& entry) {
  std::string names = "  ";
  // Entries without a short name get four blanks, the width of "-j, ", so that the long names line
  // up.
  names += entry.short_name ? std::string{'-', entry.short_name, ',', ' '} : "    ";
  names += std::string("--") + entry.name;
  if (entry.argument) names += std::string(" ") + entry.argument;
  std::string lines = names;
  // At least two blanks must separate the names from the text. "  -k, --keep-going" is 18
  // characters, so it just fits with two blanks; "      --max-pixels N" is 20, so its text starts
  // on the next line.
  if (names.size() + 2 <= help_column) {
    lines.append(help_column - names.size(), ' ');
  } else {
    lines += "\n" + std::string(help_column, ' ');
  }
  std::string_view text = entry.help;
  // Copies the text line by line, each with its "\n", and indents all but the first, whose indent
  // was written above. If a last line lacked its "\n", find would return npos, end + 1 would wrap
  // to 0 and the loop would start over without end.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (at > 0) lines.append(help_column, ' ');
    lines += text.substr(at, end + 1 - at);
    at = end + 1;
  }
  return lines;
}

std::string help_text() {
  std::string text = std::string(usage_text) + "\n";
  // The general options come first, then the heading and the rescaling ones; the order within each
  // group is that of the table.
  for (bool rescaling : {false, true}) {
    if (rescaling) text += std::string("\n") + rescaling_heading;
    for (const option_entry& entry : option_table) {
      if (entry.rescaling == rescaling) text += help_lines(entry);
    }
  }
  return text + "\nSee morvane(1).\n";
}

// The entry `arg` names ("--name", "--name=VALUE", "-x" or "-xVALUE"), and
// the value given in it, if any; null for no option of the table.
const option_entry* find_option(std::string_view arg, std::optional<std::string_view>& attached) {
  for (const option_entry& entry : option_table) {
    if (arg.rfind("--", 0) == 0) {
      std::string_view rest = arg.substr(2);
      std::size_t equals = rest.find('=');
      // The name must match in full, abbreviations are not accepted. For "--max-side=512", rest is
      // "max-side=512" and its first 8 characters are compared; with no "=", equals is npos and
      // the whole of rest is.
      if (rest.substr(0, equals) != entry.name) continue;
      if (equals != std::string_view::npos) {
        // A flag given a value, as in "--quiet=1", counts as no option of the table, so the user
        // is told that the argument as a whole is unknown.
        if (!entry.argument) return nullptr;
        // "--max-side=" attaches an empty value, which is still a value: the parser then does not
        // take the next argument, and the take function judges the empty text.
        attached = rest.substr(equals + 1);
      }
      return &entry;
    }
    // Reading arg[1] relies on parse_options having sorted out operands first, since is_operand
    // claims everything shorter than two characters.
    if (entry.short_name == 0 || arg[1] != entry.short_name) continue;
    // "-j4" attaches "4". Flags cannot be joined: "-kq" has more than two characters and -k takes
    // no argument, so it is refused as unknown.
    if (arg.size() > 2) {
      if (!entry.argument) return nullptr;
      attached = arg.substr(2);
    }
    return &entry;
  }
  return nullptr;
}

// Whether `arg` is an operand: anything not starting with "-", and "-"
// itself, and numbers such as "-1" and "-.5" (which SCALE then refuses).
bool is_operand(std::string_view arg) {
  // The length is tested first because the later terms read arg[0] and arg[1]. "--" has two
  // characters and a "-" second, so it is no operand and reaches the parser's own case.
  return arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9') || arg[1] == '.';
}

// The options, or a text saying what is wrong with them.
std::variant<options, std::string> parse_options(int argc, char** argv) {
  options parsed;
  bool operands_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Operands and options may be mixed in any order; operands are only collected here, and their
    // number is judged later, once the mode is known.
    if (operands_only || is_operand(arg)) {
      parsed.operands.emplace_back(arg);
      continue;
    }
    // The marker itself is dropped; each later argument is an operand even if it starts with "-",
    // which allows folders with such names.
    if (arg == "--") {
      operands_only = true;
      continue;
    }
    std::optional<std::string_view> value;
    const option_entry* entry = find_option(arg, value);
    if (!entry) return "unknown option '" + std::string(arg) + "'";
    if (entry->argument && !value) {
      // The following argument is taken as the value whatever it looks like, so "--jobs --quiet"
      // makes "--quiet" the refused value for --jobs. Stepping i forward keeps it from being read
      // again as an option.
      if (++i == argc) return "option '" + std::string(arg) + "' needs " + entry->needs;
      value = argv[i];
    }
    // The first problem ends the parse, so the user sees the earliest mistake on the line and a
    // half-filled `parsed` is not returned.
    if (problem wrong = entry->take(value.value_or(""), parsed)) return *wrong;
  }
  return parsed;
}

// The status of the run or check at hand, where one is shown.
std::optional<morvane_cli::status_line> status;

// Writes to standard error through `write`, the status line out of its way.
template <typename writer>
void around_status(writer write) {
  // The two calls belong together around the write, so that the message does not land in the
  // middle of the status line. Without a status the write happens alone.
  if (status) status->before_output();
  write();
  if (status) status->after_output();
}

// Starts the status that `opts` ask for, where there is one to show.
void start_status(const options& opts, bool lines_printed, const char* failed_word) {
  // status_style_for gives no style where no status is wanted, and `status` then stays empty; the
  // functions that print therefore test it each time.
  if (std::optional<morvane_cli::status_style> style =
          morvane_cli::status_style_for(opts.progress, lines_printed)) {
    status.emplace(*style, failed_word);
  }
}

// Uses `status` without a test, so it may be set as a progress callback only after start_status
// has filled it, as check_root and main do.
void update_status(const morvane::run_progress& at, const fs::path&) { status->update(at); }

// Replaces the status line with its summary, where one is shown, for a
// run or check that `completed` or one that ended early.
void finish_status(bool completed) {
  if (status) status->finish(completed);
}

// A signal handler may write to little else than an object of this type without undefined
// behaviour. 0 means that no stop was asked for; otherwise it holds the signal's number.
volatile std::sig_atomic_t stop_signal = 0;

// A first SIGINT or SIGTERM asks the run to stop after the sample at hand;
// a second one ends the process at once.
extern "C" void ask_to_stop(int signo) {
  // Only notes the signal; the work of stopping is done outside the handler, in stop_if_asked.
  // Putting the default action back is what lets the same signal, sent again, end a process that
  // is slow to stop.
  stop_signal = signo;
  std::signal(signo, SIG_DFL);
}

// Stops the run on `signo` after the sample at hand, unless the process
// was started with it ignored (as a shell starts a background job's
// SIGINT), which it then stays.
void stop_on(int signo) {
  // The old action can be learned only by setting a new one, so the handler is installed first and
  // taken back if the signal turns out to have been ignored.
  if (std::signal(signo, ask_to_stop) == SIG_IGN) std::signal(signo, SIG_IGN);
}

// Thrown between samples once a stop was asked for.
struct stopped {
  // Decides both the closing message and the exit status in main. The type is not derived from
  // std::exception, so a handler for failures of that kind does not mistake a stop for one.
  int signo;
};

void stop_if_asked() {
  // Passed to the library as its check_stop callback, so the exception starts in ordinary code;
  // throwing from the signal handler itself would be undefined.
  if (stop_signal) throw stopped{stop_signal};
}

// Writes `text` and a newline to standard error, control characters in it
// escaped, as every message about a name is written.
void print_error(const std::string& text) {
  around_status(
      [&] { std::fprintf(stderr, "morvane: %s\n", morvane::escaped_controls(text).c_str()); });
}

void print_line(const std::string& raw_line) {
  // Names are shown with their control characters escaped, so that none
  // moves the cursor, colours the terminal or splits a line.
  std::string line = morvane::escaped_controls(raw_line);
  // Standard output may be the same terminal as the status line, so the status is told before each
  // line is written.
  if (status) status->before_line();
  // Flushed line by line, so that a reader at the end of a pipe sees each
  // sample as soon as it is done.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
      std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) {
    // A line that cannot be written, for instance because the disk behind standard output is full,
    // ends the run with an error instead of being dropped unnoticed.
    throw morvane::file_error("write progress to", "standard output", errno);
  }
}

void print_note(const std::string& note) {
  around_status([&] { std::fprintf(stderr, "morvane: %s\n", note.c_str()); });
}

// Whether a run skipped a sample for its input (which --check IN_DIR
// finds) rather than for writing its outputs.
bool input_failed = false;

void report_skipped(const std::filesystem::path&, const std::exception& failure) {
  auto* e = dynamic_cast<const morvane::error*>(&failure);
  // The failed action's first word tells the two kinds apart: an error whose action starts with
  // "write" is about the outputs, and everything else, including exceptions that are not the
  // library's own, counts as a fault of the input. Once set, the mark stays set for the whole run.
  if (!e || e->action().rfind("write", 0) != 0) input_failed = true;
  if (status) status->count_failure();
  print_error(failure.what());
}

// Names what was refused, then where to find the usage.
int usage_error(const std::string& problem) {
  // Writes straight to standard error without going round the status line, so it may be called
  // only before the status starts or after finish_status. It returns the exit status 2, which lets
  // callers return its result directly.
  std::fprintf(stderr, "morvane: %s\nTry 'morvane --help'.\n",
               morvane::escaped_controls(problem).c_str());
  return 2;
}

// Problems found by a check are its result, so they go to standard output through print_line, not
// to standard error as a run's failures do.
void report_problem(const std::filesystem::path& name, const std::string& problem) {
  print_line(morvane::display(name) + ": " + problem);
}

// "1 sample", "2 samples": `count` of `noun`.
std::string counted(std::size_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// The word "note:" is what sets these lines apart from problems, which use the same output and the
// same name prefix.
void report_note(const std::filesystem::path& name, const std::string& note) {
  print_line(morvane::display(name) + ": note: " + note);
}

std::string check_summary(const morvane::check_counts& counts) {
  std::string summary = counted(counts.samples, "sample") + " checked, ";
  if (counts.problems == 0) {
    summary += "no problems";
  } else {
    summary += counted(counts.problems, "problem") + " in ";
    // With 3 problems, 2 samples and 1 shared file affected, this gives "3 problems in 2 samples
    // and 1 shared file". The samples are left out when only shared files are affected, but kept
    // when both counts are 0, so that the sentence does not stop after "in".
    if (counts.samples_with_problems || !counts.files_with_problems) {
      summary += counted(counts.samples_with_problems, "sample");
      if (counts.files_with_problems) summary += " and ";
    }
    if (counts.files_with_problems) summary += counted(counts.files_with_problems, "shared file");
  }
  if (counts.notes) summary += ", " + counted(counts.notes, "note");
  return summary;
}

// What is missing or left over when `operands` are not exactly `names`.
std::optional<std::string> count_problem(const std::vector<std::string>& operands,
                                         const std::vector<std::string>& names) {
  // Names the first operand beyond the expected ones, which is the element at names.size().
  if (operands.size() > names.size()) return "extra operand '" + operands[names.size()] + "'";
  if (operands.size() == names.size()) return std::nullopt;
  std::string problem = "missing";
  // Operands are matched by position, so the missing ones are the tail of `names`: for "in" alone
  // where three are expected, the text is "missing OUT_DIR SCALE after 'in'".
  for (std::size_t i = operands.size(); i < names.size(); ++i) problem += " " + names[i];
  if (!operands.empty()) problem += " after '" + operands.back() + "'";
  return problem;
}

// Whether two paths name one place as written ("out" and "out/" do).
bool same_place(const fs::path& a, const fs::path& b) {
  // Appending an empty path adds the trailing separator where it is missing, so "out", "out/" and
  // "./out" all become "out/". The comparison is of text only: the disk is not read, and a
  // relative and an absolute path to one folder differ.
  return (a / "").lexically_normal() == (b / "").lexically_normal();
}

// The first option given that only a run takes, if any.
std::optional<std::string> run_only_option(const options& opts) {
  // Goes by the order of the table, not of the command line, and stops at the first match, so one
  // option is named even if several were given.
  for (const option_entry& entry : option_table) {
    if (entry.changes_a_run && entry.changes_a_run(opts)) return std::string("--") + entry.name;
  }
  return std::nullopt;
}

// What is wrong with the operands for the mode the options ask for.
std::optional<std::string> operand_problem(const options& opts) {
  if (opts.preview_samples && !opts.preview_file) return "--preview-samples goes with --preview";
  if (opts.check) {
    // --keep-going has no changes_a_run test in the table, because it gets this wording of its
    // own.
    if (opts.keep_going) return "--check always goes on; --keep-going is not for it";
    if (std::optional<std::string> option = run_only_option(opts)) {
      return *option + " is for a run, not for --check";
    }
    return count_problem(opts.operands, {"ROOT"});
  }
  // Both folders are needed for this test, and operands[1] is read below; with fewer operands the
  // test is passed over and the count is reported further down.
  if (opts.preview_file && opts.operands.size() >= 2) {
    // The output root itself the run makes; any other folder must be there.
    fs::path folder = fs::u8path(*opts.preview_file).parent_path();
    std::error_code ec;
    // An empty folder means the current directory and needs no test. The form with an error code
    // makes is_directory answer false instead of throwing where the path cannot be looked at.
    if (!folder.empty() && !fs::is_directory(folder, ec) &&
        !same_place(folder, fs::u8path(opts.operands[1]))) {
      return "the contact sheet's folder '" + morvane::display(folder) + "' is not a directory";
    }
  }
  // Conflicts among the rescaling options are reported before the operands are counted, so a user
  // who combined options wrongly hears of that and not of a missing operand.
  if (opts.resize.size || opts.resize.fit || opts.resize.min_side) {
    if (std::optional<morvane::option_problem> wrong =
            morvane::find_option_problem(opts.resize, false, command_line_spelling)) {
      return wrong->text;
    }
  }
  if (opts.resize.max_side || opts.resize.min_side || opts.resize.size) {
    // A third operand can only be meant as SCALE, which a size rule replaces, so it gets a clearer
    // message than "extra operand". A fourth one goes to count_problem.
    if (opts.operands.size() == 3) {
      // One rule is enough for the message: --size is named before --min-side, and that before
      // --max-side.
      const char* rule = opts.resize.size       ? "--size"
                         : opts.resize.min_side ? "--min-side"
                                                : "--max-side";
      return std::string("give SCALE or ") + rule + ", not both (SCALE '" + opts.operands[2] +
             "')";
    }
    return count_problem(opts.operands, {"IN_DIR", "OUT_DIR"});
  }
  // Only runs that need SCALE get this far. The count that ends this path is what lets main read
  // operands[2].
  if (std::optional<morvane::option_problem> wrong =
          morvane::find_option_problem(opts.resize, true, command_line_spelling)) {
    return wrong->text;
  }
  return count_problem(opts.operands, {"IN_DIR", "OUT_DIR", "SCALE"});
}

// --check ROOT: 0 when it finds no problems (notes or not), 1 when it
// finds some.
int check_root(const options& opts) {
  // Relies on operand_problem having found exactly one operand, the root. A stop or an error
  // raised during the check is not caught here but in main.
  morvane::check_options check;
  check.jobs = opts.jobs;
  check.report_problem = report_problem;
  check.report_note = report_note;
  check.check_stop = stop_if_asked;
  check.max_pixels = opts.max_pixels;
  check.xml_only = opts.xml_only;
  check.format = opts.format;
  check.note = print_note;
  // Passes true because a check prints its lines in any case: -q is refused together with --check.
  start_status(opts, true, "with problems");
  if (status) check.progress = update_status;
  morvane::check_counts counts =
      opts.preview_file
          ? morvane::check_with_contact_sheet(
                fs::u8path(opts.operands[0]), check, fs::u8path(*opts.preview_file),
                opts.preview_samples.value_or(morvane::default_preview_samples))
          : morvane::check_dataset(fs::u8path(opts.operands[0]), check);
  // Comes before the summary is printed, so that the finished status does not have to be moved out
  // of the way again.
  finish_status(true);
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
  // If the command line cannot be split, `wide` is null and the loop does not run, which leaves no
  // arguments at all.
  for (int i = 0; wide && i < count; ++i) storage.push_back(fs::path(wide[i]).u8string());
  ::LocalFree(wide);
  // The pointers are taken only once `storage` is complete: adding a string could move the others
  // in memory and leave earlier pointers dangling. For the same reason `storage` must not change
  // while the pointers are in use.
  for (std::string& argument : storage) pointers.push_back(argument.data());
  // Ends the list with a null pointer as argv does; argc is taken from the strings and does not
  // count it.
  pointers.push_back(nullptr);
}
#endif

}  // namespace

// Exit statuses: 0 for success, 1 for failures or problems found, 2 for arguments that are
// refused, exit_busy when another run holds the output, and 128 plus the signal's number after a
// stop.
int main(int argc, char** argv) {
#ifdef _WIN32
  // Both vectors belong to main because argv points into them from here on, and parsing reads the
  // arguments through views of that memory.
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
  // Help and version are answered before the operands are judged, so they work with none given. A
  // mistake in the options themselves still comes first, since parsing has already returned by
  // then.
  if (opts.help) {
    std::fputs(help_text().c_str(), stdout);
    return 0;
  }
  if (opts.version) {
    std::puts("morvane " MORVANE_VERSION);
    return 0;
  }
  // Has to come before the operands are read by index below: it is the step that makes sure there
  // are enough of them for the mode.
  if (std::optional<std::string> problem = operand_problem(opts)) return usage_error(*problem);
  std::optional<double> scale;
  // Any size rule takes the place of SCALE, the same three that operand_problem tests. `scale`
  // then stays empty, and resize_dataset gets it that way.
  if (!opts.check && !opts.resize.max_side && !opts.resize.min_side && !opts.resize.size) {
    scale = morvane::parse_decimal(opts.operands[2]);
    // isfinite rules out infinity and NaN; NaN would slip past the comparison with 0, which is
    // false for it.
    if (!scale || !std::isfinite(*scale) || *scale <= 0) {
      return usage_error("SCALE must be a finite positive number, not '" + opts.operands[2] +
                         "'");
    }
  }

  // Installed only now, so that a signal during the parsing ends the process in the default way,
  // when there is no sample to finish yet.
  stop_on(SIGINT);
  stop_on(SIGTERM);
  try {
    if (opts.check) return check_root(opts);
    // Done ahead of the run although the sheet is written after it, so that a refused place for
    // the sheet does not cost the work of a whole run first.
    if (opts.preview_file) {
      morvane::refuse_sheet_in_dataset(
          fs::u8path(*opts.preview_file),
          {fs::u8path(opts.operands[0]), fs::u8path(opts.operands[1])});
    }
    morvane::run_options run;
    run.jobs = opts.jobs;
    // With -q the callback stays unset; failures and notes have callbacks of their own and are
    // still shown.
    if (!opts.quiet) run.print_line = print_line;
    // Set only with --keep-going. Without it the first failure arrives as an exception in the
    // handlers below and ends the run.
    if (opts.keep_going) run.skip_failed = report_skipped;
    run.check_stop = stop_if_asked;
    run.resize = opts.resize;
    run.max_pixels = opts.max_pixels;
    run.wait = opts.wait;
    run.shard = opts.shard;
    run.resume = opts.resume;
    run.xml_only = opts.xml_only;
    run.format = opts.format;
    run.oriented_boxes = opts.oriented_boxes;
    run.note = print_note;
    run.overwrite = opts.overwrite;
    start_status(opts, !opts.quiet, "failed");
    if (status) run.progress = update_status;
    morvane::run_counts counts =
        morvane::resize_dataset(fs::u8path(opts.operands[0]), fs::u8path(opts.operands[1]),
                                scale, run);
    // The status is closed before the notes and the final summary, and before the contact sheet,
    // which reports no progress through it.
    finish_status(true);
    if (counts.objects_removed) {
      print_note(counted(counts.objects_removed, "object") +
                 (counts.objects_removed == 1 ? " was" : " were") + " cropped out");
    }
    // Draws from the output root but uses the layout of the input root unless --format named one,
    // so the sheet is read the same way as the run's input. It comes last because it shows what
    // the run wrote, and a stop can still interrupt it.
    if (opts.preview_file) {
      morvane::write_contact_sheet(
          fs::u8path(opts.operands[1]), fs::u8path(*opts.preview_file),
          opts.preview_samples.value_or(morvane::default_preview_samples), opts.jobs,
          stop_if_asked,
          opts.format ? opts.format : &morvane::format_of_root(fs::u8path(opts.operands[0])));
    }
    if (opts.keep_going) {
      std::string pointer;
      // Input failures take precedence: if there was even one, --check can list them, so the
      // pointer names that command. Only when every failure lay in writing does it point to the
      // output root, and with no failure it stays empty, as in "9 samples done, 0 failed".
      if (input_failed) {
        pointer = " (morvane --check " + opts.operands[0] + " lists every problem)";
      } else if (counts.failed) {
        pointer = " (writing " + opts.operands[1] + " failed; see above)";
      }
      print_error(counted(counts.done, "sample") + " done, " + std::to_string(counts.failed) +
                  " failed" + pointer);
      // A run that went on past failures still ends with 1, so that a script can tell it from a
      // complete one.
      if (counts.failed) return 1;
    }
  } catch (const stopped& stop) {
    // Lines for finished samples are pushed out first, so that they appear ahead of the closing
    // message where both streams go to one place.
    std::fflush(stdout);
    finish_status(false);
    std::fprintf(stderr, "morvane: %s\n", stop.signo == SIGINT ? "interrupted" : "terminated");
    // Follows the shells' convention for a process ended by a signal: 130 for SIGINT, which is 2,
    // and 143 for SIGTERM, which is 15.
    return 128 + stop.signo;
  } catch (const morvane::busy_error& busy) {
    // Handlers are tried from top to bottom, so this one stands ahead of the broader ones to keep
    // its own exit status, which tells a script that trying again later makes sense.
    finish_status(false);
    print_error("another run is writing " + morvane::display(busy.root()));
    return exit_busy;
  } catch (const morvane::error& e) {
    std::fflush(stdout);
    finish_status(false);
    // Some arguments can be judged only by the library, once it has looked at the folders; they
    // end like any other usage error, with status 2. The status line is already closed here, as
    // usage_error requires.
    if (e.kind() == morvane::error_kind::refused) return usage_error(e.what());
    print_error(e.what());
    return 1;
  } catch (const std::exception& e) {
    // Catches what is not the library's own error type, such as a filesystem error or a failed
    // allocation, so that it too ends in a message and status 1.
    std::fflush(stdout);
    finish_status(false);
    print_error(e.what());
    return 1;
  }
  return 0;
}
