/*
 * Drives staged_file through its constructor and commit(). The constructor runs a callback that
 * pushes content into a sink, which goes to a temporary file; the content reaches the target path
 * with commit(). One test checks that the pieces come out whole and in order, the other that an
 * exception from the callback reaches the caller and leaves the target untouched.
 */
#include "rescale/store/file.h"

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_dirs.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::scratch_dir;
using testing::write_text;

// Pieces around the size a staged file gathers before writing (1 MiB):
// empty ones, small ones that fill it past the brim, one larger than it.
TEST(StagedFile, PiecesAreWrittenInOrderWhateverTheirSizes) {
  scratch_dir dir;
  const std::vector<std::size_t> sizes{0, 10, (std::size_t{1} << 20) - 5, 7, 0,
                                       (std::size_t{3} << 20) + 1, 1, 4096};
  std::string expected;
  // Each piece has a letter of its own, from 'a' for index 0 to 'h' for index 7, so a lost or
  // swapped piece changes the text.
  for (std::size_t i = 0; i < sizes.size(); ++i) expected += std::string(sizes[i], 'a' + i);
  staged_file staged(dir / "out.tmp", dir / "out.json", "shared file",
                     [&](const content_sink& sink) {
                       std::size_t at = 0;
                       for (std::size_t size : sizes) {
                         sink(std::string(expected, at, size));  // gone once handed over
                         at += size;
                       }
                     });
  EXPECT_FALSE(fs::exists(dir / "out.json"));
  staged.commit();
  EXPECT_EQ(read_text(dir / "out.json"), expected);
  EXPECT_FALSE(fs::exists(dir / "out.tmp"));
}

TEST(StagedFile, AWriterThatFailsLeavesNoTemporaryAndTheTargetAsItWas) {
  scratch_dir dir;
  write_text(dir / "out.json", "old");
  EXPECT_THROW(staged_file(dir / "out.tmp", dir / "out.json", "shared file",
                           [](const content_sink& sink) {
                             // Twice the 1 MiB gathered, so the exception comes when there is
                             // already content to clean up.
                             sink(std::string(std::size_t{2} << 20, 'x'));
                             sink("more");
                             throw std::runtime_error("the rewrite failed");
                           }),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(dir / "out.tmp"));
  EXPECT_EQ(read_text(dir / "out.json"), "old");
}

}  // namespace
}  // namespace morvane
