/*
 * Tests the image side of a run: computing output sizes, decoding, reading sizes from headers,
 * resizing, encoding, and the buffers a worker reuses. Most tests walk a table of cases and name
 * the failing row in the message. OpenCV serves as the reference: its encoders make the inputs,
 * and its resized pixels and JPEG bytes are what this code must match exactly. Failures are
 * checked by error kind and full message text, so rewording a message means changing the tables
 * here.
 */
#include "rescale/codec/image.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "rescale/codec/image_buffers.h"
#include "rescale/error.h"
#include "rescale/image_limits.h"
#include "rescale/store/file.h"
#include "tests/test_dirs.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::scratch_dir;

// Each side is multiplied and cut to an integer separately: 333 x 1.5 is 499.5 and gives 499,
// while 250 x 1.5 gives 375. The last row lands on 65500, the largest side still accepted.
TEST(ScaledImageSize, TruncatesEachSideOnItsOwn) {
  struct {
    image_size input;
    double factor;
    image_size expected;
  } cases[] = {
      {{500, 375}, 0.5, {250, 187}}, {{333, 250}, 1.5, {499, 375}},
      {{500, 375}, 1, {500, 375}},   {{1, 1}, 1, {1, 1}},
      {{3, 2000}, 0.5, {1, 1000}},   {{32750, 10}, 2, {65500, 20}},
  };
  for (const auto& c : cases) {
    image_size got = scaled_image_size(c.input, c.factor, "a.jpg");
    EXPECT_EQ(got.width, c.expected.width) << c.input.width << " x " << c.factor;
    EXPECT_EQ(got.height, c.expected.height) << c.input.height << " x " << c.factor;
  }
}

// One bad side is enough: 500x1 at 0.5 has a valid width of 250 but a height of 0. NaN and
// infinity have a kind of their own, overflow, and need catching before the conversion to int,
// which is undefined for them.
TEST(ScaledImageSize, RefusesSizesNoImageCanHave) {
  struct {
    image_size input;
    double factor;
    error_kind kind;
    const char* message;
  } cases[] = {
      {{500, 375}, 0.001, error_kind::image,
       "cannot resize image a.jpg: output size 0x0 has no pixels"},
      {{500, 1}, 0.5, error_kind::image,
       "cannot resize image a.jpg: output size 250x0 has no pixels"},
      {{500, 375}, -1, error_kind::image,
       "cannot resize image a.jpg: output size -500x-375 has no pixels"},
      {{500, 375}, std::nan(""), error_kind::overflow,
       "cannot resize image a.jpg: the output size is not finite"},
      {{500, 375}, std::numeric_limits<double>::infinity(), error_kind::overflow,
       "cannot resize image a.jpg: the output size is not finite"},
      {{500, 375}, 200, error_kind::image,
       "cannot resize image a.jpg: output size 100000x75000 exceeds the JPEG "
       "limit of 65500 pixels a side"},
      {{32751, 10}, 2, error_kind::image,
       "cannot resize image a.jpg: output size 65502x20 exceeds the JPEG "
       "limit of 65500 pixels a side"},
  };
  for (const auto& c : cases) {
    try {
      scaled_image_size(c.input, c.factor, "a.jpg");
      // Reached only if no exception was thrown. Without it a size wrongly accepted would pass
      // unnoticed.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.message;
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// The longer side is set to max_side directly, and only the shorter one is a truncated product:
// 1000x3 at 640 gives 3 x 0.64 = 1.92, so 1. With upscaling off, an image already within the limit
// keeps its size and a factor of 1, but a larger one still shrinks.
TEST(ScaleToLongestSide, LongerSideExactlyMaxSideShorterTruncated) {
  struct {
    image_size input;
    int max_side;
    bool upscale;
    image_size expected;
    double factor;
  } cases[] = {
      {{500, 375}, 640, true, {640, 480}, 640.0 / 500},
      {{375, 500}, 640, true, {480, 640}, 640.0 / 500},
      {{333, 250}, 100, true, {100, 75}, 100.0 / 333},
      {{1000, 3}, 640, true, {640, 1}, 0.64},
      // 581 x (640 / 581) truncates to 639: the longer side is not a product.
      {{581, 400}, 640, true, {640, 440}, 640.0 / 581},
      {{303, 303}, 640, true, {640, 640}, 640.0 / 303},
      {{640, 20}, 640, true, {640, 20}, 1},
      {{500, 375}, 640, false, {500, 375}, 1},
      {{640, 480}, 640, false, {640, 480}, 1},
      {{1000, 3}, 640, false, {640, 1}, 0.64},
      {{2, 1}, 65500, true, {65500, 32750}, 32750},
  };
  for (const auto& c : cases) {
    sample_scale got = scale_to_longest_side(c.input, c.max_side, c.upscale, "a.jpg");
    std::string row = std::to_string(c.input.width) + "x" + std::to_string(c.input.height) +
                      " at " + std::to_string(c.max_side) + (c.upscale ? "" : " no upscale");
    EXPECT_EQ(got.output.width, c.expected.width) << row;
    EXPECT_EQ(got.output.height, c.expected.height) << row;
    // An exact comparison of doubles, which works because the table writes the factors as the same
    // quotient of max_side and longer side, or as its nearest literal.
    EXPECT_EQ(got.factor, c.factor) << row;
  }
}

// 1 x 640/641 truncates to 0. The image shrinks, so the upscale setting must make no difference.
TEST(ScaleToLongestSide, AShorterSideOfZeroFails) {
  for (bool upscale : {true, false}) {
    try {
      scale_to_longest_side({641, 1}, 640, upscale, "a.jpg");
      ADD_FAILURE() << "no error, upscale " << upscale;
    } catch (const error& e) {
      EXPECT_EQ(e.kind(), error_kind::image);
      EXPECT_STREQ(e.what(), "cannot resize image a.jpg: output size 640x0 has no pixels");
    }
  }
}

// `ext` picks the OpenCV encoder. The check is an EXPECT because gtest's ASSERT macros return
// without a value and so do not compile in a function that returns one.
std::vector<unsigned char> encoded(const char* ext, const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(cv::imencode(ext, image, bytes));
  return bytes;
}

// The rest of the pipeline can count on CV_8UC3: grey is spread over three channels and the fourth
// channel is dropped. Every case is passed as "a.jpg", PNG content included, so the bytes decide
// the format and not the name.
TEST(DecodeImage, GivesThreeChannelsWhateverTheContent) {
  cv::Mat grey(6, 8, CV_8UC1, cv::Scalar(90));
  cv::Mat rgba(6, 8, CV_8UC4, cv::Scalar(10, 20, 30, 40));
  cv::Mat colour(6, 8, CV_8UC3, cv::Scalar(10, 20, 30));
  struct {
    const char* what;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"grey JPEG", encoded(".jpg", grey)},
      {"colour JPEG", encoded(".jpg", colour)},
      {"four-channel PNG", encoded(".png", rgba)},
      {"grey PNG", encoded(".png", grey)},
  };
  for (const auto& c : cases) {
    cv::Mat image = decode_image(c.bytes, "a.jpg");
    EXPECT_EQ(image.type(), CV_8UC3) << c.what;
    EXPECT_EQ(image.cols, 8) << c.what;
    EXPECT_EQ(image.rows, 6) << c.what;
  }
}

struct undecodable {
  const char* what;
  std::vector<unsigned char> bytes;
  const char* message;
};

// Decodes each case under the name "a.jpg" and wants an image error with exactly the given
// message, so the messages in the tables have to contain that name.
void expect_image_errors(const std::vector<undecodable>& cases) {
  for (const auto& c : cases) {
    try {
      decode_image(c.bytes, "a.jpg");
      ADD_FAILURE() << c.what;
    } catch (const error& e) {
      EXPECT_EQ(e.kind(), error_kind::image) << c.what;
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
  }
}

TEST(DecodeImage, ContentNoDecoderTakesIsAnError) {
  std::string text = "not an image at all";
  expect_image_errors({
      {"empty", {}, "cannot decode image a.jpg: empty file"},
      {"text", std::vector<unsigned char>(text.begin(), text.end()),
       "cannot decode image a.jpg: not an image in a supported format"},
  });
}

// Noise compresses badly, which leaves a long stretch of entropy-coded data to cut into. The upper
// bound of randu is exclusive, so the values run from 0 to 255.
cv::Mat noise_image(int width, int height) {
  cv::Mat image(height, width, CV_8UC3);
  cv::randu(image, 0, 256);
  return image;
}

// Takes the bytes by value, so the caller's copy stays whole for the next case. `size` must not
// exceed the current size, or resize would append zeros instead of cutting.
std::vector<unsigned char> cut(std::vector<unsigned char> bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// The offset of the first scan's entropy-coded data.
std::size_t entropy_start(const std::vector<unsigned char>& jpeg) {
  for (std::size_t i = 0; i + 3 < jpeg.size(); ++i) {
    // FF DA starts the scan header. The two bytes after it are its length, high byte first, and
    // count themselves but not the marker: with a length of 12 the data starts at i + 14. If there
    // is no scan, the function gives the size of the content.
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return i + 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]);
  }
  return jpeg.size();
}

TEST(DecodeImage, JpegDataThatLosesPixelsIsAnError) {
  std::vector<unsigned char> jpeg = encoded(".jpg", noise_image(64, 48));
  std::size_t data = entropy_start(jpeg);
  std::vector<unsigned char> marker_inside = jpeg;
  // Overwrites two bytes halfway through the data with a restart marker, which this JPEG has no
  // place for. The decoder then runs out of data for the pixels after it, just as if the file were
  // cut there.
  marker_inside[(data + jpeg.size()) / 2] = 0xFF;
  marker_inside[(data + jpeg.size()) / 2 + 1] = 0xD3;
  // The message depends on where the cut falls. Once the scan header is there, missing data means
  // pixels lost; before it there is no image to speak of. Dropping three bytes removes the
  // two-byte end marker and one byte of data, which already counts as a loss.
  const char* cut_short =
      "cannot decode image a.jpg: Corrupt JPEG data: premature end of data segment";
  const char* no_image = "cannot decode image a.jpg: JPEG datastream contains no image";
  expect_image_errors({
      {"cut at the scan", cut(jpeg, data), cut_short},
      {"cut a third in", cut(jpeg, data + (jpeg.size() - data) / 3), cut_short},
      {"cut a byte before the end marker", cut(jpeg, jpeg.size() - 3), cut_short},
      {"a marker inside the data", marker_inside, cut_short},
      {"cut in the header", cut(jpeg, 30), no_image},
      {"three bytes", cut(jpeg, 3), no_image},
  });
}

TEST(DecodeImage, AllDataWithoutTheEndMarkerIsTheWholeImage) {
  std::vector<unsigned char> jpeg = encoded(".jpg", noise_image(64, 48));
  cv::Mat whole = decode_image(jpeg, "a.jpg");
  // The last two bytes are the end marker FF D9, so no pixel data is lost by this cut, unlike the
  // three-byte cut in the test above.
  cv::Mat without_end = decode_image(cut(jpeg, jpeg.size() - 2), "a.jpg");
  // The infinity norm is the largest difference of any channel value, so 0 means the images are
  // identical.
  EXPECT_EQ(cv::norm(whole, without_end, cv::NORM_INF), 0);
}

// The sizes read from headers are those OpenCV's own encoders wrote, for
// each format OpenCV decodes by content besides JPEG.
TEST(HeaderSize, ReadsTheSizeOpenCVsEncodersWrite) {
  // A width of 263 does not fit in one byte, so a reader with the wrong byte order or field size
  // gets another number, and a height of 5 shows up swapped sides. cv::Mat takes rows before
  // columns.
  cv::Mat colour(5, 263, CV_8UC3, cv::Scalar(10, 20, 30));
  cv::Mat grey(5, 263, CV_8UC1, cv::Scalar(10));
  // The .pfm, .hdr and .exr cases store floating-point samples, so they get a float image.
  cv::Mat real(5, 263, CV_32FC3, cv::Scalar(0.5, 0.25, 1));
  cv::Mat tall(64, 263, CV_8UC3, cv::Scalar(10, 20, 30));  // JPEG 2000 needs the rows
  struct {
    const char* extension;
    const cv::Mat& image;
    std::vector<int> params;
  } cases[] = {
      {".png", colour, {}},   {".bmp", colour, {}},   {".tiff", colour, {}},
      {".webp", colour, {}},  {".webp", colour, {cv::IMWRITE_WEBP_QUALITY, 50}},
      {".ppm", colour, {}},   {".pgm", grey, {}},     {".pbm", grey, {}},
      {".pam", colour, {}},   {".pfm", real, {}},     {".ras", colour, {}},
      {".hdr", real, {}},     {".exr", real, {}},     {".jp2", tall, {}},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> bytes;
    // WebP appears twice because OpenCV writes it lossless by default and lossy at quality 50, and
    // the two store their size differently.
    ASSERT_TRUE(cv::imencode(c.extension, c.image, bytes, c.params)) << c.extension;
    std::optional<declared_size> size = header_size(bytes.data(), bytes.size());
    ASSERT_TRUE(size.has_value()) << c.extension;
    EXPECT_EQ(size->width, 263u) << c.extension;
    EXPECT_EQ(size->height, std::uint64_t(c.image.rows)) << c.extension;
    // A header cut short gives nothing rather than a wrong size.
    for (std::size_t cut = 0; cut < std::min<std::size_t>(bytes.size(), 12); ++cut) {
      std::optional<declared_size> partial = header_size(bytes.data(), cut);
      // A compact header may already be complete within these few bytes, so the right size is
      // accepted as well as none.
      EXPECT_TRUE(!partial || (partial->width == 263 &&
                               partial->height == std::uint64_t(c.image.rows)))
          << c.extension << " cut at " << cut;
    }
  }
}

TEST(DecodeImage, ImagesBeyondThePixelLimitFailWhateverTheFormat) {
  cv::Mat image(20, 30, CV_8UC3, cv::Scalar(1, 2, 3));
  for (const char* extension : {".jpg", ".png", ".tiff", ".ppm"}) {
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(cv::imencode(extension, image, bytes));
    // 30 x 20 is 600 pixels, so a limit of 600 still decodes and 599 does not: the limit itself is
    // allowed.
    EXPECT_EQ(decode_image(bytes, "a.jpg", 600).cols, 30) << extension;
    try {
      decode_image(bytes, "a.jpg", 599);
      ADD_FAILURE() << extension << " decoded";
    } catch (const error& e) {
      EXPECT_STREQ(e.what(), "cannot decode image a.jpg: the size 30x20 exceeds the limit of "
                             "599 pixels")
          << extension;
    }
  }
}

// Reads the image at `jpg_in_file` as a run reads it and rescales its
// content.
rescaled_image load_and_rescale_image(const fs::path& jpg_in_file, double resize_scale,
                                      const resize_options& options, std::uint64_t max_pixels) {
  // Reading and rescaling are separate calls. Errors from opening or reading the file come from
  // read_file, before any decoding starts.
  return rescale_image_content(read_file(jpg_in_file, "image", max_image_file_bytes),
                               jpg_in_file, resize_scale, options, max_pixels);
}

TEST(LoadAndRescaleImage, ResizesAndReportsBothSizes) {
  scratch_dir dir;
  testing::write_test_jpeg(dir / "a.jpg", 333, 250);
  // Default options leave the size to the factor, so 333x250 at 1.5 becomes 499x375 as in the size
  // tests.
  rescaled_image image = load_and_rescale_image(dir / "a.jpg", 1.5, {}, default_max_pixels);
  EXPECT_EQ(image.input.width, 333);
  EXPECT_EQ(image.input.height, 250);
  EXPECT_EQ(image.output.width, 499);
  EXPECT_EQ(image.output.height, 375);
  EXPECT_EQ(image.im_resize.cols, 499);
  EXPECT_EQ(image.im_resize.rows, 375);
}

TEST(LoadAndRescaleImage, PngContentUnderJpegNameIsDecoded) {
  scratch_dir dir;
  std::vector<unsigned char> png =
      encoded(".png", cv::Mat(10, 20, CV_8UC3, cv::Scalar(1, 2, 3)));
  // The string is built from a pair of iterators, so the zero bytes inside a PNG are kept;
  // building it from a C string would stop at the first one.
  testing::write_text(dir / "a.jpg", std::string(png.begin(), png.end()));
  rescaled_image image = load_and_rescale_image(dir / "a.jpg", 0.5, {}, default_max_pixels);
  EXPECT_EQ(image.output.width, 10);
  EXPECT_EQ(image.output.height, 5);
}

TEST(LoadAndRescaleImage, InputsThatAreNoRegularFileFailAsUnreadable) {
  scratch_dir dir;
  fs::create_directory(dir / "directory.jpg");
#ifndef _WIN32  // Windows has no FIFOs
  // Opening a FIFO for reading normally blocks until something writes to it, so a reader that did
  // not refuse it would hang the test instead of failing it.
  ASSERT_EQ(mkfifo((dir / "fifo.jpg").c_str(), 0600), 0);
#endif
  struct {
    const char* name;
    int code;
    const char* reason;
  } cases[] = {
      {"missing.jpg", ENOENT, "No such file or directory"},
      {"directory.jpg", EINVAL, "not a regular file"},
#ifndef _WIN32
      {"fifo.jpg", EINVAL, "not a regular file"},
#endif
  };
  for (const auto& c : cases) {
    fs::path file = dir / c.name;
    try {
      load_and_rescale_image(file, 0.5, {}, default_max_pixels);
      ADD_FAILURE() << c.name;
    } catch (const error& e) {
      EXPECT_EQ(e.kind(), error_kind::file) << c.name;
      // The code is an errno value: the system's own for a missing file, and EINVAL for things
      // that exist but are not regular files.
      EXPECT_EQ(e.code(), c.code) << c.name;
      EXPECT_EQ(e.path(), file) << c.name;
      EXPECT_EQ(e.what(), "cannot read image " + file.string() + ": " + c.reason);
    }
  }
}

TEST(EncodeJpeg, ProducesAJpegOfTheImage) {
  cv::Mat image(7, 3, CV_8UC3, cv::Scalar(200, 100, 50));
  std::vector<unsigned char> bytes = encode_jpeg(image, default_jpeg_quality, "a.jpg");
  ASSERT_GE(bytes.size(), 4u);
  // FF D8 is the marker every JPEG starts with. Decoding with OpenCV then checks the content
  // independently of this project's decoder.
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xD8);
  cv::Mat back = cv::imdecode(bytes, cv::IMREAD_COLOR);
  EXPECT_EQ(back.cols, 3);
  EXPECT_EQ(back.rows, 7);
}

// Compares whole files, not pixels, so quantisation, subsampling and headers must all agree with
// OpenCV. The fixed seed makes a failure repeatable. Sizes such as 1x1, 7x3 and 333x251 do not
// fill whole blocks and so exercise the padding at the edges.
TEST(EncodeJpeg, SameBytesAsOpenCV) {
  cv::RNG rng(12345);
  struct {
    const char* what;
    cv::Size size;
  } cases[] = {
      {"1x1", {1, 1}},     {"7x3", {7, 3}},       {"3x7", {3, 7}},
      {"odd", {333, 251}}, {"wide", {4001, 3}},   {"tall", {2, 3001}},
      {"16x16", {16, 16}}, {"photo", {250, 187}},
  };
  for (const auto& c : cases) {
    cv::Mat noise(c.size, CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    // Noise gives many large coefficients and its blurred copy mostly small ones, so the two take
    // different paths through the entropy coder.
    cv::GaussianBlur(noise, smooth, cv::Size(5, 5), 0);
    for (const cv::Mat& image : {noise, smooth}) {
      std::vector<unsigned char> expected;
      // No quality is passed, so OpenCV uses its own default of 95. The test therefore also ties
      // default_jpeg_quality to that value.
      ASSERT_TRUE(cv::imencode(".jpg", image, expected)) << c.what;
      EXPECT_EQ(encode_jpeg(image, default_jpeg_quality, "a.jpg"), expected) << c.what;
    }
  }
}

TEST(EncodeJpeg, SameBytesAsOpenCVAtEveryQuality) {
  cv::RNG rng(54321);
  cv::Mat noise(cv::Size(61, 43), CV_8UC3);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat smooth;
  cv::GaussianBlur(noise, smooth, cv::Size(7, 7), 0);
  // Both ends of the range are included. The image is small, as it is encoded four times for each
  // quality.
  for (int quality = min_jpeg_quality; quality <= max_jpeg_quality; ++quality) {
    for (const cv::Mat& image : {noise, smooth}) {
      std::vector<unsigned char> expected;
      ASSERT_TRUE(cv::imencode(".jpg", image, expected, {cv::IMWRITE_JPEG_QUALITY, quality}));
      EXPECT_EQ(encode_jpeg(image, quality, "a.jpg"), expected) << "quality " << quality;
    }
  }
}

TEST(ResizeImage, EachInterpolationIsOpenCVs) {
  cv::RNG rng(777);
  cv::Mat image(cv::Size(97, 61), CV_8UC3);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  struct {
    interpolation method;
    int flag;
  } cases[] = {
      {interpolation::linear, cv::INTER_LINEAR}, {interpolation::area, cv::INTER_AREA},
      {interpolation::cubic, cv::INTER_CUBIC},   {interpolation::lanczos, cv::INTER_LANCZOS4},
      {interpolation::nearest, cv::INTER_NEAREST},
  };
  for (const auto& c : cases) {
    // One size shrinks the 97x61 image and the other enlarges it, since a method such as area
    // works differently in the two directions.
    for (image_size output : {image_size{24, 15}, image_size{150, 99}}) {
      cv::Mat expected;
      // Both scale factors are 0, which makes OpenCV derive them from the output size.
      cv::resize(image, expected, cv::Size(output.width, output.height), 0, 0, c.flag);
      cv::Mat got = resize_image(image, output, c.method, "a.jpg");
      ASSERT_EQ(got.size(), expected.size()) << c.flag;
      EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0) << "flag " << c.flag;
    }
  }
}

// A worker's buffers hold no more than their most kept from one sample to
// the next, whatever the sample took; what they hold is what a budget
// counts.
TEST(ImageBuffers, KeepNoMoreThanTheirMostKeptBetweenSamples) {
  // The limit of 1000 bytes applies to each buffer on its own, not to their sum.
  image_buffers buffers(1000);
  cv::Mat small = buffers.decoded.image(10, 10, CV_8UC3);  // 300 bytes, kept
  cv::Mat large = buffers.resized.image(20, 20, CV_8UC3);  // 1200 bytes, its own
  // The same address twice means the 300 bytes were reused. `large` is still alive when the second
  // 1200-byte image is made, so a different address shows that each has memory of its own.
  EXPECT_EQ(small.data, buffers.decoded.image(10, 10, CV_8UC3).data);
  EXPECT_NE(large.data, buffers.resized.image(20, 20, CV_8UC3).data);
  buffers.file.resize(5000);
  buffers.encoded.resize(800);
  buffers.rows.resize(100);
  buffers.drop_oversized();
  // Checks capacity and not size, since clearing a vector alone would keep its 5000 bytes
  // allocated.
  EXPECT_EQ(buffers.file.capacity(), 0u);
  // The 300 bytes are the decoded image; the resized one exceeded the limit and adds nothing, and
  // neither does the dropped file buffer. With four-byte floats the sum is 300 + 800 + 400 = 1500.
  EXPECT_EQ(buffers.kept_bytes(), 300 + 800 + 100 * sizeof(float));
  EXPECT_LE(buffers.kept_bytes(), image_buffers::count * buffers.most_kept);
}

}  // namespace
}  // namespace morvane
