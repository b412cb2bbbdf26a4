#include "rescale/run/refusals.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "rescale/error.h"
#include "rescale/run/shard.h"
#include "rescale/store/run_record.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// Refuses an output root apart from the input one of whose folders is the
// input's (a link to it): the run would rewrite that part of the input
// and leave the rest as it was.
void refuse_shared_folders(const dataset_format& format, const fs::path& in_dir,
                           const fs::path& out_dir) {
  for (const std::string& folder : format.folders()) {
    if (same_directory(in_dir / folder, out_dir / folder)) {
      throw error(error_kind::refused, "write into", out_dir,
                  "its " + folder + " is the input's (" + display(in_dir / folder) +
                      "); rescale in place with the input as the output root, or into a "
                      "root of its own");
    }
  }
}

// `path` made absolute and resolved as far as it exists, without a
// trailing separator; nothing where it cannot be resolved.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path full = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return std::nullopt;
  if (full.filename().empty()) full = full.parent_path();
  return full;
}

// Whether `inner` is `outer` or lies below it, as the file system resolves
// both.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  std::optional<fs::path> a = resolved(inner), b = resolved(outer);
  if (!a || !b) return false;
  auto [outer_end, inner_at] = std::mismatch(b->begin(), b->end(), a->begin(), a->end());
  (void)inner_at;
  return outer_end == b->end();
}

// Refuses an output root inside one of the input's folders (whose outputs
// the input would list as samples, or copy into itself), or the input
// inside one of the output's.
void refuse_nested_roots(const dataset_format& format, const fs::path& in_dir,
                         const fs::path& out_dir) {
  for (const std::string& folder : format.folders()) {
    if (lies_within(out_dir, in_dir / folder)) {
      throw error(error_kind::refused, "write into", out_dir,
                  "it is inside the input's " + folder + " (" +
                      display(in_dir / folder) + "); give an output root outside the input");
    }
    if (lies_within(in_dir, out_dir / folder)) {
      throw error(error_kind::refused, "write into", out_dir,
                  "the input " + display(in_dir) + " is inside its " + folder +
                      "; give an output root that does not hold the input");
    }
  }
}

// In place, a resume finishes the last run in place of its shard (or of
// the whole listing) that the record names: refused where it names none,
// since a sample done before cannot be told from one to do.
void refuse_resume_in_place(const fs::path& out_dir, const run_options& options) {
  run_record record;
  try {
    record = read_run_record(out_dir);
  } catch (const error&) {
    return;  // said where the run meets it
  }
  if (!last_in_place_run(record, in_place_scope(options.shard))) {
    throw error(error_kind::refused, "resume in", out_dir,
                "it is the input; a sample done before would be rescaled again");
  }
}

// `file` with its directory resolved, so that two spellings of one
// directory entry compare equal; itself where that cannot be done.
fs::path entry_path(const fs::path& file) {
  std::error_code ec;
  fs::path dir = fs::canonical(file.parent_path().empty() ? "." : file.parent_path(), ec);
  return ec ? file : dir / file.filename();
}

// The entry of another sample (not `base`) whose input file the symbolic
// link `file` leads to, through any chain of links; nothing if none.
std::optional<fs::path> linked_sample(fs::path file, const fs::path& base,
                                      const std::map<fs::path, fs::path>& entry_of_input) {
  constexpr int max_hops = 40;  // as the system gives up on a loop
  for (int hop = 0; hop < max_hops; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(file, ec))) return std::nullopt;
    fs::path target = fs::read_symlink(file, ec);
    if (ec) return std::nullopt;
    file = entry_path(target.is_absolute() ? target : file.parent_path() / target);
    auto found = entry_of_input.find(file);
    if (found != entry_of_input.end() && base_name(found->second) != base) return found->second;
  }
  return std::nullopt;
}

// The entry of another shard whose image or annotation `file`, a link,
// leads to, if any (`shard_by_base`: each base name's shard and first
// entry).
using shards_by_base = std::map<fs::path, std::pair<unsigned, fs::path>>;

std::optional<fs::path> linked_entry(const fs::path& file, const shards_by_base& shard_by_base,
                                     unsigned own_shard) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(file, ec))) return std::nullopt;
  fs::path target = fs::canonical(file, ec);
  if (ec || !fs::equivalent(target.parent_path(), file.parent_path(), ec)) return std::nullopt;
  auto found = shard_by_base.find(base_name(target.filename()));
  if (found == shard_by_base.end() || found->second.first == own_shard) return std::nullopt;
  return found->second.second;
}

}  // namespace

bool writes_over_its_input(const fs::path& in_dir, const fs::path& out_dir) {
  return same_directory(in_dir, out_dir);
}

void refuse_bad_options(const dataset_format& format, const fs::path& in_dir,
                        const fs::path& out_dir, const run_options& options) {
  const run_option_names& names = options.names;
  if (options.overwrite && options.shard) {
    throw error(error_kind::refused, "overwrite", out_dir,
                std::string("a shard cannot vouch for the samples of the other shards; "
                            "overwrite without ") +
                    names.shard + ", or rescale into a fresh root");
  }
  if (options.resume && options.overwrite) {
    throw error(error_kind::refused, "resume in", out_dir,
                "resuming keeps the outputs there and overwriting replaces them; give one");
  }
  const std::optional<shard_spec>& shard = options.shard;
  if (shard && (shard->count == 0 || shard->index >= shard->count)) {
    throw error(error_kind::refused,
                "take shard " + std::to_string(shard->index) + " of " +
                    std::to_string(shard->count),
                {}, "there is no such shard");
  }
  if (options.resume && writes_over_its_input(in_dir, out_dir)) {
    refuse_resume_in_place(out_dir, options);
  }
  if (!writes_over_its_input(in_dir, out_dir)) {
    refuse_shared_folders(format, in_dir, out_dir);
    refuse_nested_roots(format, in_dir, out_dir);
  }
}

void refuse_links_between_samples(const dataset_layout& layout) {
  // Every input lies in one of the input directories: each resolved once.
  auto resolved_dir = [](const fs::path& dir) { return entry_path(dir / "").parent_path(); };
  std::vector<std::pair<fs::path, fs::path>> dirs{
      {layout.jpg_in_dir, resolved_dir(layout.jpg_in_dir)},
      {layout.xml_in_dir, resolved_dir(layout.xml_in_dir)}};
  for (const fs::path& mask_dir : layout.mask_in_dirs) {
    if (!mask_dir.empty()) dirs.emplace_back(mask_dir, resolved_dir(mask_dir));
  }
  // A sample's input files, each with its path through the resolved
  // directory it lies in (below it, where the layout's samples lie in
  // folders of it).
  auto inputs_of = [&](const fs::path& name) {
    sample_paths paths = paths_of(layout, base_name(name), "", layout.format->image_name(name));
    auto input = [&](const fs::path& file, std::size_t dir) {
      return std::make_pair(file, dirs[dir].second / file.lexically_relative(dirs[dir].first));
    };
    std::vector<std::pair<fs::path, fs::path>> inputs{input(paths.jpg_in_file, 0)};
    if (!paths.xml_in_file.empty()) inputs.push_back(input(paths.xml_in_file, 1));
    std::size_t next = 2;
    for (std::size_t kind = 0; kind < mask_kinds; ++kind) {
      if (!layout.mask_in_dirs[kind].empty()) {
        inputs.push_back(input(paths.mask_in_files[kind], next++));
      }
    }
    return inputs;
  };
  // Nearly always no input is a link: the table of every sample's inputs
  // is made only where one is.
  auto is_link = [](const fs::path& file) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(file, ec));
  };
  std::vector<std::size_t> with_links;
  for (std::size_t i = 0; i < layout.names.size(); ++i) {
    for (const auto& input : inputs_of(layout.names[i])) {
      if (!is_link(input.first)) continue;
      with_links.push_back(i);
      break;
    }
  }
  if (with_links.empty()) return;
  std::map<fs::path, fs::path> entry_of_input;
  for (const fs::path& name : layout.names) {
    for (const auto& [file, resolved] : inputs_of(name)) entry_of_input.emplace(resolved, name);
  }
  std::vector<std::string> pairs;
  for (std::size_t i : with_links) {
    fs::path name = layout.names[i];
    fs::path base = base_name(name);
    for (const auto& input : inputs_of(name)) {
      const fs::path& file = input.first;
      std::optional<fs::path> other = linked_sample(file, base, entry_of_input);
      if (!other) continue;
      pairs.push_back(display(name) + " (" +
                      display(file.parent_path().filename() / file.filename()) + " leads to " +
                      display(*other) + "'s file)");
      break;
    }
  }
  if (pairs.empty()) return;
  constexpr std::size_t named = 10;
  std::string list;
  for (std::size_t i = 0; i < pairs.size() && i < named; ++i) list += (i ? ", " : "") + pairs[i];
  if (pairs.size() > named) list += " and " + std::to_string(pairs.size() - named) + " more";
  throw error(error_kind::refused, "rescale in place", layout.out_dir,
              "samples reach other samples' files through symbolic links, which would leave "
              "them mismatched: " + list + "; replace each link with a copy or a hard link");
}

void mark_links_across_shards(dataset_layout& layout, const shard_spec& shard) {
  // The table of every base name is made only where an input of this
  // shard is a link, which it nearly never is.
  std::vector<std::size_t> with_links;
  for (std::size_t i = 0; i < layout.names.size(); ++i) {
    fs::path base = base_name(layout.names[i]);
    if (shard_of(base, shard.count) != shard.index) continue;
    sample_paths paths = paths_of(layout, base, "", layout.format->image_name(layout.names[i]));
    for (const fs::path& input : {paths.jpg_in_file, paths.xml_in_file}) {
      std::error_code ec;
      if (!fs::is_symlink(fs::symlink_status(input, ec))) continue;
      with_links.push_back(i);
      break;
    }
  }
  if (with_links.empty()) return;
  shards_by_base shard_by_base;
  for (const fs::path& name : layout.names) {
    fs::path base = base_name(name);
    shard_by_base.emplace(base, std::make_pair(shard_of(base, shard.count), name));
  }
  for (std::size_t i : with_links) {
    fs::path name = layout.names[i];
    sample_paths paths = paths_of(layout, base_name(name), "", layout.format->image_name(name));
    for (const fs::path& input : {paths.jpg_in_file, paths.xml_in_file}) {
      if (std::optional<fs::path> other = linked_entry(input, shard_by_base, shard.index)) {
        layout.linked_across_shards.emplace(name, dataset_layout::link_across_shards{input, *other});
        break;
      }
    }
  }
}

}  // namespace morvane
