#include "rescale/system.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "rescale/store/file.h"
#include "tests/test_dirs.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::scratch_dir;
using testing::write_text;

// A lock that cannot be taken says why, in its own words: only another
// holder's lock reads as EWOULDBLOCK.
TEST(LockNow, KeepsTheSystemsReason) {
  scratch_dir dir;
  sys::descriptor first(sys::open_lock_file(dir / "lock", true));
  sys::descriptor second(sys::open_lock_file(dir / "lock", true));
  ASSERT_GE(first.get(), 0);
  ASSERT_GE(second.get(), 0);
  ASSERT_TRUE(sys::lock_now(first.get(), false));
  errno = 0;
  EXPECT_FALSE(sys::lock_now(second.get(), false));
  EXPECT_EQ(errno, EWOULDBLOCK);
  errno = 0;
  EXPECT_FALSE(sys::lock_now(-1, false));
  EXPECT_EQ(errno, EBADF);
}

TEST(RenameFile, ReplacesOrSaysWhy) {
  struct {
    const char* what;
    void (*arrange)(const fs::path& dir);
    int failure;
  } cases[] = {
      {"a new name", [](const fs::path&) {}, 0},
      {"over a file", [](const fs::path& dir) { write_text(dir / "to", "old"); }, 0},
      {"a source that is gone", [](const fs::path& dir) { fs::remove(dir / "from"); }, ENOENT},
      {"over a directory", [](const fs::path& dir) { fs::create_directory(dir / "to"); }, EISDIR},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    write_text(dir / "from", "new");
    c.arrange(dir.path());
    EXPECT_EQ(sys::rename_file(dir / "from", dir / "to"), c.failure) << c.what;
    if (c.failure == 0) {
      EXPECT_EQ(testing::read_text(dir / "to"), "new") << c.what;
    }
  }
}

// Two files of one size written at once are told apart, and a file is
// the same one under its new name and through an open descriptor.
TEST(FileIdentity, OneFileWhateverItsNameAndNoOther) {
  scratch_dir dir;
  write_text(dir / "a", "same");
  write_text(dir / "b", "same");
  std::optional<file_identity> a = identity_of(dir / "a");
  ASSERT_TRUE(a && identity_of(dir / "b"));
  EXPECT_NE(*a, *identity_of(dir / "b"));
  ASSERT_EQ(sys::rename_file(dir / "a", dir / "c"), 0);
  EXPECT_EQ(identity_of(dir / "c"), a);
  sys::descriptor open(sys::open_file(dir / "c", sys::read_flags));
  ASSERT_GE(open.get(), 0);
  EXPECT_TRUE(sys::still_named(open.get(), dir / "c"));
  EXPECT_FALSE(sys::still_named(open.get(), dir / "b"));
}

}  // namespace
}  // namespace morvane
