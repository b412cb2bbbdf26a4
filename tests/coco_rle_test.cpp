/*
 * Checks COCO's run-length masks: their compressed string form, their decoding and encoding, and
 * their scaling and placing without being unpacked in the test. Counts alternate between runs of
 * zeros and runs of ones, starting with zeros. Conversions are tried in both directions, and moved
 * masks are compared with a plain pixel-by-pixel reference built on resize_mask.
 */
#include "rescale/codec/coco_rle.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rescale/codec/mask.h"

namespace morvane {
namespace {

std::string text_of(const rle_counts& counts) {
  std::string text;
  for (std::uint64_t c : counts) text += std::to_string(c) + " ";
  return text;
}

TEST(CocoRle, CompressedStringsAreCocosMaskApis) {
  struct row {
    rle_counts counts;
    const char* text;
  };
  // A character is 48 plus five bits of value, plus 32 if another group follows. From the fourth
  // count on, the difference to the count two places before is stored: in the first row 2 - 3 = -1
  // gives 'O' and 7 - 10 = -3 gives 'M'.
  const row rows[] = {
      {{5, 3, 10, 2, 7}, "53:OM"},
      {{0}, "0"},
      {{}, ""},
      {{0, 4}, "04"},
      // 31 takes a second group; a difference of -16 and of +16 need the sign bit's group.
      {{31, 1, 1, 17}, "o011`0"},
      {{10, 10, 26, 26, 10}, "::j0`0@"},
      {{100000, 1, 99999, 1}, "PeQ31odQ30"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(rle_to_string(r.counts), r.text) << text_of(r.counts);
    std::optional<rle_counts> back = rle_from_string(r.text);
    ASSERT_TRUE(back) << r.text;
    EXPECT_EQ(text_of(*back), text_of(r.counts)) << r.text;
  }
}

TEST(CocoRle, StringsThatAreNotCountsAreRefused) {
  // The third count is stored as it is, not as a difference, so 'O' makes it -1. In the last row
  // each 'P' is an empty group announcing another, far more than the 13 groups that 64 bits can
  // fill.
  const char* rows[] = {
      "5 3",  // a space is below '0'
      "5p",   // 'p' is above 'o'
      "5P",   // ends inside a value: 'P' says another group follows
      "00O",  // a third count of -1
      "PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP",
  };
  for (const char* text : rows) EXPECT_FALSE(rle_from_string(text)) << text;
}

TEST(CocoRle, RunsGoDownTheColumns) {
  // 3 x 2: column 0 is 0, 1, 1; column 1 is 1, 0, 0.
  rle_counts counts{1, 3, 2};
  // The arguments are height, then width. The run of three ones passes from the bottom of column 0
  // into the top of column 1.
  std::optional<cv::Mat> mask = rle_decode(counts, 3, 2);
  ASSERT_TRUE(mask);
  ASSERT_EQ(mask->rows, 3);
  ASSERT_EQ(mask->cols, 2);
  EXPECT_EQ(mask->at<unsigned char>(0, 0), 0);
  EXPECT_EQ(mask->at<unsigned char>(1, 0), 1);
  EXPECT_EQ(mask->at<unsigned char>(2, 0), 1);
  EXPECT_EQ(mask->at<unsigned char>(0, 1), 1);
  EXPECT_EQ(mask->at<unsigned char>(1, 1), 0);
  EXPECT_EQ(text_of(rle_encode(*mask)), text_of(counts));
  EXPECT_EQ(rle_area(counts), 3u);
  // A mask whose first pixel is set starts with an empty run of zeros.
  cv::Mat full(2, 2, CV_8UC1, cv::Scalar(7));
  // Any non-zero pixel counts as set, here 7.
  EXPECT_EQ(text_of(rle_encode(full)), "0 4 ");
  EXPECT_FALSE(rle_decode({1, 3}, 3, 2));        // 4 of 6 pixels
  EXPECT_FALSE(rle_decode({1, 3, 2, 1}, 3, 2));  // 7 of 6
}

// The mask moved as a VOC mask is (resize_mask), then placed on the output
// pixel by pixel.
cv::Mat reference(const cv::Mat& mask, const sample_geometry& g) {
  mask_image voc;
  voc.pixels = mask;
  cv::Mat scaled = resize_mask(voc, g.scaled, "m.png").pixels;
  cv::Mat placed(g.output.height, g.output.width, CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < placed.rows; ++y) {
    for (int x = 0; x < placed.cols; ++x) {
      // Maps an output pixel back to the scaled mask. With an offset of -4, output x = 0 reads
      // column 4; with 2 it gives -2, which is out of range and stays zero.
      int from_x = x - g.offset_x;
      int from_y = y - g.offset_y;
      if (from_x >= 0 && from_y >= 0 && from_x < scaled.cols && from_y < scaled.rows) {
        placed.at<unsigned char>(y, x) = scaled.at<unsigned char>(from_y, from_x);
      }
    }
  }
  return placed;
}

TEST(CocoRle, MasksMoveAsVocMasksDoOnTheirRuns) {
  cv::Mat mask(7, 10, CV_8UC1);
  for (int y = 0; y < mask.rows; ++y) {
    for (int x = 0; x < mask.cols; ++x) {
      // The diagonal pattern makes short runs and the block in the corner longer ones.
      mask.at<unsigned char>(y, x) = (x * 3 + y * 5) % 4 == 0 || (x > 5 && y < 3);
    }
  }
  struct row {
    const char* name;
    image_size scaled;
    image_size output;
    int left;
    int top;
  };
  const row rows[] = {
      {"smaller", {4, 3}, {4, 3}, 0, 0},
      {"larger", {23, 16}, {23, 16}, 0, 0},
      {"the same", {10, 7}, {10, 7}, 0, 0},
      {"padded", {15, 10}, {20, 20}, 2, 5},
      {"cropped across", {30, 21}, {21, 21}, -4, 0},
      {"cropped both ways", {30, 21}, {9, 9}, -10, -6},
      {"cropped out", {30, 21}, {5, 5}, -25, -1},
  };
  for (const row& r : rows) {
    sample_geometry g;
    g.input = {10, 7};
    g.scaled = r.scaled;
    g.output = r.output;
    g.offset_x = r.left;
    g.offset_y = r.top;
    // Receives the set pixels of the whole scaled mask, before padding or cropping, so it is
    // compared with the resized mask and not with the placed one.
    std::uint64_t scaled_area = 0;
    rle_counts moved = rle_resampled(rle_encode(mask), g, scaled_area);
    cv::Mat expected = reference(mask, g);
    EXPECT_EQ(text_of(moved), text_of(rle_encode(expected))) << r.name;
    mask_image voc;
    voc.pixels = mask;
    EXPECT_EQ(scaled_area,
              static_cast<std::uint64_t>(cv::countNonZero(resize_mask(voc, r.scaled, "m.png").pixels)))
        << r.name;
  }
}

}  // namespace
}  // namespace morvane
