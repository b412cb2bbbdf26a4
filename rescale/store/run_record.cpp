#include "rescale/store/run_record.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <thread>

#include "rescale/error.h"
#include "rescale/number_text.h"
#include "rescale/resize_options.h"
#include "rescale/shown_text.h"
#include "rescale/store/file.h"
#include "rescale/system.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// Far more than any record of real runs holds.
constexpr std::uint64_t max_run_record_bytes = std::uint64_t{1} << 20;

}  // namespace

fs::path run_record_file(const fs::path& out_dir) { return out_dir / ".morvane-run"; }

std::string run_arguments(std::optional<double> resize_scale, const run_options& options) {
  const resize_options& resize = options.resize;
  const resize_options plain;
  std::string line = "version=" MORVANE_VERSION;
  if (resize_scale) line += " scale=" + shortest_text(*resize_scale);
  if (resize.max_side) line += " max_side=" + std::to_string(*resize.max_side);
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
  return line;
}

std::string shown_record_line(const std::string& line) {
  constexpr std::size_t shown_bytes = 80;
  std::string head = escaped_controls(std::string_view(line).substr(0, shown_bytes));
  std::string shown;
  for (char c : head) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      shown += c;
      continue;
    }
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
    shown += hex;
  }
  if (line.size() > shown_bytes) shown += "... (" + std::to_string(line.size()) + " bytes)";
  return shown;
}

std::string without_version(const std::string& line) {
  if (line.rfind("version=", 0) != 0) return line;
  std::size_t space = line.find(' ');
  return space == std::string::npos ? std::string() : line.substr(space + 1);
}

run_record read_run_record(const fs::path& out_dir) {
  run_record record;
  std::vector<unsigned char> bytes;
  try {
    bytes = read_file(run_record_file(out_dir), "run record", max_run_record_bytes);
  } catch (const error& e) {
    if (e.kind() == error_kind::file && e.code() == ENOENT) return record;
    if (e.kind() == error_kind::file && e.code() == EFBIG) {
      record.present = true;
      record.lines.push_back("(a record of more than 1 MiB)");
      return record;
    }
    throw;
  }
  // An empty record (a create whose write failed) vouches for nothing.
  record.present = !bytes.empty();
  std::string text(bytes.begin(), bytes.end());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without its newline was cut short: kept, as a line that
    // matches no run.
    std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    if (end == std::string::npos) line += " (cut short)";
    if (std::find(record.lines.begin(), record.lines.end(), line) == record.lines.end()) {
      record.lines.push_back(line);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return record;
}

void add_to_run_record(const fs::path& out_dir, const run_record& seen,
                       const std::string& arguments) {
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
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

run_record_lock::~run_record_lock() { sys::close_descriptor(fd_); }

}  // namespace morvane
