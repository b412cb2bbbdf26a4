#include "rescale/run/pipeline.h"

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "rescale/codec/jpeg.h"
#include "rescale/error.h"
#include "rescale/image_limits.h"
#include "rescale/store/layout.h"
#include "rescale/system.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// A sample handed over holds no pixels, only its two temporary files or
// its encoded outputs, so the window can be wide enough that a worker that
// is slow or descheduled, or a committer that is, does not leave the others
// idle.
constexpr std::size_t samples_ahead_per_worker = 16;

// What an annotation takes while it is rescaled, for each byte of its file:
// the bytes read, libxml2's tree (about 9 bytes a byte: a 64 MB annotation
// of 200,000 objects peaks at 765 MB in a run of one worker) and the text
// it is written out as.
constexpr std::uint64_t annotation_bytes_per_file_byte = 12;

// Enough of an image file for its header (EXIF and ICC segments included),
// and what is read first.
constexpr std::size_t header_bytes = 256 << 10;
constexpr std::size_t first_header_bytes = 16 << 10;

std::uint64_t file_size_of(const fs::path& file) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(file, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// An image file's size, and the pixels its header declares where it can
// be read; opened as a run reads it, so that a FIFO never blocks.
struct image_file_facts {
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> pixels;
};

image_file_facts image_facts(const fs::path& file) {
  image_file_facts facts;
  sys::descriptor fd(sys::open_file(file, sys::read_flags));
  sys::file_status st;
  if (fd.get() < 0 || !sys::status_of(fd.get(), st) || !sys::is_regular(st)) return facts;
  facts.bytes = static_cast<std::uint64_t>(st.st_size);
  // Most headers lie in the first few KiB: the rest is read only where
  // this one does not (the image itself is read again by the sample).
  unsigned char first[first_header_bytes];
  std::vector<unsigned char> more;
  for (std::size_t limit : {first_header_bytes, header_bytes}) {
    unsigned char* head = first;
    if (limit > first_header_bytes) {
      more.resize(limit);
      head = more.data();
    }
    std::ptrdiff_t got = sys::read_from_start(fd.get(), head, limit);
    std::size_t size = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, got));
    if (std::optional<jpeg_header> jpeg = read_jpeg_header(head, size)) {
      facts.pixels = std::uint64_t{jpeg->width} * jpeg->height;
    } else if (std::optional<declared_size> declared = header_size(head, size)) {
      facts.pixels = declared->width * declared->height;
    }
    if (facts.pixels || size < limit) break;
  }
  return facts;
}

// What a sample takes in memory while a worker reads, rescales and encodes
// it, estimated before it is read: its files as read, the annotation's
// tree and text, the decoded image and the rescaled one.
std::uint64_t memory_need(const dataset_layout& layout, const fs::path& name,
                          double resize_scale, const resize_options& resize) {
  fs::path base = base_name(name);
  sample_paths paths = paths_of(layout, base, "");
  image_file_facts image = image_facts(paths.jpg_in_file);
  if (image.bytes == 0 && !fs::exists(paths.jpg_in_file)) {
    // Where "<base>.jpg" is not there, the image may have another name, as
    // the sample finds it (a failure to choose one is the sample's).
    try {
      image = image_facts(paths_of(layout, base, "", layout.finder.other_image_name(layout, base))
                              .jpg_in_file);
    } catch (const error&) {
    }
  }
  std::uint64_t image_file = image.bytes;
  // Content whose header is not read decodes to about what a PNG would.
  double pixels = static_cast<double>(image.pixels.value_or(image_file * 4));
  if (layout.max_pixels) pixels = std::min(pixels, static_cast<double>(layout.max_pixels));
  double side = static_cast<double>(max_jpeg_side);
  double resized = resize.max_side ? static_cast<double>(*resize.max_side) * *resize.max_side
                                   : pixels * resize_scale * resize_scale;
  resized = std::min(resized, side * side);
  double need = static_cast<double>(image_file) + 3 * (pixels + resized) +
                static_cast<double>(file_size_of(paths.xml_in_file) *
                                    annotation_bytes_per_file_byte);
  return static_cast<std::uint64_t>(std::min(need, 1e18));
}

}  // namespace

sample_pipeline::sample_pipeline(const dataset_layout& layout, double resize_scale,
                                 const resize_options& resize, unsigned jobs,
                                 std::uint64_t memory_bytes)
    : shared_memory_budget{memory_budget(memory_bytes)},
      worker_image_buffers{std::vector<image_buffers>(jobs)},
      ordered_pipeline<pipeline_sample>(
          layout.names.size(),
          [this, &layout, resize_scale, resize](std::size_t i, unsigned worker) {
            const fs::path& name = layout.names[i];
            memory_budget::hold held(budget, memory_need(layout, name, resize_scale, resize));
            return pipeline_sample(
                rescale_sample(layout, name, resize_scale, resize, &of_worker[worker]));
          },
          jobs, samples_ahead_per_worker,
          [&layout](pipeline_sample& sample) {
            sample = stage_sample(layout, std::get<rescaled_sample>(std::move(sample)));
          }),
      layout_(layout) {}

prepared_sample sample_pipeline::take(std::size_t index) {
  pipeline_sample sample = ordered_pipeline<pipeline_sample>::take(index);
  if (auto* rescaled = std::get_if<rescaled_sample>(&sample)) {
    return stage_sample(layout_, std::move(*rescaled));
  }
  return std::get<prepared_sample>(std::move(sample));
}

}  // namespace morvane
