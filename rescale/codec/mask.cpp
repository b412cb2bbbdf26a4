#include "rescale/codec/mask.h"

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <png.h>

#include "rescale/codec/exif.h"
#include "rescale/codec/opencv_codecs.h"
#include "rescale/error.h"
#include "rescale/number_text.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

constexpr int max_palette_entries = 256;

// For each of `to` output pixels along one side, the input pixel of the
// `from` under its centre, in OpenCV's 16.16 fixed point: the step rounded
// to the nearest, started at half a step (less one unit where `from` is
// odd, so that an unscaled side maps to itself).
std::vector<int> nearest_exact_sources(int from, int to) {
  const std::int64_t step = ((std::int64_t{from} << 16) + to / 2) / to;
  const std::int64_t start = step / 2 - from % 2;
  std::vector<int> sources(static_cast<std::size_t>(to));
  for (int i = 0; i < to; ++i) {
    sources[static_cast<std::size_t>(i)] =
        static_cast<int>(std::min<std::int64_t>((start + i * step) >> 16, from - 1));
  }
  return sources;
}

// What libpng's callbacks share with the C-style frames that drive it.
// libpng reports an error by a longjmp back into those frames, so nothing
// here, and nothing in those frames, has a destructor.
struct codec_state {
  std::jmp_buf abort;
  char message[256] = "";
  // Reading: the content and how far libpng has read it.
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;
  // Once every row is read: set where libpng then asked for more.
  png_uint_32 rows = 0;  // 0 until the header is read
  bool interlaced = false;
  bool rows_done = false;
  // Writing: a buffer of malloc's, which the caller frees.
  unsigned char* out = nullptr;
  std::size_t out_size = 0;
  std::size_t out_capacity = 0;
};

[[noreturn]] void give_up(png_structp png, png_const_charp message) {
  auto state = static_cast<codec_state*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message ? message : "libpng failed");
  std::longjmp(state->abort, 1);
}

// Warnings lose nothing that the mask needs (a damaged ancillary chunk
// other than tRNS is dropped); nothing reaches standard error.
void ignore_warning(png_structp, png_const_charp) {}

// Whether libpng has read the last row of the image (of its last pass,
// interlaced).
bool read_every_row(png_structp png, const codec_state& state) {
  if (state.rows == 0) return false;
  return state.interlaced ? png_get_current_pass_number(png) >= 7
                          : png_get_current_row_number(png) >= state.rows;
}

void read_from_memory(png_structp png, png_bytep into, png_size_t length) {
  auto state = static_cast<codec_state*>(png_get_io_ptr(png));
  // libpng goes on inflating after the last row to see the data end, which
  // a stream that runs on past its rows makes cost seconds a megabyte.
  if (read_every_row(png, *state)) {
    state->rows_done = true;
    png_error(png, "read past the last row");
  }
  if (length > state->size - state->at) png_error(png, "the data ends before the image does");
  std::memcpy(into, state->data + state->at, length);
  state->at += length;
}

void write_to_memory(png_structp png, png_bytep data, png_size_t length) {
  auto state = static_cast<codec_state*>(png_get_io_ptr(png));
  if (length > state->out_capacity - state->out_size) {
    std::size_t capacity = std::max(state->out_capacity * 2, state->out_size + length);
    void* grown = std::realloc(state->out, capacity);
    if (!grown) png_error(png, "out of memory");
    state->out = static_cast<unsigned char*>(grown);
    state->out_capacity = capacity;
  }
  std::memcpy(state->out + state->out_size, data, length);
  state->out_size += length;
}

void flush_nothing(png_structp) {}

// A mask's header, palette and transparency, as libpng reads them.
struct mask_header {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int colour_type = 0;
  png_color palette[max_palette_entries];
  int palette_entries = 0;
  png_byte transparency[max_palette_entries];
  int transparency_entries = 0;
};

// The header, up to the image data. Between setjmp and a longjmp from
// libpng only C frames and this one run.
bool read_header_into(png_structp png, png_infop info, codec_state& state, mask_header& header) {
  if (setjmp(state.abort)) return false;
  png_set_read_fn(png, &state, read_from_memory);
  png_read_info(png, info);
  header.width = png_get_image_width(png, info);
  header.height = png_get_image_height(png, info);
  header.bit_depth = png_get_bit_depth(png, info);
  header.colour_type = png_get_color_type(png, info);
  png_colorp palette = nullptr;
  int entries = 0;
  if (png_get_PLTE(png, info, &palette, &entries) && palette) {
    header.palette_entries = std::min(entries, max_palette_entries);
    std::memcpy(header.palette, palette, sizeof(png_color) * header.palette_entries);
  }
  png_bytep alphas = nullptr;
  int alpha_entries = 0;
  if (png_get_tRNS(png, info, &alphas, &alpha_entries, nullptr) && alphas) {
    header.transparency_entries = std::min(alpha_entries, max_palette_entries);
    std::memcpy(header.transparency, alphas, header.transparency_entries);
  }
  return true;
}

// The image data, one index a byte, into `rows`; the same rules about
// longjmp as read_header_into. What follows the image data is not read:
// it holds no pixel.
bool read_rows_into(png_structp png, png_infop info, codec_state& state, int bit_depth,
                    png_bytepp rows) {
  if (setjmp(state.abort)) return false;
  if (bit_depth < 8) png_set_packing(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  png_read_image(png, rows);
  return true;
}

// What encoding needs of a mask, held where a longjmp leaves it alone.
struct mask_rows {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  png_bytepp rows = nullptr;
  png_color palette[max_palette_entries];
  int palette_entries = 0;
  png_byte transparency[max_palette_entries];
  int transparency_entries = 0;
};

// The same rules about longjmp as read_header_into.
bool write_into(png_structp png, png_infop info, codec_state& state, const mask_rows& mask) {
  if (setjmp(state.abort)) return false;
  png_set_write_fn(png, &state, write_to_memory, flush_nothing);
  // An index beyond the palette is the mask's own label: written as read.
  png_set_check_for_invalid_index(png, 0);
  png_set_IHDR(png, info, mask.width, mask.height, 8, PNG_COLOR_TYPE_PALETTE,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(png, info, mask.palette, mask.palette_entries);
  if (mask.transparency_entries > 0) {
    png_set_tRNS(png, info, mask.transparency, mask.transparency_entries, nullptr);
  }
  png_write_info(png, info);
  png_write_image(png, mask.rows);
  png_write_end(png, info);
  return true;
}

const char* colour_type_name(int colour_type) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY: return "grey";
    case PNG_COLOR_TYPE_RGB: return "RGB";
    case PNG_COLOR_TYPE_GRAY_ALPHA: return "grey with alpha";
    case PNG_COLOR_TYPE_RGB_ALPHA: return "RGB with alpha";
    default: return "unknown";
  }
}

struct read_structs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~read_structs() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct write_structs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~write_structs() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// The rows of `indices` as libpng takes them.
std::vector<png_bytep> row_pointers(cv::Mat& indices) {
  std::vector<png_bytep> rows(static_cast<std::size_t>(indices.rows));
  for (int y = 0; y < indices.rows; ++y) rows[y] = indices.ptr(y);
  return rows;
}

palette_mask decode_checked(const std::vector<unsigned char>& bytes, image_size image,
                            const fs::path& mask_file) {
  auto fail = [&](const std::string& reason) {
    return error(error_kind::image, "decode mask", mask_file, reason);
  };
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) throw fail("not a PNG file");
  codec_state state;
  state.data = bytes.data();
  state.size = bytes.size();
  read_structs structs;
  structs.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, give_up, ignore_warning);
  if (!structs.png) throw std::bad_alloc();
  structs.info = png_create_info_struct(structs.png);
  if (!structs.info) throw std::bad_alloc();
  mask_header header;
  if (!read_header_into(structs.png, structs.info, state, header)) throw fail(state.message);
  if (header.colour_type != PNG_COLOR_TYPE_PALETTE) {
    throw fail("not a palette PNG but of colour type " + std::to_string(header.colour_type) +
               " (" + colour_type_name(header.colour_type) + ")");
  }
  if (header.width != static_cast<png_uint_32>(image.width) ||
      header.height != static_cast<png_uint_32>(image.height)) {
    throw fail("the mask is " + size_text(header.width, header.height) + " but its image is " +
               size_text(image.width, image.height) + ": it cannot be aligned with it");
  }
  palette_mask mask;
  mask.indices.create(image.height, image.width, CV_8UC1);
  std::vector<png_bytep> rows = row_pointers(mask.indices);
  state.rows = header.height;
  state.interlaced = png_get_interlace_type(structs.png, structs.info) != PNG_INTERLACE_NONE;
  if (!read_rows_into(structs.png, structs.info, state, header.bit_depth, rows.data()) &&
      !state.rows_done) {
    throw fail(state.message);
  }
  for (int i = 0; i < header.palette_entries; ++i) {
    mask.palette.insert(mask.palette.end(),
                        {header.palette[i].red, header.palette[i].green, header.palette[i].blue});
  }
  mask.transparency.assign(header.transparency,
                           header.transparency + header.transparency_entries);
  return mask;
}

}  // namespace

palette_mask decode_mask(const std::vector<unsigned char>& bytes, image_size image,
                         const fs::path& mask_file) {
  try {
    return decode_checked(bytes, image, mask_file);
  } catch (const cv::Exception& e) {  // the index array's allocation
    throw error(error_kind::image, "decode mask", mask_file, opencv_failure(e));
  } catch (const std::bad_alloc&) {
    throw error(error_kind::image, "decode mask", mask_file, "out of memory");
  }
}

palette_mask resize_mask(const palette_mask& mask, image_size output, const fs::path& mask_file) {
  if (mask.indices.type() != CV_8UC1 || mask.indices.empty() || output.width <= 0 ||
      output.height <= 0) {
    throw error(error_kind::image, "resize mask", mask_file,
                "cannot resize a mask of " + size_text(mask.indices.cols, mask.indices.rows) +
                    " to " + size_text(output.width, output.height));
  }
  std::vector<int> columns = nearest_exact_sources(mask.indices.cols, output.width);
  std::vector<int> rows = nearest_exact_sources(mask.indices.rows, output.height);
  palette_mask resized;
  resized.indices.create(output.height, output.width, CV_8UC1);
  for (int y = 0; y < output.height; ++y) {
    const unsigned char* from = mask.indices.ptr<unsigned char>(rows[y]);
    unsigned char* to = resized.indices.ptr<unsigned char>(y);
    for (int x = 0; x < output.width; ++x) to[x] = from[columns[x]];
  }
  resized.palette = mask.palette;
  resized.transparency = mask.transparency;
  return resized;
}

std::vector<unsigned char> encode_mask(const palette_mask& mask, const fs::path& mask_out_file) {
  auto fail = [&](const std::string& reason) {
    return error(error_kind::image, "encode mask", mask_out_file, reason);
  };
  std::size_t entries = mask.palette.size() / 3;
  if (mask.palette.empty() || mask.palette.size() % 3 != 0 || entries > max_palette_entries) {
    throw fail("the palette has " + std::to_string(mask.palette.size()) +
               " bytes, not three for each of 1 to 256 entries");
  }
  if (mask.transparency.size() > entries) {
    throw fail("the transparency has more entries than the palette");
  }
  if (mask.indices.type() != CV_8UC1 || mask.indices.empty()) {
    throw fail("the indices are not one 8-bit channel");
  }
  mask_rows rows;
  rows.width = static_cast<png_uint_32>(mask.indices.cols);
  rows.height = static_cast<png_uint_32>(mask.indices.rows);
  for (std::size_t i = 0; i < entries; ++i) {
    rows.palette[i] = {mask.palette[3 * i], mask.palette[3 * i + 1], mask.palette[3 * i + 2]};
  }
  rows.palette_entries = static_cast<int>(entries);
  std::copy(mask.transparency.begin(), mask.transparency.end(), rows.transparency);
  rows.transparency_entries = static_cast<int>(mask.transparency.size());
  // libpng takes rows as non-const pointers but only reads them.
  cv::Mat indices = mask.indices;
  std::vector<png_bytep> pointers = row_pointers(indices);
  rows.rows = pointers.data();

  codec_state state;
  write_structs structs;
  structs.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, give_up, ignore_warning);
  if (!structs.png) throw std::bad_alloc();
  structs.info = png_create_info_struct(structs.png);
  if (!structs.info) throw std::bad_alloc();
  bool written = write_into(structs.png, structs.info, state, rows);
  std::unique_ptr<unsigned char, decltype(&std::free)> out(state.out, &std::free);
  if (!written) throw fail(state.message);
  return std::vector<unsigned char>(out.get(), out.get() + state.out_size);
}

std::vector<unsigned char> rescale_mask(const std::vector<unsigned char>& bytes,
                                        image_size stored, int orientation, image_size output,
                                        const fs::path& mask_file, const fs::path& mask_out_file) {
  palette_mask mask = decode_mask(bytes, stored, mask_file);
  try {
    apply_exif_orientation(mask.indices, orientation);
  } catch (const cv::Exception& e) {
    throw error(error_kind::image, "turn mask", mask_file, opencv_failure(e));
  }
  return encode_mask(resize_mask(mask, output, mask_file), mask_out_file);
}

}  // namespace morvane
