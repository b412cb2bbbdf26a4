/*
 * Exercises the mask codec: decoding PNG masks, resizing them, encoding them again, and estimating
 * the memory they take. Fixtures come from three sources, so that the codec is not checked against
 * itself alone: its own encoder, libpng called directly, and chunks put together by hand with
 * zlib. Pixel patterns computed from coordinates feed these writers, and the decoded samples are
 * compared with the same patterns. The table from form_cases drives the tests that cover the forms
 * without a palette, while pattern_mask supplies most palette masks. Refusals are checked by the
 * fields or the message of the error thrown.
 */
#include "rescale/codec/mask.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <png.h>
#include <zlib.h>

#include "rescale/error.h"
#include "rescale/run/memory_need.h"

namespace morvane {
namespace {

// A mask of `size` whose indices are a pattern of every value below
// `entries`, with a palette of that many entries and `alphas` of them
// transparent.
mask_image pattern_mask(image_size size, int entries, int alphas) {
  mask_image mask;
  mask.pixels.create(size.height, size.width, CV_8UC1);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      // Neighbours differ in both directions, so a shifted or transposed result shows: with 4
      // entries, row 0 begins 0, 3, 2, 1 and row 1 begins 3, 2, 1, 0.
      mask.pixels.at<unsigned char>(y, x) = static_cast<unsigned char>((7 * x + 3 * y) % entries);
    }
  }
  // The three components of an entry follow different rules, so swapped components show. The last
  // wraps at a byte: entry 37 gives 259, stored as 3.
  for (int i = 0; i < entries; ++i) {
    mask.palette.insert(mask.palette.end(), {static_cast<unsigned char>(i),
                                             static_cast<unsigned char>(255 - i),
                                             static_cast<unsigned char>(i * 7)});
  }
  // The alphas may be fewer than the entries, as a PNG allows; three of them are 0, 40 and 80.
  for (int i = 0; i < alphas; ++i) mask.transparency.push_back(static_cast<unsigned char>(i * 40));
  return mask;
}

bool same_indices(const cv::Mat& a, const cv::Mat& b) {
  // Size and type are compared first because cv::norm throws on matrices that differ in them. The
  // infinity norm is the largest difference of any pixel, so 0 means equal everywhere.
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// A libpng write callback: the pointer given to png_set_write_fn comes back through
// png_get_io_ptr. libpng hands over the file in pieces, so each call has to append.
void append_to(png_structp png, png_bytep data, png_size_t length) {
  auto out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// A palette PNG written by libpng as other programs write them: at
// `bit_depth` (the indices packed), interlaced or not. libpng's errors end
// the test process, which is what a test of a fixture wants.
std::vector<unsigned char> libpng_palette_png(const mask_image& mask, int bit_depth,
                                              bool interlaced) {
  std::vector<unsigned char> bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // The flush function does nothing but must be there: given null, libpng falls back to its own,
  // which takes the vector's address for a FILE pointer.
  png_set_write_fn(png, &bytes, append_to, [](png_structp) {});
  png_set_IHDR(png, info, mask.pixels.cols, mask.pixels.rows, bit_depth, PNG_COLOR_TYPE_PALETTE,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  // The palette is a flat run of red, green, blue bytes, and the bound i + 2 keeps an incomplete
  // last triple from being read past the end.
  for (std::size_t i = 0; i + 2 < mask.palette.size(); i += 3) {
    palette.push_back({mask.palette[i], mask.palette[i + 1], mask.palette[i + 2]});
  }
  png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  png_write_info(png, info);
  // The rows hold one index per byte. Without packing, libpng would take them as already packed
  // and read eight 1-bit pixels out of the first byte.
  if (bit_depth < 8) png_set_packing(png);
  std::vector<png_bytep> rows;
  // libpng's row pointers are not const, and a const mask gives only const ones, so the rows point
  // into a copy. It must outlive png_write_image.
  cv::Mat indices = mask.pixels.clone();
  for (int y = 0; y < indices.rows; ++y) rows.push_back(indices.ptr(y));
  // png_write_image goes over the rows once per Adam7 pass when the file is interlaced, so the
  // whole image has to be in memory here.
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

TEST(Mask, EncodedAndDecodedItKeepsIndicesPaletteAndTransparency) {
  struct {
    const char* what;
    image_size size;
    int entries;
    int alphas;
  } cases[] = {
      {"VOC's: 256 entries, no transparency", {37, 23}, 256, 0},
      {"a few entries, some transparent", {5, 9}, 6, 3},
      {"one pixel, one entry", {1, 1}, 1, 1},
  };
  for (const auto& c : cases) {
    mask_image mask = pattern_mask(c.size, c.entries, c.alphas);
    // The size passed to decode_mask is that of the image the mask belongs to; it matches here, so
    // the comparison is about content alone.
    mask_image decoded = decode_mask(encode_mask(mask, "out.png"), c.size, "m.png");
    EXPECT_TRUE(same_indices(decoded.pixels, mask.pixels)) << c.what;
    EXPECT_EQ(decoded.palette, mask.palette) << c.what;
    EXPECT_EQ(decoded.transparency, mask.transparency) << c.what;
  }
}

TEST(Mask, ReadsPackedAndInterlacedPalettePngsToTheirIndices) {
  for (int bit_depth : {1, 2, 4, 8}) {
    for (bool interlaced : {false, true}) {
      // The entry count must fit the bit depth: depths 1, 2, 4 and 8 give 2, 4, 8 and 8 entries. A
      // width of 19 leaves the last byte of a packed row partly filled: at 1 bit a row takes 3
      // bytes, with 5 bits unused.
      mask_image mask = pattern_mask({19, 11}, 1 << std::min(bit_depth, 3), 0);
      mask_image decoded =
          decode_mask(libpng_palette_png(mask, bit_depth, interlaced), {19, 11}, "m.png");
      EXPECT_TRUE(same_indices(decoded.pixels, mask.pixels))
          << bit_depth << " bits" << (interlaced ? ", interlaced" : "");
      EXPECT_EQ(decoded.palette, mask.palette) << bit_depth;
    }
  }
}

TEST(Mask, NothingAfterTheImageDataIsNeeded) {
  mask_image mask = pattern_mask({8, 6}, 4, 0);
  std::vector<unsigned char> bytes = encode_mask(mask, "out.png");
  // An end chunk has no data, so it is 4 bytes of length, 4 of type and 4 of CRC.
  bytes.resize(bytes.size() - 12);  // the end chunk
  EXPECT_TRUE(same_indices(decode_mask(bytes, {8, 6}, "m.png").pixels, mask.pixels));
}

// A chunk of `type` holding `data`, with its CRC.
std::vector<unsigned char> png_chunk(const char* type, const std::vector<unsigned char>& data) {
  std::vector<unsigned char> chunk;
  // PNG integers are stored most significant byte first: 13 becomes 0, 0, 0, 13.
  auto put32 = [&](std::uint32_t value) {
    for (int shift : {24, 16, 8, 0}) chunk.push_back(static_cast<unsigned char>(value >> shift));
  };
  put32(static_cast<std::uint32_t>(data.size()));
  chunk.insert(chunk.end(), type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  // The CRC covers the type and the data but not the length, hence the start at byte 4 and a count
  // of four more than the data.
  put32(static_cast<std::uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(data.size() + 4))));
  return chunk;
}

// An 8-bit palette PNG of `mask` whose compressed data go on past its rows
// with `extra` more zero bytes, in two IDAT chunks: the first ends soon
// after the last row's data, the second holds the rest and is cut short
// after `kept_of_second` of its bytes, with nothing after it.
std::vector<unsigned char> png_running_past_its_rows(const mask_image& mask, std::size_t extra,
                                                     std::size_t kept_of_second) {
  std::vector<unsigned char> raw;
  for (int y = 0; y < mask.pixels.rows; ++y) {
    // Every PNG row starts with a filter byte, so a 300x200 mask takes 200 * 301 = 60200 bytes
    // before compression.
    raw.push_back(0);  // no filter
    raw.insert(raw.end(), mask.pixels.ptr(y), mask.pixels.ptr(y) + mask.pixels.cols);
  }
  // Taken before the padding is added, since this is the mark the inflating loop below has to
  // reach.
  std::size_t rows_bytes = raw.size();
  raw.resize(raw.size() + extra, 0);
  // compress needs room for the worst case up front and reports the size it used, to which the
  // buffer is then cut.
  std::vector<unsigned char> stream(compressBound(static_cast<uLong>(raw.size())));
  uLongf stream_size = static_cast<uLongf>(stream.size());
  EXPECT_EQ(compress(stream.data(), &stream_size, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
  stream.resize(stream_size);
  // Where the stream has given every row.
  z_stream z{};
  inflateInit(&z);
  std::vector<unsigned char> out(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  z.next_in = stream.data();
  // Feeding one byte at a time makes total_in the shortest prefix of the stream that yields all
  // the rows; a larger step could overshoot into the padding. inflate moves next_in itself, so
  // just avail_in is renewed.
  while (z.total_out < rows_bytes) {
    z.avail_in = 1;
    inflate(&z, Z_NO_FLUSH);
  }
  // Two bytes more put the split just past the point where the rows are complete, so the first
  // chunk alone is enough to decode the mask.
  std::size_t first = z.total_in + 2;
  inflateEnd(&z);
  std::vector<unsigned char> ihdr = {0, 0, 0, 0, 0, 0, 0, 0, 8, PNG_COLOR_TYPE_PALETTE, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    // Width and height go in most significant byte first, filled from the low end: 300 is 0x012c,
    // so byte 3 gets 0x2c and byte 2 gets 1.
    ihdr[3 - i] = static_cast<unsigned char>(mask.pixels.cols >> (8 * i));
    ihdr[7 - i] = static_cast<unsigned char>(mask.pixels.rows >> (8 * i));
  }
  std::vector<unsigned char> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (const auto& chunk :
       {png_chunk("IHDR", ihdr), png_chunk("PLTE", mask.palette),
        png_chunk("IDAT", {stream.begin(), stream.begin() + first}),
        png_chunk("IDAT", {stream.begin() + first, stream.end()})}) {
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  }
  // This takes off the second chunk's data and its 4-byte CRC, then gives back the bytes to keep.
  // The chunk's length field still promises the full data. kept_of_second must not exceed what was
  // there, or resize would pad the file with zeros.
  bytes.resize(bytes.size() - (stream.size() - first + 4) + kept_of_second);
  return bytes;
}

// Inflating stops at the last row: what the data hold past it is never
// read, so a stream that runs on for gigabytes costs nothing.
TEST(Mask, DecodingStopsAtTheLastRow) {
  mask_image mask = pattern_mask({300, 200}, 200, 0);
  // The 4194304 extra zeros deflate to about 4000 bytes at best, so keeping 100 really cuts the
  // stream. A decoder that read on to the end of the data would meet the cut and fail.
  std::vector<unsigned char> bytes = png_running_past_its_rows(mask, 1 << 22, 100);
  mask_image decoded = decode_mask(bytes, {300, 200}, "m.png");
  EXPECT_TRUE(same_indices(decoded.pixels, mask.pixels));
}

TEST(Mask, AnIndexBeyondThePaletteIsKeptAsALabel) {
  mask_image mask = pattern_mask({4, 4}, 2, 0);
  // The palette has entries 0 and 1 alone, so neither the encoder nor the decoder may check
  // indices against it or clamp them.
  mask.pixels.at<unsigned char>(2, 3) = 255;  // VOC's "void" with a short palette
  mask_image decoded = decode_mask(encode_mask(mask, "out.png"), {4, 4}, "m.png");
  EXPECT_TRUE(same_indices(decoded.pixels, mask.pixels));
}

// The value of sample `c` of pixel (x, y) in the pattern masks of
// `bit_depth` bits: every byte of a 16-bit sample differs from its
// neighbours', so that a byte order or a channel order mixed up shows.
int pattern_value(int x, int y, int c, int bit_depth) {
  // At 16 bits, x = 1 with y and c at 0 gives 7924, or 0x1ef4, whose two bytes differ; at 8 bits
  // the same sample is 244. The modulus keeps values within the bit depth, as the writer below
  // needs.
  return (7919 * x + 104729 * y + 31 * c + 5) % (1 << bit_depth);
}

cv::Mat pattern_pixels(image_size size, int channels, int bit_depth) {
  // Depths below 8 still take a whole byte per sample, which is also how the tests expect
  // decode_mask to return them.
  cv::Mat pixels(size.height, size.width, CV_MAKETYPE(bit_depth == 16 ? CV_16U : CV_8U, channels));
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        int value = pattern_value(x, y, c, bit_depth);
        if (bit_depth == 16) {
          // Channels are interleaved along the row, so with three channels sample 1 of pixel 2 is
          // at index 7.
          pixels.ptr<std::uint16_t>(y)[x * channels + c] = static_cast<std::uint16_t>(value);
        } else {
          pixels.ptr<unsigned char>(y)[x * channels + c] = static_cast<unsigned char>(value);
        }
      }
    }
  }
  return pixels;
}

// A PNG of `colour_type` written by libpng from `pixels` (the pattern), its
// 16-bit samples laid out most significant byte first here rather than by
// libpng's swapping, and with `transparent` as its tRNS value where given.
std::vector<unsigned char> libpng_png(const cv::Mat& pixels, int colour_type, int bit_depth,
                                      bool interlaced, const std::vector<int>& transparent) {
  std::vector<unsigned char> bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &bytes, append_to, [](png_structp) {});
  png_set_IHDR(png, info, pixels.cols, pixels.rows, bit_depth, colour_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // tRNS must be set before png_write_info, which writes it ahead of the image data. libpng reads
  // gray for a grey image and red, green and blue for RGB, so setting gray in both cases does no
  // harm. The struct is copied, so it may go out of scope.
  if (!transparent.empty()) {
    png_color_16 value{};
    value.gray = static_cast<png_uint_16>(transparent[0]);
    if (transparent.size() == 3) {
      value.red = static_cast<png_uint_16>(transparent[0]);
      value.green = static_cast<png_uint_16>(transparent[1]);
      value.blue = static_cast<png_uint_16>(transparent[2]);
    }
    png_set_tRNS(png, info, nullptr, 0, &value);
  }
  png_write_info(png, info);
  if (bit_depth < 8) png_set_packing(png);
  int samples = pixels.cols * pixels.channels();
  std::vector<std::vector<unsigned char>> rows(pixels.rows);
  std::vector<png_bytep> pointers;
  for (int y = 0; y < pixels.rows; ++y) {
    for (int i = 0; i < samples; ++i) {
      if (bit_depth == 16) {
        std::uint16_t value = pixels.ptr<std::uint16_t>(y)[i];
        // High byte first, as PNG stores it: 4097 becomes 0x10, 0x01.
        rows[y].push_back(static_cast<unsigned char>(value >> 8));
        rows[y].push_back(static_cast<unsigned char>(value & 0xff));
      } else {
        rows[y].push_back(pixels.ptr<unsigned char>(y)[i]);
      }
    }
    // The address is taken after the row is filled, because push_back may move the row's buffer
    // while it grows. The outer vector has its full size from the start.
    pointers.push_back(rows[y].data());
  }
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

// One non-palette form of PNG, with what is needed both to write it and to check it. The channel
// count has to agree with the colour type, and a transparent value holds one sample for grey or
// three for RGB.
struct form_case {
  const char* what;
  mask_form form;
  int colour_type;
  int channels;
  int bit_depth;
  std::vector<int> transparent;  // a tRNS value, or none
};

// Built once, on the first call, and shared by the tests that loop over the forms. Transparent
// values have to fit the bit depth, as 9 does in 4 bits.
const std::vector<form_case>& form_cases() {
  static const std::vector<form_case> cases = {
      {"grey, 8 bits", mask_form::grey, PNG_COLOR_TYPE_GRAY, 1, 8, {}},
      {"grey, 8 bits, a transparent value", mask_form::grey, PNG_COLOR_TYPE_GRAY, 1, 8, {200}},
      {"grey, 16 bits", mask_form::grey, PNG_COLOR_TYPE_GRAY, 1, 16, {}},
      {"grey, 16 bits, a transparent value", mask_form::grey, PNG_COLOR_TYPE_GRAY, 1, 16, {4097}},
      {"grey, 1 bit", mask_form::grey, PNG_COLOR_TYPE_GRAY, 1, 1, {}},
      {"grey, 2 bits", mask_form::grey, PNG_COLOR_TYPE_GRAY, 1, 2, {}},
      {"grey, 4 bits", mask_form::grey, PNG_COLOR_TYPE_GRAY, 1, 4, {9}},
      {"grey with alpha, 8 bits", mask_form::grey_alpha, PNG_COLOR_TYPE_GRAY_ALPHA, 2, 8, {}},
      {"grey with alpha, 16 bits", mask_form::grey_alpha, PNG_COLOR_TYPE_GRAY_ALPHA, 2, 16, {}},
      {"RGB, 8 bits", mask_form::rgb, PNG_COLOR_TYPE_RGB, 3, 8, {}},
      {"RGB, 8 bits, a transparent value", mask_form::rgb, PNG_COLOR_TYPE_RGB, 3, 8, {1, 2, 3}},
      {"RGB, 16 bits", mask_form::rgb, PNG_COLOR_TYPE_RGB, 3, 16, {}},
      {"RGBA, 8 bits", mask_form::rgba, PNG_COLOR_TYPE_RGB_ALPHA, 4, 8, {}},
      {"RGBA, 16 bits", mask_form::rgba, PNG_COLOR_TYPE_RGB_ALPHA, 4, 16, {}},
  };
  return cases;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  cv::Mat difference;
  // countNonZero takes a single channel, so the channels are spread out as extra columns first.
  // The size and type check above must come before, since absdiff throws on matrices that do not
  // match.
  cv::absdiff(a.reshape(1), b.reshape(1), difference);
  return cv::countNonZero(difference) == 0;
}

// Each form is read to its own samples, its form told, and written back in
// that form, bit depth and transparency.
TEST(Mask, EveryFormIsReadAndWrittenAsItCame) {
  image_size size{13, 7};
  for (const form_case& c : form_cases()) {
    for (bool interlaced : {false, true}) {
      std::string what = std::string(c.what) + (interlaced ? ", interlaced" : "");
      cv::Mat pixels = pattern_pixels(size, c.channels, c.bit_depth);
      std::vector<unsigned char> png =
          libpng_png(pixels, c.colour_type, c.bit_depth, interlaced, c.transparent);
      // Counts bytes as decoded, not as stored: 1-bit grey is 1 byte a pixel and 16-bit RGBA is 8.
      EXPECT_EQ(mask_bytes_per_pixel(png), pixels.elemSize()) << what;
      mask_image decoded = decode_mask(png, size, "m.png");
      EXPECT_TRUE(same_pixels(decoded.pixels, pixels)) << what;
      EXPECT_EQ(form_of(decoded), c.form) << what;
      EXPECT_EQ(decoded.bit_depth, c.bit_depth) << what;
      EXPECT_TRUE(decoded.palette.empty()) << what;
      std::vector<std::uint16_t> transparent(c.transparent.begin(), c.transparent.end());
      EXPECT_EQ(decoded.transparent_value, transparent) << what;

      std::vector<unsigned char> written = encode_mask(decoded, "out.png");
      // An assertion rather than an expectation, since the next lines index into the bytes. The
      // IHDR data begin at 16, after the signature, length and type; width and height take eight
      // bytes, which puts the bit depth at 24 and the colour type at 25.
      ASSERT_GT(written.size(), 26u) << what;
      EXPECT_EQ(written[24], c.bit_depth) << what;  // IHDR's bit depth and colour type
      EXPECT_EQ(written[25], c.colour_type) << what;
      // A second decode shows that the samples and the transparent value survived the writing,
      // which the header bytes alone cannot tell.
      mask_image again = decode_mask(written, size, "out.png");
      EXPECT_TRUE(same_pixels(again.pixels, pixels)) << what;
      EXPECT_EQ(again.transparent_value, transparent) << what;
    }
  }
}

// OpenCV reads what is written as other programs do: 16-bit samples
// unswapped, colour channels in their order (OpenCV's B, G, R).
TEST(Mask, OpenCvReadsTheWrittenFormsAsTheirSamples) {
  image_size size{9, 5};
  for (const form_case& c : form_cases()) {
    // What remains is grey, RGB and RGBA at 8 and 16 bits without a transparent value, where a
    // decoded cv::Mat can be compared sample by sample once the channel order is put right.
    if (c.bit_depth < 8 || c.channels == 2 || !c.transparent.empty()) continue;
    cv::Mat pixels = pattern_pixels(size, c.channels, c.bit_depth);
    mask_image mask{pixels, c.bit_depth, {}, {}, {}};
    std::vector<unsigned char> written = encode_mask(mask, "out.png");
    cv::Mat read = cv::imdecode(written, cv::IMREAD_UNCHANGED);
    if (c.channels == 3) cv::cvtColor(read, read, cv::COLOR_BGR2RGB);
    if (c.channels == 4) cv::cvtColor(read, read, cv::COLOR_BGRA2RGBA);
    EXPECT_TRUE(same_pixels(read, pixels)) << c.what;
  }
}

// A palette mask of `size` whose index is each pixel's column (or row).
mask_image coordinate_mask(image_size size, bool rows) {
  // The one palette entry makes this a palette mask; indices beyond it are kept as they are. Both
  // sides must be at most 256, or a coordinate would wrap in its byte.
  mask_image mask{cv::Mat(size.height, size.width, CV_8UC1), 8, {0, 0, 0}, {}, {}};
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      mask.pixels.at<unsigned char>(y, x) = static_cast<unsigned char>(rows ? y : x);
    }
  }
  return mask;
}

// Every form moves its pixels whole by the mapping a palette's indices
// follow: output pixel (x, y) is the input pixel whose column and row
// indices land there.
TEST(Mask, EveryFormIsResizedByThePalettesMapping) {
  image_size input{23, 17};
  for (const form_case& c : form_cases()) {
    mask_image mask{pattern_pixels(input, c.channels, c.bit_depth), c.bit_depth, {}, {},
                    {c.transparent.begin(), c.transparent.end()}};
    // The sizes shrink both sides, stretch one while squeezing the other, and leave the size
    // alone.
    for (image_size output : {image_size{11, 8}, image_size{40, 3}, image_size{23, 17}}) {
      std::string what = std::string(c.what) + " to " + std::to_string(output.width) + "x" +
                         std::to_string(output.height);
      mask_image resized = resize_mask(mask, output, "m.png");
      ASSERT_EQ(resized.pixels.type(), mask.pixels.type()) << what;
      EXPECT_EQ(resized.bit_depth, c.bit_depth) << what;
      EXPECT_EQ(resized.transparent_value, mask.transparent_value) << what;
      // Resizing a mask of column numbers and one of row numbers reveals which input pixel each
      // output pixel came from. To 40x3, output pixel (0, 0) comes from column 0 and row 2, since
      // its centre lies at 0.29 across and 2.83 down.
      cv::Mat columns = resize_mask(coordinate_mask(input, false), output, "m.png").pixels;
      cv::Mat rows = resize_mask(coordinate_mask(input, true), output, "m.png").pixels;
      cv::Mat expected(output.height, output.width, mask.pixels.type());
      for (int y = 0; y < output.height; ++y) {
        for (int x = 0; x < output.width; ++x) {
          // Copying elemSize bytes moves all channels of a pixel together, so a resize that
          // blended or split samples would differ.
          std::memcpy(expected.ptr(y, x),
                      mask.pixels.ptr(rows.at<unsigned char>(y, x), columns.at<unsigned char>(y, x)),
                      mask.pixels.elemSize());
        }
      }
      EXPECT_TRUE(same_pixels(resized.pixels, expected)) << what;
    }
  }
}

std::vector<unsigned char> opencv_png(const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  cv::imencode(".png", image, bytes);
  return bytes;
}

TEST(Mask, RefusesWhatIsNotAPngMaskOfItsImagesSize) {
  std::vector<unsigned char> good = encode_mask(pattern_mask({8, 6}, 4, 0), "out.png");
  // Twenty bytes are the 12-byte end chunk, the 4-byte CRC before it and 4 bytes of image data.
  // Losing just the end chunk would not be refused.
  std::vector<unsigned char> cut(good.begin(), good.end() - 20);
  std::vector<unsigned char> damaged = good;
  damaged[damaged.size() - 20] ^= 0x55;  // in the image data: its CRC fails
  // The size cases cover a grey mask as well as palette ones, and swapped sides show that
  // comparing areas would not do. The matrix of 12 rows and 16 columns is a 16x12 mask.
  struct {
    const char* what;
    std::vector<unsigned char> bytes;
    image_size image;
    const char* reason;  // nullptr: libpng's, whatever it says
  } cases[] = {
      {"empty", {}, {8, 6}, "not a PNG file"},
      {"text", {'<', 'a', '/', '>', ' ', ' ', ' ', ' ', ' '}, {8, 6}, "not a PNG file"},
      {"grey of twice the image's size", opencv_png(cv::Mat(12, 16, CV_8UC1, cv::Scalar(1))),
       {8, 6}, "the mask is 16x12 but its image is 8x6: it cannot be aligned with it"},
      {"twice the image's size", good, {4, 3},
       "the mask is 8x6 but its image is 4x3: it cannot be aligned with it"},
      {"sides swapped", good, {6, 8},
       "the mask is 8x6 but its image is 6x8: it cannot be aligned with it"},
      {"cut short", cut, {8, 6}, "the data ends before the image does"},
      {"damaged", damaged, {8, 6}, nullptr},
  };
  for (const auto& c : cases) {
    // Caught by hand rather than with EXPECT_THROW, so that the kind, action, path and reason can
    // each be checked. ADD_FAILURE is reached when nothing was thrown.
    try {
      decode_mask(c.bytes, c.image, "SegmentationClass/a.png");
      ADD_FAILURE() << c.what;
    } catch (const error& e) {
      EXPECT_EQ(e.kind(), error_kind::image) << c.what;
      EXPECT_EQ(e.action(), "decode mask") << c.what;
      EXPECT_EQ(e.path(), "SegmentationClass/a.png") << c.what;
      if (c.reason) {
        EXPECT_EQ(e.reason(), c.reason) << c.what;
      } else {
        EXPECT_FALSE(e.reason().empty()) << c.what;
      }
    }
  }
}

// Each output pixel takes the input pixel under its centre (the one after
// it where the centre falls between two, as OpenCV 4.10 does): a 4x4 mask
// of indices 10 * row + column.
TEST(Mask, ResizesByThePixelUnderEachOutputPixelsCentre) {
  // Forty entries cover the largest index, 33, and the two alphas let the test see that palette
  // and transparency pass through a resize.
  mask_image mask = pattern_mask({4, 4}, 40, 2);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) mask.pixels.at<unsigned char>(y, x) = 10 * y + x;
  }
  // For two output columns the centres fall at 0.5 * 2 = 1 and 1.5 * 2 = 3, giving columns 1 and
  // 3. For one output row the centre is at 2, giving row 2. For three columns the middle centre is
  // at 1.5 * 4 / 3 = 2, yet the expected column there is 1, so an edge does not go to the later
  // pixel at every scale.
  struct {
    image_size output;
    std::vector<unsigned char> expected;  // row by row
  } cases[] = {
      {{2, 2}, {11, 13, 31, 33}},
      {{4, 1}, {20, 21, 22, 23}},
      {{8, 1}, {20, 20, 21, 21, 22, 22, 23, 23}},
      {{3, 3}, {0, 1, 3, 10, 11, 13, 30, 31, 33}},
      {{4, 4}, {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33}},
  };
  for (const auto& c : cases) {
    mask_image resized = resize_mask(mask, c.output, "m.png");
    ASSERT_EQ(resized.pixels.size(), cv::Size(c.output.width, c.output.height));
    // The iterators go row by row and skip any padding between rows, which a copy of the raw data
    // would not.
    std::vector<unsigned char> got(resized.pixels.begin<unsigned char>(),
                                   resized.pixels.end<unsigned char>());
    EXPECT_EQ(got, c.expected) << c.output.width << "x" << c.output.height;
    EXPECT_EQ(resized.palette, mask.palette);
    EXPECT_EQ(resized.transparency, mask.transparency);
  }
  // A side of zero is refused with an error rather than giving an empty mask.
  EXPECT_THROW(resize_mask(mask, {0, 3}, "m.png"), error);
}

TEST(Mask, EncodingRefusesAMaskThatMakesNoForm) {
  // The braces give pixels, bit depth, palette, transparency and transparent value, in that order.
  // Alphas alone are enough to have a mask judged as a palette one, which is why the first case
  // fails on its 0 palette bytes; 257 entries make 771.
  struct {
    const char* what;
    mask_image mask;
    const char* reason;
  } cases[] = {
      {"alphas without a palette", {cv::Mat(2, 2, CV_8UC1, cv::Scalar(0)), 8, {}, {9}, {}},
       "the palette has 0 bytes, not three for each of 1 to 256 entries"},
      {"a palette of 257 entries",
       {cv::Mat(2, 2, CV_8UC1, cv::Scalar(0)), 8, std::vector<unsigned char>(3 * 257), {}, {}},
       "the palette has 771 bytes, not three for each of 1 to 256 entries"},
      {"more alphas than entries",
       {cv::Mat(2, 2, CV_8UC1, cv::Scalar(0)), 8, {1, 2, 3}, {9, 9}, {}},
       "the transparency has more entries than the palette"},
      {"a palette for three channels", {cv::Mat(2, 2, CV_8UC3, cv::Scalar(0)), 8, {1, 2, 3}, {}, {}},
       "the indices are not one 8-bit channel"},
      {"a palette at 4 bits", {cv::Mat(2, 2, CV_8UC1, cv::Scalar(0)), 4, {1, 2, 3}, {}, {}},
       "the indices are not one 8-bit channel"},
      {"no pixels", {cv::Mat(), 8, {}, {}, {}}, "the mask has no pixels"},
      {"five channels", {cv::Mat(2, 2, CV_8UC(5), cv::Scalar(0)), 8, {}, {}, {}},
       "the pixels are not 1 to 4 channels of 8 or 16 bits"},
      {"floats", {cv::Mat(2, 2, CV_32FC1, cv::Scalar(0)), 8, {}, {}, {}},
       "the pixels are not 1 to 4 channels of 8 or 16 bits"},
      {"16-bit pixels said to be 8", {cv::Mat(2, 2, CV_16UC1, cv::Scalar(0)), 8, {}, {}, {}},
       "a bit depth of 8 for pixels of 16 bits"},
      {"RGB at 4 bits", {cv::Mat(2, 2, CV_8UC3, cv::Scalar(0)), 4, {}, {}, {}},
       "a bit depth of 4 for pixels of 8 bits"},
      {"a grey transparent value for RGB",
       {cv::Mat(2, 2, CV_8UC3, cv::Scalar(0)), 8, {}, {}, {7}},
       "a transparent value of 1 samples for pixels of 3"},
  };
  for (const auto& c : cases) {
    try {
      encode_mask(c.mask, "out/a.png");
      ADD_FAILURE() << c.what;
    } catch (const error& e) {
      // The whole message is compared, so the action and the path are checked along with the
      // reason.
      EXPECT_EQ(e.what(), std::string("cannot encode mask out/a.png: ") + c.reason) << c.what;
    }
  }
}

// A sample's need grows by each mask at its own bytes a pixel, decoded and
// turned at the image's size, resized and encoded at its output size.
TEST(Mask, TheMemoryNeedCountsEachMaskAtItsOwnSize) {
  std::vector<unsigned char> head;
  cv::imencode(".png", cv::Mat(500, 1000, CV_8UC1, cv::Scalar(0)), head);
  double pixels = 1000 * 500;
  // The scale of 0.5 halves both sides, so the output has a quarter of the pixels: 125000 of
  // 500000.
  double resized = pixels / 4;
  // The need of the same sample without masks; subtracting it leaves the masks' share.
  std::uint64_t alone = sample_memory_need(head, head.size(), 0, 0, 0.5, {});
  for (const form_case& c : form_cases()) {
    std::vector<unsigned char> mask_head =
        libpng_png(pattern_pixels({3, 2}, c.channels, c.bit_depth), c.colour_type, c.bit_depth,
                   false, {});
    // Cut to the header length, which shows that the bytes per pixel are found without the image
    // data.
    mask_head.resize(mask_header_bytes);
    std::uint64_t bytes = mask_bytes_per_pixel(mask_head);
    // Each pair is a mask's file size and its bytes per pixel.
    std::uint64_t need = sample_memory_need(head, head.size(), 0, 0, 0.5, {},
                                            {{1000, bytes}, {2000, bytes}});
    // The file sizes add 3000, and each of the two masks counts twice at both sizes. At 1 byte a
    // pixel that is 3000 + 4 * 625000 = 2503000; at 8 bytes it is 20003000. These whole numbers
    // are exact in a double.
    EXPECT_EQ(need - alone, 3000 + 2 * 2 * bytes * (pixels + resized)) << c.what;
  }
  EXPECT_EQ(mask_bytes_per_pixel(encode_mask(pattern_mask({3, 2}, 4, 0), "m.png")), 1u);
  // Bytes that are no PNG header count as 8 a pixel, as much as the largest form in the table,
  // 16-bit RGBA, so the estimate does not fall short of those forms.
  EXPECT_EQ(mask_bytes_per_pixel({'n', 'o', 't'}), 8u);
}

}  // namespace
}  // namespace morvane
