/*
 * Checks the compact holders of file names and file identities against plain expected values. Text
 * goes into a name_list through list_of and comes back through texts_of, so a name that is lost,
 * cut or moved shows as a difference between two vectors of strings. The same list feeds the
 * filter for annotation entries and the name_set built from it. The identity table is tested
 * apart, with keys of device and inode picked to collide if part of a key were dropped.
 */
#include "rescale/store/name_list.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rescale/error.h"
#include "rescale/run/identity_table.h"
#include "rescale/store/layout.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Names the pool holds without ".xml" and names it holds whole, mixed.
const std::vector<std::string> listing = {"a.xml", "b", ".xml", "c.XML", "d.xml.xml",
                                          "e.xm",  "",  "f.jpg", "g.xml"};

// Fills the list by push_back alone, one name at a time. u8path reads the text as UTF-8 on each
// platform, the counterpart of u8string() in texts_of.
name_list list_of(const std::vector<std::string>& names) {
  name_list list;
  for (const std::string& name : names) list.push_back(fs::u8path(name));
  return list;
}

// Copies each name out as UTF-8 text while the loop stands on it, so the result holds nothing of
// the list.
std::vector<std::string> texts_of(const name_list& list) {
  std::vector<std::string> texts;
  for (const fs::path& name : list) texts.push_back(name.u8string());
  return texts;
}

TEST(NameList, GivesBackEachNameInOrder) {
  name_list list = list_of(listing);
  ASSERT_EQ(list.size(), listing.size());
  EXPECT_EQ(texts_of(list), listing);
  for (std::size_t i = 0; i < listing.size(); ++i) {
    // Indexing is checked on its own, since texts_of reaches the names only by iterating.
    EXPECT_EQ(list[i].u8string(), listing[i]) << i;
  }
  EXPECT_TRUE(name_list().empty());
}

TEST(NameList, KeepIfKeepsTheOrderAndTheTextOfWhatItKeeps) {
  struct {
    const char* name;
    std::vector<bool> keep;  // one per name of `listing`
  } cases[] = {
      {"all", {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"none", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"the first out", {0, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"every other", {1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {"the others", {0, 1, 0, 1, 0, 1, 0, 1, 0}},
      {"the last only", {0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    name_list list = list_of(listing);
    std::size_t at = 0;
    // `at` counts the calls, so the predicate must be asked once per name, front to back; a call
    // skipped or repeated would pair a name with the wrong flag. The return value is the number of
    // names dropped.
    std::size_t dropped = list.keep_if([&](const fs::path& name) {
      EXPECT_EQ(name.u8string(), listing[at]) << c.name;
      return c.keep[at++];
    });
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < listing.size(); ++i) {
      if (c.keep[i]) expected.push_back(listing[i]);
    }
    // For "every other", indexes 0, 2, 4, 6 and 8 stay, so 5 of 9 are expected and 4 dropped.
    EXPECT_EQ(dropped, listing.size() - expected.size()) << c.name;
    EXPECT_EQ(texts_of(list), expected) << c.name;
    list.push_back("h.xml");  // the pool goes on where the kept names end
    expected.push_back("h.xml");
    EXPECT_EQ(texts_of(list), expected) << c.name;
  }
}

TEST(AnnotationNames, XmlOnlyKeepsTheXmlNamesThatAreNotHidden) {
  name_list names = list_of({"a.xml", ".DS_Store", "._a.xml", "b.XML", "classes.txt", ".xml",
                             "c.d.xml", "d.xml"});
  // The five dropped are .DS_Store, ._a.xml, b.XML, classes.txt and .xml: the ending is matched
  // with its case, and a leading dot hides a name even when it ends in .xml.
  EXPECT_EQ(keep_annotation_names(names), 5u);
  std::vector<std::string> kept;
  for (const fs::path& name : names) kept.push_back(name.u8string());
  EXPECT_EQ(kept, (std::vector<std::string>{"a.xml", "c.d.xml", "d.xml"}));
  EXPECT_EQ(left_out_note(5), "left out 5 entries of Annotations/ not named .xml or hidden");
  EXPECT_EQ(left_out_note(1), "left out 1 entry of Annotations/ not named .xml or hidden");
}

// A failure names the entry as listed where it names the "<base>.xml" that
// an entry of another name is read as; the rest as it was.
TEST(AnnotationNames, AFailureNamesTheEntryAsListed) {
  const fs::path annotations = fs::u8path("r") / "Annotations";
  const fs::path images = fs::u8path("r") / "JPEGImages";
  const std::string gone = "No such file or directory";
  struct {
    const char* entry;
    fs::path path;
    fs::path told_path;
    std::string told_reason;
  } cases[] = {
      {".DS_Store", annotations / ".DS_Store.xml", annotations / ".DS_Store",
       gone + " (read as .DS_Store.xml)"},
      {"classes.txt", annotations / "classes.xml", annotations / "classes.txt",
       gone + " (read as classes.xml)"},
      {"a.xml", annotations / "a.xml", annotations / "a.xml", gone},
      {"._a.xml", annotations / "._a.xml", annotations / "._a.xml", gone},
      {".DS_Store", images / ".DS_Store.jpg", images / ".DS_Store.jpg", gone},
  };
  for (const auto& c : cases) {
    // Code, line and column get three different numbers, so that two of them swapped in the copy
    // would show.
    error e(error_kind::file, "read annotation", c.path, gone, 2, 3, 4);
    error told = named_as_listed(e, fs::u8path(c.entry));
    EXPECT_EQ(told.path(), c.told_path) << c.entry;
    EXPECT_EQ(told.reason(), c.told_reason) << c.entry;
    EXPECT_EQ(told.action(), "read annotation") << c.entry;
    EXPECT_EQ(told.kind(), error_kind::file) << c.entry;
    EXPECT_EQ(std::vector<int>({told.code(), told.line(), told.column()}),
              std::vector<int>({2, 3, 4}))
        << c.entry;
  }
}

TEST(NameSet, HoldsExactlyItsNames) {
  // Given unsorted, so a lookup cannot lean on the caller's order. The misses below include a stem
  // (c), a prefix (a.pn) and a longer name (a.png.png) of names held.
  name_set set(list_of({"b.png", "a.png", "a", "c.xml", "ab.png"}));
  struct {
    const char* name;
    bool held;
  } cases[] = {{"a.png", true}, {"b.png", true}, {"a", true},       {"c.xml", true},
               {"ab.png", true}, {"c", false},   {"a.pn", false},   {"a.png.png", false},
               {"", false},      {"b", false},   {"0.png", false},  {"z.png", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(set.contains(fs::u8path(c.name).native()), c.held) << c.name;
  }
  EXPECT_FALSE(name_set().contains(fs::path("a").native()));
  EXPECT_TRUE(name_set().empty());
}

struct size_only {
  std::uint64_t size;
};

TEST(IdentityTable, TellsFilesApartByDeviceAndEveryInodeBit) {
  identity_table<size_only> table;
  struct {
    std::uint64_t device, inode;
    // 7 and 7 + 2^32 agree in their low 32 bits, so a key cut to 32 bits would merge entries 0 and
    // 2. Inode 0 and the inode with every bit set are ordinary keys too, not marks for a free
    // slot.
    std::size_t entry;
  } files[] = {{1, 7, 0}, {2, 7, 1}, {1, 7 + (1ull << 32), 2}, {1, 0, 3}, {3, ~0ull, 4}};
  for (const auto& f : files) table.put(f.device, f.inode, f.entry, {f.entry * 10});
  for (const auto& f : files) {
    auto found = table.find(f.device, f.inode);
    ASSERT_TRUE(found) << f.entry;
    EXPECT_EQ(found->entry, f.entry);
    EXPECT_EQ(found->value.size, f.entry * 10);
  }
  EXPECT_FALSE(table.find(1, 8));
  // This inode is held under device 1 and device 2 is held with inode 7, but the pair is not, so
  // both halves must match.
  EXPECT_FALSE(table.find(2, 7 + (1ull << 32)));
  EXPECT_FALSE(table.find(4, 7));
  // A second put on the same key replaces both entry and value; device 2 with the same inode keeps
  // its own.
  table.put(1, 7, 9, {90});  // tied afresh
  EXPECT_EQ(table.find(1, 7)->entry, 9u);
  EXPECT_EQ(table.find(1, 7)->value.size, 90u);
  EXPECT_EQ(table.find(2, 7)->entry, 1u);
}

TEST(IdentityTable, FindsEveryFilePastWhatWasReserved) {
  struct nothing {};
  identity_table<nothing> table;
  // Far below the 50000 puts that follow, so the table has to grow and still find what it took in
  // before.
  table.reserve(100);
  constexpr std::uint64_t count = 50000;
  // Inodes close together and far apart, as file systems give them.
  auto inode_of = [](std::uint64_t i) { return i % 2 ? i : i * 4096 + 12; };
  for (std::uint64_t i = 0; i < count; ++i) table.put(5, inode_of(i), i, {});
  for (std::uint64_t i = 0; i < count; ++i) {
    auto found = table.find(5, inode_of(i));
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(found->entry, i);
  }
  // Both misses lie just past what was put: 50001 is the next odd inode after 49999, and count *
  // 4096 + 12 is what i = 50000 would have given.
  EXPECT_FALSE(table.find(5, count + 1));
  EXPECT_FALSE(table.find(5, count * 4096 + 12));
  EXPECT_FALSE(table.find(6, inode_of(1)));
}

}  // namespace
}  // namespace morvane
