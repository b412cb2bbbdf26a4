#pragma once

// The files a YOLO root shares among its samples, read and rewritten as
// text: data.yaml (read with libyaml), darknet's obj.data, names files
// (classes.txt, obj.names) and list files (train.txt: a path a line).
// Rewritten, an absolute path naming the input root comes to name the
// output root, and every other byte stays as it was.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rescale/codec/yolo_label.h"

namespace morvane {

// What data.yaml declares that a run needs.
struct yolo_data_yaml {
  // names: a list, or a mapping of the ids 0 to n - 1 to names. Unset
  // where absent.
  std::optional<std::vector<std::string>> names;
  // nc, where present.
  std::optional<std::size_t> class_count;
  // kpt_shape: [K, D]; 0 and 0 where absent.
  int keypoints = 0;
  int keypoint_dims = 0;
  // task, "" where absent.
  std::string task;
  // path, where present and not null.
  std::optional<std::string> path;
  // train, val and test in the order the file has them, each with its
  // entries (one text, or a list of them) as written; null and empty
  // entries left out.
  std::vector<std::pair<std::string, std::vector<std::string>>> splits;
};

// The declarations of the data.yaml `file` whose bytes are `bytes`: its
// first document, which must be a mapping (an empty file declares
// nothing). Fails with an error of kind value naming the file, with line()
// and column() where libyaml locates the fault, where the bytes are not
// YAML (nor UTF-8), or where names, nc, kpt_shape ([K, 2] or [K, 3], K at
// least 1) or a split is not of its form.
yolo_data_yaml parse_data_yaml(std::string_view bytes, const std::filesystem::path& file);

// The label rules of a root with that data.yaml: its names' count (else
// nc's), kpt_shape, and oriented boxes where task is obb or `obb` says so
// (a caller that declares them otherwise).
yolo_label_rules label_rules_of(const yolo_data_yaml& data, bool obb = false);

// data.yaml's bytes with each scalar in a value's place (a mapping's value
// or a sequence's item, at any depth; never a key) that is an absolute path
// naming `in` (as moved_root_path tells) rewritten to name `out`, through
// the bytes libyaml says the scalar spans. A plain scalar stays plain and
// a quoted one keeps its quotes where the new text can be written that way
// (a plain one is double-quoted where it cannot, a double-quoted one is
// escaped); block scalars are left. Nothing else changes: comments, keys,
// line ends, the other scalars. Fails as parse_data_yaml fails.
std::string rewrite_data_yaml(std::string_view bytes, std::string_view in, std::string_view out,
                              const std::filesystem::path& file);

// The "key = value" lines of darknet's obj.data (train, valid, names,
// backup, ...), each key and value without the spaces around them, in
// their order; lines without "=" and comments ("#", ";") left out.
std::vector<std::pair<std::string, std::string>> obj_data_entries(std::string_view bytes);

// obj.data's bytes with each value naming `in` rewritten to name `out`,
// every other byte kept.
std::string rewrite_obj_data(std::string_view bytes, std::string_view in, std::string_view out);

// A list file's bytes (a path a line) with each line naming `in` rewritten
// to name `out`, every other byte kept (line ends included).
std::string rewrite_list_file(std::string_view bytes, std::string_view in, std::string_view out);

// The class names of a names file (classes.txt, obj.names): one a line,
// without its line end, the first line class 0; blank lines at the end
// are none.
std::vector<std::string> parse_names_file(std::string_view bytes);

}  // namespace morvane
