/*
 * Checks a 64-bit hash against fixed values, the shard given to sample base names, and whole runs
 * limited to one shard. run_shard makes such a run and returns its progress lines, from which the
 * split test reads what the shard took. That test runs the four shards one after another into the
 * same output directory.
 */
#include "rescale/run/shard.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rescale/error.h"
#include "rescale/run/run.h"
#include "rescale/run_options.h"
#include "tests/test_dirs.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::scratch_dir;
using testing::write_test_dataset;
using testing::write_text;

TEST(Fnv1a64, GivesThePublishedValues) {
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ull);
}

// The split is part of the interface: a version that moves any of these
// samples to another shard breaks runs whose shards were made by an older
// one.
TEST(ShardOf, KeepsEveryBaseNameInItsShard) {
  // The columns of a row agree as remainders of one number: for 000005, 494 and 14 both leave 2
  // when divided by 4, the value under of_4. Names with dots are whole base names here, with no
  // extension to strip.
  struct {
    const char* base;
    unsigned of_2, of_4, of_16, of_1000;
  } cases[] = {
      {"000005", 0, 2, 14, 494},      {"2008_000008", 0, 0, 8, 808},
      {"raccoon-1", 0, 0, 12, 420},   {"street-01", 0, 2, 14, 358},
      {"park-03", 1, 1, 5, 437},      {"s0000", 0, 2, 2, 474},
      {"s0001", 1, 1, 5, 685},        {"a.b", 0, 0, 12, 4},
      {"caf\xc3\xa9", 1, 1, 9, 713},  {".hidden", 1, 1, 5, 941},
  };
  for (const auto& c : cases) {
    // u8path reads the bytes as UTF-8 on every platform, so the accented name does not depend on
    // the local code page.
    const fs::path base = fs::u8path(c.base);
    EXPECT_EQ(shard_of(base, 1), 0u) << c.base;
    EXPECT_EQ(shard_of(base, 2), c.of_2) << c.base;
    EXPECT_EQ(shard_of(base, 4), c.of_4) << c.base;
    EXPECT_EQ(shard_of(base, 16), c.of_16) << c.base;
    EXPECT_EQ(shard_of(base, 1000), c.of_1000) << c.base;
  }
}

std::vector<std::string> run_shard(const fs::path& in, const fs::path& out, unsigned index,
                                   unsigned count) {
  std::vector<std::string> lines;
  // resize_dataset finishes before the return, so the callback's reference to lines stays valid
  // throughout.
  run_options options;
  options.shard = shard_spec{index, count};
  options.print_line = [&](const std::string& line) { lines.push_back(line); };
  resize_dataset(in, out, 0.5, options);
  return lines;
}

TEST(ResizeDataset, ShardsSplitTheListingByBaseName) {
  scratch_dir dir;
  write_test_dataset(dir / "in", {"000005", "park-03", "s0000", "s0001", ".hidden"});
  // Shares street-01's base name, and so its shard (2 of 4), and its files.
  write_test_dataset(dir / "in", {"street-01"});
  write_text(dir / "in" / "Annotations" / "street-01.orig", "");
  // Shards 0 and 3 own none of these names and must print nothing at all.
  std::map<unsigned, std::vector<std::string>> expected = {
      {0, {}},
      {1, {"park-03.xml", "s0001.xml", ".hidden.xml"}},
      {2, {"000005.xml", "s0000.xml", "street-01.orig", "street-01.xml"}},
      {3, {}}};
  for (auto& [index, names] : expected) {
    std::vector<std::string> lines = run_shard(dir / "in", dir / "out", index, 4);
    std::vector<std::string> printed;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The total is the shard's own share, not the whole listing: shard 2 counts 1/4 to 4/4
      // although there are seven entries.
      std::string prefix = std::to_string(i + 1) + "/" + std::to_string(names.size()) + " ";
      ASSERT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
      // The name lies between the prefix and the first colon. In a line starting "1/3
      // park-03.xml:" the colon is at 15 and the prefix is 4 long, so 11 characters are taken.
      printed.push_back(lines[i].substr(prefix.size(), lines[i].find(':') - prefix.size()));
    }
    // Sorting both sides leaves the order of work within a shard free; only the numbering must be
    // sequential.
    std::sort(printed.begin(), printed.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(printed, names) << "shard " << index;
  }
}

TEST(ResizeDataset, RefusesAShardThatDoesNotExistBeforeTouchingAnything) {
  scratch_dir dir;
  write_test_dataset(dir / "in", {"a"});
  // Indexes start at 0, so 4 of 4 is the first one past the end, and a count of 0 leaves no valid
  // index.
  for (shard_spec shard : {shard_spec{4, 4}, shard_spec{0, 0}}) {
    run_options options;
    options.shard = shard;
    try {
      resize_dataset(dir / "in", dir / "out", 0.5, options);
      ADD_FAILURE() << shard.index << "/" << shard.count << " was taken";
    } catch (const error& e) {
      EXPECT_EQ(e.kind(), error_kind::refused);
      EXPECT_EQ(std::string(e.what()), "cannot take shard " + std::to_string(shard.index) +
                                           " of " + std::to_string(shard.count) +
                                           ": there is no such shard");
    }
    // The refusal must come before the output directory is created.
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

}  // namespace
}  // namespace morvane
