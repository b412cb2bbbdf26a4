#include "rescale/sample.h"

#include <memory>
#include <optional>
#include <system_error>

#include "rescale/annotation.h"
#include "rescale/error.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

void ensure_directory(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  if (ec && ec != std::errc::no_such_file_or_directory &&
      ec != std::errc::not_a_directory) {
    throw file_error("create directory", dir, ec);
  }
  // Another run into the same root may make it, or a parent, meanwhile: what
  // it made is taken as made, and a parent it made under us is tried again.
  for (int attempt = 0;; ++attempt) {
    fs::create_directories(dir, ec);
    std::error_code type_ec;
    if (!ec || fs::is_directory(dir, type_ec)) return;
    if (ec != std::errc::file_exists || attempt == 2) throw file_error("create directory", dir, ec);
  }
}

std::vector<fs::path> list_names(const fs::path& dir) {
  std::vector<fs::path> names;
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    names.push_back(entries->path().filename());
  }
  if (ec) throw file_error("list annotations in", dir, ec);
  return names;
}

fs::path with_suffix(const fs::path& dir, const fs::path& base,
                     const char* suffix) {
  fs::path file = base;
  file += suffix;
  return dir / file;
}

constexpr const char* annotation_temp_suffix = ".xml.tmp";
constexpr const char* image_temp_suffix = ".jpg.tmp";

bool has_affixes(const fs::path& name, const fs::path& prefix, const fs::path& suffix) {
  const fs::path::string_type& text = name.native();
  const fs::path::string_type& head = prefix.native();
  const fs::path::string_type& tail = suffix.native();
  return text.size() > head.size() + tail.size() && text.rfind(head, 0) == 0 &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_plain_name(const fs::path& name) {
  return !name.empty() && name == name.filename() && name != "." && name != "..";
}

// A journal's entry: the sample's staging prefix and its base name.
std::string journal_entry(const std::string& staged_as, const fs::path& base) {
  return staged_as + '\0' + base.u8string();
}

void move_if_present(const fs::path& temp, const fs::path& target) {
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw file_error("finish the interrupted write of", target, ec);
  }
}

void remove_files_starting(const fs::path& dir, const fs::path& prefix) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    if (has_affixes(entries->path().filename(), prefix, ".tmp")) found.push_back(entries->path());
  }
  for (const fs::path& file : found) fs::remove(file, ec);
}

// Finishes the commit a dead run's journal records, if any, then removes
// what that run left: its temporary files and the journal. An entry must
// name that run's files and a plain file name, never a path elsewhere; any
// other is not acted on.
void finish_dead_run(const dataset_layout& layout, const fs::path& journal) {
  std::optional<std::string> entry = dead_journal_entry(journal);
  if (!entry) return;  // its run is alive
  // What the dead run's other files start with.
  fs::path owner = journal.filename().replace_extension();
  owner += "-";
  std::size_t split = entry->find('\0');
  if (split != std::string::npos) {
    fs::path staged_as = fs::u8path(entry->substr(0, split));
    fs::path base = fs::u8path(entry->substr(split + 1));
    if (is_plain_name(base) && is_plain_name(staged_as) &&
        has_affixes(staged_as, owner, "")) {
      move_if_present(with_suffix(layout.out_dir, staged_as, annotation_temp_suffix),
                      with_suffix(layout.xml_out_dir, base, ".xml"));
      move_if_present(with_suffix(layout.jpg_out_dir, staged_as, image_temp_suffix),
                      with_suffix(layout.jpg_out_dir, base, ".jpg"));
    }
  }
  remove_files_starting(layout.out_dir, owner);
  remove_files_starting(layout.jpg_out_dir, owner);
  std::error_code ec;
  fs::remove(journal, ec);
  if (ec) throw file_error("remove journal", journal, ec);
}

void finish_dead_runs(const dataset_layout& layout) {
  std::vector<fs::path> journals;
  std::error_code ec;
  fs::directory_iterator entries(layout.out_dir, ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    fs::path name = entries->path().filename();
    std::error_code type_ec;
    if (name.extension() == ".journal" && is_staging_prefix(fs::path(name).replace_extension()) &&
        entries->symlink_status(type_ec).type() == fs::file_type::regular) {
      journals.push_back(entries->path());
    }
  }
  if (ec) throw file_error("list", layout.out_dir, ec);
  for (const fs::path& journal : journals) finish_dead_run(layout, journal);
}

}  // namespace

fs::path base_name(const fs::path& name) {
  const fs::path::string_type& text = name.native();
  auto dot = text.rfind(fs::path::value_type('.'));
  if (dot == fs::path::string_type::npos ||
      text.find_first_not_of(fs::path::value_type('.')) >= dot) {
    return name;
  }
  return fs::path(text.substr(0, dot));
}

dataset_layout prepare_layout(const fs::path& in_dir, const fs::path& out_dir) {
  dataset_layout layout = open_layout(in_dir, out_dir);
  start_journal(layout);
  return layout;
}

dataset_layout open_layout(const fs::path& in_dir, const fs::path& out_dir) {
  ensure_directory(out_dir);
  dataset_layout layout;
  layout.out_dir = out_dir;
  layout.jpg_in_dir = in_dir / "JPEGImages";
  layout.xml_in_dir = in_dir / "Annotations";
  layout.jpg_out_dir = out_dir / "JPEGImages";
  layout.xml_out_dir = out_dir / "Annotations";
  ensure_directory(layout.jpg_out_dir);
  ensure_directory(layout.xml_out_dir);
  finish_dead_runs(layout);
  layout.names = list_names(layout.xml_in_dir);
  return layout;
}

void start_journal(dataset_layout& layout) {
  if (!layout.names.empty()) layout.journal = std::make_shared<commit_journal>(layout.out_dir);
}

bool outputs_in_place(const dataset_layout& layout, const fs::path& name) {
  auto is_regular = [](const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
  };
  fs::path base = base_name(name);
  return is_regular(with_suffix(layout.xml_out_dir, base, ".xml")) &&
         is_regular(with_suffix(layout.jpg_out_dir, base, ".jpg"));
}

prepared_sample prepare_sample(const dataset_layout& layout,
                               const fs::path& name, double resize_scale) {
  fs::path base = base_name(name);
  fs::path jpg_in_file = with_suffix(layout.jpg_in_dir, base, ".jpg");
  rescaled_image image = load_and_rescale_image(jpg_in_file, resize_scale);

  fs::path jpg_out_file = with_suffix(layout.jpg_out_dir, base, ".jpg");
  fs::path xml_out_file = with_suffix(layout.xml_out_dir, base, ".xml");
  fs::path xml_in_file = with_suffix(layout.xml_in_dir, base, ".xml");
  annotation_tree tree =
      load_and_rescale_annotation(xml_in_file, resize_scale, image.output);

  std::string xml = serialize_annotation(*tree, xml_out_file);
  std::string prefix = layout.journal->next_staging_name();
  staged_file annotation(with_suffix(layout.out_dir, prefix, annotation_temp_suffix),
                         xml_out_file, "annotation", xml.data(), xml.size());
  std::vector<unsigned char> jpeg = encode_jpeg(image.im_resize, jpg_out_file);
  // Staged beside its target, so that a directory that cannot take it fails
  // the sample here rather than between the renames.
  staged_file staged_image(with_suffix(layout.jpg_out_dir, prefix, image_temp_suffix),
                           jpg_out_file, "image", jpeg.data(), jpeg.size());
  return {name,           journal_entry(prefix, base), image.input,
          image.output,   std::move(annotation),       std::move(staged_image)};
}

void commit_sample(const dataset_layout& layout, prepared_sample& sample) {
  layout.journal->record(sample.journal_entry);
  try {
    sample.annotation.commit();
    sample.image.commit();
  } catch (...) {
    // The temporary files go with the sample: nothing is left to finish.
    try {
      layout.journal->clear();
    } catch (const error&) {
    }
    throw;
  }
  layout.journal->clear();
}

std::string progress_line(std::size_t i, std::size_t num,
                          const prepared_sample& sample) {
  return std::to_string(i + 1) + "/" + std::to_string(num) + " " +
         display(sample.name) + ": " + std::to_string(sample.input.width) +
         "x" + std::to_string(sample.input.height) + " -> " +
         std::to_string(sample.output.width) + "x" +
         std::to_string(sample.output.height);
}

}  // namespace morvane
