#include "rescale/run/run.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "rescale/codec/image_buffers.h"
#include "rescale/codec/opencv_messages.h"
#include "rescale/error.h"
#include "rescale/parallel.h"
#include "rescale/resize_options.h"
#include "rescale/shown_text.h"
#include "rescale/run/dataset.h"
#include "rescale/run/pipeline.h"
#include "rescale/run/sample.h"
#include "rescale/run/shard.h"
#include "rescale/store/layout.h"
#include "rescale/store/name_list.h"
#include "rescale/store/run_record.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

bool same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

bool writes_over_its_input(const fs::path& in_dir, const fs::path& out_dir) {
  return same_directory(in_dir, out_dir);
}

// The folders of a root that a run reads or writes.
std::vector<std::string> dataset_folders() {
  std::vector<std::string> folders{"Annotations", "JPEGImages", image_sets_folder};
  folders.insert(folders.end(), mask_folders.begin(), mask_folders.end());
  return folders;
}

// Refuses an output root apart from the input one of whose folders is the
// input's (a link to it): the run would rewrite that part of the input
// and leave the rest as it was.
void refuse_shared_folders(const fs::path& in_dir, const fs::path& out_dir) {
  for (const std::string& folder : dataset_folders()) {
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
void refuse_nested_roots(const fs::path& in_dir, const fs::path& out_dir) {
  for (const std::string& folder : dataset_folders()) {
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

// The options a run refuses before it touches anything.
void refuse_bad_options(const fs::path& in_dir, const fs::path& out_dir,
                        const run_options& options) {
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
    refuse_shared_folders(in_dir, out_dir);
    refuse_nested_roots(in_dir, out_dir);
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

// In place, refuses a listing in which a sample's image, annotation or
// mask is a symbolic link that leads to another sample's file: that
// sample's commit replaces the file the link leads to, which would leave
// the linked sample's files at two scales. Hard links keep the old file
// and pass, as do links to files that are no sample's.
void refuse_links_between_samples(const dataset_layout& layout) {
  // Every input lies in one of the input directories: each resolved once.
  auto resolved_dir = [](const fs::path& dir) { return entry_path(dir / "").parent_path(); };
  std::vector<std::pair<fs::path, fs::path>> dirs{
      {layout.jpg_in_dir, resolved_dir(layout.jpg_in_dir)},
      {layout.xml_in_dir, resolved_dir(layout.xml_in_dir)}};
  for (const fs::path& mask_dir : layout.mask_in_dirs) {
    if (!mask_dir.empty()) dirs.emplace_back(mask_dir, resolved_dir(mask_dir));
  }
  // A sample's input files, each with the resolved directory it lies in.
  auto inputs_of = [&](const fs::path& base) {
    sample_paths paths = paths_of(layout, base, "");
    std::vector<std::pair<fs::path, fs::path>> inputs{{paths.jpg_in_file, dirs[0].second},
                                                      {paths.xml_in_file, dirs[1].second}};
    std::size_t next = 2;
    for (std::size_t kind = 0; kind < mask_kinds; ++kind) {
      if (!layout.mask_in_dirs[kind].empty()) {
        inputs.emplace_back(paths.mask_in_files[kind], dirs[next++].second);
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
    for (const auto& input : inputs_of(base_name(layout.names[i]))) {
      if (!is_link(input.first)) continue;
      with_links.push_back(i);
      break;
    }
  }
  if (with_links.empty()) return;
  std::map<fs::path, fs::path> entry_of_input;
  for (const fs::path& name : layout.names) {
    for (const auto& [file, dir] : inputs_of(base_name(name))) {
      entry_of_input.emplace(dir / file.filename(), name);
    }
  }
  std::vector<std::string> pairs;
  for (std::size_t i : with_links) {
    fs::path name = layout.names[i];
    fs::path base = base_name(name);
    for (const auto& input : inputs_of(base)) {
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

// In place, marks the entries of this shard whose inputs are links to the
// files of another shard's entries (see dataset_layout).
void mark_links_across_shards(dataset_layout& layout, const shard_spec& shard) {
  // The table of every base name is made only where an input of this
  // shard is a link, which it nearly never is.
  std::vector<std::size_t> with_links;
  for (std::size_t i = 0; i < layout.names.size(); ++i) {
    fs::path base = base_name(layout.names[i]);
    if (shard_of(base, shard.count) != shard.index) continue;
    sample_paths paths = paths_of(layout, base, "");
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
    fs::path base = base_name(name);
    sample_paths paths = paths_of(layout, base, "");
    for (const fs::path& input : {paths.jpg_in_file, paths.xml_in_file}) {
      if (std::optional<fs::path> other = linked_entry(input, shard_by_base, shard.index)) {
        layout.linked_across_shards.emplace(name, dataset_layout::link_across_shards{input, *other});
        break;
      }
    }
  }
}

void keep_shard(name_list& names, const shard_spec& shard) {
  names.keep_if([&](const fs::path& name) {
    return shard_of(base_name(name), shard.count) == shard.index;
  });
}

// Takes out of the listing the samples whose outputs are in place; how many.
std::size_t drop_finished(dataset_layout& layout) {
  return layout.names.keep_if(
      [&](const fs::path& name) { return !outputs_in_place(layout, name); });
}

// Resuming keeps outputs already in place: only where every run recorded
// in the root was asked the same, and only outputs some run recorded.
void resume_from_record(dataset_layout& layout, const run_record& record,
                        const std::string& arguments) {
  fs::path file = run_record_file(layout.out_dir);
  for (const std::string& line : record.lines) {
    if (line != arguments) {
      throw error(error_kind::refused, "resume in", layout.out_dir,
                  display(file) + " records a run with other arguments (" +
                      shown_record_line(line) + ", not " + arguments +
                      "); rescale into a fresh root, or without resuming");
    }
  }
  std::size_t dropped = drop_finished(layout);
  if (dropped > 0 && !record.present) {
    throw error(error_kind::refused, "resume in", layout.out_dir,
                "it holds outputs but no " + display(file) +
                    " saying what made them; rescale into a fresh root, or without resuming");
  }
}

// What the run says once about the root as a whole.
void note_root(const fs::path& in_dir, bool in_place, std::size_t not_xml,
               const run_options& options) {
  if (!options.note) return;
  if (not_xml > 0) options.note(left_out_note(not_xml));
  if (in_place) return;
  std::vector<fs::path> left = folders_left_alone(in_dir);
  if (left.empty()) return;
  std::string text = "left as they are:";
  for (const fs::path& folder : left) text += " " + display(folder) + "/";
  options.note(text);
}

// The threads that look up a run's outputs at its start: a few, since
// lookups in one directory wait for each other (the directory's entry is
// shared), up to the run's workers.
unsigned lookup_threads(const run_options& options) {
  return std::min(4u, worker_count(options.jobs));
}

// Refuses to write where the root's record lists other arguments, or where
// the root holds outputs of this run's samples that no run with these
// arguments made (compared without the version, so that an upgrade does
// not refuse a re-run), looking on a few threads (the first such output in
// listing order is the one named), or, where there is no record yet, any
// other file that a run would take for an output (for_each_output_file),
// which the record this run starts would vouch for. Worded in the
// caller's names of the options.
void refuse_foreign_outputs(const dataset_layout& layout, const run_record& record,
                            const std::string& arguments, const run_options& options) {
  const run_option_names& names = options.names;
  const std::string replaces = std::string("; ") + names.overwrite + " replaces";
  fs::path file = run_record_file(layout.out_dir);
  for (const std::string& line : record.lines) {
    if (without_version(line) != without_version(arguments)) {
      throw error(error_kind::refused, "write into", layout.out_dir,
                  display(file) + " records a run with other arguments (" +
                      shown_record_line(line) + ", not " + arguments + ")" + replaces +
                      " its outputs");
    }
  }
  if (!record.lines.empty()) return;
  // A directory in the way is no output: the write fails on it. Each name
  // is looked up, even one the listing taken at the start does not hold:
  // in a fresh root that is quick, and the absence the system then
  // remembers spares the commit's rename a search of the directory, which
  // has grown by then.
  auto there = [](const fs::path& output) {
    std::error_code ec;
    fs::file_type type = fs::symlink_status(output, ec).type();
    return type != fs::file_type::not_found && type != fs::file_type::directory;
  };
  auto outputs_of = [&layout](std::size_t i) {
    sample_paths paths = paths_of(layout, base_name(layout.names[i]), "");
    std::vector<fs::path> outputs{paths.xml_out_file, paths.jpg_out_file};
    for (const fs::path& mask : paths.mask_out_files) {
      if (!mask.empty()) outputs.push_back(mask);
    }
    return outputs;
  };
  std::size_t first =
      first_in_order(layout.names.size(), lookup_threads(options), [&](std::size_t i) {
        std::vector<fs::path> outputs = outputs_of(i);
        return std::any_of(outputs.begin(), outputs.end(), there);
      });
  if (first < layout.names.size()) {
    for (const fs::path& output : outputs_of(first)) {
      if (!there(output)) continue;
      throw error(error_kind::refused, "write into", layout.out_dir,
                  "it holds samples that no morvane run with these arguments made (" +
                      display(output) + ")" + replaces + " them");
    }
  }
  // The files of the input's ImageSets that the copy would replace.
  fs::path image_sets = layout.xml_in_dir.parent_path() / image_sets_folder;
  std::error_code ec;
  for (fs::recursive_directory_iterator entry(image_sets, ec), end; !ec && entry != end;
       entry.increment(ec)) {
    fs::path output =
        layout.out_dir / image_sets_folder / entry->path().lexically_relative(image_sets);
    if (entry->is_directory(ec) || !there(output)) continue;
    throw error(error_kind::refused, "write into", layout.out_dir,
                "it holds files that no morvane run with these arguments made (" +
                    display(output) + ")" + replaces + " them");
  }
  // Any other output, of an entry this input or this shard does not have:
  // the record this run starts would vouch for it to a later resume.
  for_each_output_file(layout.out_dir, [&](const fs::path& output) -> bool {
    throw error(error_kind::refused, "write into", layout.out_dir,
                "it holds samples that no morvane run with these arguments made (" +
                    display(output) + "), which the record this run starts would vouch "
                    "for; rescale into an empty " + names.out_dir +
                    (options.shard ? std::string(", or with ") + names.overwrite +
                                         " and without " + names.shard
                                   : std::string()));
  });
}

// What refuse_foreign_outputs refuses, where it can be told before anything
// is made, so that a refused run leaves not even a lock file in a root it
// may not write. The same is asked again under the record's lock.
void refuse_foreign_outputs_early(const fs::path& in_dir, const fs::path& out_dir,
                                  const std::string& arguments, const run_options& options) {
  std::error_code ec;
  if (options.resume || options.overwrite || !fs::is_directory(out_dir, ec)) return;
  dataset_layout probe;
  static_cast<dataset_dirs&>(probe) = dirs_of(in_dir, out_dir);
  run_record record;
  try {
    probe.names = list_sample_names(probe.xml_in_dir);
    record = read_run_record(out_dir);
  } catch (const error&) {
    return;  // said where the run meets it
  }
  if (options.shard) keep_shard(probe.names, *options.shard);
  if (probe.names.empty()) return;
  // Only arguments the run could read are compared with the record.
  if (options.check_stop) options.check_stop();
  try {
    refuse_foreign_outputs(probe, record, arguments, options);
  } catch (const error&) {
    // A run writes nothing before the record names it: outputs that came
    // after the record was read (another shard's, starting at the same
    // moment) are the record's to judge, under its lock.
    if (!record.lines.empty()) throw;
    try {
      if (!read_run_record(out_dir).lines.empty()) return;
    } catch (const error&) {
      return;
    }
    throw;
  }
}

// The base names of the samples about to be written.
name_set written_bases(const dataset_layout& layout) {
  name_list bases;
  for (const fs::path& name : layout.names) bases.push_back(base_name(name));
  return name_set(bases);
}

// Refuses to overwrite where the root holds annotations (as
// for_each_output_file finds them) of samples this run does not write: the
// fresh record would vouch for them too. An image or mask without its
// annotation is no sample, and stays.
void refuse_outputs_left_unvouched(const dataset_layout& layout, const name_set& written) {
  for_each_output_file(layout.out_dir, [&](const fs::path& output) {
    if (output.parent_path() != layout.xml_out_dir ||
        written.contains(base_name(output.filename()).native())) {
      return true;
    }
    throw error(error_kind::refused, "overwrite", layout.out_dir,
                "it holds samples this run does not write (" + display(output) +
                    "), which a fresh record would vouch for; remove them, or rescale into "
                    "a fresh root");
  });
}

// Removes the outputs already there of the samples about to be written,
// found as refuse_outputs_left_unvouched finds them, so that whatever is
// left in place afterwards was written by a run the fresh record names:
// their masks, and their images under any other extension, too.
void remove_outputs(const dataset_layout& layout, const name_set& written) {
  std::vector<fs::path> outputs;
  for_each_output_file(layout.out_dir, [&](const fs::path& output) {
    if (written.contains(base_name(output.filename()).native())) outputs.push_back(output);
    return true;
  });
  for (const fs::path& output : outputs) {
    std::error_code ec;
    if (!fs::remove(output, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      throw file_error("remove", output, ec);
    }
  }
}

// In place, under the record's lock: with `options.resume`, takes out of
// the listing the samples that the last run in place of the same scope put
// in place, or all of them where it completed, and goes on as that run;
// otherwise starts a run in place in the record, saying once where the
// last one that may have taken some of its samples completed, asked the
// same. Either way the samples of
// the run are then recorded under its token (dataset_layout).
void enter_in_place_run(dataset_layout& layout, const run_record& record,
                        const std::string& arguments, const run_options& options) {
  std::string scope = in_place_scope(options.shard);
  if (options.resume) {
    const in_place_run* last = last_in_place_run(record, scope);
    if (!last) {
      throw error(error_kind::refused, "resume in", layout.out_dir,
                  "it is the input; a sample done before would be rescaled again");
    }
    if (last->arguments != arguments) {
      throw error(error_kind::refused, "resume in", layout.out_dir,
                  display(run_record_file(layout.out_dir)) +
                      " records a run in place with other arguments (" +
                      shown_record_line(last->arguments) + ", not " + arguments +
                      "); rescale without resuming");
    }
    if (last->completed) {
      layout.names.keep_if([](const fs::path&) { return false; });
      return;
    }
    std::vector<fs::path> done = in_place_done(layout.out_dir, last->token);
    if (!done.empty()) {
      name_list listed;
      for (const fs::path& name : done) listed.push_back(name);
      name_set finished(listed);
      layout.names.keep_if(
          [&](const fs::path& name) { return !finished.contains(name.native()); });
    }
    layout.in_place_token = last->token;
    return;
  }
  // The last run in place that may have taken some of this one's samples:
  // any but another shard of the same count.
  auto overlaps = [&](const std::string& other) {
    std::size_t slash = scope.find('/'), other_slash = other.find('/');
    return slash == std::string::npos || other_slash == std::string::npos || other == scope ||
           scope.substr(slash) != other.substr(other_slash);
  };
  const in_place_run* last = nullptr;
  for (const in_place_run& run : record.in_place) {
    if (overlaps(run.scope)) last = &run;
  }
  if (last && last->completed &&
      without_version(last->arguments) == without_version(arguments) && options.note) {
    options.note("the record shows " + display(layout.out_dir) +
                 " already rescaled in place by these arguments (" +
                 shown_record_line(last->arguments) + "); rescaling it again");
  }
  add_to_run_record(layout.out_dir, record, arguments);
  layout.in_place_token = fresh_in_place_token();
  start_in_place_run(layout.out_dir, record, layout.in_place_token, scope, arguments,
                     fresh_run_prefix());
}

// Under the record's lock: refuses what the record does not allow, then
// records this run, afresh where it overwrites.
void enter_in_run_record(dataset_layout& layout, const std::string& arguments,
                         const run_options& options, bool in_place) {
  run_record_lock lock(layout.out_dir, options.check_stop);
  // A run with no sample writes nothing for the record to vouch for, and
  // nothing over what is there; and a factor the caller could not give yet
  // (the module's, converted at the first sample) fails here, before the
  // record is compared with arguments the run could not read, or names them.
  if (layout.names.empty()) return;
  if (options.check_stop) options.check_stop();
  run_record record = read_run_record(layout.out_dir);
  if (in_place) return enter_in_place_run(layout, record, arguments, options);
  if (options.resume) resume_from_record(layout, record, arguments);
  if (layout.names.empty()) return;
  if (!in_place && !options.overwrite) refuse_foreign_outputs(layout, record, arguments, options);
  if (!options.overwrite) return add_to_run_record(layout.out_dir, record, arguments);
  name_set written = written_bases(layout);
  refuse_outputs_left_unvouched(layout, written);
  remove_outputs(layout, written);
  start_run_record_afresh(layout.out_dir, arguments, fresh_run_prefix());
}

// The factor is unused where the options give each sample its own.
run_counts run_samples(const dataset_layout& layout, double resize_scale,
                       const run_options& options) {
  const resize_options& resize = options.resize;
  unsigned jobs = std::min<std::size_t>(worker_count(options.jobs), layout.names.size());
  if (jobs <= 1) {
    image_buffers buffers;
    auto stage = [&](std::size_t i) {
      return prepare_sample(layout, layout.names[i], resize_scale, resize, &buffers);
    };
    return commit_in_order(layout, stage, options);
  }
  opencv_threads_off single_threaded_opencv;
  sample_pipeline samples(layout, resize_scale, resize, jobs,
                          options.memory_budget ? options.memory_budget : default_memory_budget());
  return commit_in_order(
      layout, [&](std::size_t i) { return samples.take(i); }, options,
      [&](std::size_t i) { samples.mark_settled(i + 1); });
}

}  // namespace

run_counts resize_dataset(const fs::path& in_dir, const fs::path& out_dir,
                          std::optional<double> resize_scale, const run_options& options) {
  opencv_messages_caught opencv_messages;
  if (std::optional<std::string> problem =
          resize_options_problem(options.resize, resize_scale.has_value())) {
    throw std::invalid_argument(*problem);
  }
  refuse_bad_options(in_dir, out_dir, options);
  bool in_place = writes_over_its_input(in_dir, out_dir);
  std::string arguments = run_arguments(resize_scale, options);
  if (!in_place) refuse_foreign_outputs_early(in_dir, out_dir, arguments, options);
  dataset_layout layout = open_layout(in_dir, out_dir, options, in_place);
  std::size_t not_xml = options.xml_only ? keep_annotation_names(layout.names) : 0;
  note_root(in_dir, in_place, not_xml, options);
  if (in_place) refuse_links_between_samples(layout);
  if (options.shard) {
    if (in_place) mark_links_across_shards(layout, *options.shard);
    keep_shard(layout.names, *options.shard);
  }
  enter_in_run_record(layout, arguments, options, in_place);
  std::error_code ec;
  bool copies = !in_place && fs::is_directory(in_dir / image_sets_folder, ec);
  // A staging folder for each worker, so that the workers writing at once
  // write into different directories.
  start_journal(layout, copies,
                std::min<std::size_t>(worker_count(options.jobs), layout.names.size()));
  if (copies) copy_image_sets(layout, in_dir);
  run_counts counts = run_samples(layout, resize_scale.value_or(1), options);
  if (!layout.in_place_token.empty() && counts.failed == 0) {
    add_in_place_line(out_dir, in_place_completed_line(layout.in_place_token));
  }
  return counts;
}

}  // namespace morvane
