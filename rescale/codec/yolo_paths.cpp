/*
 * Reads the files that describe a dataset (a YAML description, key = value entries, path lists and
 * class names) and rewrites the root paths in them without reformatting the rest. YAML is parsed
 * through libyaml events into a tree whose nodes remember where they stood in the text. Reading
 * picks known keys out of that tree, while rewriting turns it into byte edits spliced into the
 * original bytes, so comments and layout survive. The line-based files use the same splice, with
 * moved_root_path deciding for each value whether it changes.
 */
#include "rescale/codec/yolo_paths.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <new>

#include <yaml.h>

#include "rescale/error.h"
#include "rescale/number_text.h"
#include "rescale/root_path.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// A node of a YAML document, with the characters it spans in the file.
struct yaml_tree_node {
  // Positions are meaningful only for a node read in place. A copy made for an alias keeps those
  // of the node it was copied from, which `from_alias` marks.
  enum class kind { scalar, sequence, mapping } type = kind::scalar;
  std::string value;
  yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
  std::size_t start = 0;  // libyaml's marks: characters, not bytes
  std::size_t end = 0;
  bool from_alias = false;
  std::string anchor;  // a collection's, registered once it is read
  std::size_t nodes = 1;  // this one and every one under it
  std::vector<yaml_tree_node> children;  // a mapping's keys and values in turn
};

// yaml_parser_delete frees what the parser holds but not the struct itself, which came from new.
struct parser_deleter {
  void operator()(yaml_parser_t* parser) const {
    yaml_parser_delete(parser);
    delete parser;
  }
};

[[noreturn]] void refuse(const fs::path& file, const std::string& what, int line = 0,
                         int column = 0) {
  throw error(error_kind::value, "read dataset description", file, what, 0, line, column);
}

// Every document of `bytes`, as libyaml reads them.
std::vector<yaml_tree_node> documents_of(std::string_view bytes, const fs::path& file) {
  std::unique_ptr<yaml_parser_t, parser_deleter> parser(new yaml_parser_t);
  if (!yaml_parser_initialize(parser.get())) {
    // Released past the deleter, which would otherwise call yaml_parser_delete on a parser that
    // was never initialised.
    delete parser.release();
    throw std::bad_alloc();
  }
  // Fixed in advance so that libyaml does not detect the encoding itself. character_offsets counts
  // UTF-8 characters, and its table must match libyaml's marks.
  yaml_parser_set_encoding(parser.get(), YAML_UTF8_ENCODING);
  // libyaml reads from this memory without copying it, so `bytes` must stay alive until parsing
  // ends.
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                               bytes.size());
  std::vector<yaml_tree_node> documents;
  std::vector<yaml_tree_node> open;  // the collections being read, outermost first
  std::map<std::string, yaml_tree_node> anchors;
  // Aliases copy what they name: a few lines can name billions of nodes.
  constexpr std::size_t most_nodes = 1000000;
  std::size_t nodes = 0;
  // Puts a finished node where it belongs: under the innermost open collection, or among the
  // documents when none is open. Collections arrive here only when they close, after their
  // children.
  auto add = [&](yaml_tree_node node, const yaml_char_t* anchor) {
    // An alias counts for everything it copies: one that names a list of three scalars adds 4.
    // Other nodes add 1, as their children were already counted on their own.
    nodes += node.from_alias ? node.nodes : 1;
    if (nodes > most_nodes) {
      refuse(file, "more than " + std::to_string(most_nodes) + " nodes, aliases' included");
    }
    // A later anchor of the same name replaces the earlier one, so an alias gets the latest node
    // before it.
    if (anchor) anchors[reinterpret_cast<const char*>(anchor)] = node;
    if (open.empty()) {
      documents.push_back(std::move(node));
    } else {
      open.back().children.push_back(std::move(node));
    }
  };
  for (bool done = false; !done;) {
    yaml_event_t event;
    if (!yaml_parser_parse(parser.get(), &event)) {
      // The mark counts lines and columns from 0; the message and the error count from 1.
      const yaml_mark_t& mark = parser->problem_mark;
      std::string what = parser->problem ? parser->problem : "not YAML";
      if (parser->context) what = std::string(parser->context) + ": " + what;
      const int line = static_cast<int>(mark.line) + 1;
      const int column = static_cast<int>(mark.column) + 1;
      refuse(file,
             what + " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")",
             line, column);
    }
    // Frees the event on every way out of this round, including a refusal thrown by `add`. It is
    // made only after a successful parse.
    std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> held(&event, yaml_event_delete);
    yaml_tree_node node;
    node.start = event.start_mark.index;
    node.end = event.end_mark.index;
    switch (event.type) {
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      case YAML_SCALAR_EVENT:
        // Assigned with its length, since a scalar may hold a NUL character, written "\0" in
        // double quotes.
        node.value.assign(reinterpret_cast<const char*>(event.data.scalar.value),
                          event.data.scalar.length);
        node.style = event.data.scalar.style;
        add(std::move(node), event.data.scalar.anchor);
        break;
      case YAML_ALIAS_EVENT: {
        auto found = anchors.find(reinterpret_cast<const char*>(event.data.alias.anchor));
        if (found != anchors.end()) node = found->second;
        // Set after the copy above, which would overwrite it.
        node.from_alias = true;
        add(std::move(node), nullptr);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        node.type = event.type == YAML_SEQUENCE_START_EVENT ? yaml_tree_node::kind::sequence
                                                            : yaml_tree_node::kind::mapping;
        if (const yaml_char_t* anchor = event.type == YAML_SEQUENCE_START_EVENT
                                            ? event.data.sequence_start.anchor
                                            : event.data.mapping_start.anchor) {
          node.anchor = reinterpret_cast<const char*>(anchor);
        }
        // Kept aside rather than added, because its children, its end and its node count are not
        // known until the matching end event.
        open.push_back(std::move(node));
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        yaml_tree_node closed = std::move(open.back());
        open.pop_back();
        closed.end = event.end_mark.index;
        // Each child already holds its own total, so one level is enough: a list of two scalars
        // gets 1 + 1 + 1 = 3.
        for (const yaml_tree_node& child : closed.children) closed.nodes += child.nodes;
        // Copied out first, since `closed` is moved into the call that also needs the anchor's
        // characters.
        const std::string anchor = closed.anchor;
        add(std::move(closed),
            anchor.empty() ? nullptr : reinterpret_cast<const yaml_char_t*>(anchor.c_str()));
        break;
      }
      // Stream and document starts and document ends carry nothing needed: a document's root is
      // recognised by `open` being empty.
      default:
        break;
    }
  }
  return documents;
}

// Only a plain scalar can be null: a quoted "null" or "" is a text, and the style is what tells
// them apart.
bool is_null(const yaml_tree_node& node) {
  if (node.type != yaml_tree_node::kind::scalar || node.style != YAML_PLAIN_SCALAR_STYLE) {
    return false;
  }
  return node.value.empty() || node.value == "~" || node.value == "null" ||
         node.value == "Null" || node.value == "NULL";
}

// The style is not looked at, so a quoted "80" counts as 80, and so does 80.0. Up to 1e15 a double
// holds whole numbers exactly, so the cast loses nothing.
std::optional<long long> integer_of(const yaml_tree_node& node) {
  if (node.type != yaml_tree_node::kind::scalar) return std::nullopt;
  std::optional<double> value = parse_decimal(node.value);
  if (!value || !std::isfinite(*value) || *value != std::trunc(*value) || std::fabs(*value) > 1e15) {
    return std::nullopt;
  }
  return static_cast<long long>(*value);
}

// Returns the names with their class id as index, from a list in its own order or from a mapping
// of ids in whatever order it is written.
std::vector<std::string> names_of(const yaml_tree_node& node, const fs::path& file) {
  std::vector<std::string> names;
  if (node.type == yaml_tree_node::kind::sequence) {
    for (const yaml_tree_node& item : node.children) {
      if (item.type != yaml_tree_node::kind::scalar) refuse(file, "names: a name is not a text");
      names.push_back(item.value);
    }
    return names;
  }
  if (node.type != yaml_tree_node::kind::mapping) {
    refuse(file, "names: neither a list nor a mapping of ids to names");
  }
  // Ordered by id, which sorts the entries and lets the loop further down find a gap by counting.
  std::map<long long, std::string> by_id;
  for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
    std::optional<long long> id = integer_of(node.children[i]);
    if (!id || *id < 0) refuse(file, "names: the id \"" + node.children[i].value + "\" is not a whole number from 0");
    if (node.children[i + 1].type != yaml_tree_node::kind::scalar) {
      refuse(file, "names: the name of id " + std::to_string(*id) + " is not a text");
    }
    // emplace keeps the first entry and reports the second, so a repeated id is refused instead of
    // silently dropped.
    if (!by_id.emplace(*id, node.children[i + 1].value).second) {
      refuse(file, "names: the id " + std::to_string(*id) + " is named twice");
    }
  }
  long long next = 0;
  for (const auto& [id, name] : by_id) {
    // Ids 0 and 2 stop here at the second entry, where 1 was expected: a gap would shift every
    // later name to a wrong index.
    if (id != next) {
      refuse(file, "names: " + std::to_string(by_id.size()) + " classes need the ids 0 to " +
                       std::to_string(by_id.size() - 1) + ", not " + std::to_string(id));
    }
    names.push_back(name);
    ++next;
  }
  return names;
}

// The byte offset of each character of `bytes` (UTF-8, which libyaml has
// checked), and one past the end.
std::vector<std::size_t> character_offsets(std::string_view bytes) {
  std::vector<std::size_t> offsets;
  offsets.reserve(bytes.size() + 1);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and get no entry. "é: a" is five bytes but
    // four characters, giving the offsets 0, 2, 3, 4 and the end, 5.
    if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) offsets.push_back(i);
  }
  offsets.push_back(bytes.size());
  return offsets;
}

// Whether `text` reads back as itself, a text, written as a plain scalar
// anywhere a value goes (in a flow collection too).
bool plain_safe(std::string_view text) {
  // Errs on the side of quoting: some texts refused here, such as "-x", would be valid plain
  // scalars, but quoting them costs nothing.
  if (text.empty() || text.front() == ' ' || text.back() == ' ' || text.back() == ':') return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(text.front()) != std::string_view::npos) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || std::string_view(",[]{}").find(text[i]) != std::string_view::npos) {
      return false;
    }
    // A colon is a separator only before a space, and "#" starts a comment only after one, so
    // "a:b" and "a#b" stay plain.
    if (text[i] == ':' && i + 1 < text.size() && text[i + 1] == ' ') return false;
    if (text[i] == '#' && i > 0 && text[i - 1] == ' ') return false;
  }
  return true;
}

std::string double_quoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (u < 0x20 || u == 0x7f) {
      static const char digits[] = "0123456789abcdef";
      quoted += "\\x";
      quoted += digits[u >> 4];
      quoted += digits[u & 15];
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string single_quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    // A quote inside single quotes is escaped by doubling it, the only escape that style has: it's
    // becomes 'it''s'.
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

// Where a scalar's own text starts, its node starting at byte `from`:
// after its anchor and tag ("&a !!str /data"), which libyaml counts in.
std::size_t scalar_start(std::string_view bytes, std::size_t from) {
  constexpr std::string_view spaces = " \t\r\n";
  for (;;) {
    std::size_t at = bytes.find_first_not_of(spaces, from);
    if (at == std::string_view::npos) return from;
    // A comment may stand between the properties and the text, so it is skipped to its line end.
    if (bytes[at] == '#' && at > from) {
      std::size_t newline = bytes.find('\n', at);
      if (newline == std::string_view::npos) return from;
      from = newline;
      continue;
    }
    if (bytes[at] != '&' && bytes[at] != '!') return at;
    from = bytes.find_first_of(spaces, at);
    if (from == std::string_view::npos) return at;
  }
}

// Replaces the bytes from `from` up to but not including `to`.
struct edit {
  std::size_t from, to;  // bytes
  std::string text;
};

// The edits that move each scalar in a value's place under `node`.
void collect_edits(const yaml_tree_node& node, bool value_place, std::string_view bytes,
                   const std::vector<std::size_t>& offsets, std::string_view in,
                   std::string_view out, std::vector<edit>& edits) {
  // An alias has no text of its own to change: its positions are those of the anchored node, which
  // is edited where it stands and so changes what the alias means.
  if (node.from_alias) return;
  if (node.type == yaml_tree_node::kind::scalar) {
    // Mapping keys are never paths to move, and block scalars ("|" and ">") are left as they are,
    // since their text spans indented lines.
    if (!value_place || node.style == YAML_LITERAL_SCALAR_STYLE ||
        node.style == YAML_FOLDED_SCALAR_STYLE) {
      return;
    }
    std::optional<std::string> moved = moved_root_path(node.value, in, out);
    // `offsets` has one entry more than there are characters, so a scalar that ends the file still
    // finds its end.
    if (!moved || node.end >= offsets.size()) return;
    const std::size_t from = scalar_start(bytes, offsets[node.start]), to = offsets[node.end];
    const std::string_view written = bytes.substr(from, to - from);
    std::string text;
    if (node.style == YAML_SINGLE_QUOTED_SCALAR_STYLE) {
      text = single_quoted(*moved);
    } else if (node.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE) {
      text = double_quoted(*moved);
    } else {
      // The writer's style is kept where it can be; a plain scalar gets quotes only when the new
      // path would not read back as plain text.
      text = plain_safe(*moved) ? *moved : double_quoted(*moved);
    }
    if (text != written) edits.push_back({from, to, std::move(text)});
    return;
  }
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    // Items of a sequence are all values; in a mapping the odd children are values and the even
    // ones keys.
    const bool value = node.type == yaml_tree_node::kind::sequence || i % 2 == 1;
    collect_edits(node.children[i], value, bytes, offsets, in, out, edits);
  }
}

// Each line of `bytes` without its line end ("\n" or "\r\n"), as spans.
template <typename Visit>
void for_each_line(std::string_view bytes, Visit visit) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t newline = bytes.find('\n', at);
    std::size_t end = newline == std::string_view::npos ? bytes.size() : newline;
    std::size_t text_end = end;
    if (newline != std::string_view::npos && text_end > at && bytes[text_end - 1] == '\r') {
      --text_end;
    }
    visit(at, text_end);
    at = newline == std::string_view::npos ? bytes.size() : newline + 1;
  }
}

constexpr std::string_view blanks = " \t";

// The value span (bytes) of an obj.data line, where the line is an entry.
std::optional<std::pair<std::size_t, std::size_t>> value_span(std::string_view line) {
  std::size_t first = line.find_first_not_of(blanks);
  if (first == std::string_view::npos || line[first] == '#' || line[first] == ';') {
    return std::nullopt;
  }
  std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::size_t from = line.find_first_not_of(blanks, equals + 1);
  if (from == std::string_view::npos) return std::make_pair(line.size(), line.size());
  std::size_t to = line.find_last_not_of(blanks) + 1;
  return std::make_pair(from, to);
}

std::string trimmed(std::string_view text) {
  std::size_t from = text.find_first_not_of(blanks);
  if (from == std::string_view::npos) return {};
  return std::string(text.substr(from, text.find_last_not_of(blanks) + 1 - from));
}

}  // namespace

// Only the first document is read, and keys not handled here are ignored. An empty file or a null
// document gives the defaults.
yolo_data_yaml parse_data_yaml(std::string_view bytes, const fs::path& file) {
  yolo_data_yaml data;
  std::vector<yaml_tree_node> documents = documents_of(bytes, file);
  if (documents.empty() || is_null(documents.front())) return data;
  const yaml_tree_node& root = documents.front();
  if (root.type != yaml_tree_node::kind::mapping) refuse(file, "not a mapping of keys to values");
  for (std::size_t i = 0; i + 1 < root.children.size(); i += 2) {
    const yaml_tree_node& key = root.children[i];
    const yaml_tree_node& value = root.children[i + 1];
    if (key.type != yaml_tree_node::kind::scalar) continue;
    const std::string& name = key.value;
    if (name == "names") {
      data.names = names_of(value, file);
    } else if (name == "nc") {
      std::optional<long long> count = integer_of(value);
      if (!count || *count < 0) refuse(file, "nc: \"" + value.value + "\" is not a whole number from 0");
      data.class_count = static_cast<std::size_t>(*count);
    } else if (name == "kpt_shape") {
      std::optional<long long> k, d;
      if (value.type == yaml_tree_node::kind::sequence && value.children.size() == 2) {
        k = integer_of(value.children[0]);
        d = integer_of(value.children[1]);
      }
      // The limit on K also keeps the cast to int in range, and K × D small enough for the count
      // of numbers a pose line needs.
      if (!k || !d || *k < 1 || *k > 100000 || (*d != 2 && *d != 3)) {
        refuse(file, "kpt_shape: not [K, 2] or [K, 3] with K from 1");
      }
      data.keypoints = static_cast<int>(*k);
      data.keypoint_dims = static_cast<int>(*d);
    } else if (name == "task") {
      if (value.type != yaml_tree_node::kind::scalar) refuse(file, "task: not a text");
      data.task = value.value;
    } else if (name == "path") {
      if (is_null(value)) continue;
      if (value.type != yaml_tree_node::kind::scalar) refuse(file, "path: not a text");
      data.path = value.value;
    } else if (name == "train" || name == "val" || name == "test") {
      std::vector<std::string> entries;
      auto take = [&](const yaml_tree_node& entry) {
        // A null entry is skipped, so a split written as "test:" is still recorded, with no paths.
        if (is_null(entry)) return;
        if (entry.type != yaml_tree_node::kind::scalar) {
          refuse(file, name + ": neither a path nor a list of paths");
        }
        if (!entry.value.empty()) entries.push_back(entry.value);
      };
      if (value.type == yaml_tree_node::kind::sequence) {
        for (const yaml_tree_node& entry : value.children) take(entry);
      } else {
        take(value);
      }
      data.splits.emplace_back(name, std::move(entries));
    }
  }
  return data;
}

yolo_label_rules label_rules_of(const yolo_data_yaml& data, bool obb) {
  yolo_label_rules rules;
  // The names win over nc where both are given, even if they disagree. With neither, class_count
  // stays unset and any id is accepted.
  if (data.names) {
    rules.class_count = data.names->size();
  } else {
    rules.class_count = data.class_count;
  }
  rules.keypoints = data.keypoints;
  rules.keypoint_dims = data.keypoint_dims;
  rules.oriented = obb || data.task == "obb";
  return rules;
}

// Unlike parse_data_yaml, which reads the first document, this edits every document of the file.
// Invalid YAML is refused here in the same way.
std::string rewrite_data_yaml(std::string_view bytes, std::string_view in, std::string_view out,
                              const fs::path& file) {
  std::vector<yaml_tree_node> documents = documents_of(bytes, file);
  const std::vector<std::size_t> offsets = character_offsets(bytes);
  std::vector<edit> edits;
  for (const yaml_tree_node& document : documents) {
    collect_edits(document, true, bytes, offsets, in, out, edits);
  }
  // The splice below copies forward only, so the edits must come in the order of their positions.
  std::sort(edits.begin(), edits.end(), [](const edit& a, const edit& b) { return a.from < b.from; });
  std::string rewritten;
  rewritten.reserve(bytes.size() + edits.size() * out.size());
  std::size_t at = 0;
  for (const edit& e : edits) {
    // An edit that starts inside text already replaced is dropped; otherwise `e.from - at` would
    // wrap around.
    if (e.from < at) continue;
    rewritten.append(bytes.substr(at, e.from - at));
    rewritten += e.text;
    at = e.to;
  }
  rewritten.append(bytes.substr(at));
  return rewritten;
}

// Entries keep the order of the file, and a key given twice appears twice. Keys and values lose
// the blanks around them.
std::vector<std::pair<std::string, std::string>> obj_data_entries(std::string_view bytes) {
  std::vector<std::pair<std::string, std::string>> entries;
  for_each_line(bytes, [&](std::size_t from, std::size_t to) {
    std::string_view line = bytes.substr(from, to - from);
    std::optional<std::pair<std::size_t, std::size_t>> span = value_span(line);
    if (!span) return;
    entries.emplace_back(trimmed(line.substr(0, line.find('='))),
                         std::string(line.substr(span->first, span->second - span->first)));
  });
  return entries;
}

std::string rewrite_obj_data(std::string_view bytes, std::string_view in, std::string_view out) {
  std::string rewritten;
  std::size_t at = 0;
  for_each_line(bytes, [&](std::size_t from, std::size_t to) {
    std::string_view line = bytes.substr(from, to - from);
    std::optional<std::pair<std::size_t, std::size_t>> span = value_span(line);
    if (!span) return;
    std::optional<std::string> moved =
        moved_root_path(line.substr(span->first, span->second - span->first), in, out);
    if (!moved) return;
    // The span counts from the start of the line, so `from` is added to place it in the file.
    // Everything since the last edit, the key and "=" included, is copied as it was.
    rewritten.append(bytes.substr(at, from + span->first - at));
    rewritten += *moved;
    at = from + span->second;
  });
  rewritten.append(bytes.substr(at));
  return rewritten;
}

// Takes each whole line as a path, blanks included, since nothing is trimmed before
// moved_root_path sees it. Lines it does not move are copied by the next splice or by the final
// append.
std::string rewrite_list_file(std::string_view bytes, std::string_view in, std::string_view out) {
  std::string rewritten;
  std::size_t at = 0;
  for_each_line(bytes, [&](std::size_t from, std::size_t to) {
    std::optional<std::string> moved = moved_root_path(bytes.substr(from, to - from), in, out);
    if (!moved) return;
    rewritten.append(bytes.substr(at, from - at));
    rewritten += *moved;
    at = to;
  });
  rewritten.append(bytes.substr(at));
  return rewritten;
}

// A name's index is its class id, so blank lines between names are kept as empty names. Only those
// at the end are dropped, as they would add classes that do not exist.
std::vector<std::string> parse_names_file(std::string_view bytes) {
  std::vector<std::string> names;
  for_each_line(bytes, [&](std::size_t from, std::size_t to) {
    names.emplace_back(bytes.substr(from, to - from));
  });
  while (!names.empty() && trimmed(names.back()).empty()) names.pop_back();
  return names;
}

}  // namespace morvane
