/*
 * Makes the temporary directories and input files that tests work on. A scratch_dir owns a new
 * directory until it is destroyed, and write_test_dataset fills a root with pairs of picture and
 * annotation through the single-file writers. Those writers throw on a failure they detect, which
 * ends the test early.
 */
#include "tests/test_dirs.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace morvane::testing {

namespace fs = std::filesystem;

scratch_dir::scratch_dir() {
  std::random_device device;
  for (;;) {
    path_ = fs::temp_directory_path() /
            ("morvane-test-" + std::to_string(device()));
    // create_directory returns false if the directory already exists, so another number is drawn
    // and no existing directory is adopted. Other errors throw.
    if (fs::create_directory(path_)) return;
  }
}

scratch_dir::~scratch_dir() {
  std::error_code ignored;
  // A test may have taken away write permission, which would block the removal. Errors are
  // swallowed because a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::string native_separators(std::string text) {
#ifdef _WIN32
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
#endif
  return text;
}

void write_text(const fs::path& file, std::string_view text) {
  // Binary mode keeps Windows from turning \n into \r\n.
  std::ofstream out(file, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_test_jpeg(const fs::path& file, int width, int height) {
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Since x stays below width, x * 255 / width stays below 255 and fits a byte.
      image.at<cv::Vec3b>(y, x) = cv::Vec3b(
          static_cast<unsigned char>(x * 255 / width),
          static_cast<unsigned char>(y * 255 / height),
          static_cast<unsigned char>((x ^ y) & 0xff));
    }
  }
  if (!cv::imwrite(file.string(), image)) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

std::string test_annotation(int width, int height) {
  std::string w = std::to_string(width), h = std::to_string(height);
  // The box spans the whole picture, so its far corner equals the stated size.
  return "<annotation>\n\t<size><width>" + w + "</width><height>" + h +
         "</height><depth>3</depth></size>\n\t<object><name>thing</name>"
         "<bndbox><xmin>0</xmin><ymin>0</ymin><xmax>" + w + "</xmax><ymax>" +
         h + "</ymax></bndbox></object>\n</annotation>\n";
}

void write_test_dataset(const fs::path& root,
                        std::initializer_list<const char*> base_names,
                        int width, int height) {
  // Existing directories are accepted, so repeated calls can add to one root.
  fs::create_directories(root / "JPEGImages");
  fs::create_directories(root / "Annotations");
  for (const char* base : base_names) {
    write_test_jpeg(root / "JPEGImages" / (std::string(base) + ".jpg"), width,
                    height);
    write_text(root / "Annotations" / (std::string(base) + ".xml"),
               test_annotation(width, height));
  }
}

}  // namespace morvane::testing
