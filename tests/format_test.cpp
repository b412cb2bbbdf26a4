/*
 * Runs resize_dataset over small datasets built in scratch directories and compares the output
 * tree with what the input listing predicts. Three dataset_format subclasses reach the run through
 * run_options::format, a plain pointer, so each format object has to outlive its run. They vary
 * one thing each: a file shared by the samples, samples with no annotation file, and samples in
 * subfolders whose annotation may be missing. Runs that could be upset by threading are repeated
 * with one job and with three. The last two tests leave the run aside and check how a root's
 * layout is recognised and named.
 */
#include "rescale/formats/format.h"

#include <cstddef>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "rescale/run/run.h"
#include "rescale/run_options.h"
#include "rescale/store/layout.h"
#include "tests/test_dirs.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::scratch_dir;
using testing::write_test_dataset;
using testing::write_text;

// VOC with one file more, "list.txt" at the root, that names every sample
// and says how it went: a layout with a file its samples share.
class listed_voc final : public dataset_format {
 public:
  const char* name() const override { return "listed"; }
  bool recognises(const fs::path& in_dir) const override {
    return voc_format().recognises(in_dir);
  }
  std::vector<std::string> folders() const override { return voc_format().folders(); }
  std::vector<std::string> copied_folders() const override {
    return voc_format().copied_folders();
  }
  dataset_dirs dirs_of(const fs::path& in_dir, const fs::path& out_dir) const override {
    return voc_format().dirs_of(in_dir, out_dir);
  }
  name_list list_samples(const dataset_dirs& dirs) const override {
    return voc_format().list_samples(dirs);
  }
  void for_each_output_file(
      const fs::path& out_dir,
      const std::function<bool(const fs::path&)>& found) const override {
    voc_format().for_each_output_file(out_dir, found);
  }
  rescaled_annotation rescale_annotation(std::string_view content,
                                         const sample_geometry& geometry,
                                         const annotation_rules& rules,
                                         const sample_paths& paths) const override {
    return voc_format().rescale_annotation(content, geometry, rules, paths);
  }
  std::vector<shared_file> shared_files(const dataset_dirs& dirs) const override {
    // Pairs the file under the input root with its counterpart under the output root. In an
    // in-place run the two paths are the same file.
    return {{dirs.in_dir / "list.txt", dirs.out_dir / "list.txt"}};
  }
  void rewrite_shared_file(const shared_file&, std::string_view content,
                           const std::vector<sample_outcome>& samples,
                           const content_sink& sink) const override {
    // Starts from the input's content, so the sample lines are appended to it: "samples:\n"
    // becomes "samples:\na.xml 20x15\n" when a.xml went well at half of 40x30.
    std::string text(content);
    for (const sample_outcome& sample : samples) {
      // The output size is read for a finished sample only; a failed one gets "bad.xml failed" and
      // no size.
      text += sample.name.string() + (sample.done ? " " : " failed") +
              (sample.done ? std::to_string(sample.output.width) + "x" +
                                 std::to_string(sample.output.height)
                           : "") +
              "\n";
    }
    sink(text);
  }
};

// A layout whose samples are JPEGImages' images alone, their annotations
// all in one file they share, "sizes.txt" (one line a sample, as it went).
class images_with_one_annotation_file final : public dataset_format {
 public:
  const char* name() const override { return "images"; }
  bool recognises(const fs::path&) const override { return false; }
  std::vector<std::string> folders() const override { return {"JPEGImages"}; }
  std::vector<std::string> copied_folders() const override { return {}; }
  dataset_dirs dirs_of(const fs::path& in_dir, const fs::path& out_dir) const override {
    // Starts from the VOC directories and empties the two annotation paths, which marks a layout
    // with no annotation file per sample. rescale_annotation() below relies on the run not calling
    // it in that case.
    dataset_dirs dirs = voc_format().dirs_of(in_dir, out_dir);
    dirs.xml_in_dir.clear();
    dirs.xml_out_dir.clear();
    return dirs;
  }
  name_list list_samples(const dataset_dirs& dirs) const override {
    // A sample's name here is its image's file name, such as "a.jpg", since there is no annotation
    // to name it after.
    return list_names(dirs.jpg_in_dir, "list images in");
  }
  void for_each_output_file(const fs::path&,
                            const std::function<bool(const fs::path&)>&) const override {}
  rescaled_annotation rescale_annotation(std::string_view, const sample_geometry&,
                                         const annotation_rules&,
                                         const sample_paths&) const override {
    // ADD_FAILURE records the failure without throwing, so an unwanted call fails the test even
    // though the run carries on with the empty result.
    ADD_FAILURE() << "a sample without an annotation file had one rescaled";
    return {};
  }
  std::vector<shared_file> shared_files(const dataset_dirs& dirs) const override {
    return {{dirs.in_dir / "sizes.txt", dirs.out_dir / "sizes.txt"}};
  }
  void rewrite_shared_file(const shared_file&, std::string_view,
                           const std::vector<sample_outcome>& samples,
                           const content_sink& sink) const override {
    // The input's content is left out: the file is built from the outcomes alone, in the order the
    // run passes them.
    std::string text;
    for (const sample_outcome& sample : samples) {
      text += sample.name.string() + " " + std::to_string(sample.output.width) + "x" +
              std::to_string(sample.output.height) + "\n";
    }
    sink(text);
  }
};

// A layout of images in the folders of images/ and, for most, a label file
// of the same name in the same folder of labels/, copied as it is.
class labelled_images final : public dataset_format {
 public:
  const char* name() const override { return "labelled"; }
  bool recognises(const fs::path&) const override { return false; }
  std::vector<std::string> folders() const override { return {"images", "labels"}; }
  std::vector<std::string> copied_folders() const override { return {}; }
  dataset_dirs dirs_of(const fs::path& in_dir, const fs::path& out_dir) const override {
    dataset_dirs dirs;
    dirs.in_dir = in_dir;
    dirs.out_dir = out_dir;
    dirs.jpg_in_dir = in_dir / "images";
    dirs.jpg_out_dir = out_dir / "images";
    dirs.xml_in_dir = in_dir / "labels";
    dirs.xml_out_dir = out_dir / "labels";
    // The suffix replaces the image's last extension, so images/train/b.v2.jpg goes with
    // labels/train/b.v2.txt.
    dirs.annotation_suffix = ".txt";
    return dirs;
  }
  name_list list_samples(const dataset_dirs& dirs) const override {
    name_list names;
    for (const char* split : {"train", "val"}) {
      for (const fs::path& image : list_names(dirs.jpg_in_dir / split, "list images in")) {
        // The name keeps its split folder, as in "train/a.jpg", so that one name leads to both
        // images/train/a.jpg and labels/train/a.txt, and images of the same name in the two splits
        // stay apart.
        names.push_back(fs::path(split) / image);
      }
    }
    return names;
  }
  // The names listed above are image paths with their extension already, so there is nothing to
  // derive.
  fs::path image_name(const fs::path& name) const override { return name; }
  std::vector<fs::path> output_folders(const dataset_dirs& dirs,
                                       const name_list&) const override {
    // Names carry a folder, so the outputs need the split folders and not just images/ and
    // labels/. The list does not depend on the samples: labels/val is in it although the test has
    // no label there.
    return {dirs.jpg_out_dir / "train", dirs.jpg_out_dir / "val", dirs.xml_out_dir / "train",
            dirs.xml_out_dir / "val"};
  }
  // Lets a sample without a label file count as done, as val/c.jpg does in the test.
  bool annotations_optional() const override { return true; }
  void for_each_output_file(const fs::path&,
                            const std::function<bool(const fs::path&)>&) const override {}
  rescaled_annotation rescale_annotation(std::string_view content, const sample_geometry&,
                                         const annotation_rules&,
                                         const sample_paths&) const override {
    // Copies the view into a string of its own, byte for byte, and leaves the result's second
    // member empty. Line endings therefore pass through unchanged.
    return {std::string(content), {}};
  }
};

// The entries the run takes, in its order.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> names;
  // The standard leaves the order of a directory_iterator unspecified, so expectations are built
  // by listing the directory again and not from a fixed order such as a, b, c.
  for (const auto& entry : fs::directory_iterator(root / "Annotations")) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// What list.txt should say of a run of `root` at 1/2 in which `failed`
// fails.
std::string expected_list(const fs::path& root, const std::string& failed = "") {
  std::string text = "samples:\n";
  for (const std::string& name : listing(root)) {
    // The datasets are 40x30, which gives 20x15 at 1/2. `failed` is compared with the whole entry
    // name, so it has to be "bad.xml" and not "bad"; the empty default matches no entry.
    text += name + (name == failed ? " failed\n" : " 20x15\n");
  }
  return text;
}

// Searches `out` and its subfolders. The folder must exist, as the iterator's constructor throws
// otherwise.
bool holds_temporary_files(const fs::path& out) {
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    std::string name = entry.path().filename().string();
    // rfind with position 0 can match at the start only, which makes it a prefix test; ".tmp" may
    // stand anywhere in the name.
    if (name.rfind(".morvane-", 0) == 0 && name.find(".tmp") != std::string::npos) return true;
  }
  return false;
}

// With three jobs the samples may finish in any order, yet the lines must follow the listing, and
// the input's own list.txt must keep its single line.
TEST(DatasetFormat, ASharedFileIsRewrittenForEverySampleAfterThem) {
  for (unsigned jobs : {1u, 3u}) {
    scratch_dir dir;
    write_test_dataset(dir / "in", {"a", "b", "c", "d"}, 40, 30);
    write_text(dir / "in" / "list.txt", "samples:\n");
    listed_voc format;
    run_options options;
    options.format = &format;
    options.jobs = jobs;
    run_counts counts = resize_dataset(dir / "in", dir / "out", 0.5, options);
    EXPECT_EQ(counts.done, 4u) << jobs;
    EXPECT_EQ(read_text(dir / "out" / "list.txt"), expected_list(dir / "in")) << jobs;
    EXPECT_EQ(read_text(dir / "in" / "list.txt"), "samples:\n") << jobs;
    EXPECT_FALSE(holds_temporary_files(dir / "out")) << jobs;
  }
}

TEST(DatasetFormat, ASharedFileSaysWhichSamplesFailedOrIsNotWrittenAtAll) {
  scratch_dir dir;
  write_test_dataset(dir / "in", {"a", "bad", "c"}, 40, 30);
  // Only the image is spoilt. bad.xml stays in Annotations, so the sample is still listed and
  // fails when its image is decoded.
  write_text(dir / "in" / "JPEGImages" / "bad.jpg", "not an image");
  write_text(dir / "in" / "list.txt", "samples:\n");
  listed_voc format;
  run_options options;
  options.format = &format;
  // Setting a handler is what lets the run go on past a failed sample. Its body is empty because
  // the test reads the outcome from list.txt.
  options.skip_failed = [](const fs::path&, const std::exception&) {};
  resize_dataset(dir / "in", dir / "kept", 0.5, options);
  EXPECT_EQ(read_text(dir / "kept" / "list.txt"), expected_list(dir / "in", "bad.xml"));

  // A run that a failure ends leaves the file as it was: here, none.
  options.skip_failed = nullptr;
  // With the handler gone the sample's error comes out of resize_dataset itself. The output goes
  // to a new folder, so a list.txt found there could not be left over from the first run.
  EXPECT_THROW(resize_dataset(dir / "in", dir / "ended", 0.5, options), error);
  EXPECT_FALSE(fs::exists(dir / "ended" / "list.txt"));
  EXPECT_FALSE(holds_temporary_files(dir / "ended"));
}

// Input and output list.txt are one path here. The "samples:" line in the expected text shows that
// the old content was read before the file was replaced, and that the sample lines were added
// once.
TEST(DatasetFormat, InPlaceTheSharedFileIsReplaced) {
  scratch_dir dir;
  write_test_dataset(dir / "root", {"a", "b"}, 40, 30);
  write_text(dir / "root" / "list.txt", "samples:\n");
  listed_voc format;
  run_options options;
  options.format = &format;
  resize_dataset(dir / "root", dir / "root", 0.5, options);
  EXPECT_EQ(read_text(dir / "root" / "list.txt"), expected_list(dir / "root"));
  EXPECT_FALSE(holds_temporary_files(dir / "root"));
}

TEST(DatasetFormat, SamplesWithoutAnnotationFilesAreTheirImagesAlone) {
  for (unsigned jobs : {1u, 3u}) {
    scratch_dir dir;
    write_test_dataset(dir / "in", {"a", "b", "c"}, 40, 30);
    // The dataset helper writes annotations too. Without the folder, a run that still looked for
    // them could not succeed.
    fs::remove_all(dir / "in" / "Annotations");
    write_text(dir / "in" / "sizes.txt", "");
    images_with_one_annotation_file format;
    run_options options;
    options.format = &format;
    options.jobs = jobs;
    std::vector<std::string> lines;
    // The vector has no lock, so with three jobs this relies on the run making its print_line
    // calls one at a time.
    options.print_line = [&](const std::string& line) { lines.push_back(line); };
    run_counts counts = resize_dataset(dir / "in", dir / "out", 0.5, options);
    EXPECT_EQ(counts.done, 3u) << jobs;
    std::string expected;
    // Listed from the input folder for the same reason as in listing(): the lines must follow
    // directory order, whatever that is.
    for (const auto& entry : fs::directory_iterator(dir / "in" / "JPEGImages")) {
      std::string name = entry.path().filename().string();
      expected += name + " 20x15\n";
      EXPECT_TRUE(fs::is_regular_file(dir / "out" / "JPEGImages" / name)) << jobs << name;
    }
    EXPECT_EQ(read_text(dir / "out" / "sizes.txt"), expected) << jobs;
    EXPECT_EQ(lines.size(), 3u) << jobs;
    EXPECT_FALSE(fs::exists(dir / "out" / "Annotations")) << jobs;
    EXPECT_FALSE(holds_temporary_files(dir / "out")) << jobs;
  }
}

// Covers three pairings: a.jpg with its label, b.v2.jpg whose name holds a dot before the
// extension, and c.jpg with no label. Cutting the name at its first dot would look for b.txt and
// miss b.v2.txt.
TEST(DatasetFormat, SamplesInFoldersWithAnnotationsOfTheirOwnNameOrNone) {
  for (unsigned jobs : {1u, 3u}) {
    scratch_dir dir;
    fs::path in = dir / "in", out = dir / "out";
    for (const char* folder : {"images/train", "images/val", "labels/train", "labels/val"}) {
      fs::create_directories(in / folder);
    }
    testing::write_test_jpeg(in / "images" / "train" / "a.jpg", 40, 30);
    testing::write_test_jpeg(in / "images" / "train" / "b.v2.jpg", 40, 30);
    testing::write_test_jpeg(in / "images" / "val" / "c.jpg", 40, 30);
    // The "\r\n" here and the plain "\n" below show that labels are copied without touching their
    // line endings.
    write_text(in / "labels" / "train" / "a.txt", "0 0.5 0.5 0.25 0.25\r\n");
    write_text(in / "labels" / "train" / "b.v2.txt", "1 0.1 0.2 0.3 0.4\n");
    labelled_images format;
    run_options options;
    options.format = &format;
    options.jobs = jobs;
    std::vector<std::string> lines;
    options.print_line = [&](const std::string& line) { lines.push_back(line); };
    run_counts counts = resize_dataset(in, out, 0.5, options);
    EXPECT_EQ(counts.done, 3u) << jobs;
    EXPECT_EQ(lines.size(), 3u) << jobs;
    for (const char* image : {"train/a.jpg", "train/b.v2.jpg", "val/c.jpg"}) {
      EXPECT_TRUE(fs::is_regular_file(out / "images" / image)) << jobs << image;
    }
    EXPECT_EQ(read_text(out / "labels" / "train" / "a.txt"), "0 0.5 0.5 0.25 0.25\r\n") << jobs;
    EXPECT_EQ(read_text(out / "labels" / "train" / "b.v2.txt"), "1 0.1 0.2 0.3 0.4\n") << jobs;
    // A missing label stays missing in the output; the run must not write an empty file in its
    // place.
    EXPECT_FALSE(fs::exists(out / "labels" / "val" / "c.txt")) << jobs;
    EXPECT_FALSE(holds_temporary_files(out)) << jobs;
  }
}

TEST(DatasetFormat, ARootIsVocByItsAnnotationsOrWhenNothingElseFits) {
  scratch_dir dir;
  write_test_dataset(dir / "voc", {"a"}, 40, 30);
  // "bare" exists but is empty, while "missing" is never created. Both fall back to voc, so asking
  // for the format of a path that does not exist is not an error.
  fs::create_directories(dir / "bare");
  EXPECT_STREQ(format_of_root(dir / "voc").name(), "voc");
  EXPECT_STREQ(format_of_root(dir / "bare").name(), "voc");
  EXPECT_STREQ(format_of_root(dir / "missing").name(), "voc");
  // Compares addresses: a lookup by name gives the very object voc_format() returns. Names are
  // case-sensitive, and an unknown one gives a null pointer.
  EXPECT_EQ(format_named("voc"), &voc_format());
  EXPECT_EQ(format_named("VOC"), nullptr);
  EXPECT_EQ(format_choices(), "voc, coco or yolo");

  // Annotations/ wins over any other layout's files.
  write_text(dir / "voc" / "data.yaml", "names: [a]\n");
  EXPECT_STREQ(format_of_root(dir / "voc").name(), "voc");
  // The same file that changed nothing beside Annotations/ decides here, and "bare" turns from voc
  // to yolo.
  write_text(dir / "bare" / "data.yaml", "names: [a]\n");
  EXPECT_STREQ(format_of_root(dir / "bare").name(), "yolo");
  EXPECT_EQ(layout_note(voc_format(), dir / "voc"), std::nullopt);
  // The note is made from the format and the path as given; no folder named "in" is created for
  // it.
  EXPECT_EQ(layout_note(yolo_format(), "in"), "taking in as a yolo root");
}

TEST(DatasetFormat, ARootIsCocoByItsJsonFilesUnlessItIsVoc) {
  scratch_dir dir;
  // Three roots hold a COCO file in a different place each: in annotations/, in a split's folder,
  // and at the root itself. "other" has an annotations folder without any JSON file, which is not
  // enough.
  for (const char* folder : {"download/annotations", "split/valid", "flat", "other/annotations"}) {
    fs::create_directories(dir / folder);
  }
  write_text(dir / "download" / "annotations" / "instances_val.json", "{}");
  write_text(dir / "split" / "valid" / "_annotations.coco.json", "{}");
  write_text(dir / "flat" / "_annotations.coco.json", "{}");
  write_text(dir / "other" / "annotations" / "notes.txt", "");
  write_test_dataset(dir / "both", {"a"}, 40, 30);
  // "both" has a VOC Annotations folder as well as a COCO file in a split folder, a combination in
  // which voc must win.
  fs::create_directories(dir / "both" / "valid");
  write_text(dir / "both" / "valid" / "_annotations.coco.json", "{}");
  for (const char* root : {"download", "split", "flat"}) {
    EXPECT_STREQ(format_of_root(dir / root).name(), "coco") << root;
  }
  EXPECT_STREQ(format_of_root(dir / "other").name(), "voc");
  EXPECT_STREQ(format_of_root(dir / "both").name(), "voc");
  EXPECT_EQ(format_named("coco"), &coco_format());
  EXPECT_EQ(layout_note(voc_format(), dir / "both"), std::nullopt);
}

}  // namespace
}  // namespace morvane
