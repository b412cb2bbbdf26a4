/*
 * Sends what OpenCV reports through its error callback and std::cerr to the opencv_call open on
 * the same thread, or on to the host's callback and buffer where there is none. The hooks are
 * process-wide, so holders are counted under a mutex and only the first and the last swap them;
 * the pointer to the current call is per thread and needs no lock. A caller holds an
 * opencv_messages_caught, opens an opencv_call around its OpenCV work and then asks said() for the
 * text gathered.
 */
#include "rescale/codec/opencv_messages.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <streambuf>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

namespace morvane {

namespace {

// The innermost opencv_call on this thread. Another thread starts with null even if a thread
// inside a call started it, so what it writes goes to the host.
thread_local opencv_call* current_call = nullptr;

// Standard error's stream buffer while the hooks are taken: what a thread
// inside an opencv_call writes goes to that call, the rest to the buffer
// the stream had.
class routed_buffer : public std::streambuf {
 public:
  explicit routed_buffer(std::streambuf* host) : host_(host) {}
  std::streambuf* host() const { return host_; }

 protected:
  // The buffer has no put area, so single characters arrive here and go through xsputn, which
  // keeps the routing in one place.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char character = traits_type::to_char_type(c);
    return xsputn(&character, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* text, std::streamsize size) override {
    if (current_call) {
      current_call->add_written(text, static_cast<std::size_t>(size));
      return size;
    }
    return host_ ? host_->sputn(text, size) : size;
  }
  int sync() override { return current_call || !host_ ? 0 : host_->pubsync(); }

 private:
  std::streambuf* host_;
};

std::mutex hooks_mutex;
unsigned hooks_holders = 0;
cv::ErrorCallback host_callback = nullptr;
void* host_callback_data = nullptr;
cv::utils::logging::LogLevel host_log_level = cv::utils::logging::LOG_LEVEL_WARNING;
routed_buffer* routed = nullptr;

int on_opencv_error(int status, const char* function, const char* text, const char* file,
                    int line, void*) {
  if (current_call) {
    current_call->add_error(text);
    return 0;
  }
  return host_callback ? host_callback(status, function, text, file, line, host_callback_data)
                       : 0;
}

// The lines of `text`, each without blanks at its ends, the empty ones
// left out, joined by "; ".
std::string one_line(const std::string& text) {
  // For "a \r\n b" the ranges are "a ", an empty one between \r and \n, and " b", which give "a;
  // b".
  std::string joined;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = std::min(text.find_first_of("\r\n", at), text.size());
    std::size_t first = text.find_first_not_of(" \t", at);
    std::size_t last = text.find_last_not_of(" \t", end == 0 ? 0 : end - 1);
    if (first < end && last != std::string::npos && last >= first) {
      if (!joined.empty()) joined += "; ";
      joined.append(text, first, last - first + 1);
    }
    at = end + 1;
  }
  return joined;
}

}  // namespace

opencv_messages_caught::opencv_messages_caught() {
  std::lock_guard<std::mutex> lock(hooks_mutex);
  if (hooks_holders++ > 0) return;
  host_callback = cv::redirectError(on_opencv_error, nullptr, &host_callback_data);
  host_log_level = cv::utils::logging::getLogLevel();
  cv::utils::logging::setLogLevel(
      std::min(host_log_level, cv::utils::logging::LOG_LEVEL_WARNING));
  routed = new routed_buffer(std::cerr.rdbuf());
  std::cerr.rdbuf(routed);
}

opencv_messages_caught::~opencv_messages_caught() {
  std::lock_guard<std::mutex> lock(hooks_mutex);
  if (--hooks_holders > 0) return;
  // The stream lets go of the buffer before it is deleted, or a later write to std::cerr would go
  // through a dangling pointer.
  std::cerr.rdbuf(routed->host());
  delete routed;
  routed = nullptr;
  cv::utils::logging::setLogLevel(host_log_level);
  cv::redirectError(host_callback, host_callback_data);
  host_callback = nullptr;
  host_callback_data = nullptr;
}

// Calls on one thread nest like a stack: each remembers the one it covers, so they must end in
// reverse order on the thread that made them.
opencv_call::opencv_call() : outer_(current_call) { current_call = this; }

opencv_call::~opencv_call() { current_call = outer_; }

void opencv_call::add_error(const char* text) { error_ = text ? text : ""; }

void opencv_call::add_written(const char* text, std::size_t size) {
  // A runaway writer is not kept whole.
  if (written_.size() < 4096) written_.append(text, std::min<std::size_t>(size, 4096));
}

std::string opencv_call::said() const {
  std::string error = one_line(error_);
  if (!error.empty()) return error;
  // An exception's text as OpenCV writes it: "OpenCV(4.6.0) file:line:
  // error: (-2:Unspecified error) <reason> in function '<name>'".
  std::string written = one_line(written_);
  // From "error: (-2:Unspecified error) bad data in function 'f'" this takes "bad data"; without
  // both marks, or with nothing between them, the whole text is returned.
  std::size_t code = written.find("error: (");
  std::size_t start = code == std::string::npos ? code : written.find(") ", code);
  if (start != std::string::npos) {
    std::size_t end = written.find(" in function '", start);
    if (end != std::string::npos && end > start + 2) return written.substr(start + 2, end - start - 2);
  }
  return written;
}

}  // namespace morvane
