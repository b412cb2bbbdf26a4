/*
 * Checks how dataset description files are read and how paths in them move from an input root to
 * an output root. below_root decides whether a path lies under a root, and the tests hold the
 * rewriters for data.yaml, obj.data and list files to that same rule while the surrounding text
 * must stay byte for byte. The parsing tests follow a description into yolo_data_yaml and on to
 * label rules, and check what is refused and with which message.
 */
#include "rescale/codec/yolo_paths.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rescale/error.h"
#include "rescale/root_path.h"

namespace morvane {
namespace {

// A match has to end at a separator or at the end of the text: /data/in2 begins with the
// characters of /data/in but names another folder. Paths are compared as written, so ./data/in
// does not match.
TEST(RootPath, TheRootIsAPathPrefixNotAStringPrefix) {
  struct row {
    const char* text;
    const char* root;
    const char* below;  // nullptr: does not name the root
  };
  // What remains keeps its leading separator, even when the root is given with a trailing one:
  // /data/in/x under /data/in/ leaves /x. An empty remainder means the root itself, which differs
  // from no match.
  const row rows[] = {
      {"/data/in", "/data/in", ""},
      {"/data/in/images/a.jpg", "/data/in", "/images/a.jpg"},
      {"/data/in/", "/data/in", "/"},
      {"/data/in/x", "/data/in/", "/x"},
      {"/data/in2", "/data/in", nullptr},
      {"/data/in2/x", "/data/in", nullptr},
      {"/data/i", "/data/in", nullptr},
      {"data/in/x", "/data/in", nullptr},
      {"./data/in", "/data/in", nullptr},
      {"", "/data/in", nullptr},
      {"/data/x", "/", "/data/x"},
  };
  for (const row& r : rows) {
    std::optional<std::string_view> below = below_root(r.text, r.root);
    // Tests the pointer, not the text, so the expected empty string still goes to the branch
    // below.
    if (!r.below) {
      EXPECT_FALSE(below) << r.text << " under " << r.root;
    } else {
      // Has to stop the test on failure, because the next line dereferences the optional.
      ASSERT_TRUE(below) << r.text << " under " << r.root;
      EXPECT_EQ(*below, r.below) << r.text << " under " << r.root;
    }
  }
  // Joining /out/ and /a must give a single separator, and a root with a trailing one must still
  // match a path without it.
  EXPECT_EQ(moved_root_path("/data/in/a", "/data/in", "/out/"), "/out/a");
  EXPECT_EQ(moved_root_path("/data/in", "/data/in/", "/out"), "/out");
}

// Only values that name the input root change; comments, keys, line ends, quoting style and
// spacing are expected back as they were.
TEST(YoloPaths, DataYamlNamesTheOutputWhereItNamedTheInput) {
  struct row {
    const char* name;
    std::string input;
    std::string output;
    // Rows that leave out the fourth value get this output root; two rows set their own to force
    // quoting or escaping.
    const char* out = "/data/out";
  };
  // Collects near misses: longer folder names that start alike, in plain and quoted form, and a
  // key that names the input itself.
  const std::string untouched =
      "# a root\r\npath: /data/in2  # another root\r\ntrain: images/train\r\n"
      "val: /data/inside/val\r\nnames:\r\n  0: \xe7\x8c\xab\r\n  1: '/data/in2'\r\n"
      "/data/in: key\r\n";
  // In the row with characters of several bytes, two characters take five bytes, so a position
  // counted in characters would cut three bytes too early if used as a byte offset. An output
  // holding a space and # has to be quoted, since YAML would read the rest as a comment. In single
  // quotes, a quote is written twice.
  const row rows[] = {
      {"nothing names the input", untouched, untouched},
      {"path, its comment kept", "path: /data/in  # root\r\ntrain: images/train\r\n",
       "path: /data/out  # root\r\ntrain: images/train\r\n"},
      {"a trailing separator kept", "path: /data/in/\n", "path: /data/out/\n"},
      {"quotes kept", "path: '/data/in/sub'\ntrain: \"/data/in/images/train\"\n",
       "path: '/data/out/sub'\ntrain: \"/data/out/images/train\"\n"},
      {"in lists, flow and block",
       "train: [/data/in/images/a, images/b]\nval:\n  - /data/in/images/v # v\n  - x\n",
       "train: [/data/out/images/a, images/b]\nval:\n  - /data/out/images/v # v\n  - x\n"},
      {"keys are not values", "/data/in: /data/in\n", "/data/in: /data/out\n"},
      {"after characters of several bytes", "names: ['\xc3\xa9\xe7\x8c\xab']\npath: /data/in\n",
       "names: ['\xc3\xa9\xe7\x8c\xab']\npath: /data/out\n"},
      {"after a byte order mark", "\xef\xbb\xbfpath: /data/in\n", "\xef\xbb\xbfpath: /data/out\n"},
      {"an anchor and a tag kept, the alias left", "a: &p !!str /data/in\nb: *p\n",
       "a: &p !!str /data/out\nb: *p\n"},
      {"escapes written anew", "path: \"/data/in/\\u00e9\"\n", "path: \"/data/out/\xc3\xa9\"\n"},
      {"a plain scalar quoted where the output cannot be plain", "path: /data/in\n",
       "path: \"/data/o #ut\"\n", "/data/o #ut"},
      {"single quotes doubled", "path: '/data/in'\n", "path: '/data/o''ut'\n", "/data/o'ut"},
      {"block scalars left", "path: |\n  /data/in\n", "path: |\n  /data/in\n"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(rewrite_data_yaml(r.input, "/data/in", r.out, "data.yaml"), r.output) << r.name;
  }
}

// Splits keep the order of the document, val before train here, and a single path becomes a list
// of one.
TEST(YoloPaths, ReadsWhatDataYamlDeclares) {
  yolo_data_yaml data = parse_data_yaml(
      "path: /data/in\nval: images/val  # first\ntrain: [images/a, images/b]\ntest:\n"
      "kpt_shape: [17, 3]\ntask: pose\nnames:\n  0: person\n  1: \xe7\x8c\xab\n",
      "data.yaml");
  // names is optional and dereferenced on the next line, so a missing value must end the test
  // first.
  ASSERT_TRUE(data.names);
  EXPECT_EQ(*data.names, (std::vector<std::string>{"person", "\xe7\x8c\xab"}));
  EXPECT_EQ(data.path, "/data/in");
  EXPECT_EQ(data.task, "pose");
  EXPECT_EQ(data.keypoints, 17);
  EXPECT_EQ(data.keypoint_dims, 3);
  ASSERT_EQ(data.splits.size(), 3u);
  EXPECT_EQ(data.splits[0].first, "val");
  EXPECT_EQ(data.splits[0].second, (std::vector<std::string>{"images/val"}));
  EXPECT_EQ(data.splits[1].second, (std::vector<std::string>{"images/a", "images/b"}));
  // A split key without a value is still recorded, with no paths.
  EXPECT_TRUE(data.splits[2].second.empty());
  yolo_label_rules rules = label_rules_of(data);
  // No nc is given here, so the count comes from the two names.
  EXPECT_EQ(rules.class_count, 2u);
  EXPECT_EQ(rules.keypoints, 17);
  EXPECT_FALSE(rules.oriented);

  yolo_data_yaml obb = parse_data_yaml("task: obb\nnc: 3\nnames: [a, b, c]\n", "data.yaml");
  EXPECT_TRUE(label_rules_of(obb).oriented);
  EXPECT_EQ(label_rules_of(parse_data_yaml("nc: 5\n", "data.yaml")).class_count, 5u);
  // With neither names nor nc the count stays unset, which is different from a count of 0.
  EXPECT_FALSE(label_rules_of(parse_data_yaml("", "data.yaml")).class_count);
  // The second argument turns on the oriented form where the description declares no task.
  EXPECT_TRUE(label_rules_of(parse_data_yaml("nc: 5\n", "data.yaml"), true).oriented);
}

// Each refusal must be an error of kind value whose message starts with the name of the file that
// was read.
TEST(YoloPaths, RefusesADataYamlNotOfItsForm) {
  // Ten levels of ten aliases each: 10^10 nodes in a few hundred bytes.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level multiplies the one before by ten: a0 is a list of 10 scalars, 11 nodes, a1 stands
  // for 111 and a5 for 1,111,111, already over the limit of 1000000 while the text stays short.
  for (int level = 1; level <= 10; ++level) {
    const std::string below = "*a" + std::to_string(level - 1);
    laughs += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) laughs += (i ? ", " : "") + below;
    laughs += "]\n";
  }
  struct row {
    const char* input;
    // nullptr where just the start of the message is checked, as for the unclosed list and the
    // invalid byte.
    const char* reason;
    int line;
  };
  const row rows[] = {
      {"names: [a, b\n", nullptr, 2},
      {"- a\n- b\n", "not a mapping of keys to values", 0},
      {"names: {0: a, 2: b}\n", "names: 2 classes need the ids 0 to 1, not 2", 0},
      {"names: {0: a, x: b}\n", "names: the id \"x\" is not a whole number from 0", 0},
      {"names: a\n", "names: neither a list nor a mapping of ids to names", 0},
      {"kpt_shape: [17, 4]\n", "kpt_shape: not [K, 2] or [K, 3] with K from 1", 0},
      {"kpt_shape: 17\n", "kpt_shape: not [K, 2] or [K, 3] with K from 1", 0},
      {"nc: -1\n", "nc: \"-1\" is not a whole number from 0", 0},
      {"train: {a: b}\n", "train: neither a path nor a list of paths", 0},
      {"path: \xff\n", nullptr, 1},
      {laughs.c_str(), "more than 1000000 nodes, aliases' included", 0},
  };
  for (const row& r : rows) {
    try {
      parse_data_yaml(r.input, "data.yaml");
      ADD_FAILURE() << r.input << " was taken";
    } catch (const error& e) {
      EXPECT_EQ(e.kind(), error_kind::value) << r.input;
      EXPECT_EQ(e.line(), r.line) << r.input << ": " << e.what();
      if (r.reason) {
        EXPECT_EQ(e.what(), std::string("cannot read dataset description data.yaml: ") + r.reason)
            << r.input;
      } else {
        // rfind from position 0 can match only at the start, so this is a test for the prefix.
        EXPECT_EQ(std::string(e.what()).rfind("cannot read dataset description data.yaml: ", 0), 0u)
            << e.what();
      }
    }
  }
}

// In obj.data just the value after the equals sign is replaced; the spaces around it, the line
// ends and the commented line stay.
TEST(YoloPaths, ObjDataAndListFilesNameTheOutputWhereTheyNamedTheInput) {
  const std::string obj_data =
      "classes= 2\ntrain  = /data/in/train.txt\r\nvalid = data/valid.txt\n"
      "names = /data/in/obj.names \nbackup = /data/in2/backup/\n# train = /data/in/x\n";
  EXPECT_EQ(rewrite_obj_data(obj_data, "/data/in", "/data/out"),
            "classes= 2\ntrain  = /data/out/train.txt\r\nvalid = data/valid.txt\n"
            "names = /data/out/obj.names \nbackup = /data/in2/backup/\n# train = /data/in/x\n");
  EXPECT_EQ(rewrite_obj_data(obj_data, "/elsewhere", "/data/out"), obj_data);
  std::vector<std::pair<std::string, std::string>> entries = obj_data_entries(obj_data);
  // Six lines give five entries, as the comment is skipped. Keys and values come back without the
  // spaces or carriage return around them.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"train", "/data/in/train.txt"}));
  EXPECT_EQ(entries[3], (std::pair<std::string, std::string>{"names", "/data/in/obj.names"}));

  // Covers both kinds of line end, a blank line and a last line with no line end that is the root
  // itself.
  const std::string list = "/data/in/obj/a.jpg\r\n/data/in2/b.jpg\n./c.jpg\n\n/data/in";
  EXPECT_EQ(rewrite_list_file(list, "/data/in", "/data/out"),
            "/data/out/obj/a.jpg\r\n/data/in2/b.jpg\n./c.jpg\n\n/data/out");
  // /data/i is a string prefix of several lines but a path prefix of none, so nothing may change.
  EXPECT_EQ(rewrite_list_file(list, "/data/i", "/data/out"), list);
}

// Blank lines at the end are dropped, but one in the middle is kept as an empty name: without it,
// b would slide from index 2 to 1.
TEST(YoloPaths, NamesFilesHoldANameALine) {
  EXPECT_EQ(parse_names_file("cat\r\ndog\n\n \n"), (std::vector<std::string>{"cat", "dog"}));
  EXPECT_EQ(parse_names_file("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(parse_names_file("").empty());
}

}  // namespace
}  // namespace morvane
