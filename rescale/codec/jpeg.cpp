#include "rescale/codec/jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "rescale/codec/exif.h"
#include "rescale/codec/image_buffers.h"
#include "rescale/image_limits.h"
#include "rescale/number_text.h"

namespace morvane {

namespace {

// What the libjpeg callbacks report to the code that called libjpeg, through
// the codec's client_data.
struct codec_errors {
  jpeg_error_mgr manager;
  jpeg_progress_mgr progress;
  std::jmp_buf abort;
  bool early_end_loses_data = false;  // known once the header is read
  unsigned scans = 0;                 // in the file, up to max_jpeg_scans + 1
  std::string problem;                // why the content cannot be decoded
};

// Keeps libjpeg's account of the problem (in plain words where it ran out
// of memory) and leaves the decode. The jump leaves no object with a
// destructor behind in this frame.
[[noreturn]] void give_up(j_common_ptr cinfo) {
  auto errors = static_cast<codec_errors*>(cinfo->client_data);
  char text[JMSG_LENGTH_MAX] = {};
  (*cinfo->err->format_message)(cinfo, text);
  errors->problem = cinfo->err->msg_code == JERR_OUT_OF_MEMORY ? "out of memory" : text;
  std::longjmp(errors->abort, 1);
}

// The warnings that mean pixels were lost: the entropy-coded data is cut
// short or damaged, so what follows would be filler or guesswork.
bool loses_pixels(int warning_code) {
  switch (warning_code) {
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
      return true;
    default:
      return false;
  }
}

// Warnings that lose pixels end the decode, at once, before more time or
// memory goes into it. Running out of data does too where that means lost
// pixels (see ending_early_loses_data); elsewhere it passes. The rest
// (extraneous bytes before a marker, an unknown JFIF revision) changes no
// pixel. Nothing reaches standard error.
void judge_warning(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  auto errors = static_cast<codec_errors*>(cinfo->client_data);
  int code = cinfo->err->msg_code;
  if (code == JWRN_JPEG_EOF) {
    if (errors->early_end_loses_data) give_up(cinfo);
  } else if (loses_pixels(code)) {
    give_up(cinfo);
  }
}

// The encoder has nothing to judge: any warning means it was misused.
void abandon_on_warning(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  std::longjmp(static_cast<codec_errors*>(cinfo->client_data)->abort, 1);
}

int first_app1_orientation(const jpeg_decompress_struct& cinfo) {
  for (jpeg_saved_marker_ptr marker = cinfo.marker_list; marker; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1) {
      return exif_orientation(marker->data, marker->data_length);
    }
  }
  return 0;
}

bool has_no_huffman_tables(const jpeg_decompress_struct& cinfo) {
  return !cinfo.arith_code && !cinfo.ac_huff_tbl_ptrs[0] && !cinfo.ac_huff_tbl_ptrs[1] &&
         !cinfo.dc_huff_tbl_ptrs[0] && !cinfo.dc_huff_tbl_ptrs[1];
}

// Content OpenCV decodes its own way: colour conversions of its own, and
// streams that rely on its default Huffman tables.
bool left_to_opencv(const jpeg_decompress_struct& cinfo) {
  return cinfo.num_components == 4 || cinfo.jpeg_color_space == JCS_CMYK ||
         cinfo.jpeg_color_space == JCS_YCCK || has_no_huffman_tables(cinfo);
}

// Every block of every component costs a Huffman-coded stream at least one
// bit (a DC code) in a progressive file, two (a DC code and an end of block)
// in a sequential one. A file shorter than that cannot hold the image its
// header declares. Arithmetic coding has no such floor.
bool too_short_for_declared_size(const jpeg_decompress_struct& cinfo, std::size_t size) {
  if (cinfo.arith_code) return false;
  double blocks = 0;
  for (int c = 0; c < cinfo.num_components; ++c) {
    blocks += double(cinfo.comp_info[c].width_in_blocks) * cinfo.comp_info[c].height_in_blocks;
  }
  double bits_per_block = cinfo.progressive_mode ? 1 : 2;
  return double(size) * 8 < blocks * bits_per_block;
}

// The scans of `data` before its end marker, counted up to `most` + 1. The
// markers are walked as libjpeg meets them: a segment is skipped by its
// length, and entropy-coded data, where 0xFF is followed only by 0 or a
// restart marker, up to the next marker.
unsigned count_scans(const unsigned char* data, std::size_t size, unsigned most) {
  unsigned scans = 0;
  std::size_t at = 2;  // after the start marker
  while (at < size && scans <= most) {
    const void* found = std::memchr(data + at, 0xFF, size - at);
    if (!found) break;
    at = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - data) + 1;
    while (at < size && data[at] == 0xFF) ++at;  // fill bytes
    if (at >= size) break;
    unsigned char marker = data[at++];
    bool standalone = marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8);
    if (standalone) continue;
    if (marker == 0xD9) break;  // the end of the image
    if (marker == 0xDA) ++scans;
    if (size - at < 2) break;
    at += (std::size_t{data[at]} << 8) | data[at + 1];
  }
  return scans;
}

// Whether the image is one to decode; if not, says why. Checked from the
// header, before anything of the image's size is allocated.
bool within_limits(const jpeg_decompress_struct& cinfo, std::size_t size, unsigned scans,
                   std::uint64_t max_pixels, std::string& problem) {
  // OpenCV's limits hold where it decodes the image, or where no limit of
  // our own is set.
  bool opencv_limits = max_pixels == 0 || left_to_opencv(cinfo);
  if (std::optional<std::string> beyond = size_beyond_limits(
          {cinfo.image_width, cinfo.image_height}, max_pixels, opencv_limits)) {
    problem = *beyond;
    return false;
  }
  if (too_short_for_declared_size(cinfo, size)) {
    problem = "the file is too short for the declared size " + size_text(cinfo.image_width, cinfo.image_height);
    return false;
  }
  if (scans > max_jpeg_scans) {
    problem = "the file has more than " + std::to_string(max_jpeg_scans) + " scans";
    return false;
  }
  return true;
}

// Only a single Huffman-coded scan shows where its data ran out (as a
// premature end of a data segment); in any other stream, data that ends
// before the end marker may have lost pixels without a further warning.
bool ending_early_loses_data(jpeg_decompress_struct& cinfo) {
  return cinfo.arith_code || jpeg_has_multiple_scans(&cinfo);
}

// An arithmetic-coded scan that meets a marker other than a restart marker
// goes on decoding zeros, without a warning. Called by libjpeg before each
// row of blocks it takes in, so a scan whose data ended before its last row
// of blocks is refused there, whatever marker follows. The encoder leaves
// out the zero bytes that end its data, which are the decoder's zeros: so
// data ending within the last row is no sign of loss. Nor is it, anywhere,
// in a progressive scan other than the file's last: a refinement with next
// to nothing to refine costs next to no data. A file cut short ends with
// the scan that was cut, which is held to the rule; the scans lost after
// it are found by progression_complete.
void refuse_arithmetic_data_ending_early(j_common_ptr common) {
  auto cinfo = reinterpret_cast<j_decompress_ptr>(common);
  int marker = cinfo->unread_marker;
  auto errors = static_cast<codec_errors*>(cinfo->client_data);
  bool last_scan = cinfo->input_scan_number >= static_cast<int>(errors->scans);
  if (!cinfo->arith_code || (cinfo->progressive_mode && !last_scan) || marker == 0 ||
      (marker >= JPEG_RST0 && marker <= JPEG_RST0 + 7) ||
      cinfo->input_iMCU_row >= cinfo->total_iMCU_rows) {
    return;
  }
  errors->problem = "the data ends before the image does";
  std::longjmp(errors->abort, 1);
}

// Whether a progressive file's scans, all read, gave every coefficient of
// every component in full. An arithmetic-coded file cut short, its end
// marker put back, loses the scans after the cut without a warning.
bool progression_complete(const jpeg_decompress_struct& cinfo) {
  for (int c = 0; c < cinfo.num_components; ++c) {
    for (int k = 0; k < DCTSIZE2; ++k) {
      if (cinfo.coef_bits[c][k] != 0) return false;
    }
  }
  return true;
}

void read_all_scanlines(jpeg_decompress_struct& cinfo, cv::Mat& image) {
  JSAMPROW rows[16];
  while (cinfo.output_scanline < cinfo.output_height) {
    JDIMENSION count = 0;
    for (; count < 16 && cinfo.output_scanline + count < cinfo.output_height; ++count) {
      rows[count] = image.ptr(static_cast<int>(cinfo.output_scanline + count));
    }
    jpeg_read_scanlines(&cinfo, rows, count);
  }
}

// The decode proper. Between setjmp and a longjmp from libjpeg only C
// frames and this one run, and this one owns no object with a destructor
// (the cv::Mat and the strings belong to the caller).
jpeg_outcome decode_into(jpeg_decompress_struct& cinfo, codec_errors& errors,
                         const unsigned char* data, std::size_t size,
                         const jpeg_decode_request& request, cv::Mat& image, int& orientation) {
  if (setjmp(errors.abort)) return jpeg_outcome::corrupt;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_read_header(&cinfo, TRUE);
  errors.scans = count_scans(data, size, max_jpeg_scans);
  if (!within_limits(cinfo, size, errors.scans, request.max_pixels, errors.problem)) {
    return jpeg_outcome::corrupt;
  }
  bool opencv_decodes = left_to_opencv(cinfo);
  errors.early_end_loses_data = ending_early_loses_data(cinfo);
  // For OpenCV's content the decode here only checks that no data is lost.
  if (!opencv_decodes) cinfo.out_color_space = JCS_EXT_BGR;
  orientation = first_app1_orientation(cinfo);
  cinfo.scale_num = 1;
  cinfo.scale_denom = request.scale_denom;
  if (cinfo.arith_code) {  // the only data the monitor has anything to say of
    errors.progress.progress_monitor = refuse_arithmetic_data_ending_early;
    cinfo.progress = &errors.progress;
  }
  jpeg_start_decompress(&cinfo);
  if (cinfo.arith_code && cinfo.progressive_mode && !progression_complete(cinfo)) {
    errors.problem = "the data ends before the image does";
    return jpeg_outcome::corrupt;
  }
  int rows = static_cast<int>(cinfo.output_height);
  int cols = static_cast<int>(cinfo.output_width);
  if (request.buffers) {
    image = request.buffers->decoded.image(rows, cols, CV_8UC(cinfo.output_components));
  } else {
    image.create(rows, cols, CV_8UC(cinfo.output_components));
  }
  read_all_scanlines(cinfo, image);
  jpeg_finish_decompress(&cinfo);
  return opencv_decodes ? jpeg_outcome::left_to_opencv : jpeg_outcome::decoded;
}

// The header alone; the same rules about longjmp as decode_into.
bool read_header_into(jpeg_decompress_struct& cinfo, codec_errors& errors,
                      const unsigned char* data, std::size_t size, jpeg_header& header) {
  if (setjmp(errors.abort)) return false;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_read_header(&cinfo, TRUE);
  header.width = cinfo.image_width;
  header.height = cinfo.image_height;
  header.orientation = first_app1_orientation(cinfo);
  return true;
}

struct memory_destination {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
};

bool encode_into(jpeg_compress_struct& cinfo, codec_errors& errors, const cv::Mat& image,
                 int quality, memory_destination& destination) {
  if (setjmp(errors.abort)) return false;
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &destination.buffer, &destination.size);
  cinfo.image_width = static_cast<JDIMENSION>(image.cols);
  cinfo.image_height = static_cast<JDIMENSION>(image.rows);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg takes rows as non-const pointers but only reads them.
    JSAMPROW row = const_cast<JSAMPROW>(image.ptr(static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

// Clears a codec struct and routes libjpeg's errors (give_up) and warnings
// (`on_warning`) to `errors`, before the codec is created.
template <typename codec>
void report_to(codec& cinfo, codec_errors& errors, void (*on_warning)(j_common_ptr, int)) {
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.client_data = &errors;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = give_up;
  errors.manager.emit_message = on_warning;
}

}  // namespace

std::optional<std::vector<unsigned char>> encode_jpeg_bgr(const cv::Mat& image, int quality,
                                                          std::vector<unsigned char>* scratch) {
  if (image.type() != CV_8UC3 || image.empty()) return std::nullopt;
  jpeg_compress_struct cinfo;
  codec_errors errors;
  report_to(cinfo, errors, abandon_on_warning);
  // libjpeg writes into a buffer it is given until that is full, then into
  // ones of its own, each twice the last.
  memory_destination destination;
  if (scratch && !scratch->empty()) {
    destination.buffer = scratch->data();
    destination.size = static_cast<unsigned long>(scratch->size());
  }
  unsigned char* given = destination.buffer;
  bool encoded = encode_into(cinfo, errors, image, quality, destination);
  jpeg_destroy_compress(&cinfo);
  std::optional<std::vector<unsigned char>> bytes;
  try {
    if (encoded) bytes.emplace(destination.buffer, destination.buffer + destination.size);
    if (scratch && destination.buffer != given) scratch->resize(destination.size);
  } catch (...) {
    if (destination.buffer != given) std::free(destination.buffer);
    throw;
  }
  if (destination.buffer != given) std::free(destination.buffer);
  return bytes;
}

bool looks_like_jpeg(const unsigned char* data, std::size_t size) {
  return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

jpeg_decoding decode_jpeg(const unsigned char* data, std::size_t size,
                          std::uint64_t max_pixels) {
  jpeg_decode_request request;
  request.max_pixels = max_pixels;
  return decode_jpeg(data, size, request);
}

jpeg_decoding decode_jpeg(const unsigned char* data, std::size_t size,
                          const jpeg_decode_request& request) {
  jpeg_decompress_struct cinfo;
  codec_errors errors;
  report_to(cinfo, errors, judge_warning);
  jpeg_decoding result;
  int orientation = 0;
  try {
    result.outcome = decode_into(cinfo, errors, data, size, request, result.image,
                                 orientation);
  } catch (...) {  // the image's allocation failed
    jpeg_destroy_decompress(&cinfo);
    throw;
  }
  jpeg_destroy_decompress(&cinfo);
  if (result.outcome == jpeg_outcome::decoded) {
    if (request.turn) {
      apply_exif_orientation(result.image, orientation,
                             request.buffers ? &request.buffers->turned : nullptr);
    }
  } else {
    result.image.release();
    result.problem = std::move(errors.problem);
  }
  return result;
}

std::optional<jpeg_header> read_jpeg_header(const unsigned char* data, std::size_t size) {
  jpeg_decompress_struct cinfo;
  codec_errors errors;
  report_to(cinfo, errors, judge_warning);
  jpeg_header header;
  bool read = read_header_into(cinfo, errors, data, size, header);
  jpeg_destroy_decompress(&cinfo);
  if (!read) return std::nullopt;
  return header;
}

}  // namespace morvane
