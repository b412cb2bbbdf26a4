// The least a correct run of a VOC root must do, built on the library's
// own codecs: list the annotations; read each sample's image and
// annotation into buffers kept across samples; decode, resize and encode
// the image as a run does (the same bytes); parse the annotation with
// libxml2, scale its coordinates and write it out; write both outputs so
// that no partial file ever shows under its name (a file without a name,
// linked in once written, where the system has them; else a temporary
// file renamed), the annotation last; THREADS threads taking samples from
// one counter. No journal, record, lock, budget, limits, listing order or
// progress lines: what those cost is what a run adds to this. Meant to be
// timed as a whole process; prints "<samples> <seconds>" of its own work.
//
// usage: morvane_fair_floor IN_DIR OUT_DIR SCALE [THREADS] [--shrink-on-load]

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <libxml/parser.h>

#include "rescale/codec/annotation.h"
#include "rescale/codec/image.h"
#include "rescale/codec/image_buffers.h"
#include "rescale/image_limits.h"
#include "rescale/resize_options.h"
#include "rescale/system.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int code) {
  std::fprintf(stderr, "morvane_fair_floor: cannot %s %s: %s\n", what.c_str(),
               path.string().c_str(), std::strerror(code));
  std::exit(1);
}

// The whole file at `path` into `bytes`, whose memory is kept.
void read_into(const fs::path& path, std::vector<unsigned char>& bytes) {
  morvane::sys::descriptor fd(morvane::sys::open_file(path, morvane::sys::read_flags));
  if (fd.get() < 0) fail("read", path, errno);
  morvane::sys::file_status st;
  if (!morvane::sys::status_of(fd.get(), st)) fail("read", path, errno);
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::ptrdiff_t got = morvane::sys::read_some(fd.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0) fail("read", path, errno);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
}

// `bytes` as the file `target`, which shows only once written in full.
void write_whole(const fs::path& target, const void* bytes, std::size_t size) {
  int fd = morvane::sys::open_unnamed(target.parent_path());
  fs::path temp;
  if (fd < 0) {
    temp = target;
    temp += ".part";
    fd = morvane::sys::open_file(temp, morvane::sys::create_flags, morvane::sys::create_mode);
    if (fd < 0) fail("create", temp, errno);
  }
  morvane::sys::descriptor held(fd);
  const auto* at = static_cast<const unsigned char*>(bytes);
  for (std::size_t done = 0; done < size;) {
    std::ptrdiff_t put = morvane::sys::write_some(fd, at + done, size - done);
    if (put < 0) fail("write", target, errno);
    done += static_cast<std::size_t>(put);
  }
  int code = temp.empty() ? morvane::sys::link_unnamed(fd, target)
                          : morvane::sys::rename_file(temp, target);
  if (code != 0) fail("name", target, code);
}

struct floor_run {
  fs::path in_dir, out_dir;
  double scale = 1;
  morvane::resize_options options;
  std::vector<fs::path> names;
  std::atomic<std::size_t> next{0};
};

void work(floor_run& run) {
  morvane::image_buffers buffers;
  std::vector<unsigned char> xml_bytes;
  const fs::path jpg_in = run.in_dir / "JPEGImages", xml_in = run.in_dir / "Annotations";
  const fs::path jpg_out = run.out_dir / "JPEGImages", xml_out = run.out_dir / "Annotations";
  for (std::size_t i; (i = run.next++) < run.names.size();) {
    fs::path base = run.names[i].stem();
    fs::path jpg_name = base, xml_name = base;
    jpg_name += ".jpg";
    xml_name += ".xml";
    read_into(jpg_in / jpg_name, buffers.file);
    read_into(xml_in / xml_name, xml_bytes);
    morvane::rescaled_image image = morvane::rescale_image_content(
        buffers.file, jpg_name, run.scale, run.options, 0, &buffers);
    std::vector<unsigned char> jpeg =
        morvane::encode_image(image.im_resize, run.options.quality, jpg_name, &buffers.encoded);
    morvane::annotation_tree tree(xmlReadMemory(reinterpret_cast<const char*>(xml_bytes.data()),
                                                static_cast<int>(xml_bytes.size()), nullptr,
                                                nullptr, XML_PARSE_NONET));
    if (!tree) fail("parse", xml_in / xml_name, EINVAL);
    morvane::rescale_annotation(
        *tree, {image.factor, image.input, image.output, morvane::coordinate_rule::truncate,
                image.orientation},
        xml_name);
    std::string xml = morvane::serialize_annotation(*tree, xml_name);
    write_whole(jpg_out / jpg_name, jpeg.data(), jpeg.size());
    write_whole(xml_out / xml_name, xml.data(), xml.size());
    buffers.drop_oversized();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  floor_run run;
  bool shrink = false;
  for (auto it = args.begin(); it != args.end();) {
    if (*it == "--shrink-on-load") {
      shrink = true;
      it = args.erase(it);
    } else {
      ++it;
    }
  }
  if (args.size() < 3 || args.size() > 4) {
    std::fprintf(stderr,
                 "usage: morvane_fair_floor IN_DIR OUT_DIR SCALE [THREADS] [--shrink-on-load]\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  run.in_dir = args[0];
  run.out_dir = args[1];
  run.scale = std::atof(args[2].c_str());
  run.options.shrink_on_load = shrink;
  unsigned threads = args.size() == 4 ? static_cast<unsigned>(std::atoi(args[3].c_str())) : 1;
  if (threads < 1) threads = 1;
  try {
    for (const auto& entry : fs::directory_iterator(run.in_dir / "Annotations")) {
      run.names.push_back(entry.path().filename());
    }
    fs::create_directories(run.out_dir / "JPEGImages");
    fs::create_directories(run.out_dir / "Annotations");
    xmlInitParser();
    std::vector<std::thread> others;
    for (unsigned t = 1; t < threads; ++t) others.emplace_back([&run] {
      try {
        work(run);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "morvane_fair_floor: %s\n", e.what());
        std::exit(1);
      }
    });
    work(run);
    for (std::thread& t : others) t.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "morvane_fair_floor: %s\n", e.what());
    return 1;
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%zu %.6f\n", run.names.size(), took.count());
  return 0;
}
