/*
 * Decodes and encodes JPEG content held in memory by calling libjpeg directly, with images as
 * three-channel 8-bit cv::Mat. Each public function owns the libjpeg struct, the error state and
 * the output, then passes them by reference to a helper that makes the calls able to fail. A
 * failure jumps back into that helper, which returns false, and the owner destroys the struct on
 * either outcome. Callers get an empty optional instead of an error.
 */
#include "rescale/jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "rescale/exif.h"

namespace morvane {

namespace {

// The largest image OpenCV decodes (its default pixel and side limits).
constexpr std::size_t max_pixels = std::size_t{1} << 30;
constexpr unsigned max_side = 1u << 20;

// Error state shared by both directions. The handlers get only cinfo, whose err points at
// `manager`, and reach `abort` through it; the jump is valid only while the function that called
// setjmp is still running.
struct codec_errors {
  jpeg_error_mgr manager;  // first, so that cinfo->err converts back
  std::jmp_buf abort;
  int warning_code = 0;
};

// libjpeg's errors and warnings both abandon the direct path: the work then
// goes to OpenCV, whose result stands. Nothing reaches standard error.
[[noreturn]] void abandon_on_error(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<codec_errors*>(cinfo->err)->abort, 1);
}

void abandon_on_warning(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  auto errors = reinterpret_cast<codec_errors*>(cinfo->err);
  errors->warning_code = cinfo->err->msg_code;
  std::longjmp(errors->abort, 1);
}

// Goes by the first APP1 marker alone, whatever it holds; 0 means there was none. The marker data
// belongs to cinfo and is gone after jpeg_finish_decompress, so this has to run before that.
int first_app1_orientation(const jpeg_decompress_struct& cinfo) {
  for (jpeg_saved_marker_ptr marker = cinfo.marker_list; marker; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1) {
      return exif_orientation(marker->data, marker->data_length);
    }
  }
  return 0;
}

// Looks at table slots 0 and 1 of each kind, as filled by the header read. Arithmetic-coded
// streams need no such tables and so don't count as lacking them.
bool has_no_huffman_tables(const jpeg_decompress_struct& cinfo) {
  return !cinfo.arith_code && !cinfo.ac_huff_tbl_ptrs[0] && !cinfo.ac_huff_tbl_ptrs[1] &&
         !cinfo.dc_huff_tbl_ptrs[0] && !cinfo.dc_huff_tbl_ptrs[1];
}

// The decode proper. Between setjmp and a longjmp from libjpeg only C
// frames and this one run, and this one owns no object with a destructor.
bool decode_into(jpeg_decompress_struct& cinfo, codec_errors& errors,
                 const unsigned char* data, std::size_t size, cv::Mat& image,
                 int& orientation) {
  // Has to come before the first libjpeg call, since even creating the struct can raise an error.
  if (setjmp(errors.abort)) return false;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  // Markers are kept only if asked for before the header is read; 0xffff is long enough for any
  // marker.
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_read_header(&cinfo, TRUE);
  // The product is taken in size_t, as two sides of 2^20 would overflow 32 bits. 32768 x 32768 is
  // exactly 2^30 and still passes.
  if (cinfo.num_components == 4 || cinfo.jpeg_color_space == JCS_CMYK ||
      cinfo.jpeg_color_space == JCS_YCCK || cinfo.data_precision != 8 ||
      has_no_huffman_tables(cinfo) || cinfo.image_width > max_side ||
      cinfo.image_height > max_side ||
      std::size_t{cinfo.image_width} * cinfo.image_height > max_pixels) {
    return false;
  }
  // Reading the header sets a default output colour space, so the choice goes after it and before
  // decompression starts.
  cinfo.out_color_space = JCS_EXT_BGR;
  orientation = first_app1_orientation(cinfo);
  jpeg_start_decompress(&cinfo);
  image.create(static_cast<int>(cinfo.output_height), static_cast<int>(cinfo.output_width),
               CV_8UC3);
  JSAMPROW rows[16];
  // libjpeg may deliver fewer rows than asked for, so each round starts again from
  // output_scanline. With 368 of 375 rows done, only 7 pointers are filled.
  while (cinfo.output_scanline < cinfo.output_height) {
    JDIMENSION count = 0;
    for (; count < 16 && cinfo.output_scanline + count < cinfo.output_height; ++count) {
      rows[count] = image.ptr(static_cast<int>(cinfo.output_scanline + count));
    }
    jpeg_read_scanlines(&cinfo, rows, count);
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

struct memory_destination {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
};

bool encode_into(jpeg_compress_struct& cinfo, codec_errors& errors, const cv::Mat& image,
                 memory_destination& destination) {
  if (setjmp(errors.abort)) return false;
  jpeg_create_compress(&cinfo);
  // Given a null buffer, libjpeg allocates one with malloc. The final pointer and size are stored
  // by jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &destination.buffer, &destination.size);
  cinfo.image_width = static_cast<JDIMENSION>(image.cols);
  cinfo.image_height = static_cast<JDIMENSION>(image.rows);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_EXT_BGR;
  // Derives its settings from in_color_space, which must be set by now, and resets the quality,
  // which therefore follows.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg takes rows as non-const pointers but only reads them.
    JSAMPROW row = const_cast<JSAMPROW>(image.ptr(static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

}  // namespace

std::optional<std::vector<unsigned char>> encode_jpeg_bgr(const cv::Mat& image) {
  if (image.type() != CV_8UC3 || image.empty()) return std::nullopt;
  jpeg_compress_struct cinfo;
  // A null memory manager tells jpeg_destroy_compress that there is nothing to release.
  std::memset(&cinfo, 0, sizeof cinfo);
  codec_errors errors;
  cinfo.err = jpeg_std_error(&errors.manager);
  // jpeg_std_error fills in every handler, so these replacements must come after it.
  errors.manager.error_exit = abandon_on_error;
  errors.manager.emit_message = abandon_on_warning;
  memory_destination destination;
  bool encoded = encode_into(cinfo, errors, image, destination);
  jpeg_destroy_compress(&cinfo);
  std::optional<std::vector<unsigned char>> bytes;
  if (encoded) bytes.emplace(destination.buffer, destination.buffer + destination.size);
  std::free(destination.buffer);
  return bytes;
}

bool looks_like_jpeg(const unsigned char* data, std::size_t size) {
  return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

std::optional<cv::Mat> decode_jpeg(const unsigned char* data, std::size_t size) {
  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  codec_errors errors;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = abandon_on_error;
  errors.manager.emit_message = abandon_on_warning;
  cv::Mat image;
  int orientation = 0;
  bool decoded = decode_into(cinfo, errors, data, size, image, orientation);
  jpeg_destroy_decompress(&cinfo);
  if (!decoded) return std::nullopt;
  apply_exif_orientation(image, orientation);
  return image;
}

}  // namespace morvane
