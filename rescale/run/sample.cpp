/*
 * Carries one dataset sample from its input files to its outputs. A sample is read and rescaled in
 * memory, staged as files that are not yet at their targets, with a journal entry to match, and
 * then committed. commit_in_order drives this over a whole listing: it fetches prepared samples
 * from a callback that may have worked ahead, yet commits, counts and reports them strictly by
 * index. One replaced_files table lives as long as that loop and stops a file this run already
 * rescaled from being rescaled again. Planning is separate: it derives a sample's geometry and
 * writes nothing.
 */
#include "rescale/run/sample.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "rescale/codec/image.h"
#include "rescale/codec/image_buffers.h"
#include "rescale/codec/jpeg.h"
#include "rescale/codec/mask.h"
#include "rescale/codec/orientation.h"
#include "rescale/error.h"
#include "rescale/image_limits.h"
#include "rescale/number_text.h"
#include "rescale/run/memory_need.h"
#include "rescale/store/file.h"
#include "rescale/store/run_record.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// Another shard may have replaced, or not yet, the file such an entry's
// link leads to: what it would read depends on how the runs go.
void refuse_link_across_shards(const dataset_layout& layout, const fs::path& name,
                               const sample_paths& paths, const run_option_names& names) {
  auto linked = layout.linked_across_shards.find(name);
  if (linked == layout.linked_across_shards.end()) return;
  const fs::path& file = linked->second.file;
  throw error(error_kind::file,
              file == paths.jpg_in_file ? "read image" : "read annotation", file,
              "it is a link to a file of entry " + display(linked->second.other_entry) +
                  ", of another shard; rescale in place without " + names.shard +
                  ", or into a fresh root",
              EINVAL);
}

}  // namespace

// Opens the image, holds memory for the sample from the heads and sizes of its files, and only
// then reads, decodes and encodes. With `budget` null nothing is held; with `buffers` null the
// image bytes live in a local vector. No output is written here.
rescaled_sample rescale_sample(const dataset_layout& layout, const fs::path& name,
                               double resize_scale, const resize_options& resize,
                               memory_budget* budget, image_buffers* buffers) {
  rescaled_sample sample;
  sample.name = name;
  staging_slot slot = layout.journal->next_staging();
  sample.staged_as = std::move(slot.name);
  sample.staged_in = std::move(slot.folder);
  staging_place place = layout.staging;
  // An empty staging folder has to stay empty: appending the slot's folder to it would give a
  // relative path instead of none.
  if (!place.dir.empty()) place.dir /= fs::u8path(sample.staged_in);
  fs::path base = base_name(name);
  fs::path image_name = layout.format->image_name(name);
  sample.paths = paths_of(layout, base, sample.staged_as, image_name, place);
  // A reference, so that it follows when sample.paths is assigned anew or loses its annotation
  // paths below.
  const sample_paths& paths = sample.paths;
  refuse_link_across_shards(layout, name, paths, layout.option_names);
  std::optional<file_reader> image_file;
  try {
    image_file.emplace(paths.jpg_in_file, "image", max_image_file_bytes);
  } catch (const error& e) {
    // Where "<base>.jpg" is not there, the image may have another name.
    if (e.kind() != error_kind::file || e.code() != ENOENT || !image_name.empty()) throw;
    fs::path other = layout.finder.other_image_name(layout, base);
    // Getting the default name back means there is no other image for this base, so the first
    // error stands.
    if (other == paths.jpg_in_file.filename()) throw;
    sample.paths = paths_of(layout, base, sample.staged_as, other, place);
    refuse_link_across_shards(layout, name, paths, layout.option_names);
    image_file.emplace(paths.jpg_in_file, "image", max_image_file_bytes);
  }
  // Taken from the open reader, not looked up by path, so that it identifies the very file whose
  // bytes are read. replaced_files::check relies on that.
  sample.image_read = image_file->identity();
  std::vector<unsigned char> own_bytes;
  std::vector<unsigned char>& image_bytes = buffers ? buffers->file : own_bytes;
  image_bytes.clear();
  // Held from before the image is read in full until the sample is encoded.
  std::optional<memory_budget::hold> held;
  // Masks opened to tell their need are read from there; one that cannot
  // be opened then is counted at the most and fails when it is read.
  std::array<std::optional<file_reader>, mask_kinds> mask_files;
  std::array<std::vector<unsigned char>, mask_kinds> mask_heads;
  if (budget) {
    // The second limit is read only where the first head does not hold the size the image
    // declares. If neither does, the estimate is made from what was read.
    for (std::size_t limit : {first_header_bytes, header_bytes}) {
      image_file->read_head(image_bytes, limit);
      if (holds_declared_size(image_bytes, image_file->size())) break;
    }
    std::error_code ec;
    // A size that cannot be told counts as 0 in the estimate. Whether a missing annotation is an
    // error is decided when it is read.
    std::uintmax_t annotation_bytes =
        paths.xml_in_file.empty() ? 0 : fs::file_size(paths.xml_in_file, ec);
    std::vector<mask_file_need> masks;
    for (std::size_t kind = 0; kind < mask_kinds; ++kind) {
      if (!layout.finder.has_mask(kind, base)) continue;
      mask_file_need& need = masks.emplace_back();
      try {
        file_reader& mask_file =
            mask_files[kind].emplace(paths.mask_in_files[kind], "mask", max_image_file_bytes);
        mask_file.read_head(mask_heads[kind], mask_header_bytes);
        need = {mask_file.size(), mask_bytes_per_pixel(mask_heads[kind])};
      } catch (const error&) {
        // Also drops a reader that opened but could not give its head, so that the mask loop below
        // reads the file afresh from its first byte.
        mask_files[kind].reset();
      }
    }
    held.emplace(*budget, sample_memory_need(image_bytes, image_file->size(),
                                             ec ? 0 : annotation_bytes, layout.max_pixels,
                                             resize_scale, resize, masks));
  }
  // Goes on after the head already in image_bytes; without a budget no head was taken, and this
  // reads the whole file.
  image_file->read_rest(image_bytes);
  image_file.reset();
  rescaled_image image = rescale_image_content(image_bytes, paths.jpg_in_file, resize_scale,
                                               resize, layout.max_pixels, buffers);
  // The file is not needed past its decode: freed, unless it is kept.
  if (buffers) {
    buffers->drop_oversized();
  } else {
    own_bytes = {};
  }
  std::optional<std::vector<unsigned char>> xml_bytes;
  if (!paths.xml_in_file.empty()) {
    try {
      xml_bytes = read_file(paths.xml_in_file, "annotation", max_annotation_file_bytes,
                            &sample.annotation_read);
    } catch (const error& e) {
      // A layout whose samples may have no annotation: this one has none.
      if (e.kind() != error_kind::file || e.code() != ENOENT ||
          !layout.format->annotations_optional()) {
        throw;
      }
      // Empty paths are how later steps know a sample without annotation: stage_sample tests
      // xml_out_file, stages none, and lets the image stand in for it in the journal and the
      // commit.
      sample.paths.xml_in_file.clear();
      sample.paths.xml_out_file.clear();
      sample.paths.xml_temp_file.clear();
    }
  }
  std::vector<int> removed_objects;
  if (xml_bytes) {
    coordinate_rule rule =
        resize.round_coordinates ? coordinate_rule::round : coordinate_rule::truncate;
    rescaled_annotation annotation = layout.format->rescale_annotation(
        std::string_view(reinterpret_cast<const char*>(xml_bytes->data()), xml_bytes->size()),
        image.geometry,
        {rule, image.orientation, resize.min_visibility, layout.oriented_boxes}, paths);
    sample.xml = std::move(annotation.content);
    removed_objects = std::move(annotation.removed_objects);
    sample.objects_removed = removed_objects.size();
  }
  sample.encoded_image = encode_image(image.im_resize, resize.quality, paths.jpg_out_file,
                                      buffers ? &buffers->encoded : nullptr);
  if (buffers) {
    buffers->drop_oversized();
    if (budget) budget->count_kept(buffers->counted, buffers->kept_bytes());
  }
  // Masks are drawn on the stored pixels, and turned with them.
  image_size stored = turned_size(image.input, image.orientation);
  // 0 stands for no turn, whatever value a non-turning image carried. As for the size above: an
  // upright input of 3000x4000 whose orientation swaps the sides was stored as 4000x3000, which is
  // the size its masks were drawn at.
  int turn = orientation_turns(image.orientation) ? image.orientation : 0;
  for (std::size_t kind = 0; kind < mask_kinds; ++kind) {
    if (!layout.finder.has_mask(kind, base)) continue;
    rescaled_mask mask{kind, {}, {}};
    std::vector<unsigned char> bytes;
    // A mask opened for the budget is continued through the same reader, so its bytes and its
    // identity belong to one file. Without a budget, or where opening it failed, it is read in one
    // go.
    if (mask_files[kind]) {
      bytes = std::move(mask_heads[kind]);
      mask_files[kind]->read_rest(bytes);
      mask.read = mask_files[kind]->identity();
      mask_files[kind].reset();
    } else {
      bytes = read_file(paths.mask_in_files[kind], "mask", max_image_file_bytes, &mask.read);
    }
    const std::vector<int> none;
    // Only instance masks number single objects, so only they are told which objects the
    // annotation lost; other masks get an empty list. A sample without annotation has none
    // removed.
    bool instances = std::string_view(mask_folders[kind]) == "SegmentationObject";
    mask.png = rescale_mask(bytes, stored, turn, image.geometry,
                            instances ? removed_objects : none,
                            paths.mask_in_files[kind], paths.mask_out_files[kind]);
    sample.masks.push_back(std::move(mask));
  }
  sample.input = image.input;
  sample.output = image.output;
  sample.geometry = image.geometry;
  return sample;
}

// Turns the rescaled bytes into staged files and the journal entry that names them, and decides
// whether the commit can be undone. No target is touched until commit_sample.
prepared_sample stage_sample(const dataset_layout& layout, rescaled_sample&& sample) {
  const sample_paths& paths = sample.paths;
  auto absent = [&](const fs::path& target) {
    // Without a listing of the outputs at the start no target counts as absent, which rules out
    // the undo below.
    return layout.outputs_at_start && !layout.outputs_at_start->holds(target);
  };
  fs::path base = base_name(sample.name);
  bool annotated = !paths.xml_out_file.empty();
  // Having no annotation to write counts as absent, so that it does not keep an otherwise new
  // sample from being undoable.
  bool xml_absent = !annotated || absent(paths.xml_out_file);
  bool jpg_absent = absent(paths.jpg_out_file);
  std::vector<bool> masks_absent;
  for (const rescaled_mask& mask : sample.masks) {
    masks_absent.push_back(absent(paths.mask_out_files[mask.kind]));
  }
  // A sample of files all absent, which no other sample writes, is linked
  // in from unnamed files, and undone if the run dies before its last link.
  bool undo = layout.unnamed_outputs && xml_absent && jpg_absent &&
              layout.shared_bases.count(base) == 0;
  // One target that existed is enough to rule undo out, since undoing removes files and would not
  // bring an earlier one back. A new image and annotation with one new and one existing mask go
  // the ordinary way.
  for (bool mask_absent : masks_absent) undo = undo && mask_absent;
  std::optional<staged_file> annotation;
  if (annotated) {
    annotation.emplace(paths.xml_temp_file, paths.xml_out_file, "annotation", sample.xml.data(),
                       sample.xml.size(), xml_absent, undo);
  }
  // Staged in the staging folder only where its target's folder took a
  // file from there when the run started (start_journal), else beside its
  // target, so that a directory that cannot take it fails the sample here
  // rather than between the renames.
  staged_file staged_image(paths.jpg_temp_file, paths.jpg_out_file, "image",
                           sample.encoded_image.data(), sample.encoded_image.size(),
                           jpg_absent, undo);
  std::vector<staged_mask> masks;
  for (std::size_t m = 0; m < sample.masks.size(); ++m) {
    const rescaled_mask& mask = sample.masks[m];
    masks.push_back({mask.kind,
                     staged_file(paths.mask_temp_files[mask.kind], paths.mask_out_files[mask.kind],
                                 "mask", mask.png.data(), mask.png.size(), masks_absent[m], undo),
                     mask.read});
  }
  // The entry identifies the sample by its annotation, or by its image where it has none: the file
  // that commit_sample renames first and commit_undoable puts in place last.
  journal_entry entry{sample.staged_as, std::move(base),
                      annotation ? annotation->identity() : staged_image.identity(),
                      paths.jpg_out_file.lexically_relative(layout.jpg_out_dir),
                      sample.staged_in};
  // commit_in_order adds this line to the run record once the sample is in place; left empty,
  // there is nothing to add.
  if (!layout.in_place_token.empty()) {
    entry.recorded_as = in_place_done_line(layout.in_place_token, sample.name);
  }
  // An undo must tell this sample's files from others at the same paths, so the entry carries the
  // identity of the image and each mask as well.
  if (undo) {
    entry.undo = true;
    entry.image = staged_image.identity();
    for (const staged_mask& mask : masks) entry.masks.emplace_back(mask.kind, mask.file.identity());
  }
  // Moves out sample.paths, which `paths` refers to, so nothing that uses either may come after
  // this.
  return {sample.name,
          std::move(sample.paths),
          std::move(entry),
          sample.input,
          sample.output,
          sample.geometry,
          std::move(annotation),
          std::move(staged_image),
          std::move(masks),
          sample.image_read,
          sample.annotation_read,
          sample.objects_removed};
}

// Rescales and stages in one call, for a run with a single worker: with one sample in work at a
// time, no budget is passed.
prepared_sample prepare_sample(const dataset_layout& layout,
                               const fs::path& name, double resize_scale,
                               const resize_options& resize, image_buffers* buffers) {
  return stage_sample(layout, rescale_sample(layout, name, resize_scale, resize, nullptr, buffers));
}

namespace {

// Puts a sample to be undone (journal_entry) in place, its annotation (its
// image, where it has none) last. A failure removes what it put in place,
// and leaves the journal naming the sample where that fails too, so that
// the next run undoes it.
void commit_undoable(const dataset_layout& layout, prepared_sample& sample) {
  std::vector<staged_file*> files;
  if (sample.annotation) files.push_back(&sample.image);
  for (staged_mask& mask : sample.masks) files.push_back(&mask.file);
  files.push_back(sample.annotation ? &*sample.annotation : &sample.image);
  // Recorded before the first file goes in, so that no target of this sample exists without the
  // journal naming it.
  layout.journal->record(sample.entry);
  std::size_t placed = 0;
  try {
    // `placed` goes up only after a commit returns, so on a throw the files before it are exactly
    // those in place: if the second of three fails, `placed` is 1 and only the first is removed.
    for (; placed < files.size(); ++placed) files[placed]->commit();
  } catch (...) {
    bool undone = true;
    for (std::size_t i = 0; i < placed; ++i) {
      std::optional<file_identity> now = identity_of(files[i]->target());
      std::error_code ec;
      // Removed only while it is still this sample's file; a target gone or taken by another file
      // needs no undoing. The removal stands before `&& undone` so that it is tried for each file
      // even after one has failed.
      if (now && *now == files[i]->identity()) undone = fs::remove(files[i]->target(), ec) && undone;
    }
    try {
      // Cleared only when nothing of the sample is left. A failure to clear is swallowed so that
      // the commit's own error is the one that goes out.
      if (undone) layout.journal->clear();
    } catch (const error&) {
    }
    throw;
  }
}

}  // namespace

// Keeps a strict order: checks first, then the journal, then the files, and `replaced` learns of
// the sample only once all of it is in place. The caller must have called begin_entry for this
// sample.
void commit_sample(const dataset_layout& layout, replaced_files& replaced,
                   prepared_sample& sample) {
  replaced.check(sample);
  if (sample.entry.undo) {
    // Targets are not checked beforehand on this path: a file that cannot be put in place is
    // answered by removing those before it.
    commit_undoable(layout, sample);
    replaced.add(sample);
    return;
  }
  // The renames after the first are the ones that must not fail: a target
  // that cannot take one fails the sample before anything is in place.
  for (const staged_mask& mask : sample.masks) mask.file.check_target();
  if (sample.annotation) sample.image.check_target();
  layout.journal->record(sample.entry);
  try {
    // The annotation goes first, the masks next and the image last; without an annotation the
    // image goes first. Either way the first is the file whose identity the journal entry holds.
    staged_file& first = sample.annotation ? *sample.annotation : sample.image;
    first.commit();
    for (staged_mask& mask : sample.masks) mask.file.commit();
    if (sample.annotation) sample.image.commit();
  } catch (...) {
    // The temporary files go with the sample: nothing is left to finish.
    try {
      layout.journal->clear();
    } catch (const error&) {
    }
    throw;
  }
  // The entry stays until the next sample's replaces it: naming a sample
  // whose files are all in place, it finishes nothing, none of them being
  // staged any more.
  replaced.add(sample);
}

replaced_files::replaced_files(const name_list& names) : names_(names) {
  written_.reserve(2 * names.size());  // an annotation and an image each, masks aside
}

// Compares by device and inode, not by path, so that links under other names are recognised. A
// link to an earlier sample's file matches written_ if it was read after that sample's commit, and
// replaced_ if a worker read it ahead of the commit. Testing both makes the sample fail in either
// case, however many workers run.
void replaced_files::check(const prepared_sample& sample) const {
  const sample_paths& paths = sample.paths;
  struct input {
    const file_identity& read;
    const fs::path& file;
    const char* what;
  };
  std::vector<input> inputs{{sample.image_read, paths.jpg_in_file, "read image"}};
  if (sample.annotation) {
    inputs.push_back({sample.annotation_read, paths.xml_in_file, "read annotation"});
  }
  for (const staged_mask& mask : sample.masks) {
    inputs.push_back({mask.read, paths.mask_in_files[mask.kind], "read mask"});
  }
  for (const input& in : inputs) {
    auto written = written_.find(in.read.device, in.read.inode);
    auto replaced = replaced_.find(in.read.device, in.read.inode);
    // An inode, once freed, may be given to a file made after it: a file
    // is the one written or replaced only as it was then.
    bool read_as_written = written && written->value.stamp == stamp_of(in.read);
    // Rebuilds an identity from the size and time kept, so that device, inode, size and time must
    // all agree.
    bool read_as_replaced =
        replaced && file_identity{in.read.device, in.read.inode, replaced->value.size,
                                  replaced->value.modified_ns} == in.read;
    std::optional<std::size_t> earlier;
    if (read_as_written) {
      earlier = written->entry;
    } else if (read_as_replaced) {
      // Having read the replaced file is not enough. If the path still leads to the same inode, as
      // another hard link does, the old file lives on there and the sample passes. If it now leads
      // elsewhere or nowhere, a run without read-ahead would have met the replacement, so the
      // sample is refused.
      std::optional<file_identity> now = identity_of(in.file, true);
      if (!now || now->device != in.read.device || now->inode != in.read.inode) {
        earlier = replaced->entry;
      }
    }
    if (earlier) {
      throw error(error_kind::file, in.what, in.file,
                  "entry " + display(sample.name) + " would rescale it again: it is a file of " +
                      "entry " + display(names_[*earlier]) + ", replaced earlier in this run",
                  EINVAL);
    }
  }
}

// Folds time and size into 32 bits. A time of 4294967301 (2^32 + 5) has halves 1 and 5, which give
// 4; with a size of 0 the stamp is 4, with a size of 1 it is 0x9e3779b5. The multiplier is odd, so
// at an equal time two sizes below 2^32 never share a stamp. The cast to unsigned makes the shift
// bring in zeros.
std::uint32_t replaced_files::stamp_of(const file_identity& file) {
  auto modified = static_cast<std::uint64_t>(file.modified_ns);
  return static_cast<std::uint32_t>(modified ^ (modified >> 32) ^ (file.size * 0x9e3779b1u));
}

// Books the sample's files under entry_, the index begin_entry set, so that a later check can name
// the entry. Call it only after the commit, since it states what is in place.
void replaced_files::add(const prepared_sample& sample) {
  std::vector<const staged_file*> files{&sample.image};
  if (sample.annotation) files.push_back(&*sample.annotation);
  for (const staged_mask& mask : sample.masks) files.push_back(&mask.file);
  for (const staged_file* file : files) {
    written_.put(file->identity().device, file->identity().inode, entry_,
                 {stamp_of(file->identity())});
    // A target where nothing was replaced leaves only its written_ entry.
    if (const std::optional<file_identity>& replaced = file->replaced()) {
      replaced_.put(replaced->device, replaced->inode, entry_,
                    {replaced->size, replaced->modified_ns});
    }
  }
}

// Works out from the image's head, where that suffices, the sizes and geometry the sample will
// have. `done` is set although nothing is in place: the plan counts on the sample succeeding, and
// a failure to plan is thrown.
sample_outcome plan_sample(const dataset_layout& layout, const fs::path& name,
                           double resize_scale, const resize_options& resize) {
  fs::path image_name = layout.format->image_name(name);
  fs::path base = base_name(name);
  sample_paths paths = paths_of(layout, base, "", image_name);
  std::error_code ec;
  // Only an entry that names no image itself may fall back to another file name.
  if (image_name.empty() && !fs::exists(paths.jpg_in_file, ec)) {
    paths = paths_of(layout, base, "", layout.finder.other_image_name(layout, base));
  }
  file_reader file(paths.jpg_in_file, "image", max_image_file_bytes);
  std::vector<unsigned char> bytes;
  file.read_head(bytes, first_header_bytes);
  sample_outcome outcome;
  outcome.name = name;
  outcome.done = true;
  std::optional<image_size> stored;
  int orientation = 0;
  // A JPEG header gives size and orientation together. For other images the declared sides must be
  // positive and at most 2^30, or 1073741824, so that the casts to int stay below 2147483647; a
  // size outside that is treated as not found.
  if (std::optional<jpeg_header> header = read_jpeg_header(bytes.data(), bytes.size())) {
    stored = image_size{static_cast<int>(header->width), static_cast<int>(header->height)};
    orientation = header->orientation;
  } else if (std::optional<declared_size> size = header_size(bytes.data(), bytes.size());
             size && size->width > 0 && size->height > 0 &&
             size->width <= std::uint64_t{1} << 30 && size->height <= std::uint64_t{1} << 30) {
    stored = image_size{static_cast<int>(size->width), static_cast<int>(size->height)};
    orientation = decoded_orientation(bytes);
  }
  if (!stored) {
    // With no usable size in the head the image is decoded in full. Its columns and rows are then
    // those of the upright image, so they are turned back to the stored sides; passing 1 leaves
    // them as they are.
    file.read_rest(bytes);
    cv::Mat image = decode_image(bytes, paths.jpg_in_file, layout.max_pixels);
    orientation = decoded_orientation(bytes);
    stored = turned_size({image.cols, image.rows}, orientation_turns(orientation) ? orientation : 1);
  }
  // From here on 0 means no turn and input equals stored. Otherwise a 4000x3000 image whose
  // orientation swaps the sides has an input of 3000x4000, and the geometry is taken from that.
  if (!orientation_turns(orientation)) orientation = 0;
  outcome.orientation = orientation;
  outcome.stored = *stored;
  outcome.input = orientation ? turned_size(*stored, orientation) : *stored;
  outcome.geometry = geometry_of(outcome.input, resize_scale, resize, paths.jpg_in_file);
  outcome.output = outcome.geometry.output;
  return outcome;
}

// `i` counts from 0 but is shown from 1: index 0 of 5 begins with "1/5".
std::string progress_line(std::size_t i, std::size_t num,
                          const prepared_sample& sample) {
  return std::to_string(i + 1) + "/" + std::to_string(num) + " " + display(sample.name) + ": " +
         size_text(sample.input.width, sample.input.height) + " -> " +
         size_text(sample.output.width, sample.output.height);
}

// `outcomes`, where given, gets one element for each entry gone through, in listing order.
// `settled` is told of an index once its sample is committed or skipped, which lets a source
// working ahead move on; it is not called for the entry whose failure ends the run.
run_counts commit_in_order(const dataset_layout& layout, const sample_source& stage,
                           const run_options& options,
                           const std::function<void(std::size_t)>& settled,
                           std::vector<sample_outcome>* outcomes) {
  run_counts counts;
  replaced_files replaced(layout.names);
  std::size_t num = layout.names.size();
  for (std::size_t i = 0; i < num; ++i) {
    // Stands outside the try blocks, so that a stop ends the run instead of being skipped as a
    // failed sample.
    if (options.check_stop) options.check_stop();
    replaced.begin_entry(i);
    std::optional<prepared_sample> sample;
    try {
      try {
        sample.emplace(stage(i));
        commit_sample(layout, replaced, *sample);
        // Put in place: the record says so, before the sample's line.
        if (!sample->entry.recorded_as.empty()) {
          add_in_place_line(layout.out_dir, sample->entry.recorded_as);
        }
      } catch (const busy_error&) {
        throw;
      } catch (const error& failure) {
        // The format may reword the failure for its entry; with nothing returned the original goes
        // on. Either one still reaches the outer handler, which decides between skipping and
        // ending the run.
        std::optional<error> told =
            layout.format->failure_of_entry(failure, layout.names[i], options.names);
        if (!told) throw;
        throw *told;
      }
    } catch (const std::exception& failure) {
      // Without a skip_failed callback the first failure ends the run here, with the samples
      // before it already in place.
      if (!options.skip_failed) throw;
      options.skip_failed(layout.names[i], failure);
      ++counts.failed;
      // A failed entry gets an element too, with `done` left unset, so that outcome i stays the
      // outcome of entry i.
      if (outcomes) outcomes->emplace_back().name = layout.names[i];
      // Counts entries gone through, not successes: if the third of 10 is the first to fail, this
      // reports 3, 1 and 10.
      if (options.progress) options.progress({i + 1, counts.failed, num}, layout.names[i]);
      if (settled) settled(i);
      continue;
    }
    ++counts.done;
    if (outcomes) {
      sample_outcome& outcome = outcomes->emplace_back();
      outcome.name = layout.names[i];
      outcome.done = true;
      outcome.input = sample->input;
      outcome.output = sample->output;
      outcome.geometry = sample->geometry;
    }
    counts.objects_removed += sample->objects_removed;
    if (options.print_line) options.print_line(progress_line(i, num, *sample));
    if (options.progress) options.progress({i + 1, counts.failed, num}, layout.names[i]);
    if (settled) settled(i);
  }
  return counts;
}

}  // namespace morvane
