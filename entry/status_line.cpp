#include "entry/status_line.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace morvane_cli {

namespace {

using steady = std::chrono::steady_clock;

constexpr auto redraw_interval = std::chrono::milliseconds(100);
constexpr auto plain_interval = std::chrono::seconds(5);
// How long a run goes before the time it has left is told: a rate taken
// over less says little of what is to come.
constexpr double seconds_before_time_left = 1;
// What a terminal whose width cannot be told is taken to be.
constexpr std::size_t default_columns = 80;

bool is_terminal(std::FILE* stream) {
#ifdef _WIN32
  return ::_isatty(::_fileno(stream)) != 0;
#else
  return ::isatty(::fileno(stream)) != 0;
#endif
}

// The columns of the terminal that standard error is.
std::size_t terminal_columns() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) {
    int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return static_cast<std::size_t>(columns);
  }
#else
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  return default_columns;
}

std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// "3.1 s" (with `tenths`) or "9 s" under a minute, "4 min 05 s" under an
// hour, "1 h 04 min" beyond.
std::string duration_text(double seconds, bool tenths) {
  if (seconds < 59.95) return formatted(tenths ? "%.1f s" : "%.0f s", seconds);
  long whole = std::lround(seconds);
  char text[64];
  if (whole < 3600) {
    std::snprintf(text, sizeof text, "%ld min %02ld s", whole / 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld h %02ld min", whole / 3600, whole % 3600 / 60);
  }
  return text;
}

// Samples a second, or nothing before any time has passed.
std::optional<double> rate_of(const morvane::run_progress& at, double seconds) {
  if (seconds <= 0 || at.settled == 0) return std::nullopt;
  return static_cast<double>(at.settled) / seconds;
}

std::string rate_text(double rate) { return formatted(rate < 10 ? "%.1f" : "%.0f", rate); }

std::string failed_text(const morvane::run_progress& at, const std::string& failed_word) {
  return std::to_string(at.failed) + " " + failed_word;
}

// "1200/5000 24%, 387 a second, 9 s left, 0 failed", cut to `width`
// characters (none cut where 0). `failed_word` names the samples counted
// as failed ("failed", "with problems"); `seconds` is the time since the
// run started.
std::string status_text(const morvane::run_progress& at, double seconds,
                        const std::string& failed_word, std::size_t width) {
  std::string text = std::to_string(at.settled) + "/" + std::to_string(at.total);
  if (at.total > 0) text += " " + std::to_string(at.settled * 100 / at.total) + "%";
  if (std::optional<double> rate = rate_of(at, seconds)) {
    text += ", " + rate_text(*rate) + " a second";
    // Told once it means something: after the run's first second, and
    // while what is left rounds to a second or more.
    double left = static_cast<double>(at.total - at.settled) / *rate;
    if (seconds >= seconds_before_time_left && left >= 0.5) {
      text += ", " + duration_text(std::round(left), false) + " left";
    }
  }
  text += ", " + failed_text(at, failed_word);
  if (width > 0 && text.size() > width) text.resize(width);
  return text;
}

// "5000 samples in 3.1 s, 1612 a second, 0 failed"; a run that ended before
// its last sample (`finished` false) says "1200 of 5000 samples in ...".
std::string summary_text(const morvane::run_progress& at, double seconds,
                         const std::string& failed_word, bool finished) {
  std::string text = std::to_string(at.settled);
  if (!finished) text += " of " + std::to_string(at.total);
  std::size_t counted = finished ? at.settled : at.total;
  text += (counted == 1 ? " sample in " : " samples in ") + duration_text(seconds, true);
  if (std::optional<double> rate = rate_of(at, seconds)) {
    text += ", " + rate_text(*rate) + " a second";
  }
  return text + ", " + failed_text(at, failed_word);
}

}  // namespace

std::optional<progress_when> progress_when_named(std::string_view name) {
  if (name == "auto") return progress_when::automatic;
  if (name == "always") return progress_when::always;
  if (name == "never") return progress_when::never;
  return std::nullopt;
}

std::optional<status_style> status_style_for(progress_when when, bool lines_printed) {
  bool terminal = is_terminal(stderr);
  switch (when) {
    case progress_when::never:
      return std::nullopt;
    case progress_when::always:
      return terminal ? status_style::redrawn : status_style::plain;
    case progress_when::automatic:
      break;
  }
  if (!terminal || (lines_printed && is_terminal(stdout))) return std::nullopt;
  return status_style::redrawn;
}

status_line::status_line(status_style style, std::string failed_word)
    : style_(style),
      failed_word_(std::move(failed_word)),
      stdout_terminal_(is_terminal(stdout)),
      start_(steady::now()),
      shown_(start_) {}

double status_line::seconds() const {
  return std::chrono::duration<double>(steady::now() - start_).count();
}

void status_line::update(const morvane::run_progress& at) {
  at_ = at;
  seen_ = true;
  steady::time_point now = steady::now();
  if (style_ == status_style::plain) {
    if (now - shown_ < plain_interval) return;
    shown_ = now;
    std::fprintf(stderr, "%s\n", status_text(at_, seconds(), failed_word_, 0).c_str());
    std::fflush(stderr);
    return;
  }
  // The first sample is drawn at once, the rest at most every interval.
  if (ever_drawn_ && now - shown_ < redraw_interval) return;
  ever_drawn_ = true;
  shown_ = now;
  draw();
}

void status_line::draw() {
  // One column short of the width, so that no terminal wraps the line.
  std::size_t columns = terminal_columns();
  std::string text = status_text(at_, seconds(), failed_word_, columns > 1 ? columns - 1 : 1);
  std::string line = "\r" + text;
  if (drawn_ > text.size()) line.append(drawn_ - text.size(), ' ');
  drawn_ = text.size();
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void status_line::count_failure() {
  ++at_.settled;
  ++at_.failed;
  seen_ = true;
}

void status_line::before_output() {
  if (drawn_ == 0) return;
  std::string blank = "\r" + std::string(drawn_, ' ') + "\r";
  std::fputs(blank.c_str(), stderr);
  std::fflush(stderr);
  drawn_ = 0;
  taken_off_ = true;
}

void status_line::before_line() {
  if (stdout_terminal_) before_output();
}

void status_line::after_output() {
  if (!taken_off_ || finished_) return;
  taken_off_ = false;
  draw();
}

void status_line::finish(bool completed) {
  if (finished_) return;
  before_output();
  finished_ = true;
  if (!completed && !seen_) return;
  std::fprintf(stderr, "%s\n", summary_text(at_, seconds(), failed_word_, completed).c_str());
  std::fflush(stderr);
}

}  // namespace morvane_cli
