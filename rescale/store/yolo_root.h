#pragma once

// What a YOLO dataset root holds, read from the file system: its samples
// (an image and its label file, or an image alone), the labels that have
// no image, and the files its samples share. Two layouts: Ultralytics'
// (data.yaml; images/<split>/ mirrored by labels/<split>/) and darknet's
// (each image with a same-named .txt beside it, in the root and its
// folders, and classes.txt or obj.names).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rescale/store/name_list.h"

namespace morvane {

enum class yolo_flavour { ultralytics, darknet };

// Whether `root` looks like a YOLO root, and of which layout: Ultralytics'
// where it holds data.yaml, or images/ and labels/ folders; darknet's
// where it holds classes.txt, obj.names or obj.data and an image with a
// same-named .txt beside it, in the root or a folder of it. Nothing where
// it is neither (or cannot be listed).
std::optional<yolo_flavour> yolo_layout_of(const std::filesystem::path& root);

// The label file of the image `image` (a path under an Ultralytics root):
// the last "images" folder of its path becomes "labels" and its extension
// ".txt" ("images/a/b.jpg" gives "labels/a/b.txt"); with no "images"
// folder, the .txt beside it, as darknet's.
std::filesystem::path ultralytics_label_of(const std::filesystem::path& image);

// What a root's shared file is to a run.
enum class yolo_file_kind {
  description,  // data.yaml
  names,        // classes.txt, obj.names
  obj_data,     // obj.data
  list,         // a list of image paths (train.txt)
};

struct yolo_shared_file {
  std::filesystem::path path;  // relative to the root
  yolo_file_kind kind;
};

// The samples and files of a YOLO root, every path relative to the root.
class yolo_root {
 public:
  yolo_flavour flavour = yolo_flavour::ultralytics;

  std::size_t sample_count() const { return folder_of_.size(); }
  // Sample `index`'s image, and its label file (empty where it has none:
  // a background sample).
  std::filesystem::path image(std::size_t index) const;
  std::filesystem::path label(std::size_t index) const;

  // Label files no sample's image has, in the order found.
  std::vector<std::filesystem::path> labels_without_image;
  // The files the samples share, which a run copies (or rewrites where
  // they name the input root): data.yaml, names files, obj.data, list
  // files.
  std::vector<yolo_shared_file> shared_files;
  // The names file a darknet root's classes come from (classes.txt, else
  // obj.names); empty otherwise.
  std::filesystem::path names_file;
  // Ultralytics' label caches (<labels folder>.cache), which describe the
  // input and are left out.
  std::vector<std::filesystem::path> caches;
  // The entries of data.yaml's splits that name nothing under the root (a
  // folder or list file missing, a path outside the root), as written.
  std::vector<std::string> unresolved;

  // Adds the image `name` of the folder `folder` (its label `labelled` or
  // not), for the readers below.
  void add_sample(const std::filesystem::path& folder, const std::filesystem::path& name,
                  bool labelled);

 private:
  std::vector<std::filesystem::path> folders_;
  std::map<std::string, std::uint32_t> folder_index_;  // by generic text
  std::vector<std::uint32_t> folder_of_;
  name_list names_;
  std::vector<bool> labelled_;
};

// The Ultralytics root `root` as data.yaml describes it: `path` its path
// key (where absolute and naming the root, the folder the splits are
// under; else the root), `splits` its train, val and test entries in the
// file's order. Each entry is a folder (its images taken folder by folder,
// each folder's images in listing order and then its folders, hidden
// files and folders left out, each folder once), or a list
// file (its lines that name images: "./" ones under the list's folder,
// other relative ones too, absolute ones where they name the root),
// relative to that folder (where
// missing there and starting "../", without it) or absolute naming the
// root. With no split at all, images/ is taken as one folder. An image is
// taken once however many splits name it. The labels with no image are
// those of the labels folders of the folders taken, and, after every
// split, of the folders of the images list files named, that have no
// image of their base name beside their images. Fails with a file error
// where a folder cannot be listed or a list file read.
yolo_root read_ultralytics_root(
    const std::filesystem::path& root, const std::optional<std::string>& path,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& splits);

// The darknet root `root`: the images of the root and of each of its
// folders (hidden ones, named with a leading ".", left out), folder by
// folder as read_ultralytics_root takes a folder, each
// with the .txt of its base name beside it where there is one. A .txt of
// the root that is no image's label is a list file (train.txt,
// valid.txt) or a names file (classes.txt); one in a folder, a label with
// no image. Fails with a file error where a folder cannot be listed.
yolo_root read_darknet_root(const std::filesystem::path& root);

}  // namespace morvane
