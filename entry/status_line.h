#pragma once

// The command line's status of a run or a check on standard error: one
// line kept up to date in place on a terminal, or a plain line now and
// then elsewhere, and a summary at the end.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "rescale/run_options.h"

namespace morvane_cli {

// When a status is shown: --progress=auto|always|never.
enum class progress_when { automatic, always, never };

// The --progress value `name` stands for; nothing for no such value.
std::optional<progress_when> progress_when_named(std::string_view name);

// How a status is shown: redrawn in place (a terminal), or as plain lines
// every few seconds (a file or a pipe).
enum class status_style { redrawn, plain };

// How `when` shows a status with standard error and standard output as
// they are, `lines_printed` saying whether the per-sample lines go to
// standard output: automatically only where standard error is a terminal
// and those lines are not on one; always redrawn on a terminal and plain
// elsewhere. Nothing for no status.
std::optional<status_style> status_style_for(progress_when when, bool lines_printed);

// The status of one run on standard error, started when it is made. Every
// other write to standard error, and with a redrawn status every line on
// standard output, goes between before_output() and after_output(), so
// that the status line never runs into it.
class status_line {
 public:
  status_line(status_style style, std::string failed_word);

  // Takes where the run stands, and shows it: redrawn at most ten times a
  // second, or as a plain line every few seconds.
  void update(const morvane::run_progress& at);

  // Counts a failed sample at once, before its message is written and the
  // line drawn again: the next update() tells the same.
  void count_failure();

  // Takes the status line off the terminal, where it is drawn.
  void before_output();
  // Before a line on standard output: before_output(), where standard
  // output is a terminal too. The next update() draws it again.
  void before_line();
  // Draws it again, where before_output took it off.
  void after_output();

  // Takes the status line off and writes the summary in its place, once:
  // for a run that `completed`, or one that ended after a sample or more
  // (which says how many of how many it did).
  void finish(bool completed);

 private:
  double seconds() const;
  void draw();

  status_style style_;
  std::string failed_word_;
  bool stdout_terminal_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point shown_;  // when last drawn or written
  morvane::run_progress at_;
  bool seen_ = false;         // update() has been called
  bool ever_drawn_ = false;
  std::size_t drawn_ = 0;     // characters of the line now on the terminal
  bool taken_off_ = false;    // before_output() took a drawn line off
  bool finished_ = false;
};

}  // namespace morvane_cli
