#include "rescale/run/record_rules.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "rescale/error.h"
#include "rescale/parallel.h"
#include "rescale/run/shard.h"
#include "rescale/shown_text.h"
#include "rescale/store/layout.h"
#include "rescale/store/name_list.h"
#include "rescale/store/run_record.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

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
    const fs::path& name = layout.names[i];
    sample_paths paths = paths_of(layout, base_name(name), "", layout.format->image_name(name));
    std::vector<fs::path> outputs{paths.jpg_out_file};
    if (!paths.xml_out_file.empty()) outputs.insert(outputs.begin(), paths.xml_out_file);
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
  // The files of the input's copied folders that the copy would replace.
  for (const std::string& folder : layout.format->copied_folders()) {
    fs::path copied = layout.in_dir / folder;
    std::error_code ec;
    for (fs::recursive_directory_iterator entry(copied, ec), end; !ec && entry != end;
         entry.increment(ec)) {
      fs::path output = layout.out_dir / folder / entry->path().lexically_relative(copied);
      if (entry->is_directory(ec) || !there(output)) continue;
      throw error(error_kind::refused, "write into", layout.out_dir,
                  "it holds files that no morvane run with these arguments made (" +
                      display(output) + ")" + replaces + " them");
    }
  }
  // Any other output, of an entry this input or this shard does not have:
  // the record this run starts would vouch for it to a later resume.
  layout.format->for_each_output_file(layout.out_dir, [&](const fs::path& output) -> bool {
    throw error(error_kind::refused, "write into", layout.out_dir,
                "it holds samples that no morvane run with these arguments made (" +
                    display(output) + "), which the record this run starts would vouch "
                    "for; rescale into an empty " + names.out_dir +
                    (options.shard ? std::string(", or with ") + names.overwrite +
                                         " and without " + names.shard
                                   : std::string()));
  });
}

// The base names of the samples about to be written, and of their
// annotations where a layout names them otherwise (under the annotation
// directory).
name_set written_bases(const dataset_layout& layout) {
  name_list bases;
  for (const fs::path& name : layout.names) {
    fs::path base = base_name(name);
    bases.push_back(base);
    if (layout.image_folder.empty()) continue;
    sample_paths paths = paths_of(layout, base, "", layout.format->image_name(name));
    fs::path annotation = base_name(paths.xml_out_file.lexically_relative(layout.xml_out_dir));
    if (annotation != base) bases.push_back(annotation);
  }
  return name_set(bases);
}

// The output file `output` by its path under the output folder it is in
// (the annotation directory, the image directory or a mask folder): its
// file name in VOC's flat folders.
fs::path under_output_folder(const dataset_layout& layout, const fs::path& output) {
  std::vector<const fs::path*> dirs{&layout.xml_out_dir, &layout.jpg_out_dir};
  for (const fs::path& dir : layout.mask_out_dirs) dirs.push_back(&dir);
  for (const fs::path* dir : dirs) {
    if (dir->empty()) continue;
    fs::path relative = output.lexically_relative(*dir);
    if (!relative.empty() && *relative.begin() != "..") return relative;
  }
  return output.filename();
}

// For an overwrite: refuses where the root holds annotations (as
// for_each_output_file finds them) of samples this run does not write,
// which the fresh record would vouch for too (an image or mask without its
// annotation is no sample, and stays); else removes the outputs already
// there of the samples about to be written, so that whatever is left in
// place afterwards was written by a run the fresh record names: their
// masks, and their images under any other extension, too. One scan of the
// output folders; nothing is removed before it has ended.
void remove_outputs_to_overwrite(const dataset_layout& layout, const name_set& written) {
  std::vector<fs::path> outputs;
  layout.format->for_each_output_file(layout.out_dir, [&](const fs::path& output) {
    if (written.contains(base_name(under_output_folder(layout, output)).native())) {
      outputs.push_back(output);
      return true;
    }
    if (output.parent_path() != layout.xml_out_dir) return true;
    throw error(error_kind::refused, "overwrite", layout.out_dir,
                "it holds samples this run does not write (" + display(output) +
                    "), which a fresh record would vouch for; remove them, or rescale into "
                    "a fresh root");
  });
  for (const fs::path& output : outputs) {
    std::error_code ec;
    if (!fs::remove(output, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      throw file_error("remove", output, ec, file_operation::names);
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
      layout.names = name_list();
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
  // Its shared files are rewritten from their inputs kept aside, for the
  // images as they were: once it has kept them (its plan saved), only a
  // resume can finish it.
  std::error_code ec;
  if (last && !last->completed && layout.format->plans_samples() &&
      fs::exists(plan_file(layout.out_dir, last->token), ec)) {
    throw error(error_kind::refused, "rescale in place", layout.out_dir,
                "the last run in place of it did not complete, and its shared files wait for "
                "it; finish it with " + std::string(options.names.resume));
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

}  // namespace

void refuse_foreign_outputs_early(const dataset_format& format, const fs::path& in_dir,
                                  const fs::path& out_dir, const std::string& arguments,
                                  const run_options& options) {
  std::error_code ec;
  if (options.resume || options.overwrite || !fs::is_directory(out_dir, ec)) return;
  dataset_layout probe;
  static_cast<dataset_dirs&>(probe) = format.dirs_of(in_dir, out_dir);
  probe.jobs = options.jobs;
  probe.format = &format;
  run_record record;
  try {
    probe.names = format.list_samples(probe);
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

void enter_in_run_record(dataset_layout& layout, const std::string& arguments,
                         const run_options& options, bool in_place) {
  run_record_lock lock(layout.out_dir, options.check_stop);
  // A run with no sample writes nothing for the record to vouch for, and
  // nothing over what is there; a stop here ends the run before the record
  // is compared with its arguments, or names them.
  if (layout.names.empty()) return;
  if (options.check_stop) options.check_stop();
  run_record record = read_run_record(layout.out_dir);
  if (in_place) return enter_in_place_run(layout, record, arguments, options);
  if (options.resume) resume_from_record(layout, record, arguments);
  if (layout.names.empty()) return;
  if (!options.overwrite) {
    refuse_foreign_outputs(layout, record, arguments, options);
    return add_to_run_record(layout.out_dir, record, arguments);
  }
  remove_outputs_to_overwrite(layout, written_bases(layout));
  start_run_record_afresh(layout.out_dir, arguments, fresh_run_prefix());
}

}  // namespace morvane
