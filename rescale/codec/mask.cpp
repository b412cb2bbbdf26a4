/*
 * Decodes PNG label masks through libpng, resizes them by nearest neighbour, pads or crops them,
 * renumbers their objects and encodes them again. rescale_mask runs these steps in order, handing
 * a mask_image from one to the next. The libpng work sits in small functions that call setjmp and
 * return false when libpng gives up; their callers hold the C++ objects and turn state.message
 * into an error naming the file. A mask's header is checked against its image's size before its
 * pixels are allocated, and unwritable checks a mask before encode_mask copies it into fixed
 * arrays.
 */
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
#include "rescale/codec/png_memory.h"
#include "rescale/error.h"
#include "rescale/number_text.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// An 8-bit index can name 256 entries. The fixed arrays below have this size, so each count is
// held to it before a copy: by std::min when reading, by unwritable when writing.
constexpr int max_palette_entries = 256;

// libpng takes and gives 16-bit samples in the file's byte order, the
// most significant byte first.
bool little_endian() {
  // The value 1 is stored as the bytes 1, 0 on a little-endian machine and as 0, 1 on a big-endian
  // one, so the first byte tells them apart.
  const std::uint16_t one = 1;
  unsigned char first = 0;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

int colour_type_of(mask_form form) {
  switch (form) {
    case mask_form::palette: return PNG_COLOR_TYPE_PALETTE;
    case mask_form::grey: return PNG_COLOR_TYPE_GRAY;
    case mask_form::grey_alpha: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case mask_form::rgb: return PNG_COLOR_TYPE_RGB;
    case mask_form::rgba: return PNG_COLOR_TYPE_RGB_ALPHA;
  }
  // Reached only by a value outside the enum, as the switch names every form.
  return PNG_COLOR_TYPE_PALETTE;
}

// The samples a pixel has in a PNG of `colour_type`.
int channels_of(int colour_type) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    // Grey has one sample and a palette pixel one index.
    default: return 1;
  }
}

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
  // Tells a transparent value of 0 from no tRNS at all, since transparent_value is zero in both
  // cases.
  bool has_transparent_value = false;
  png_color_16 transparent_value{};
};

// The header, up to the image data. Between setjmp and a longjmp from
// libpng only C frames and this one run.
bool read_header_into(png_structp png, png_infop info, png_memory& state, mask_header& header) {
  // setjmp gives 0 when it is first called; a longjmp to state.abort comes back here with another
  // value, and the caller then takes the reason from state.message. read_rows_into sets the jump
  // again, because jumping into a function that has already returned is undefined.
  if (setjmp(state.abort)) return false;
  png_set_read_fn(png, &state, png_memory_read);
  png_read_info(png, info);
  header.width = png_get_image_width(png, info);
  header.height = png_get_image_height(png, info);
  header.bit_depth = png_get_bit_depth(png, info);
  header.colour_type = png_get_color_type(png, info);
  png_colorp palette = nullptr;
  int entries = 0;
  // The pointers got here and from png_get_tRNS lead into libpng's own storage, which is freed
  // with its structs, so the entries are copied out.
  if (png_get_PLTE(png, info, &palette, &entries) && palette) {
    header.palette_entries = std::min(entries, max_palette_entries);
    std::memcpy(header.palette, palette, sizeof(png_color) * header.palette_entries);
  }
  png_bytep alphas = nullptr;
  int alpha_entries = 0;
  png_color_16p value = nullptr;
  if (png_get_tRNS(png, info, &alphas, &alpha_entries, &value)) {
    // A palette's tRNS is a list of alphas, that of grey or RGB a single value, so the colour type
    // decides which of the two results is used.
    if (header.colour_type == PNG_COLOR_TYPE_PALETTE && alphas) {
      header.transparency_entries = std::min(alpha_entries, max_palette_entries);
      std::memcpy(header.transparency, alphas, header.transparency_entries);
    } else if (header.colour_type != PNG_COLOR_TYPE_PALETTE && value) {
      header.has_transparent_value = true;
      header.transparent_value = *value;
    }
  }
  return true;
}

// The image data, one index a byte, into `rows`; the same rules about
// longjmp as read_header_into. What follows the image data is not read:
// it holds no pixel.
bool read_rows_into(png_structp png, png_infop info, png_memory& state, int bit_depth,
                    png_bytepp rows) {
  if (setjmp(state.abort)) return false;
  // Spreads samples of 1, 2 or 4 bits to one a byte without scaling them: a 2-bit label 3 stays 3
  // and does not become 255. Transformations must be set before png_read_update_info, which
  // settles the row layout that png_read_image fills.
  if (bit_depth < 8) png_set_packing(png);
  // Has libpng combine the passes of an interlaced file, so that `rows` ends up holding the full
  // image.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  png_read_image(png, rows);
  return true;
}

// What encoding needs of a mask, held where a longjmp leaves it alone.
struct mask_rows {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 8;
  int colour_type = PNG_COLOR_TYPE_PALETTE;
  // Borrowed from encode_mask, whose vector of row pointers and pixels must outlive write_into.
  png_bytepp rows = nullptr;
  png_color palette[max_palette_entries];
  int palette_entries = 0;
  png_byte transparency[max_palette_entries];
  int transparency_entries = 0;
  bool has_transparent_value = false;
  png_color_16 transparent_value{};
};

// The same rules about longjmp as read_header_into.
bool write_into(png_structp png, png_infop info, png_memory& state, const mask_rows& mask) {
  if (setjmp(state.abort)) return false;
  png_set_write_fn(png, &state, png_memory_write, png_memory_flush);
  // An index beyond the palette is the mask's own label: written as read.
  png_set_check_for_invalid_index(png, 0);
  png_set_IHDR(png, info, mask.width, mask.height, mask.bit_depth, mask.colour_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The palette and transparency must be in `info` before png_write_info, which writes the chunks
  // that come ahead of the image data. A palette mask takes this branch even if it has a
  // transparent_value, which is then not written.
  if (mask.colour_type == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(png, info, mask.palette, mask.palette_entries);
    if (mask.transparency_entries > 0) {
      png_set_tRNS(png, info, mask.transparency, mask.transparency_entries, nullptr);
    }
  } else if (mask.has_transparent_value) {
    png_color_16 value = mask.transparent_value;
    png_set_tRNS(png, info, nullptr, 0, &value);
  }
  png_write_info(png, info);
  // Set after the header is written and before the rows are. The header keeps the mask's true bit
  // depth while libpng packs the one-a-byte samples, so eight 1-bit labels go into one byte of the
  // file.
  if (mask.bit_depth < 8) png_set_packing(png);
  if (mask.bit_depth == 16 && little_endian()) png_set_swap(png);
  png_write_image(png, mask.rows);
  png_write_end(png, info);
  return true;
}

// Frees libpng's write structs on each way out of encode_mask, a thrown error included. `info` is
// passed only if it was created, since encode_mask may throw between the two creations.
struct write_structs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~write_structs() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// The rows of `pixels` as libpng takes them.
std::vector<png_bytep> row_pointers(cv::Mat& pixels) {
  // Each row is asked for by ptr(y) rather than computed from the width, because a mask cropped by
  // placed_mask is a window into a wider array and its rows do not follow each other in memory.
  std::vector<png_bytep> rows(static_cast<std::size_t>(pixels.rows));
  for (int y = 0; y < pixels.rows; ++y) rows[y] = pixels.ptr(y);
  return rows;
}

// Does the work of decode_mask, which adds the handling of failed allocations. The vectors,
// strings and mask live in this frame, outside the functions a longjmp leaves, so their
// destructors run as usual when an error is thrown.
mask_image decode_checked(const std::vector<unsigned char>& bytes, image_size image,
                          const fs::path& mask_file) {
  auto fail = [&](const std::string& reason) {
    return error(error_kind::image, "decode mask", mask_file, reason);
  };
  // png_sig_cmp reads 8 bytes, so the length is tested first; an empty file ends here too.
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) throw fail("not a PNG file");
  // Declared before `structs` and so destroyed after it: libpng holds a pointer to `state` for as
  // long as its structs exist.
  png_memory state;
  png_read_structs structs;
  open_png_reader(structs, state, bytes);
  mask_header header;
  if (!read_header_into(structs.png, structs.info, state, header)) throw fail(state.message);
  // A negative image size becomes a number above 2^31 - 1 in the cast, which no PNG width or
  // height reaches, so it fails here as a mismatch.
  if (header.width != static_cast<png_uint_32>(image.width) ||
      header.height != static_cast<png_uint_32>(image.height)) {
    throw fail("the mask is " + size_text(header.width, header.height) + " but its image is " +
               size_text(image.width, image.height) + ": it cannot be aligned with it");
  }
  mask_image mask;
  bool palette = header.colour_type == PNG_COLOR_TYPE_PALETTE;
  bool wide = header.bit_depth == 16;
  // A palette of fewer bits is raised to 8, the depth encode_mask needs for it and the one at
  // which the pad index 255 fits. Grey keeps its 1, 2 or 4 bits, though its pixels take a byte
  // each in memory.
  mask.bit_depth = palette ? 8 : header.bit_depth;
  // The rows handed to libpng point into this array, so its sample size and channels must match
  // what libpng will write: 16-bit RGB, for example, needs CV_16UC3, 6 bytes a pixel.
  mask.pixels.create(image.height, image.width,
                     CV_MAKETYPE(wide ? CV_16U : CV_8U, channels_of(header.colour_type)));
  // Must come before read_rows_into, whose png_read_update_info takes account of the
  // transformations set so far.
  if (wide && little_endian()) png_set_swap(structs.png);
  std::vector<png_bytep> rows = row_pointers(mask.pixels);
  // Both fields are filled in before the image data is read.
  state.rows = header.height;
  state.interlaced = png_get_interlace_type(structs.png, structs.info) != PNG_INTERLACE_NONE;
  // A failed read refuses the mask only if state.rows_done is not set; an error that comes after
  // that leaves the pixels in use.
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
  if (header.has_transparent_value) {
    const png_color_16& value = header.transparent_value;
    // Only grey and RGB carry a transparent value; the forms with alpha leave the vector empty,
    // which encode_mask takes as none.
    if (header.colour_type == PNG_COLOR_TYPE_GRAY) {
      mask.transparent_value = {value.gray};
    } else if (header.colour_type == PNG_COLOR_TYPE_RGB) {
      mask.transparent_value = {value.red, value.green, value.blue};
    }
  }
  return mask;
}

// Output pixel (x, y) of `to` becomes input pixel (columns[x], rows[y]) of
// `from`, whose pixels are `Bytes` bytes each.
template <std::size_t Bytes>
void take_pixels(const cv::Mat& from, cv::Mat& to, const std::vector<int>& rows,
                 const std::vector<int>& columns) {
  // `rows` needs an entry for each output row and `columns` one for each output column, all within
  // `from`. resize_mask builds them with nearest_exact_sources from the sides of the two arrays.
  for (int y = 0; y < to.rows; ++y) {
    const unsigned char* source = from.ptr<unsigned char>(rows[y]);
    unsigned char* target = to.ptr<unsigned char>(y);
    for (int x = 0; x < to.cols; ++x) {
      // `Bytes` is a compile-time constant, so each copy has a fixed size and needs no test per
      // pixel. Whole pixels are copied and never blended, which keeps the labels intact.
      if constexpr (Bytes == 1) {
        target[x] = source[columns[x]];
      } else {
        std::memcpy(target + x * Bytes, source + columns[x] * Bytes, Bytes);
      }
    }
  }
}

// Why `mask` cannot be written as a PNG of its form, or empty.
std::string unwritable(const mask_image& mask) {
  // The checks go from general to particular, and encode_mask relies on them: it fills arrays of
  // 256 entries without testing the counts again.
  if (mask.pixels.empty()) return "the mask has no pixels";
  int depth = mask.pixels.depth();
  int channels = mask.pixels.channels();
  if ((depth != CV_8U && depth != CV_16U) || channels > 4) {
    return "the pixels are not 1 to 4 channels of 8 or 16 bits";
  }
  // Transparency without a palette is handled here as well, and refused as a palette of 0 bytes.
  if (!mask.palette.empty() || !mask.transparency.empty()) {
    std::size_t entries = mask.palette.size() / 3;
    if (mask.palette.empty() || mask.palette.size() % 3 != 0 || entries > max_palette_entries) {
      return "the palette has " + std::to_string(mask.palette.size()) +
             " bytes, not three for each of 1 to 256 entries";
    }
    // With at most 256 palette entries, this also bounds the transparency copied into mask_rows.
    // Fewer alphas than entries are allowed.
    if (mask.transparency.size() > entries) {
      return "the transparency has more entries than the palette";
    }
    if (mask.pixels.type() != CV_8UC1 || mask.bit_depth != 8) {
      return "the indices are not one 8-bit channel";
    }
    return "";
  }
  // Depths below 8 exist in PNG for a single channel only, so an 8-bit RGB mask with a bit depth
  // of 4 is refused.
  bool low = mask.bit_depth == 1 || mask.bit_depth == 2 || mask.bit_depth == 4;
  bool bits_match = depth == CV_16U ? mask.bit_depth == 16
                                    : mask.bit_depth == 8 || (low && channels == 1);
  if (!bits_match) {
    return "a bit depth of " + std::to_string(mask.bit_depth) + " for pixels of " +
           std::to_string(depth == CV_16U ? 16 : 8) + " bits";
  }
  // One sample fits grey and three fit RGB. The forms with 2 or 4 channels have their own alpha
  // and may have no transparent value.
  std::size_t values = mask.transparent_value.size();
  if (values != 0 && !(values == 1 && channels == 1) && !(values == 3 && channels == 3)) {
    return "a transparent value of " + std::to_string(values) + " samples for pixels of " +
           std::to_string(channels);
  }
  return "";
}

}  // namespace

// From 4 pixels to 2, the step is 131072 (2.0) and the start 65536 (1.0), giving pixels 1 and 3.
// From 2 to 4, the step is 32768 and the start 16384, giving 0, 0, 1, 1. From 3 to 3, the start is
// 32767, giving 0, 1, 2.
std::vector<int> nearest_exact_sources(int from, int to) {
  // Shifted in 64 bits, because a side of 32768 or more would overflow a 32-bit int. Adding to / 2
  // before the division rounds the step to the nearest unit.
  const std::int64_t step = ((std::int64_t{from} << 16) + to / 2) / to;
  const std::int64_t start = step / 2 - from % 2;
  std::vector<int> sources(static_cast<std::size_t>(to));
  for (int i = 0; i < to; ++i) {
    // A step that was rounded up adds its error once per output pixel, so on a very long output
    // side the last positions could pass the input's end; the minimum holds them to its last
    // pixel.
    sources[static_cast<std::size_t>(i)] =
        static_cast<int>(std::min<std::int64_t>((start + i * step) >> 16, from - 1));
  }
  return sources;
}

// The palette is looked at first, because palette indices and grey values both have one channel.
mask_form form_of(const mask_image& mask) {
  if (!mask.palette.empty()) return mask_form::palette;
  switch (mask.pixels.channels()) {
    case 2: return mask_form::grey_alpha;
    case 3: return mask_form::rgb;
    case 4: return mask_form::rgba;
    default: return mask_form::grey;
  }
}

std::size_t mask_bytes_per_pixel(const std::vector<unsigned char>& head) {
  // The signature, IHDR's length and type, its width and height, then its
  // bit depth and colour type.
  constexpr std::size_t bit_depth_at = 8 + 8 + 8;
  // The colour type is byte 25, so 26 bytes are enough. Anything shorter gets the largest answer,
  // so an estimate of memory made from it is not too low.
  if (head.size() < bit_depth_at + 2 || png_sig_cmp(head.data(), 0, 8) != 0 ||
      std::memcmp(head.data() + 12, "IHDR", 4) != 0) {
    return 8;
  }
  int bit_depth = head[bit_depth_at];
  int colour_type = head[bit_depth_at + 1];
  if (colour_type == PNG_COLOR_TYPE_PALETTE) return 1;
  std::size_t channels = static_cast<std::size_t>(channels_of(colour_type));
  // A 16-bit RGBA mask gives 8, an 8-bit RGB mask 3. A 1-bit grey mask gives 1, as decoding
  // spreads its samples to a byte each.
  return bit_depth == 16 ? 2 * channels : channels;
}

// Errors that decode_checked throws itself pass through unchanged; only failures of OpenCV and of
// memory are given the file's name here.
mask_image decode_mask(const std::vector<unsigned char>& bytes, image_size image,
                       const fs::path& mask_file) {
  try {
    return decode_checked(bytes, image, mask_file);
  } catch (const cv::Exception& e) {  // the pixel array's allocation
    throw error(error_kind::image, "decode mask", mask_file, opencv_failure(e));
  } catch (const std::bad_alloc&) {
    throw error(error_kind::image, "decode mask", mask_file, "out of memory");
  }
}

mask_image resize_mask(const mask_image& mask, image_size output, const fs::path& mask_file) {
  // An empty mask counts as 0 bytes and is refused below, before elemSize is asked or a side of 0
  // reaches the mapping.
  std::size_t bytes = mask.pixels.empty() ? 0 : mask.pixels.elemSize();
  if (bytes == 0 || bytes > 8 || mask.pixels.channels() > 4 || output.width <= 0 ||
      output.height <= 0) {
    throw error(error_kind::image, "resize mask", mask_file,
                "cannot resize a mask of " + size_text(mask.pixels.cols, mask.pixels.rows) +
                    " to " + size_text(output.width, output.height));
  }
  std::vector<int> columns = nearest_exact_sources(mask.pixels.cols, output.width);
  std::vector<int> rows = nearest_exact_sources(mask.pixels.rows, output.height);
  mask_image resized;
  try {
    resized.pixels.create(output.height, output.width, mask.pixels.type());
  } catch (const cv::Exception& e) {
    throw error(error_kind::image, "resize mask", mask_file, opencv_failure(e));
  }
  // With at most 4 channels and 8 bytes a pixel, sizes 5 and 7 cannot occur, so the default case
  // is 8 bytes.
  switch (bytes) {
    case 1: take_pixels<1>(mask.pixels, resized.pixels, rows, columns); break;
    case 2: take_pixels<2>(mask.pixels, resized.pixels, rows, columns); break;
    case 3: take_pixels<3>(mask.pixels, resized.pixels, rows, columns); break;
    case 4: take_pixels<4>(mask.pixels, resized.pixels, rows, columns); break;
    case 6: take_pixels<6>(mask.pixels, resized.pixels, rows, columns); break;
    default: take_pixels<8>(mask.pixels, resized.pixels, rows, columns); break;
  }
  resized.bit_depth = mask.bit_depth;
  resized.palette = mask.palette;
  resized.transparency = mask.transparency;
  resized.transparent_value = mask.transparent_value;
  return resized;
}

std::vector<unsigned char> encode_mask(const mask_image& mask, const fs::path& mask_out_file) {
  auto fail = [&](const std::string& reason) {
    return error(error_kind::image, "encode mask", mask_out_file, reason);
  };
  // Must come before the copies into `rows`, whose arrays hold 256 entries each.
  if (std::string reason = unwritable(mask); !reason.empty()) throw fail(reason);
  mask_form form = form_of(mask);
  mask_rows rows;
  rows.width = static_cast<png_uint_32>(mask.pixels.cols);
  rows.height = static_cast<png_uint_32>(mask.pixels.rows);
  rows.bit_depth = mask.bit_depth;
  rows.colour_type = colour_type_of(form);
  std::size_t entries = mask.palette.size() / 3;
  for (std::size_t i = 0; i < entries; ++i) {
    rows.palette[i] = {mask.palette[3 * i], mask.palette[3 * i + 1], mask.palette[3 * i + 2]};
  }
  rows.palette_entries = static_cast<int>(entries);
  std::copy(mask.transparency.begin(), mask.transparency.end(), rows.transparency);
  rows.transparency_entries = static_cast<int>(mask.transparency.size());
  if (mask.transparent_value.size() == 1) {
    rows.has_transparent_value = true;
    rows.transparent_value.gray = mask.transparent_value[0];
  } else if (mask.transparent_value.size() == 3) {
    rows.has_transparent_value = true;
    rows.transparent_value.red = mask.transparent_value[0];
    rows.transparent_value.green = mask.transparent_value[1];
    rows.transparent_value.blue = mask.transparent_value[2];
  }
  // libpng takes rows as non-const pointers but only reads them; packing
  // and swapping bytes work on a copy of each row.
  cv::Mat pixels = mask.pixels;
  std::vector<png_bytep> pointers = row_pointers(pixels);
  rows.rows = pointers.data();

  png_memory state;
  write_structs structs;
  structs.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, png_memory_give_up,
                                        png_memory_ignore_warning);
  if (!structs.png) throw std::bad_alloc();
  structs.info = png_create_info_struct(structs.png);
  if (!structs.info) throw std::bad_alloc();
  bool written = write_into(structs.png, structs.info, state, rows);
  // Takes over the output buffer before the result is tested, so that a partly written file is
  // freed as well when the error is thrown.
  std::unique_ptr<unsigned char, decltype(&std::free)> out(state.out, &std::free);
  if (!written) throw fail(state.message);
  return std::vector<unsigned char>(out.get(), out.get() + state.out_size);
}

// A crop shares its pixels with `resized` instead of copying them. cv::Mat counts references, so
// the window stays valid after the caller's mask is gone.
mask_image placed_mask(const mask_image& resized, const sample_geometry& geometry,
                       const fs::path& mask_file) {
  if (geometry.place == placement::scaled) return resized;
  const image_size& out = geometry.output;
  mask_image placed = resized;
  try {
    if (geometry.place == placement::cropped) {
      // The offsets of a crop are zero or negative: at offset_x -10 and an output width of 80,
      // columns 10 to 89 are kept. A window that leaves the mask makes OpenCV throw, which becomes
      // an image error.
      placed.pixels = resized.pixels(
          cv::Rect(-geometry.offset_x, -geometry.offset_y, out.width, out.height));
      return placed;
    }
    mask_form form = form_of(resized);
    cv::Scalar value;
    // The value stays zero in each channel if no entry of mask_pads matches the form and bit
    // depth.
    for (const mask_pad& pad : mask_pads) {
      if (pad.form == form && pad.bit_depth == resized.bit_depth) {
        value = cv::Scalar(pad.value[0], pad.value[1], pad.value[2], pad.value[3]);
      }
    }
    placed.pixels = cv::Mat(out.height, out.width, resized.pixels.type());
    placed.pixels.setTo(value);
    // The target window already has the size and type of the mask, so copyTo writes into the
    // canvas instead of allocating a new array.
    resized.pixels.copyTo(placed.pixels(cv::Rect(geometry.offset_x, geometry.offset_y,
                                                 resized.pixels.cols, resized.pixels.rows)));
  } catch (const cv::Exception& e) {
    throw error(error_kind::image, "resize mask", mask_file, opencv_failure(e));
  }
  // Gives the pad index 255 an entry of its own: a palette of 21 entries grows from 63 bytes to
  // 768. The transparency is not extended, and PNG takes entries without an alpha as opaque.
  if (form_of(resized) == mask_form::palette && placed.palette.size() < 3 * max_palette_entries) {
    placed.palette.resize(3 * max_palette_entries, 0);
  }
  return placed;
}

// With {2, 4} removed, 1 stays 1, 2 and 4 become 0, 3 becomes 2 and 5 becomes 3. `removed` must be
// increasing and without repeats, since `before` moves through it once and counts each entry as
// one object.
void remove_instances(mask_image& mask, const std::vector<int>& removed) {
  if (removed.empty() || mask.pixels.type() != CV_8UC1) return;
  cv::Mat table(1, 256, CV_8U);
  std::size_t before = 0;  // removed objects numbered below the index
  for (int index = 0; index < 256; ++index) {
    while (before < removed.size() && removed[before] < index) ++before;
    bool gone = before < removed.size() && removed[before] == index;
    int kept = index == 0 || index == 255 ? index : gone ? 0 : index - static_cast<int>(before);
    table.at<unsigned char>(index) = static_cast<unsigned char>(kept);
  }
  // Written to a new array, because mask.pixels may share its storage with another mask, as
  // placed_mask's result does with `resized`.
  cv::Mat renumbered;
  cv::LUT(mask.pixels, table, renumbered);
  mask.pixels = renumbered;
}

std::vector<unsigned char> rescale_mask(const std::vector<unsigned char>& bytes,
                                        image_size stored, int orientation,
                                        const sample_geometry& geometry,
                                        const std::vector<int>& removed_objects,
                                        const fs::path& mask_file, const fs::path& mask_out_file) {
  // Decoded against the stored size, before turning, since the file holds the mask unturned and
  // some EXIF orientations swap width and height. geometry.scaled applies to the turned mask.
  mask_image mask = decode_mask(bytes, stored, mask_file);
  try {
    apply_exif_orientation(mask.pixels, orientation);
  } catch (const cv::Exception& e) {
    throw error(error_kind::image, "turn mask", mask_file, opencv_failure(e));
  }
  mask_image placed = placed_mask(resize_mask(mask, geometry.scaled, mask_file), geometry,
                                  mask_file);
  // Taking objects out after padding leaves a palette mask's canvas alone, as its pad index 255 is
  // kept.
  remove_instances(placed, removed_objects);
  return encode_mask(placed, mask_out_file);
}

std::vector<unsigned char> rescale_mask(const std::vector<unsigned char>& bytes,
                                        image_size stored, int orientation, image_size output,
                                        const fs::path& mask_file, const fs::path& mask_out_file) {
  // Only the two sizes are set; the placement and offsets keep their defaults. The empty list
  // passed below makes remove_instances return at once.
  sample_geometry geometry;
  geometry.scaled = geometry.output = output;
  return rescale_mask(bytes, stored, orientation, geometry, {}, mask_file, mask_out_file);
}

}  // namespace morvane
