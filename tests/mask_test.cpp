#include "rescale/codec/mask.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <png.h>
#include <zlib.h>

#include "rescale/error.h"

namespace morvane {
namespace {

// A mask of `size` whose indices are a pattern of every value below
// `entries`, with a palette of that many entries and `alphas` of them
// transparent.
palette_mask pattern_mask(image_size size, int entries, int alphas) {
  palette_mask mask;
  mask.indices.create(size.height, size.width, CV_8UC1);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      mask.indices.at<unsigned char>(y, x) = static_cast<unsigned char>((7 * x + 3 * y) % entries);
    }
  }
  for (int i = 0; i < entries; ++i) {
    mask.palette.insert(mask.palette.end(), {static_cast<unsigned char>(i),
                                             static_cast<unsigned char>(255 - i),
                                             static_cast<unsigned char>(i * 7)});
  }
  for (int i = 0; i < alphas; ++i) mask.transparency.push_back(static_cast<unsigned char>(i * 40));
  return mask;
}

bool same_indices(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

void append_to(png_structp png, png_bytep data, png_size_t length) {
  auto out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// A palette PNG written by libpng as other programs write them: at
// `bit_depth` (the indices packed), interlaced or not. libpng's errors end
// the test process, which is what a test of a fixture wants.
std::vector<unsigned char> libpng_palette_png(const palette_mask& mask, int bit_depth,
                                              bool interlaced) {
  std::vector<unsigned char> bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &bytes, append_to, [](png_structp) {});
  png_set_IHDR(png, info, mask.indices.cols, mask.indices.rows, bit_depth, PNG_COLOR_TYPE_PALETTE,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  for (std::size_t i = 0; i + 2 < mask.palette.size(); i += 3) {
    palette.push_back({mask.palette[i], mask.palette[i + 1], mask.palette[i + 2]});
  }
  png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  png_write_info(png, info);
  if (bit_depth < 8) png_set_packing(png);
  std::vector<png_bytep> rows;
  cv::Mat indices = mask.indices.clone();
  for (int y = 0; y < indices.rows; ++y) rows.push_back(indices.ptr(y));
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
    palette_mask mask = pattern_mask(c.size, c.entries, c.alphas);
    palette_mask decoded = decode_mask(encode_mask(mask, "out.png"), c.size, "m.png");
    EXPECT_TRUE(same_indices(decoded.indices, mask.indices)) << c.what;
    EXPECT_EQ(decoded.palette, mask.palette) << c.what;
    EXPECT_EQ(decoded.transparency, mask.transparency) << c.what;
  }
}

TEST(Mask, ReadsPackedAndInterlacedPalettePngsToTheirIndices) {
  for (int bit_depth : {1, 2, 4, 8}) {
    for (bool interlaced : {false, true}) {
      palette_mask mask = pattern_mask({19, 11}, 1 << std::min(bit_depth, 3), 0);
      palette_mask decoded =
          decode_mask(libpng_palette_png(mask, bit_depth, interlaced), {19, 11}, "m.png");
      EXPECT_TRUE(same_indices(decoded.indices, mask.indices))
          << bit_depth << " bits" << (interlaced ? ", interlaced" : "");
      EXPECT_EQ(decoded.palette, mask.palette) << bit_depth;
    }
  }
}

TEST(Mask, NothingAfterTheImageDataIsNeeded) {
  palette_mask mask = pattern_mask({8, 6}, 4, 0);
  std::vector<unsigned char> bytes = encode_mask(mask, "out.png");
  bytes.resize(bytes.size() - 12);  // the end chunk
  EXPECT_TRUE(same_indices(decode_mask(bytes, {8, 6}, "m.png").indices, mask.indices));
}

// A chunk of `type` holding `data`, with its CRC.
std::vector<unsigned char> png_chunk(const char* type, const std::vector<unsigned char>& data) {
  std::vector<unsigned char> chunk;
  auto put32 = [&](std::uint32_t value) {
    for (int shift : {24, 16, 8, 0}) chunk.push_back(static_cast<unsigned char>(value >> shift));
  };
  put32(static_cast<std::uint32_t>(data.size()));
  chunk.insert(chunk.end(), type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  put32(static_cast<std::uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(data.size() + 4))));
  return chunk;
}

// An 8-bit palette PNG of `mask` whose compressed data go on past its rows
// with `extra` more zero bytes, in two IDAT chunks: the first ends soon
// after the last row's data, the second holds the rest and is cut short
// after `kept_of_second` of its bytes, with nothing after it.
std::vector<unsigned char> png_running_past_its_rows(const palette_mask& mask, std::size_t extra,
                                                     std::size_t kept_of_second) {
  std::vector<unsigned char> raw;
  for (int y = 0; y < mask.indices.rows; ++y) {
    raw.push_back(0);  // no filter
    raw.insert(raw.end(), mask.indices.ptr(y), mask.indices.ptr(y) + mask.indices.cols);
  }
  std::size_t rows_bytes = raw.size();
  raw.resize(raw.size() + extra, 0);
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
  while (z.total_out < rows_bytes) {
    z.avail_in = 1;
    inflate(&z, Z_NO_FLUSH);
  }
  std::size_t first = z.total_in + 2;
  inflateEnd(&z);
  std::vector<unsigned char> ihdr = {0, 0, 0, 0, 0, 0, 0, 0, 8, PNG_COLOR_TYPE_PALETTE, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    ihdr[3 - i] = static_cast<unsigned char>(mask.indices.cols >> (8 * i));
    ihdr[7 - i] = static_cast<unsigned char>(mask.indices.rows >> (8 * i));
  }
  std::vector<unsigned char> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (const auto& chunk :
       {png_chunk("IHDR", ihdr), png_chunk("PLTE", mask.palette),
        png_chunk("IDAT", {stream.begin(), stream.begin() + first}),
        png_chunk("IDAT", {stream.begin() + first, stream.end()})}) {
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  }
  bytes.resize(bytes.size() - (stream.size() - first + 4) + kept_of_second);
  return bytes;
}

// Inflating stops at the last row: what the data hold past it is never
// read, so a stream that runs on for gigabytes costs nothing.
TEST(Mask, DecodingStopsAtTheLastRow) {
  palette_mask mask = pattern_mask({300, 200}, 200, 0);
  std::vector<unsigned char> bytes = png_running_past_its_rows(mask, 1 << 22, 100);
  palette_mask decoded = decode_mask(bytes, {300, 200}, "m.png");
  EXPECT_TRUE(same_indices(decoded.indices, mask.indices));
}

TEST(Mask, AnIndexBeyondThePaletteIsKeptAsALabel) {
  palette_mask mask = pattern_mask({4, 4}, 2, 0);
  mask.indices.at<unsigned char>(2, 3) = 255;  // VOC's "void" with a short palette
  palette_mask decoded = decode_mask(encode_mask(mask, "out.png"), {4, 4}, "m.png");
  EXPECT_TRUE(same_indices(decoded.indices, mask.indices));
}

std::vector<unsigned char> opencv_png(const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  cv::imencode(".png", image, bytes);
  return bytes;
}

TEST(Mask, RefusesWhatIsNotAPaletteMaskOfItsImagesSize) {
  std::vector<unsigned char> good = encode_mask(pattern_mask({8, 6}, 4, 0), "out.png");
  std::vector<unsigned char> cut(good.begin(), good.end() - 20);
  std::vector<unsigned char> damaged = good;
  damaged[damaged.size() - 20] ^= 0x55;  // in the image data: its CRC fails
  struct {
    const char* what;
    std::vector<unsigned char> bytes;
    image_size image;
    const char* reason;  // nullptr: libpng's, whatever it says
  } cases[] = {
      {"empty", {}, {8, 6}, "not a PNG file"},
      {"text", {'<', 'a', '/', '>', ' ', ' ', ' ', ' ', ' '}, {8, 6}, "not a PNG file"},
      {"RGB", opencv_png(cv::Mat(6, 8, CV_8UC3, cv::Scalar(1, 2, 3))), {8, 6},
       "not a palette PNG but of colour type 2 (RGB)"},
      {"grey", opencv_png(cv::Mat(6, 8, CV_8UC1, cv::Scalar(1))), {8, 6},
       "not a palette PNG but of colour type 0 (grey)"},
      {"RGBA", opencv_png(cv::Mat(6, 8, CV_8UC4, cv::Scalar(1, 2, 3, 4))), {8, 6},
       "not a palette PNG but of colour type 6 (RGB with alpha)"},
      {"twice the image's size", good, {4, 3},
       "the mask is 8x6 but its image is 4x3: it cannot be aligned with it"},
      {"sides swapped", good, {6, 8},
       "the mask is 8x6 but its image is 6x8: it cannot be aligned with it"},
      {"cut short", cut, {8, 6}, "the data ends before the image does"},
      {"damaged", damaged, {8, 6}, nullptr},
  };
  for (const auto& c : cases) {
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
  palette_mask mask = pattern_mask({4, 4}, 40, 2);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) mask.indices.at<unsigned char>(y, x) = 10 * y + x;
  }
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
    palette_mask resized = resize_mask(mask, c.output, "m.png");
    ASSERT_EQ(resized.indices.size(), cv::Size(c.output.width, c.output.height));
    std::vector<unsigned char> got(resized.indices.begin<unsigned char>(),
                                   resized.indices.end<unsigned char>());
    EXPECT_EQ(got, c.expected) << c.output.width << "x" << c.output.height;
    EXPECT_EQ(resized.palette, mask.palette);
    EXPECT_EQ(resized.transparency, mask.transparency);
  }
  EXPECT_THROW(resize_mask(mask, {0, 3}, "m.png"), error);
}

TEST(Mask, EncodingRefusesAMaskWithoutAUsablePalette) {
  struct {
    const char* what;
    palette_mask mask;
    const char* reason;
  } cases[] = {
      {"no palette", {cv::Mat(2, 2, CV_8UC1, cv::Scalar(0)), {}, {}},
       "the palette has 0 bytes, not three for each of 1 to 256 entries"},
      {"a palette of 257 entries",
       {cv::Mat(2, 2, CV_8UC1, cv::Scalar(0)), std::vector<unsigned char>(3 * 257), {}},
       "the palette has 771 bytes, not three for each of 1 to 256 entries"},
      {"more alphas than entries", {cv::Mat(2, 2, CV_8UC1, cv::Scalar(0)), {1, 2, 3}, {9, 9}},
       "the transparency has more entries than the palette"},
      {"three channels", {cv::Mat(2, 2, CV_8UC3, cv::Scalar(0)), {1, 2, 3}, {}},
       "the indices are not one 8-bit channel"},
  };
  for (const auto& c : cases) {
    try {
      encode_mask(c.mask, "out/a.png");
      ADD_FAILURE() << c.what;
    } catch (const error& e) {
      EXPECT_EQ(e.what(), std::string("cannot encode mask out/a.png: ") + c.reason) << c.what;
    }
  }
}

}  // namespace
}  // namespace morvane
