#pragma once

// What OpenCV says while a run calls it, kept off standard error and
// folded into the run's own one-line errors, without changing what OpenCV
// does for the rest of the process.

#include <string>

namespace morvane {

// OpenCV's process-wide hooks taken for the run while any value of this
// type lives, in any thread: its error callback and its standard error
// stream route what OpenCV says inside an opencv_call to that call, and
// pass on what it says anywhere else to the callback and the stream the
// process had; its log level is at most warnings, so that nothing of its
// reaches standard output. The state the process had is saved by the
// first value and put back by the last, so that a host's own OpenCV
// settings (a Python caller's cv2) are as they were once the run ends.
class opencv_messages_caught {
 public:
  opencv_messages_caught();
  ~opencv_messages_caught();
  opencv_messages_caught(const opencv_messages_caught&) = delete;
  opencv_messages_caught& operator=(const opencv_messages_caught&) = delete;
};

// What OpenCV says on the calling thread while the value lives, where an
// opencv_messages_caught lives too: the errors it raises and the lines it
// writes to standard error, none of which reach the callback or stream of
// the process.
class opencv_call {
 public:
  opencv_call();
  ~opencv_call();
  opencv_call(const opencv_call&) = delete;
  opencv_call& operator=(const opencv_call&) = delete;

  // What OpenCV said, as one line: the text of the last error it raised,
  // or else the reason of an exception's text that it wrote, or else the
  // lines it wrote, joined by "; "; empty where it said nothing.
  std::string said() const;

  // For the hooks: an error's text, and what was written.
  void add_error(const char* text);
  void add_written(const char* text, std::size_t size);

 private:
  opencv_call* outer_;
  std::string error_;
  std::string written_;
};

}  // namespace morvane
