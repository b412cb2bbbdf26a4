#include "rescale/store/journal.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "rescale/error.h"
#include "rescale/store/run_record.h"
#include "rescale/system.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// ---- the journal's file -----------------------------------------------------

// What the journal open as `fd` holds, up to `limit` bytes.
std::optional<std::string> read_from_start(int fd, std::size_t limit) {
  std::string bytes(limit, '\0');
  std::ptrdiff_t got = sys::read_from_start(fd, bytes.data(), limit);
  if (got < 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(got));
  return bytes;
}

// A new journal at `path`, open for writing and locked by this process,
// which no other process can see before it is locked: where the system
// can, it is made without a name and linked into place once locked;
// elsewhere it is locked under the temporary name `temp` and renamed.
int create_locked(const fs::path& path, const fs::path& temp) {
  {
    sys::descriptor fd(sys::open_unnamed(path.parent_path()));
    if (fd.get() >= 0) {
      if (!sys::lock_now(fd.get(), false)) throw file_error("lock journal", path, errno);
      int failure = sys::link_unnamed(fd.get(), path);
      if (failure == 0) return fd.release();
      if (failure != ENOENT) throw file_error("create journal", path, failure);
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      throw file_error("create journal", path, errno);
    }
  }
  sys::descriptor fd(sys::open_file(temp, sys::create_update_flags, sys::create_mode));
  if (fd.get() < 0) throw file_error("create journal", path, errno);
  std::error_code ec;
  if (!sys::lock_now(fd.get(), false)) {
    int failure = errno;
    fs::remove(temp, ec);
    throw file_error("lock journal", path, failure);
  }
  if (int failure = sys::rename_file(temp, path)) {
    fs::remove(temp, ec);
    throw file_error("create journal", path, failure);
  }
  return fd.release();
}

// ---- names -----------------------------------------------------------------

const std::string journal_suffix = ".journal";

bool is_plain_name(const fs::path& name) {
  return !name.empty() && name == name.filename() && name != "." && name != "..";
}

// A name, or names of folders and a name, that stays below the directory
// it is taken in: "a", "train/a", never "../a", "/a" or "train/../../a".
bool is_name_below(const fs::path& path) {
  if (path.empty() || path.has_root_name() || path.has_root_directory()) return false;
  for (const fs::path& part : path) {
    if (!is_plain_name(part)) return false;
  }
  return true;
}

// ---- the journal's bytes -----------------------------------------------------

// The entry's length, little-endian, then the entry: the staging name, the
// base name, the annotation's identity as decimal numbers, the image's
// path under the image directory (its file name where the samples lie in
// no folders of it) and the staging folder's folder, separated by NUL
// characters (an entry of an earlier version ends after the identity, its
// image being "<base>.jpg", or after the image's name, its files staged
// beside their targets). A sample whose commit the run record is to hear of adds
// "record " and that line; a sample to be undone adds "undo" and its
// image's identity, then for each mask its folder's number and identity.
constexpr std::size_t journal_header = 4;
constexpr std::size_t longest_journal = 1 << 16;

std::string identity_text(const file_identity& id) {
  char text[96];
  std::snprintf(text, sizeof text, "%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64, id.device,
                id.inode, id.size, id.modified_ns);
  return text;
}

bool parse_identity(const char* text, file_identity& id) {
  return std::sscanf(text, "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNd64, &id.device, &id.inode,
                     &id.size, &id.modified_ns) == 4;
}

const std::string undo_mark = "undo";
const std::string record_mark = "record ";

std::string entry_text(const journal_entry& entry) {
  std::string text = entry.staged_as + '\0' + entry.base.u8string() + '\0' +
                     identity_text(entry.annotation) + '\0' + entry.image_name.u8string() +
                     '\0' + entry.staged_in;
  if (!entry.recorded_as.empty()) text += '\0' + record_mark + entry.recorded_as;
  if (!entry.undo) return text;
  text += '\0' + undo_mark + '\0' + identity_text(entry.image);
  for (const auto& [kind, id] : entry.masks) {
    text += '\0' + std::to_string(kind) + ' ' + identity_text(id);
  }
  return text;
}

// The undo part of an entry, `fields` (NUL-separated), into `entry`; false
// where it is damaged.
bool parse_undo(const std::string& fields, journal_entry& entry) {
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    std::size_t end = fields.find('\0', at);
    parts.push_back(fields.substr(at, end == std::string::npos ? end : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (parts.size() < 2 || parts[0] != undo_mark || !parse_identity(parts[1].c_str(), entry.image)) {
    return false;
  }
  for (std::size_t i = 2; i < parts.size(); ++i) {
    unsigned kind = 0;
    int used = 0;
    file_identity id;
    if (std::sscanf(parts[i].c_str(), "%u %n", &kind, &used) != 1 || kind >= mask_kinds ||
        !parse_identity(parts[i].c_str() + used, id)) {
      return false;
    }
    entry.masks.emplace_back(kind, id);
  }
  entry.undo = true;
  return true;
}

// The entry a journal's bytes hold; nothing for an empty or damaged one.
std::optional<journal_entry> parse_entry(std::string_view bytes) {
  if (bytes.size() < journal_header) return std::nullopt;
  std::size_t size = 0;
  for (std::size_t i = 0; i < journal_header; ++i) {
    size |= std::size_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  }
  if (size == 0 || size > bytes.size() - journal_header) return std::nullopt;
  std::string text(bytes.substr(journal_header, size));
  std::size_t first = text.find('\0');
  std::size_t second = first == std::string::npos ? first : text.find('\0', first + 1);
  if (second == std::string::npos) return std::nullopt;
  journal_entry entry;
  entry.staged_as = text.substr(0, first);
  entry.base = fs::u8path(text.substr(first + 1, second - first - 1));
  if (!parse_identity(text.c_str() + second + 1, entry.annotation)) return std::nullopt;
  std::size_t third = text.find('\0', second + 1);
  if (third == std::string::npos) return entry;
  std::size_t fourth = text.find('\0', third + 1);
  entry.image_name = fs::u8path(text.substr(third + 1, fourth - third - 1));
  if (fourth == std::string::npos) return entry;
  std::size_t fifth = text.find('\0', fourth + 1);
  entry.staged_in = text.substr(fourth + 1, fifth - fourth - 1);
  if (fifth != std::string::npos && text.compare(fifth + 1, record_mark.size(), record_mark) == 0) {
    std::size_t sixth = text.find('\0', fifth + 1);
    entry.recorded_as = text.substr(fifth + 1 + record_mark.size(),
                                    sixth == std::string::npos
                                        ? std::string::npos
                                        : sixth - fifth - 1 - record_mark.size());
    fifth = sixth;
  }
  if (fifth != std::string::npos && !parse_undo(text.substr(fifth + 1), entry)) {
    return std::nullopt;
  }
  return entry;
}

// ---- recovery ----------------------------------------------------------------

void remove_temp_files_of(const fs::path& dir, const fs::path& prefix) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    if (is_temp_file_of(entries->path().filename(), prefix)) found.push_back(entries->path());
  }
  for (const fs::path& file : found) fs::remove(file, ec);
}

// The renames after the first of the commit `entry` records, where the
// first one's annotation is still in place as the dead run left it: each
// staged file still there was not renamed yet. A sample staged in the
// folder `staging` (empty: none) had each of its image and masks there or
// beside its target.
void finish_commit(const dataset_dirs& dirs, const journal_entry& entry,
                   const fs::path& staging) {
  sample_paths beside = paths_of(dirs, entry.base, entry.staged_as, entry.image_name);
  bool annotated = !beside.xml_out_file.empty();
  std::optional<file_identity> in_place =
      identity_of(annotated ? beside.xml_out_file : beside.jpg_out_file);
  if (!in_place || *in_place != entry.annotation) return;
  auto finish = [](const fs::path& temp, const fs::path& target) {
    int failure = sys::rename_file(temp, target);
    if (failure != 0 && failure != ENOENT) {
      throw file_error("finish the interrupted write of", target, failure,
                       file_operation::names);
    }
  };
  std::vector<sample_paths> places{beside};
  if (!staging.empty()) {
    places.push_back(paths_of(dirs, entry.base, entry.staged_as, entry.image_name, {staging}));
  }
  for (const sample_paths& paths : places) {
    if (annotated) finish(paths.jpg_temp_file, paths.jpg_out_file);
    for (std::size_t kind = 0; kind < mask_kinds; ++kind) {
      finish(paths.mask_temp_files[kind], paths.mask_out_files[kind]);
    }
  }
  // Whole now: in place, as the record is to say.
  if (!entry.recorded_as.empty()) add_in_place_line(dirs.out_dir, entry.recorded_as);
}

// Undoes the commit `entry` records, where its annotation (its image, for a
// sample without one), the last file it puts in place, is not in place as
// the dead run left it: each of its other files in place as that run put
// it is removed.
void undo_commit(const dataset_dirs& dirs, const journal_entry& entry) {
  sample_paths paths = paths_of(dirs, entry.base, entry.staged_as, entry.image_name);
  bool annotated = !paths.xml_out_file.empty();
  std::optional<file_identity> in_place =
      identity_of(annotated ? paths.xml_out_file : paths.jpg_out_file);
  if (in_place && *in_place == entry.annotation) return;
  auto undo = [](const fs::path& target, const file_identity& put) {
    std::optional<file_identity> now = identity_of(target);
    if (!now || *now != put) return;
    std::error_code ec;
    fs::remove(target, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw file_error("undo the interrupted write of", target, ec);
    }
  };
  if (annotated) undo(paths.jpg_out_file, entry.image);
  for (const auto& [kind, put] : entry.masks) {
    if (!paths.mask_out_files[kind].empty()) undo(paths.mask_out_files[kind], put);
  }
}

const std::string staging_suffix = ".staging";

// Removes the staging folder `folder` with everything in it (a link there
// is removed, never followed).
void remove_staging_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw file_error("remove staging folder", folder, ec, file_operation::names);
  }
}

void finish_dead_run(const dataset_dirs& dirs, const fs::path& journal) {
  sys::descriptor fd(sys::open_unfollowed(journal));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ELOOP) return;  // gone, or replaced by a link
    throw file_error("read journal", journal, errno);
  }
  if (!sys::lock_now(fd.get(), false) || !sys::still_named(fd.get(), journal)) return;
  std::optional<std::string> bytes = read_from_start(fd.get(), longest_journal);
  if (!bytes) throw file_error("read journal", journal, errno);
  // What the dead run's other files start with, and its staging folder.
  fs::path owner = journal.filename().replace_extension();
  fs::path staging = dirs.out_dir / owner;
  staging += staging_suffix;
  owner += "-";
  if (std::optional<journal_entry> entry = parse_entry(*bytes)) {
    fs::path staged_as = fs::u8path(entry->staged_as);
    fs::path staged_in = fs::u8path(entry->staged_in);
    const fs::path::string_type& staged = staged_as.native();
    if (is_name_below(entry->base) && is_plain_name(staged_as) &&
        (entry->image_name.empty() || is_name_below(entry->image_name)) &&
        (staged_in.empty() || is_plain_name(staged_in)) &&
        staged.size() > owner.native().size() && staged.rfind(owner.native(), 0) == 0) {
      if (entry->undo) {
        undo_commit(dirs, *entry);
      } else {
        finish_commit(dirs, *entry, staged_in.empty() ? fs::path() : staging / staged_in);
      }
    }
  }
  remove_temp_files_of(dirs.out_dir, owner);
  remove_temp_files_of(dirs.jpg_out_dir, owner);
  for (const fs::path& dir : dirs.mask_out_dirs) remove_temp_files_of(dir, owner);
  remove_staging_folder(staging);
  std::error_code ec;
  fs::remove(journal, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw file_error("remove journal", journal, ec, file_operation::names);
  }
}

}  // namespace

commit_journal::commit_journal(const fs::path& out_dir, std::size_t staging_folders)
    : prefix_(fresh_run_prefix()), path_(out_dir / (prefix_ + journal_suffix)) {
  fd_ = create_locked(path_, out_dir / (prefix_ + "-journal.tmp"));
  if (staging_folders == 0) return;
  try {
    make_staging_folder(staging_folders);
  } catch (...) {
    remove_files();
    throw;
  }
}

// Made once the journal is there, so that a run killed at any point leaves
// no staging folder without the journal through which the next run removes
// it.
void commit_journal::make_staging_folder(std::size_t folders) {
  staging_ = path_.parent_path() / (prefix_ + staging_suffix);
  std::error_code ec;
  if (!fs::create_directory(staging_, ec)) {
    fs::path failed = staging_;
    staging_.clear();
    throw file_error("create staging folder", failed,
                     ec ? ec : make_error_code(std::errc::file_exists));
  }
  for (std::size_t i = 0; i < folders; ++i) {
    if (!fs::create_directory(staging_ / std::to_string(i), ec)) {
      throw file_error("create staging folder", staging_ / std::to_string(i),
                       ec ? ec : make_error_code(std::errc::file_exists));
    }
  }
  staging_folders_ = folders;
}

// The staging folder first, then the journal, removed while still locked,
// so that no other process takes it for a dead run's (on Windows, where an
// open file cannot be removed, after closing).
commit_journal::~commit_journal() { remove_files(); }

void commit_journal::remove_files() noexcept {
  std::error_code ignored;
  if (!staging_.empty()) fs::remove_all(staging_, ignored);
  if (sys::open_files_can_be_removed) fs::remove(path_, ignored);
  sys::close_descriptor(fd_);
  if (!sys::open_files_can_be_removed) fs::remove(path_, ignored);
}

std::string commit_journal::next_staging_name() {
  return prefix_ + "-" + std::to_string(staged_.fetch_add(1));
}

staging_slot commit_journal::next_staging() {
  unsigned long long n = staged_.fetch_add(1);
  return {prefix_ + "-" + std::to_string(n),
          staging_folders_ ? std::to_string(n % staging_folders_) : std::string()};
}

void commit_journal::record(const journal_entry& entry) {
  std::string text = entry_text(entry);
  std::vector<unsigned char> bytes(journal_header + text.size());
  for (std::size_t i = 0; i < journal_header; ++i) {
    bytes[i] = static_cast<unsigned char>(text.size() >> (8 * i));
  }
  std::copy(text.begin(), text.end(), bytes.begin() + journal_header);
  if (int failure = sys::write_at_start(fd_, bytes.data(), bytes.size())) {
    throw file_error("write journal", path_, failure);
  }
}

void commit_journal::clear() {
  const unsigned char nothing[journal_header] = {};
  if (int failure = sys::write_at_start(fd_, nothing, journal_header)) {
    throw file_error("write journal", path_, failure);
  }
}

void finish_dead_runs(const dataset_dirs& dirs) {
  std::vector<fs::path> journals;
  std::error_code ec;
  fs::directory_iterator entries(dirs.out_dir, ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    fs::path name = entries->path().filename();
    // The type the listing gave; no file is examined until it is opened.
    std::error_code type_ec;
    if (name.extension() == journal_suffix &&
        is_run_prefix(fs::path(name).replace_extension().u8string()) &&
        !entries->is_symlink(type_ec) && entries->is_regular_file(type_ec)) {
      journals.push_back(entries->path());
    }
  }
  if (ec) throw file_error("list", dirs.out_dir, ec, file_operation::names);
  for (const fs::path& journal : journals) finish_dead_run(dirs, journal);
}

}  // namespace morvane
