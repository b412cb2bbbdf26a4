/*
 * Checks that an error turns a line break and the whitespace around it into one space, and drops
 * it at either end.
 */
#include "rescale/error.h"

#include <string>

#include <gtest/gtest.h>

namespace morvane {
namespace {

TEST(Error, ReadsAsOneLineWhateverTheReasonSaid) {
  struct {
    const char* reason;
    const char* expected;
  } cases[] = {
      {"plain", "plain"},
      {"Input is not proper UTF-8, indicate encoding !\nBytes: 0xFF 0xFE",
       "Input is not proper UTF-8, indicate encoding ! Bytes: 0xFF 0xFE"},
      {"first \r\n  second\n", "first second"},
      {"\nleading and\n\n\ntrailing\n\n", "leading and trailing"},
      {"tab\n\tindented", "tab indented"},
  };
  for (const auto& c : cases) {
    error e(error_kind::xml, "parse annotation", "a.xml", c.reason);
    EXPECT_EQ(e.reason(), c.expected) << c.reason;
    // what() is built from the cleaned reason too: "first \r\n  second\n" ends the message as
    // "first second".
    EXPECT_EQ(std::string(e.what()), std::string("cannot parse annotation a.xml: ") + c.expected)
        << c.reason;
  }
}

}  // namespace
}  // namespace morvane
