/*
 * Decodes a PNG from memory into a BGR cv::Mat in two libpng stages, each behind its own setjmp.
 * decode_png owns what has a destructor (the structs, the Mat, the row pointers) and the two
 * helpers hold nothing that has one, so a longjmp skips no destructor. The header comes first
 * because its size decides the buffer, and its row count and interlacing tell the read callback
 * when to stop.
 */
#include "rescale/codec/png_decode.h"

#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <png.h>

#include "rescale/codec/image_buffers.h"
#include "rescale/codec/png_memory.h"
#include "rescale/error.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

struct png_header {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int colour_type = 0;
  int interlace = 0;
};

// The header, up to the image data. Between setjmp and a longjmp from
// libpng only C frames and this one run.
bool read_header_into(png_structp png, png_infop info, png_memory& state, png_header& header) {
  if (setjmp(state.abort)) return false;
  png_set_read_fn(png, &state, png_memory_read);
  png_read_info(png, info);
  header.width = png_get_image_width(png, info);
  header.height = png_get_image_height(png, info);
  header.bit_depth = png_get_bit_depth(png, info);
  header.colour_type = png_get_color_type(png, info);
  header.interlace = png_get_interlace_type(png, info);
  return true;
}

// The rows, as three 8-bit channels in BGR order, with the transformations
// of OpenCV's decoder for a colour image, in its order; the same rules
// about longjmp as read_header_into.
bool read_rows_into(png_structp png, png_infop info, png_memory& state, const png_header& header,
                    png_bytepp rows) {
  if (setjmp(state.abort)) return false;
  if (header.bit_depth == 16) png_set_strip_16(png);
  png_set_strip_alpha(png);
  if (header.colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  // Grey samples of 1, 2 or 4 bits are scaled to the full range, so a 1-bit 1 becomes 255.
  if ((header.colour_type & PNG_COLOR_MASK_COLOR) == 0 && header.bit_depth < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  if (header.colour_type & PNG_COLOR_MASK_COLOR) {
    png_set_bgr(png);
  } else {
    png_set_gray_to_rgb(png);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The caller's rows hold width * 3 bytes, 300 for a width of 100; a longer row would be written
  // past its end, so any other size ends the decoding before the first row.
  if (png_get_rowbytes(png, info) != std::size_t{header.width} * 3) {
    png_error(png, "the rows do not decode to three 8-bit channels");
  }
  png_read_image(png, rows);
  return true;
}

}  // namespace

cv::Mat decode_png(const std::vector<unsigned char>& bytes, const fs::path& jpg_in_file,
                   pixel_store* store) {
  auto fail = [&](const std::string& reason) {
    return error(error_kind::image, "decode image", jpg_in_file, reason);
  };
  // Declared before structs, so that it is destroyed after them: libpng keeps a pointer to it.
  png_memory state;
  png_read_structs structs;
  open_png_reader(structs, state, bytes);
  png_header header;
  if (!read_header_into(structs.png, structs.info, state, header)) throw fail(state.message);
  if (header.width == 0 || header.height == 0 || header.width > INT_MAX ||
      header.height > INT_MAX) {
    throw fail("the image has no pixels");
  }
  int rows = static_cast<int>(header.height);
  int cols = static_cast<int>(header.width);
  cv::Mat image = store ? store->image(rows, cols, CV_8UC3) : cv::Mat(rows, cols, CV_8UC3);
  std::vector<png_bytep> pointers(header.height);
  for (int y = 0; y < rows; ++y) pointers[static_cast<std::size_t>(y)] = image.ptr(y);
  // Set only now, since png_memory_read takes 0 rows to mean that the header is still being read.
  state.rows = header.height;
  state.interlaced = header.interlace != PNG_INTERLACE_NONE;
  // A jump with rows_done set came after the last row, so the image is whole and is returned.
  if (!read_rows_into(structs.png, structs.info, state, header, pointers.data()) &&
      !state.rows_done) {
    throw fail(state.message);
  }
  return image;
}

}  // namespace morvane
