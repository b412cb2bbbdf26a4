/*
 * Checks how dataset folders are turned into samples, for the Ultralytics layout and the Darknet
 * one. Tests build small trees in a scratch directory with touch(), read them through the reader
 * for that layout and compare images, labels, leftovers and shared files as text relative to the
 * root. listed_images walks the same tree on its own to give the expected order, so the tests do
 * not depend on how the system sorts a folder. The last test checks how a layout is recognised
 * from the files present.
 */
#include "rescale/store/yolo_root.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rescale/error.h"
#include "rescale/store/layout.h"
#include "tests/test_dirs.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::scratch_dir;
using testing::write_text;

// Makes the parent folders first, so a test can name a deep path directly. Most files stay empty,
// since for them the tests look at names and not at contents.
void touch(const fs::path& file, std::string_view text = "") {
  fs::create_directories(file.parent_path());
  write_text(file, text);
}

// The images of `folder` (relative to `root`) in its listing's order,
// then those of its folders likewise, as a root reader should take them.
void listed_images(const fs::path& root, const fs::path& folder, std::vector<std::string>& images) {
  // Held back until the loop ends, so that the images of this folder come before those of its
  // subfolders, wherever the listing puts them.
  std::vector<fs::path> folders;
  for (const fs::path& name : list_names(root / folder, "list")) {
    std::string ext = name.extension().string();
    // Links have to be skipped before the is_directory check, which follows them: a link back to a
    // parent folder would make the recursion endless.
    if (name.string()[0] == '.' || fs::is_symlink(root / folder / name)) continue;
    if (ext == ".jpg" || ext == ".png" || ext == ".JPG") {
      // Stored relative to the root and with forward slashes, so the texts compare equal on
      // Windows too.
      images.push_back((folder / name).generic_string());
    } else if (fs::is_directory(root / folder / name)) {
      folders.push_back(name);
    }
  }
  for (const fs::path& name : folders) listed_images(root, folder / name, images);
}

std::vector<std::string> images_of(const yolo_root& root) {
  std::vector<std::string> images;
  for (std::size_t i = 0; i < root.sample_count(); ++i) images.push_back(root.image(i).generic_string());
  return images;
}

// An empty result means a sample without a label. An image that is not a sample gives a different
// text, so the two cannot be confused in a comparison.
std::string label_of(const yolo_root& root, const std::string& image) {
  for (std::size_t i = 0; i < root.sample_count(); ++i) {
    if (root.image(i).generic_string() == image) return root.label(i).generic_string();
  }
  return "(no such sample)";
}

std::vector<std::string> generic(const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  for (const fs::path& p : paths) texts.push_back(p.generic_string());
  return texts;
}

// Only the last folder called images turns into labels, and only the last extension is replaced,
// so b.c.jpg gives b.c.txt. A file named images.jpg is no such folder and keeps its name.
TEST(YoloRoot, TheLabelOfAnImageIsUnderItsLastImagesFolder) {
  struct row {
    const char* image;
    const char* label;
  };
  const row rows[] = {
      {"images/a/b.jpg", "labels/a/b.txt"},
      {"train/images/x.png", "train/labels/x.txt"},
      {"images/x/images/y.jpg", "images/x/labels/y.txt"},
      {"a/b.c.jpg", "a/b.c.txt"},
      {"images.jpg", "images.txt"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(ultralytics_label_of(r.image).generic_string(), r.label) << r.image;
  }
}

// A list names single images, so labels without one are looked for in the labels folders that
// belong to the listed images. A hidden file there is not reported.
TEST(YoloRoot, ListFilesFindTheLabelsWithNoImageInTheirLabelsFolders) {
  scratch_dir dir;
  const fs::path root = dir / "in";
  for (const char* name : {"images/l/a.jpg", "images/l/b.png", "labels/l/a.txt",
                           "labels/l/b.txt", "labels/l/z.txt", "labels/l/.hidden.txt",
                           "images/w/c.jpg", "labels/w/y.txt"}) {
    touch(root / name);
  }
  touch(root / "train.txt", "images/l/a.jpg\nimages/w/c.jpg\n");
  // c.jpg is reached twice, by the train list and by walking images/w for val, yet it must be one
  // sample.
  yolo_root read = read_ultralytics_root(root, std::nullopt,
                                         {{"train", {"train.txt"}}, {"val", {"images/w"}}});
  EXPECT_EQ(images_of(read), (std::vector<std::string>{"images/l/a.jpg", "images/w/c.jpg"}));
  // b.txt has an image that no split takes; y.txt is the walked folder's, said once.
  EXPECT_EQ(generic(read.labels_without_image),
            (std::vector<std::string>{"labels/w/y.txt", "labels/l/z.txt"}));
}

TEST(YoloRoot, ReadsAnUltralyticsRootSplitBySplit) {
  scratch_dir dir;
  const fs::path root = dir / "in";
  touch(root / "data.yaml");
  for (const char* name : {"b.jpg", "a.png", "sub/c.JPG", "notes.md"}) {
    touch(root / "images/train" / name);
  }
  for (const char* name : {"b.txt", "a.txt", "sub/c.txt", "orphan.txt"}) {
    touch(root / "labels/train" / name);
  }
  touch(root / "labels/train.cache");
  touch(root / "images/val/v.jpg");
  // The folder exists but holds no label for v.jpg, which has to give a sample with an empty label
  // and not an error.
  fs::create_directories(root / "labels/val");
  touch(root / "images/test/t.jpg");
  touch(root / "labels/test/t.txt");
  const std::string absolute_root = display(fs::absolute(root));
  // Mixes a ./ prefix, an absolute path under the root, a blank line, a path outside the root and
  // a video. The video must turn up neither as a sample nor among the unresolved entries.
  touch(root / "test.txt", "./images/test/t.jpg\r\n" + absolute_root +
                               "/images/val/v.jpg\n\n/elsewhere/x.jpg\nimages/test/clip.mp4\n");

  // Several entries overlap on purpose: the sub folder lies within images/train, v.jpg is in both
  // val and the test list, and t.jpg is in the list and its folder. The entry ../images/val is
  // expected to resolve to images/val under the root.
  yolo_root read = read_ultralytics_root(
      root, absolute_root,
      {{"train", {"images/train", absolute_root + "/images/train/sub"}},
       {"val", {"../images/val", "images/missing"}},
       {"test", {"test.txt", "images/test"}}});
  EXPECT_EQ(read.flavour, yolo_flavour::ultralytics);
  // Train comes first in listing order, then val, then test; an image stays where it was first
  // met.
  std::vector<std::string> expected;
  listed_images(root, "images/train", expected);
  expected.push_back("images/val/v.jpg");
  expected.push_back("images/test/t.jpg");
  EXPECT_EQ(images_of(read), expected);
  EXPECT_EQ(label_of(read, "images/train/b.jpg"), "labels/train/b.txt");
  EXPECT_EQ(label_of(read, "images/train/sub/c.JPG"), "labels/train/sub/c.txt");
  EXPECT_EQ(label_of(read, "images/val/v.jpg"), "") << "a background sample";
  EXPECT_EQ(label_of(read, "images/test/t.jpg"), "labels/test/t.txt");
  EXPECT_EQ(generic(read.labels_without_image), (std::vector<std::string>{"labels/train/orphan.txt"}));
  EXPECT_EQ(generic(read.caches), (std::vector<std::string>{"labels/train.cache"}));
  // Kept in the order of the splits and with the text of the entry, not a path joined to the root.
  EXPECT_EQ(read.unresolved, (std::vector<std::string>{"images/missing", "/elsewhere/x.jpg"}));
  // The size is asserted before indexing. notes.md, inside an image folder, is not among the
  // shared files.
  ASSERT_EQ(read.shared_files.size(), 2u);
  EXPECT_EQ(read.shared_files[0].path, "data.yaml");
  EXPECT_EQ(read.shared_files[0].kind, yolo_file_kind::description);
  EXPECT_EQ(read.shared_files[1].path, "test.txt");
  EXPECT_EQ(read.shared_files[1].kind, yolo_file_kind::list);
  EXPECT_EQ(yolo_layout_of(root), yolo_flavour::ultralytics);

  yolo_root whole_root = read_ultralytics_root(root, std::nullopt, {{"train", {absolute_root}}});
  EXPECT_TRUE(whole_root.unresolved.empty());
  // Three images under train and one each under val and test.
  EXPECT_EQ(whole_root.sample_count(), 5u) << "the root itself names every image under it";

  // With no splits given, the images folder is walked as a whole.
  yolo_root without_splits = read_ultralytics_root(root, std::nullopt, {});
  std::vector<std::string> every_image;
  listed_images(root, "images", every_image);
  EXPECT_EQ(images_of(without_splits), every_image);
}

// Labels lie beside their images here, and samples come from walking the folders: train.txt names
// just obj/a.jpg, but the other images are read as well.
TEST(YoloRoot, ReadsADarknetRootFolderByFolder) {
  scratch_dir dir;
  const fs::path root = dir / "in";
  touch(root / "classes.txt", "cat\ndog\n");
  touch(root / "obj.data", "classes = 2\ntrain = train.txt\n");
  touch(root / "train.txt", "obj/a.jpg\n");
  touch(root / "r.jpg");
  touch(root / "r.txt");
  for (const char* name : {"a.jpg", "a.txt", "b.jpg", "stray.txt", "deeper/d.png", "deeper/d.txt"}) {
    touch(root / "obj" / name);
  }
  // A hidden folder and a hidden file, both with image extensions, which must give no samples.
  touch(root / ".morvane-run/x.jpg");
  touch(root / "obj/._a.jpg");
  std::error_code no_links;  // a loop, where the system makes links
  // The error_code form does not throw, so the test goes on where links cannot be made.
  fs::create_directory_symlink(root / "obj", root / "obj/deeper/back", no_links);

  EXPECT_EQ(yolo_layout_of(root), yolo_flavour::darknet);
  yolo_root read = read_darknet_root(root);
  EXPECT_EQ(read.flavour, yolo_flavour::darknet);
  std::vector<std::string> expected;
  listed_images(root, "", expected);
  EXPECT_EQ(images_of(read), expected);
  EXPECT_EQ(label_of(read, "r.jpg"), "r.txt");
  EXPECT_EQ(label_of(read, "obj/a.jpg"), "obj/a.txt");
  EXPECT_EQ(label_of(read, "obj/b.jpg"), "");
  EXPECT_EQ(label_of(read, "obj/deeper/d.png"), "obj/deeper/d.txt");
  // classes.txt and train.txt are text files without an image too, but they are shared files and
  // must not be counted as stray labels.
  EXPECT_EQ(generic(read.labels_without_image), (std::vector<std::string>{"obj/stray.txt"}));
  EXPECT_EQ(read.names_file, "classes.txt");
  std::vector<std::string> shared;
  for (const yolo_shared_file& f : read.shared_files) shared.push_back(f.path.generic_string());
  // Sorted because the test does not fix the order in which shared files are found.
  std::sort(shared.begin(), shared.end());
  EXPECT_EQ(shared, (std::vector<std::string>{"classes.txt", "obj.data", "train.txt"}));
  EXPECT_TRUE(read.caches.empty());
}

TEST(YoloRoot, TellsAYoloRootFromOthers) {
  scratch_dir dir;
  struct row {
    const char* name;
    std::vector<const char*> files;
    std::optional<yolo_flavour> layout;
  };
  const row rows[] = {
      {"data.yaml", {"data.yaml"}, yolo_flavour::ultralytics},
      {"images and labels", {"images/a.jpg", "labels/a.txt"}, yolo_flavour::ultralytics},
      {"images alone", {"images/a.jpg"}, std::nullopt},
      {"darknet in a folder", {"obj.names", "obj/a.jpg", "obj/a.txt"}, yolo_flavour::darknet},
      {"names without a labelled image", {"classes.txt", "a.jpg", "b.txt"}, std::nullopt},
      {"labelled images without names", {"a.jpg", "a.txt"}, std::nullopt},
      {"VOC", {"Annotations/a.xml", "JPEGImages/a.jpg"}, std::nullopt},
  };
  for (const row& r : rows) {
    // Each row gets a folder of its own, so files from one case cannot influence the next.
    const fs::path root = dir / r.name;
    fs::create_directories(root);
    for (const char* file : r.files) touch(root / file);
    EXPECT_EQ(yolo_layout_of(root), r.layout) << r.name;
  }
}

}  // namespace
}  // namespace morvane
