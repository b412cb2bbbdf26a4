/*
 * Keeps a text record in an output root: the arguments of ordinary runs, and for runs in place a
 * start line, a line for each finished sample and a completion line. run_arguments builds the text
 * that later runs compare, and read_run_record turns the file back into lines and runs, tying
 * sample and completion lines to their start line by token. Writers either append one line or
 * rename a newly built text over the file. A rewrite would lose a line appended meanwhile, so
 * reading, deciding and writing belong under one run_record_lock.
 */
#include "rescale/store/run_record.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "rescale/error.h"
#include "rescale/number_text.h"
#include "rescale/resize_options.h"
#include "rescale/shown_text.h"
#include "rescale/store/file.h"
#include "rescale/store/layout.h"
#include "rescale/system.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// Far more than the arguments of any real runs take.
constexpr std::uint64_t max_run_record_bytes = std::uint64_t{1} << 20;
// With a line for each sample of a run in place.
constexpr std::uint64_t max_record_file_bytes = std::uint64_t{1} << 30;
// What run_arguments makes begins with "version=", so this text matches no run when lines are
// compared.
const char* const too_large = "(a record of more than 1 MiB)";

const std::string in_place_head = "in place ";
const std::string done_head = "done ";
const std::string completed_head = "completed ";

bool starts_with(std::string_view text, std::string_view head) {
  return text.substr(0, head.size()) == head;
}

// Calls `take(line, whole)` for each line of `text`, without its newline;
// `whole` is false for a last line without one, cut short.
template <typename line_taker>
void for_each_line(const std::string& text, line_taker take) {
  // "a\nb" gives "a" as whole and "b" as cut short; a text that ends in a newline gives no empty
  // last line.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    std::string_view line(text.data() + start,
                          (end == std::string::npos ? text.size() : end) - start);
    take(line, end != std::string::npos);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// The record's bytes; nothing where there is no record. A record too
// large to read holds the one line too_large.
std::optional<std::string> record_text(const fs::path& out_dir) {
  std::vector<unsigned char> bytes;
  try {
    bytes = read_file(run_record_file(out_dir), "run record", max_record_file_bytes);
  } catch (const error& e) {
    // Only a missing file means no record. Taking an unreadable one for none would hide what
    // earlier runs wrote, so that failure goes on to the caller.
    if (e.kind() == error_kind::file && e.code() == ENOENT) return std::nullopt;
    if (e.kind() == error_kind::file && e.code() == EFBIG) return std::string(too_large) + "\n";
    throw;
  }
  return std::string(bytes.begin(), bytes.end());
}

// The token a line of the samples or completions of a run in place names,
// after its `head`.
std::string_view token_after(std::string_view line, std::string_view head) {
  // The caller has checked the head. Where no space follows the token, the rest of the line is
  // taken: "completed ab" gives "ab", as "done ab x.jpg" does.
  std::string_view rest = line.substr(head.size());
  return rest.substr(0, rest.find(' '));
}

}  // namespace

fs::path run_record_file(const fs::path& out_dir) { return out_dir / ".morvane-run"; }

std::string run_arguments(std::optional<double> resize_scale, const run_options& options) {
  const resize_options& resize = options.resize;
  const resize_options plain;
  std::string line = "version=" MORVANE_VERSION;
  if (resize_scale) line += " scale=" + shortest_text(*resize_scale);
  if (resize.max_side) line += " max_side=" + std::to_string(*resize.max_side);
  if (resize.min_side) line += " min_side=" + std::to_string(*resize.min_side);
  // Anchor, padding and visibility are written only beside a size and a fit; set without both,
  // they leave the line unchanged.
  if (resize.size && resize.fit) {
    line += " size=" + std::to_string(resize.size->width) + "x" +
            std::to_string(resize.size->height) + " fit=" + fit_name(*resize.fit);
    anchor_point anchor = resize.anchor.value_or(anchor_point::center);
    if (anchor != anchor_point::center) line += std::string(" anchor=") + anchor_name(anchor);
    if (resize.pad_value) {
      const std::array<int, 3>& bgr = *resize.pad_value;
      if (bgr[0] != default_pad_value || bgr[1] != default_pad_value ||
          bgr[2] != default_pad_value) {
        // Written last element first: an array of {1, 2, 3} gives "pad_value=3,2,1".
        line += " pad_value=" + std::to_string(bgr[2]) + "," + std::to_string(bgr[1]) + "," +
                std::to_string(bgr[0]);
      }
    }
    if (resize.min_visibility && resize.min_visibility->digits != 0) {
      decimal_fraction least = *resize.min_visibility;
      while (least.places > 0 && least.digits % 10 == 0) {  // 0.50 is 0.5
        least.digits /= 10;
        --least.places;
      }
      std::string digits = std::to_string(least.digits);
      int places = least.places;
      // Zeros go in front until one digit stands before the point: digits 5 with 2 places goes
      // from "5" to "005" to "0.05".
      if (static_cast<int>(digits.size()) <= places) {
        digits.insert(0, places + 1 - digits.size(), '0');
      }
      if (places > 0) digits.insert(digits.size() - places, ".");
      line += " min_visibility=" + digits;
    }
  }
  if (!resize.upscale) line += " upscale=no";
  if (resize.method != plain.method) {
    line += " interpolation=" + std::string(interpolation_name(resize.method));
  }
  if (resize.round_coordinates) line += " round=yes";
  if (resize.quality != plain.quality) line += " quality=" + std::to_string(resize.quality);
  // Records from before the option, without it, were of exact runs.
  if (resize.shrink_on_load) line += " shrink_on_load=yes";
  // Which entries are samples: runs with and without it would write
  // different sets.
  if (options.xml_only) line += " xml_only=yes";
  if (options.oriented_boxes) line += " yolo_task=obb";
  return line;
}

std::string shown_record_line(const std::string& line) {
  constexpr std::size_t shown_bytes = 80;
  // The cut comes before the escaping, so the shown text can be longer than 80 characters; the
  // length added below is the raw line's.
  std::string shown = escaped_ascii(std::string_view(line).substr(0, shown_bytes));
  if (line.size() > shown_bytes) shown += "... (" + std::to_string(line.size()) + " bytes)";
  return shown;
}

// "version=1 scale=0.5" gives "scale=0.5" and "version=1" alone gives an empty string; a line with
// another beginning comes back whole.
std::string without_version(const std::string& line) {
  if (line.rfind("version=", 0) != 0) return line;
  std::size_t space = line.find(' ');
  return space == std::string::npos ? std::string() : line.substr(space + 1);
}

run_record read_run_record(const fs::path& out_dir) {
  run_record record;
  std::optional<std::string> text = record_text(out_dir);
  // An empty record (a create whose write failed) vouches for nothing.
  if (!text || text->empty()) return record;
  record.present = true;
  std::uint64_t kept_bytes = 0;
  // One run's lines come together: the run the last line named is tried
  // first.
  std::size_t last_found = 0;
  // Keeps an index, not a pointer, because in_place grows during the reading and may move its
  // elements. A token with no start line before it gives null, and its sample or completion line
  // is ignored.
  auto find_run = [&](std::string_view token) -> in_place_run* {
    if (last_found < record.in_place.size() && record.in_place[last_found].token == token) {
      return &record.in_place[last_found];
    }
    for (std::size_t i = 0; i < record.in_place.size(); ++i) {
      if (record.in_place[i].token != token) continue;
      last_found = i;
      return &record.in_place[i];
    }
    return nullptr;
  };
  for_each_line(*text, [&](std::string_view line, bool whole) {
    if (whole && starts_with(line, done_head)) {
      if (in_place_run* run = find_run(token_after(line, done_head))) ++run->done;
      return;
    }
    if (whole && starts_with(line, completed_head)) {
      if (in_place_run* run = find_run(token_after(line, completed_head))) run->completed = true;
      return;
    }
    if (whole && starts_with(line, in_place_head)) {
      std::string_view rest = line.substr(in_place_head.size());
      std::size_t token_end = rest.find(' ');
      // Without the test for npos, adding 1 would wrap to 0 and search again from the first
      // character.
      std::size_t scope_end =
          token_end == std::string_view::npos ? token_end : rest.find(' ', token_end + 1);
      if (scope_end != std::string_view::npos) {
        // "in place ab 1/4 version=2 scale=0.5" gives token "ab", scope "1/4" and the rest as
        // arguments. A start line lacking a part is kept below as an ordinary line.
        in_place_run run;
        run.token = rest.substr(0, token_end);
        run.scope = rest.substr(token_end + 1, scope_end - token_end - 1);
        run.arguments = rest.substr(scope_end + 1);
        record.in_place.push_back(std::move(run));
        return;
      }
    }
    // A last line without its newline was cut short: kept, as a line that
    // matches no run.
    std::string kept(line);
    if (!whole) kept += " (cut short)";
    kept_bytes += kept.size();
    if (std::find(record.lines.begin(), record.lines.end(), kept) == record.lines.end()) {
      record.lines.push_back(std::move(kept));
    }
  });
  // Repeated lines count towards the limit each time though stored once. Only the ordinary lines
  // are given up; the runs in place stay.
  if (kept_bytes > max_run_record_bytes) record.lines = {too_large};
  return record;
}

std::string in_place_scope(const std::optional<shard_spec>& shard) {
  if (!shard) return "all";
  return std::to_string(shard->index) + "/" + std::to_string(shard->count);
}

const in_place_run* last_in_place_run(const run_record& record, const std::string& scope) {
  // Runs stand in the order they started, so the first match from the back is the latest. The
  // pointer returned is into `record` itself.
  for (auto run = record.in_place.rbegin(); run != record.in_place.rend(); ++run) {
    if (run->scope == scope) return &*run;
  }
  return nullptr;
}

std::string in_place_done_line(const std::string& token, const fs::path& name) {
  std::string line = done_head + token + " ";
  // A newline would split the record's line, and doubling the backslash lets in_place_done undo
  // the escape. No byte of a longer UTF-8 character equals either, so single bytes can be tested.
  for (char c : name.u8string()) {
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '\n') {
      line += "\\n";
    } else {
      line += c;
    }
  }
  return line + "\n";
}

std::vector<fs::path> in_place_done(const fs::path& out_dir, const std::string& token) {
  std::vector<fs::path> done;
  std::optional<std::string> text = record_text(out_dir);
  if (!text) return done;
  // The space after the token keeps "ab" from matching the lines of "abc".
  const std::string head = done_head + token + " ";
  for_each_line(*text, [&](std::string_view line, bool whole) {
    // A name cut short could be that of another sample, so its line is passed over.
    if (!whole || !starts_with(line, head)) return;
    std::string name;
    for (std::size_t i = head.size(); i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        // The condition moves the index on before either branch reads it. A stored pair of
        // backslashes followed by n thus gives a backslash and an n, not a newline.
        name += line[++i] == 'n' ? '\n' : line[i];
      } else {
        name += line[i];
      }
    }
    done.push_back(fs::u8path(name));
  });
  return done;
}

std::string in_place_completed_line(const std::string& token) {
  return completed_head + token + "\n";
}

std::string fresh_in_place_token() { return random_token(); }

void start_in_place_run(const fs::path& out_dir, const run_record& seen, const std::string& token,
                        const std::string& scope, const std::string& arguments,
                        const std::string& staged_as) {
  std::string line = in_place_head + token + " " + scope + " " + arguments + "\n";
  // The samples' lines that still count: those of the last run of each
  // other scope, where it has not completed.
  std::vector<std::string> kept;
  bool dropped = false;
  for (const in_place_run& run : seen.in_place) {
    // `run` must be a reference into `seen`, as its address is compared. With unfinished runs of
    // scopes 1/2, 2/2 and 1/2, and a new run of 2/2, only the third still counts.
    bool counts =
        !run.completed && run.scope != scope && last_in_place_run(seen, run.scope) == &run;
    if (counts) {
      kept.push_back(run.token);
    } else if (run.done > 0) {
      dropped = true;
    }
  }
  // With no sample lines to drop, an append is enough. It is made directly, since the caller
  // already holds the lock that add_in_place_line takes.
  if (!dropped) return append_to_file(run_record_file(out_dir), "run record", line);
  // `seen` holds only how many samples each run recorded, so their lines have to be read again.
  std::optional<std::string> text = record_text(out_dir);
  std::string afresh;
  for_each_line(text.value_or(""), [&](std::string_view old, bool) {
    // Only sample lines go. Start and completion lines stay, so last_in_place_run still finds the
    // old runs.
    if (starts_with(old, done_head) &&
        std::find(kept.begin(), kept.end(), token_after(old, done_head)) == kept.end()) {
      return;
    }
    afresh.append(old.data(), old.size());
    afresh += '\n';
  });
  afresh += line;
  fs::path temp = out_dir / (staged_as + ".run.tmp");
  staged_file record(temp, run_record_file(out_dir), "run record", afresh.data(), afresh.size());
  record.commit();
}

void add_in_place_line(const fs::path& out_dir, const std::string& line) {
  // Without the lock this line could fall between the read and the rename in start_in_place_run,
  // and be lost with the replaced file.
  run_record_lock lock(out_dir, nullptr);
  append_to_file(run_record_file(out_dir), "run record", line);
}

void add_to_run_record(const fs::path& out_dir, const run_record& seen,
                       const std::string& arguments) {
  // read_run_record would merge a second copy anyway; leaving it out keeps the record from growing
  // with each resumed run.
  if (std::find(seen.lines.begin(), seen.lines.end(), arguments) != seen.lines.end()) return;
  append_to_file(run_record_file(out_dir), "run record", arguments + "\n");
}

void start_run_record_afresh(const fs::path& out_dir, const std::string& arguments,
                             const std::string& staged_as) {
  std::string line = arguments + "\n";
  fs::path temp = out_dir / (staged_as + ".run.tmp");
  staged_file record(temp, run_record_file(out_dir), "run record", line.data(), line.size());
  record.commit();
}

run_record_lock::run_record_lock(const fs::path& out_dir, const stop_check& check_stop) {
  fs::path file = out_dir / ".morvane-run.lock";
  fd_ = sys::open_lock_file(file, true);
  if (fd_ < 0) throw file_error("lock run record", file, errno);
  // Held only while a starting run reads and adds one line: a short wait.
  while (!sys::lock_now(fd_, false)) {
    int failure = errno;
    if (failure != EWOULDBLOCK && failure != EAGAIN) {
      // The destructor does not run for a constructor that throws, so each failure after the open
      // closes the descriptor by hand.
      sys::close_descriptor(fd_);
      throw file_error("lock run record", file, failure);
    }
    if (check_stop) {
      try {
        check_stop();
      } catch (...) {
        sys::close_descriptor(fd_);
        throw;
      }
    }
    // Trying and sleeping, rather than one blocking call, gives check_stop its turn between tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Closing the descriptor gives up the lock; the lock file stays for later runs to lock.
run_record_lock::~run_record_lock() { sys::close_descriptor(fd_); }

}  // namespace morvane
