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
  EXPECT_EQ(text_of(rle_encode(full)), "0 4 ");
  EXPECT_FALSE(rle_decode({1, 3}, 3, 2));        // 4 of 6 pixels
  EXPECT_FALSE(rle_decode({1, 3, 2, 1}, 3, 2));  // 7 of 6
}

TEST(CocoRle, MasksAreResizedAsVocMasksAre) {
  cv::Mat mask(7, 10, CV_8UC1);
  for (int y = 0; y < mask.rows; ++y) {
    for (int x = 0; x < mask.cols; ++x) mask.at<unsigned char>(y, x) = (x * 3 + y * 5) % 2;
  }
  mask_image voc;
  voc.pixels = mask;
  for (image_size to : {image_size{4, 3}, image_size{23, 16}, image_size{10, 7}}) {
    cv::Mat ours = rle_mask_scaled(mask, to);
    cv::Mat theirs = resize_mask(voc, to, "m.png").pixels;
    EXPECT_EQ(cv::countNonZero(ours != theirs), 0) << to.width << "x" << to.height;
  }
}

TEST(CocoRle, PadLeavesZerosAndCropCuts) {
  cv::Mat scaled(2, 3, CV_8UC1, cv::Scalar(1));
  sample_geometry pad;
  pad.scaled = {3, 2};
  pad.output = {5, 4};
  pad.offset_x = 1;
  pad.offset_y = 2;
  pad.place = placement::padded;
  cv::Mat padded = rle_mask_placed(scaled, pad);
  EXPECT_EQ(cv::countNonZero(padded), 6);
  EXPECT_EQ(padded.at<unsigned char>(2, 1), 1);
  EXPECT_EQ(padded.at<unsigned char>(1, 1), 0);
  EXPECT_EQ(padded.at<unsigned char>(3, 4), 0);
  sample_geometry crop;
  crop.scaled = {3, 2};
  crop.output = {2, 2};
  crop.offset_x = -2;
  crop.place = placement::cropped;
  cv::Mat cropped = rle_mask_placed(scaled, crop);
  EXPECT_EQ(cropped.cols, 2);
  EXPECT_EQ(cv::countNonZero(cropped), 2);
  EXPECT_EQ(cropped.at<unsigned char>(0, 0), 1);
  EXPECT_EQ(cropped.at<unsigned char>(0, 1), 0);
}

}  // namespace
}  // namespace morvane
