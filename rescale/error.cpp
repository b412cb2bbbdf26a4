/*
 * Turns failures into the library's errors and words their messages. The helpers and busy_error
 * all end in the one error constructor, which joins action, path and reason into the text of
 * what() and keeps each part for the caller to query. Of the two file_error overloads, the one
 * taking a std::error_code reduces it to an errno value and hands over to the other.
 */
#include "rescale/error.h"

#include <cerrno>
#include <system_error>

#include "rescale/system.h"

namespace morvane {

namespace {

// A library's text on one line: each line break, with the spaces around
// it, becomes one space, and none is left at either end.
std::string one_line(std::string_view text) {
  std::string line;
  bool pending_space = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      // No space is owed while the line is still empty. Otherwise it is added only once more text
      // comes, so "a\r\n  b" becomes "a b" and "a\n" stays "a".
      pending_space = !line.empty();
      continue;
    }
    if (pending_space) {
      if (c == ' ' || c == '\t') continue;
      line += ' ';
      pending_space = false;
    }
    line += c;
  }
  return line;
}

std::string message(std::string_view action, const std::filesystem::path& path,
                    std::string_view reason) {
  std::string text = "cannot ";
  text += action;
  // An empty path drops its leading space too, giving "cannot <action>: <reason>".
  if (!path.empty()) {
    text += ' ';
    text += display(path);
  }
  text += ": ";
  text += reason;
  return text;
}

}  // namespace

// The reason is folded twice, for what() and for reason(), so both are on one line; the action
// goes in as given.
error::error(error_kind kind, std::string_view action,
             const std::filesystem::path& path, std::string_view reason,
             int code, int line, int column, file_operation operation)
    : std::runtime_error(message(action, path, one_line(reason))),
      kind_(kind),
      action_(action),
      path_(path),
      reason_(one_line(reason)),
      code_(code),
      line_(line),
      column_(column),
      operation_(operation) {}

busy_error::busy_error(const std::filesystem::path& root,
                       const std::filesystem::path& lock_file)
    : error(error_kind::file, "lock output root", lock_file,
            "another run is writing " + display(root), EWOULDBLOCK),
      root_(root) {}

error file_error(std::string_view action, const std::filesystem::path& path,
                 int errno_code, file_operation operation) {
  return error(error_kind::file, action, path,
               std::generic_category().message(errno_code), errno_code, 0, 0, operation);
}

error file_error(std::string_view action, const std::filesystem::path& path,
                 const std::error_code& ec, file_operation operation) {
  // std::filesystem reports system errors in the system category; on POSIX
  // its values are errno values.
  int errno_code = ec.default_error_condition().value();
  return file_error(action, path, errno_code, operation);
}

std::string display(const std::filesystem::path& path) { return sys::path_bytes(path); }

}  // namespace morvane
