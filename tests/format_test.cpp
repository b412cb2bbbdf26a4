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
  std::string rescale_annotation(std::string_view content, const coordinate_scaling& scaling,
                                 const sample_paths& paths) const override {
    return voc_format().rescale_annotation(content, scaling, paths);
  }
  std::vector<shared_file> shared_files(const dataset_dirs& dirs) const override {
    return {{dirs.in_dir / "list.txt", dirs.out_dir / "list.txt"}};
  }
  std::string rewrite_shared_file(const shared_file&, std::string_view content,
                                  const std::vector<sample_outcome>& samples) const override {
    std::string text(content);
    for (const sample_outcome& sample : samples) {
      text += sample.name.string() + (sample.done ? " " : " failed") +
              (sample.done ? std::to_string(sample.output.width) + "x" +
                                 std::to_string(sample.output.height)
                           : "") +
              "\n";
    }
    return text;
  }
};

// The entries the run takes, in its order.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> names;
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
    text += name + (name == failed ? " failed\n" : " 20x15\n");
  }
  return text;
}

bool holds_temporary_files(const fs::path& out) {
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(".morvane-", 0) == 0 && name.find(".tmp") != std::string::npos) return true;
  }
  return false;
}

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
  write_text(dir / "in" / "JPEGImages" / "bad.jpg", "not an image");
  write_text(dir / "in" / "list.txt", "samples:\n");
  listed_voc format;
  run_options options;
  options.format = &format;
  options.skip_failed = [](const fs::path&, const std::exception&) {};
  resize_dataset(dir / "in", dir / "kept", 0.5, options);
  EXPECT_EQ(read_text(dir / "kept" / "list.txt"), expected_list(dir / "in", "bad.xml"));

  // A run that a failure ends leaves the file as it was: here, none.
  options.skip_failed = nullptr;
  EXPECT_THROW(resize_dataset(dir / "in", dir / "ended", 0.5, options), error);
  EXPECT_FALSE(fs::exists(dir / "ended" / "list.txt"));
  EXPECT_FALSE(holds_temporary_files(dir / "ended"));
}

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

TEST(DatasetFormat, ARootIsVocByItsAnnotationsOrWhenNothingElseFits) {
  scratch_dir dir;
  write_test_dataset(dir / "voc", {"a"}, 40, 30);
  fs::create_directories(dir / "bare");
  EXPECT_STREQ(format_of_root(dir / "voc").name(), "voc");
  EXPECT_STREQ(format_of_root(dir / "bare").name(), "voc");
  EXPECT_STREQ(format_of_root(dir / "missing").name(), "voc");
}

}  // namespace
}  // namespace morvane
