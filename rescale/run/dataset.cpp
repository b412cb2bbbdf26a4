/*
 * Prepares a dataset for a run and settles the files its samples have in common. open_layout lists
 * the input, takes the hold on the output root and lets recovery finish before it takes its other
 * listings; start_journal then decides where outputs are staged, and copy_folders and the shared
 * rewrites draw their temporary names from that journal. In place, a saved plan and kept copies of
 * the shared inputs let a later start work from the same data. The shared files come last, because
 * commit_shared_files may look at the outputs on disk as well as at the samples that failed.
 */
#include "rescale/run/dataset.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "rescale/error.h"
#include "rescale/image_limits.h"
#include "rescale/number_text.h"
#include "rescale/store/file.h"
#include "rescale/store/name_list.h"
#include "rescale/store/run_record.h"
#include "rescale/store/tree_copy.h"
#include "rescale/system.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

void ensure_directory(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  if (ec && ec != std::errc::no_such_file_or_directory &&
      ec != std::errc::not_a_directory) {
    throw file_error("create directory", dir, ec, file_operation::names);
  }
  // Another run into the same root may make it, or a parent, meanwhile: what
  // it made is taken as made, and a parent it made under us is tried again.
  for (int attempt = 0;; ++attempt) {
    fs::create_directories(dir, ec);
    std::error_code type_ec;
    // create_directories may report an error although another process has just made the directory,
    // so what counts is whether it is there now.
    if (!ec || fs::is_directory(dir, type_ec)) return;
    // Only file_exists is worth another try, and at most three are made (attempts 0, 1 and 2);
    // other errors fail at once.
    if (ec != std::errc::file_exists || attempt == 2) {
      throw file_error("create directory", dir, ec, file_operation::names);
    }
  }
}

// What is in the output directories, or nothing where one cannot be listed
// (a file where a directory should be: the first sample's commit says so).
std::shared_ptr<const directory_names> outputs_present(const dataset_layout& layout) {
  auto outputs = std::make_shared<directory_names>();
  std::vector<fs::path> dirs{layout.jpg_out_dir};
  if (!layout.xml_out_dir.empty()) dirs.push_back(layout.xml_out_dir);
  for (const fs::path& dir : layout.format->output_folders(layout, layout.names)) {
    dirs.push_back(dir);
  }
  for (std::size_t kind = 0; kind < mask_kinds; ++kind) {
    if (layout.finder.has_mask_folder(kind)) dirs.push_back(layout.mask_out_dirs[kind]);
  }
  for (const fs::path& dir : dirs) {
    try {
      outputs->add(dir, list_names(dir, "list"));
    } catch (const error&) {
      // One unlisted directory voids the whole result: with a partial one, holds would answer
      // false for files that are there.
      return nullptr;
    }
  }
  return outputs;
}

// Whether a file made in `dir` lies on the file system `device`: one made
// there and dropped at once, without a name where the system can make one,
// else named `probe` (a temporary file of the run, which recovery removes
// if the run dies meanwhile).
bool takes_files_on(const fs::path& dir, std::uint64_t device, const std::string& probe) {
  fs::path named;
  int opened = sys::open_unnamed(dir);
  if (opened < 0) {
    // These three errors are taken to mean that no unnamed file can be made here, so a named one
    // is tried; after another error the directory counts as taking none.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    named = dir / fs::u8path(probe);
    opened = sys::open_file(named, sys::create_flags, sys::private_mode);
    if (opened < 0) return false;
  }
  sys::file_status st;
  bool same;
  {
    sys::descriptor fd(opened);
    same = sys::status_of(fd.get(), st) && static_cast<std::uint64_t>(st.st_dev) == device;
  }
  if (!named.empty()) {
    std::error_code ignored;
    fs::remove(named, ignored);
  }
  return same;
}

// Whether a file made without a name in `dir` can be linked in there, as
// `probe` (a temporary file of the run, removed at once).
bool links_unnamed_files(const fs::path& dir, const std::string& probe) {
  sys::descriptor fd(sys::open_unnamed(dir));
  if (fd.get() < 0) return false;
  fs::path named = dir / fs::u8path(probe);
  if (sys::link_unnamed(fd.get(), named) != 0) return false;
  std::error_code ignored;
  fs::remove(named, ignored);
  return true;
}

std::uint64_t base_hash(const fs::path& name) {
  return std::hash<fs::path::string_type>{}(base_name(name).native());
}

// By a hash of each base name first, so that the listing is never held a
// second time as paths: only names whose hash comes twice are compared.
std::set<fs::path> bases_held_twice(const name_list& names) {
  std::vector<std::uint64_t> hashes;
  hashes.reserve(names.size());
  for (const fs::path& name : names) hashes.push_back(base_hash(name));
  std::sort(hashes.begin(), hashes.end());
  std::set<std::uint64_t> repeated;
  // Sorting puts equal hashes side by side: 7, 3, 7 becomes 3, 7, 7, and 7 is noted. The second
  // pass counts the real names behind 7, so two different names that collide count one each and
  // are left out.
  for (std::size_t i = 1; i < hashes.size(); ++i) {
    if (hashes[i] == hashes[i - 1]) repeated.insert(hashes[i]);
  }
  hashes = {};
  std::map<fs::path, std::size_t> count;
  for (const fs::path& name : names) {
    if (repeated.count(base_hash(name))) ++count[base_name(name)];
  }
  std::set<fs::path> twice;
  for (const auto& [base, times] : count) {
    if (times > 1) twice.insert(base);
  }
  return twice;
}

}  // namespace

void directory_names::add(const fs::path& dir, const name_list& names) {
  dirs_.emplace_back(dir, name_set(names));
}

// Directories are compared as paths, without asking the file system, so `file` has to be joined
// from the same spelling that add was given. A directory that was not added gives false, just like
// an absent name.
bool directory_names::holds(const fs::path& file) const {
  fs::path dir = file.parent_path();
  for (const auto& [listed, names] : dirs_) {
    if (listed == dir && names.contains(file.filename().native())) return true;
  }
  return false;
}

dataset_layout open_layout(const dataset_format& format, const fs::path& in_dir,
                           const fs::path& out_dir, const run_options& options, bool in_place) {
  sys::fill_closed_standard_descriptors();
  dataset_layout layout;
  static_cast<dataset_dirs&>(layout) = format.dirs_of(in_dir, out_dir);
  layout.jobs = options.jobs;
  layout.format = &format;
  // Listed first, so that a missing or unreadable input creates nothing.
  layout.names = format.list_samples(layout);
  // The root has to exist before its hold can be taken, and the folders inside it are made under
  // that hold.
  ensure_directory(out_dir);
  layout.root_lock = std::make_shared<output_root_lock>(out_dir, options.shard, options.wait,
                                                        options.check_stop);
  layout.max_pixels = options.max_pixels;
  layout.option_names = options.names;
  layout.oriented_boxes = options.oriented_boxes;
  ensure_directory(layout.jpg_out_dir);
  if (!layout.xml_out_dir.empty()) ensure_directory(layout.xml_out_dir);
  for (const fs::path& dir : format.output_folders(layout, layout.names)) ensure_directory(dir);
  // Recovery may still put files in place, so it runs once the output folders exist and before the
  // finder and outputs_present take their listings.
  finish_dead_runs(layout);
  layout.finder = sample_finder(layout);
  for (std::size_t kind = 0; kind < mask_kinds; ++kind) {
    if (layout.finder.has_mask_folder(kind)) {
      ensure_directory(layout.mask_out_dirs[kind]);
    } else {
      // Emptied paths also tell start_journal that there is no folder of this kind to probe.
      layout.mask_in_dirs[kind].clear();  // no sample has such a mask
      layout.mask_out_dirs[kind].clear();
    }
  }
  if (!in_place) layout.outputs_at_start = outputs_present(layout);
  return layout;
}

void start_journal(dataset_layout& layout, bool copies, std::size_t staging_folders) {
  if (layout.names.empty() && !copies) return;
  // With copies but no sample, the journal is made with 0 staging folders and the probes are
  // skipped; with samples, a request for 0 becomes 1.
  std::size_t folders = layout.names.empty() ? 0 : std::max<std::size_t>(1, staging_folders);
  layout.journal = std::make_shared<commit_journal>(layout.out_dir, folders);
  if (folders == 0) return;
  const fs::path& staging = layout.journal->staging_folder();
  sys::file_status st;
  if (!sys::status_of(staging, st)) return;  // everything beside its target, as before
  std::uint64_t device = static_cast<std::uint64_t>(st.st_dev);
  std::string probe = layout.journal->next_staging_name() + ".probe.tmp";
  layout.unnamed_outputs =
      links_unnamed_files(layout.jpg_out_dir, probe) &&
      (layout.xml_out_dir.empty() || links_unnamed_files(layout.xml_out_dir, probe));
  if (layout.unnamed_outputs) layout.shared_bases = bases_held_twice(layout.names);
  layout.staging.dir = staging;
  // A rename cannot cross file systems. With the staging folder on device 5 and a mask folder on
  // device 7, that kind's masks are staged beside their targets, while images on device 5 still
  // come from the staging folder. A probe that fails also means beside.
  layout.staging.image_beside = !takes_files_on(layout.jpg_out_dir, device, probe);
  for (std::size_t kind = 0; kind < mask_kinds; ++kind) {
    const fs::path& dir = layout.mask_out_dirs[kind];
    layout.staging.masks_beside[kind] = !dir.empty() && !takes_files_on(dir, device, probe);
  }
}

bool has_copied_folders(const dataset_format& format, const fs::path& in_dir) {
  for (const std::string& folder : format.copied_folders()) {
    std::error_code ec;
    if (fs::is_directory(in_dir / folder, ec)) return true;
  }
  return false;
}

void copy_folders(const dataset_layout& layout, const fs::path& in_dir) {
  // The journal must exist, so start_journal has to be called first, with `copies` set where the
  // listing may be empty.
  commit_journal& journal = *layout.journal;
  for (const std::string& folder : layout.format->copied_folders()) {
    fs::path from = in_dir / folder;
    std::error_code ec;
    if (!fs::is_directory(from, ec)) continue;
    // The temporary name lies in the output root itself and not in the staging folder, which a run
    // that only copies does not have.
    copy_tree(from, layout.out_dir / folder, [&] {
      return layout.out_dir / (journal.next_staging_name() + ".copy.tmp");
    });
  }
}

namespace {

std::string_view text_of(const std::vector<unsigned char>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The file a shared file's check and rewrite read.
const fs::path& source_of(const dataset_layout& layout, const shared_file& file) {
  auto kept = layout.shared_sources.find(file.in_file);
  return kept == layout.shared_sources.end() ? file.in_file : kept->second;
}

void rewrite_shared_files(const dataset_layout& layout,
                          const std::vector<sample_outcome>& outcomes) {
  for (const shared_file& file : layout.format->shared_files(layout)) {
    std::error_code ec;
    const fs::path& source = source_of(layout, file);
    if (!fs::is_regular_file(source, ec)) continue;
    std::vector<unsigned char> bytes = read_file(source, "shared file", max_shared_file_bytes);
    ensure_directory(file.out_file.parent_path());
    fs::path temp = layout.out_dir / (layout.journal->next_staging_name() + ".shared.tmp");
    staged_file staged(temp, file.out_file, "shared file", [&](const content_sink& sink) {
      layout.format->rewrite_shared_file(file, text_of(bytes), outcomes, sink);
    });
    bytes = {};
    staged.commit();
  }
}

}  // namespace

namespace {

constexpr const char* plan_head = ".morvane-plan-";
constexpr const char* kept_head = ".morvane-kept-";

void write_staged(const dataset_layout& layout, const fs::path& target, const std::string& what,
                  const void* data, std::size_t size) {
  // drop_in_place_files knows a leftover by its ".keep.tmp" ending, so the two have to stay the
  // same.
  fs::path temp = layout.out_dir / (fresh_run_prefix() + ".keep.tmp");
  staged_file staged(temp, target, what, data, size);
  staged.commit();
}

}  // namespace

fs::path plan_file(const fs::path& out_dir, const std::string& token) {
  return out_dir / fs::u8path(plan_head + token);
}

fs::path plan_file(const dataset_layout& layout) {
  return plan_file(layout.out_dir, layout.in_place_token);
}

// A plan's line for a sample: its fields in decimal, separated by spaces,
// the byte length of its name last; the name on the next line.
void save_plan(const dataset_layout& layout) {
  std::string text;
  for (const sample_outcome& s : layout.planned) {
    const sample_geometry& g = s.geometry;
    std::string name = s.name.u8string();
    // load_plan reads these 13 numbers back by position, as whole[0] to whole[12]; a field added
    // or moved here has to be added or moved there, along with its count of 16.
    for (long long field :
         {static_cast<long long>(s.done), static_cast<long long>(s.orientation),
          static_cast<long long>(s.stored.width), static_cast<long long>(s.stored.height),
          static_cast<long long>(g.input.width), static_cast<long long>(g.input.height),
          static_cast<long long>(g.scaled.width), static_cast<long long>(g.scaled.height),
          static_cast<long long>(g.output.width), static_cast<long long>(g.output.height),
          static_cast<long long>(g.offset_x), static_cast<long long>(g.offset_y),
          static_cast<long long>(g.place)}) {
      text += std::to_string(field) + " ";
    }
    // The byte length lets a name hold spaces or line breaks: load_plan cuts the name by length
    // and does not search for its end.
    text += shortest_text(g.factor_x) + " " + shortest_text(g.factor_y) + " " +
            std::to_string(name.size()) + "\n" + name + "\n";
  }
  write_staged(layout, plan_file(layout), "plan", text.data(), text.size());
}

bool load_plan(dataset_layout& layout, const name_list& listed) {
  fs::path file = plan_file(layout);
  std::error_code ec;
  if (!fs::exists(file, ec)) return false;
  std::vector<unsigned char> bytes = read_file(file, "plan", max_shared_file_bytes);
  std::string text(bytes.begin(), bytes.end());
  auto bad = [&] {
    return error(error_kind::file, "read plan", file, "it is not a run's plan of this listing",
                 EINVAL);
  };
  std::vector<sample_outcome> planned;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) throw bad();
    std::vector<std::string> fields;
    for (std::size_t from = at; from < end;) {
      std::size_t space = std::min(text.find(' ', from), end);
      fields.push_back(text.substr(from, space - from));
      from = space + 1;
    }
    if (fields.size() != 16) throw bad();
    std::vector<long long> whole;
    for (std::size_t i = 0; i < 13; ++i) {
      std::optional<double> value = parse_decimal(fields[i]);
      if (!value || *value != static_cast<long long>(*value)) throw bad();
      whole.push_back(static_cast<long long>(*value));
    }
    std::optional<double> fx = parse_decimal(fields[13]), fy = parse_decimal(fields[14]);
    std::optional<double> length = parse_decimal(fields[15]);
    // `place` has to be 0, 1 or 2 before it is cast to the enum. The name must leave at least one
    // byte for its line break: with `end` at 40 and a length of 5, the name takes 41 to 45 and the
    // break is at 46, so a text of 46 bytes is too short.
    if (!fx || !fy || !length || whole[12] < 0 || whole[12] > 2 || *length < 0 ||
        end + 1 + static_cast<std::size_t>(*length) >= text.size()) {
      throw bad();
    }
    sample_outcome s;
    sample_geometry& g = s.geometry;
    s.done = whole[0] != 0;
    s.orientation = static_cast<int>(whole[1]);
    s.stored = {static_cast<int>(whole[2]), static_cast<int>(whole[3])};
    g.input = {static_cast<int>(whole[4]), static_cast<int>(whole[5])};
    g.scaled = {static_cast<int>(whole[6]), static_cast<int>(whole[7])};
    g.output = {static_cast<int>(whole[8]), static_cast<int>(whole[9])};
    g.offset_x = static_cast<int>(whole[10]);
    g.offset_y = static_cast<int>(whole[11]);
    g.place = static_cast<placement>(whole[12]);
    g.factor_x = *fx;
    g.factor_y = *fy;
    s.input = g.input;
    s.output = g.output;
    std::size_t size = static_cast<std::size_t>(*length);
    s.name = fs::u8path(text.substr(end + 1, size));
    at = end + 1 + size + 1;
    planned.push_back(std::move(s));
  }
  // The listing must have the same names in the same order; if entries were added, removed or
  // listed in another order, the plan is refused. `layout.planned` is set only after this, so a
  // failure leaves it as it was.
  if (planned.size() != listed.size()) throw bad();
  for (std::size_t i = 0; i < planned.size(); ++i) {
    if (planned[i].name != listed[i]) throw bad();
  }
  layout.planned = std::move(planned);
  return true;
}

void keep_shared_inputs(dataset_layout& layout) {
  std::size_t n = 0;
  for (const shared_file& file : layout.format->shared_files(layout)) {
    // `n` counts files without an input too, so the number stays the file's position in
    // shared_files: with the first of two missing, the second still ends in "-1".
    fs::path kept = layout.out_dir / fs::u8path(kept_head + layout.in_place_token + "-" +
                                                std::to_string(n++));
    std::error_code ec;
    // In place, the shared input can also be the file that gets rewritten, so a copy kept by an
    // earlier start wins over reading the input again, which may hold the rewritten text by now.
    if (!fs::is_regular_file(kept, ec)) {
      if (!fs::is_regular_file(file.in_file, ec)) continue;
      std::vector<unsigned char> bytes =
          read_file(file.in_file, "shared file", max_shared_file_bytes);
      write_staged(layout, kept, "shared file", bytes.data(), bytes.size());
    }
    layout.shared_sources[file.in_file] = kept;
  }
}

void drop_kept_temporaries(const dataset_layout& layout) {
  drop_in_place_files(layout, false);
}

void drop_in_place_files(const dataset_layout& layout, bool kept_too) {
  std::error_code ec;
  const std::string temp = ".keep.tmp";
  for (fs::directory_iterator it(layout.out_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().u8string();
    // The size test comes before the subtraction, which would wrap for a name shorter than the
    // ending.
    bool temporary = name.rfind(".morvane-", 0) == 0 && name.size() > temp.size() &&
                     name.compare(name.size() - temp.size(), temp.size(), temp) == 0;
    // Without `kept_too`, plans and kept inputs stay, since a resumed run still reads them. With
    // it, they go whatever their token is.
    if (temporary ||
        (kept_too && (name.rfind(plan_head, 0) == 0 || name.rfind(kept_head, 0) == 0))) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

std::size_t check_shared_files(const dataset_layout& layout) {
  std::size_t removed = 0;
  for (const shared_file& file : layout.format->shared_files(layout)) {
    std::error_code ec;
    // The source is chosen, and a missing one skipped, just as in rewrite_shared_files, so that
    // the check covers the files the rewrite will read.
    const fs::path& source = source_of(layout, file);
    if (!fs::is_regular_file(source, ec)) continue;
    std::vector<unsigned char> bytes = read_file(source, "shared file", max_shared_file_bytes);
    removed += layout.format->check_shared_file(file, text_of(bytes), layout.planned)
                   .objects_removed;
  }
  return removed;
}

bool commit_shared_files(const dataset_layout& layout,
                         const std::vector<sample_outcome>& outcomes,
                         const std::string& arguments, const run_options& options) {
  if (!layout.journal) return true;  // no sample, nothing of theirs to rewrite
  if (!layout.format->plans_samples()) {
    rewrite_shared_files(layout, outcomes);
    return true;
  }
  name_list failed_names;
  for (const sample_outcome& outcome : outcomes) {
    if (!outcome.done) failed_names.push_back(outcome.name);
  }
  name_set failed(failed_names);
  // A copy of the plan for the whole listing, which can include samples of other shards; those
  // have no outcome here and are judged by their files.
  std::vector<sample_outcome> settled = layout.planned;
  // Held until the function returns, over the check of the record and the rewrite alike.
  run_record_lock lock(layout.out_dir, options.check_stop);
  // Only for outputs that runs with these arguments made: a shard left
  // with no sample has not compared them with the record.
  // (In place, the run in place was compared with them as it started.)
  if (layout.in_place_token.empty()) {
    run_record record = read_run_record(layout.out_dir);
    if (record.lines.empty()) return false;
    for (const std::string& line : record.lines) {
      // Every recorded line has to agree, so a single run with other arguments stops the rewrite;
      // both sides go through without_version before they are compared.
      if (without_version(line) != without_version(arguments)) return false;
    }
  }
  for (sample_outcome& sample : settled) {
    // A planned sample that failed in this run is turned to not done. One that did not fail here
    // but lacks an output may still be underway in another shard, so nothing is rewritten yet. For
    // planned samples A, B and C, with A in place, B failed and C missing, false is returned and
    // no shared file is touched.
    if (sample.done && failed.contains(sample.name.native())) {
      sample.done = false;
    } else if (sample.done && !outputs_in_place(layout, sample.name)) {
      return false;
    }
  }
  rewrite_shared_files(layout, settled);
  if (options.note) {
    for (const std::string& note : layout.format->shared_file_notes(settled)) options.note(note);
  }
  return true;
}

std::vector<fs::path> folders_left_alone(const dataset_format& format, const fs::path& in_dir) {
  std::vector<fs::path> kept;
  for (const std::string& folder : format.folders_of(in_dir)) kept.emplace_back(folder);
  std::vector<fs::path> left;
  std::error_code ec;
  fs::directory_iterator entries(in_dir, ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    fs::path name = entries->path().filename();
    std::error_code type_ec;
    // A run's own folders (another shard's staging folder) are no dataset's.
    if (name.u8string().rfind(".morvane-", 0) == 0) continue;
    if (entries->is_directory(type_ec) &&
        std::find(kept.begin(), kept.end(), name) == kept.end()) {
      left.push_back(name);
    }
  }
  std::sort(left.begin(), left.end());
  return left;
}

bool outputs_in_place(const dataset_layout& layout, const fs::path& name) {
  auto is_regular = [](const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link at an output's path does not count
    // as the output.
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
  };
  fs::path base = base_name(name);
  fs::path image_name = layout.format->image_name(name);
  sample_paths paths = paths_of(layout, base, "", image_name);
  // The finder is asked for another image name only when the first path has no regular file and
  // the format gave no name itself, since asking may cost a listing of JPEGImages.
  if (!is_regular(paths.jpg_out_file) && image_name.empty()) {
    try {
      paths = paths_of(layout, base, "", layout.finder.other_image_name(layout, base));
    } catch (const error&) {
      return false;  // the sample fails when it is run
    }
  }
  for (std::size_t kind = 0; kind < mask_kinds; ++kind) {
    if (layout.finder.has_mask(kind, base) && !is_regular(paths.mask_out_files[kind])) {
      return false;
    }
  }
  // A sample whose layout lets it have no annotation, and that has none,
  // writes none.
  auto without_annotation = [&] {
    std::error_code ec;
    // Only not_found counts as having no annotation; where the input cannot be examined, a missing
    // output still makes the sample incomplete.
    return layout.format->annotations_optional() &&
           fs::symlink_status(paths.xml_in_file, ec).type() == fs::file_type::not_found;
  };
  return (paths.xml_out_file.empty() || is_regular(paths.xml_out_file) ||
          without_annotation()) &&
         is_regular(paths.jpg_out_file);
}

}  // namespace morvane
