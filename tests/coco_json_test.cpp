/*
 * Checks reading a COCO document and rewriting it for resized, padded, cropped, turned or left-out
 * images. Most rewriting tests build a geometry, wrap it in a change, and compare the text that
 * comes out byte for byte with the text expected. Reading has to come first, because the rewrite
 * takes both the source text and the positions the reader found in it. The changes are matched to
 * images by their index in the images array. Several tests run with one thread and with more,
 * since the thread count must not alter a result.
 */
#include "rescale/codec/coco_json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rescale/error.h"

namespace morvane {
namespace {

// Output and scaled size are the same here and the offsets keep their defaults, so coordinates are
// only multiplied: 100 x 50 to 200 x 100 gives a factor of 2 on both axes. The cast keeps the
// division from being done in integers.
sample_geometry scaled_to(image_size input, image_size output) {
  sample_geometry g;
  g.input = input;
  g.scaled = output;
  g.output = output;
  g.factor_x = static_cast<double>(output.width) / input.width;
  g.factor_y = static_cast<double>(output.height) / input.height;
  return g;
}

// The factors come from the scaled size, not from the output, because padding and cropping move
// coordinates without stretching them. Left and top are where the scaled image's corner lies on
// the output: positive for a border, negative for a crop. With left = -50, output x = 0 shows
// scaled x = 50.
sample_geometry placed(image_size input, image_size scaled, image_size output, int left, int top,
                       placement place) {
  sample_geometry g = scaled_to(input, scaled);
  g.output = output;
  g.offset_x = left;
  g.offset_y = top;
  g.place = place;
  return g;
}

// Stored and input size agree, which describes an image that needs no turning. The orientation
// test overwrites both the stored size and the orientation.
coco_image_change change_of(const sample_geometry& g) {
  coco_image_change change;
  change.geometry = g;
  change.stored = g.input;
  return change;
}

// Reads and rewrites with the same thread count. The rewriter hands its output over in pieces, and
// appending them as they come must give the whole document, so their order matters.
std::string rewritten(const std::string& text, const std::vector<coco_image_change>& changes,
                      unsigned jobs = 1, coco_rewrite_counts* counts = nullptr) {
  coco_document document = read_coco(text, "a.json", jobs);
  std::string out;
  coco_rewrite_counts made = rewrite_coco(
      text, document, changes, jobs, [&](std::string_view piece) { out.append(piece); }, "a.json");
  if (counts) *counts = made;
  return out;
}

// The annotations stand before the images they name, so an image_id can only be resolved once the
// images are known. Ids are compared in their JSON spelling: the string id keeps its quotes, which
// keeps a number 7 apart from a string "7". File names, in contrast, are unescaped to UTF-8. In
// the last image the width inside the nested "size" object must not be taken for the image's own.
TEST(CocoJson, ReadsTheImagesAndWhichImageEachAnnotationIsOf) {
  std::string text = R"({"annotations": [{"image_id": "b", "id": 1}, {"id": 2, "image_id": 7}],
    "images": [{"id": 7, "file_name": "x/a.jpg", "width": 640, "height": 480},
               {"file_name": "b\u00e9.jpg", "id": "b", "width": 640.0, "height": "480"},
               {"id": 8, "file_name": "c.jpg", "width": 0, "height": 10},
               {"id": 9, "file_name": "d.jpg", "width": 1.5, "height": 10, "size": {"width": 3}}]})";
  for (unsigned jobs : {1u, 3u}) {
  coco_document document = read_coco(text, "a.json", jobs);
  ASSERT_EQ(document.images.size(), 4u);
  EXPECT_EQ(document.images[0].id, "7");
  EXPECT_EQ(document.images[0].file_name, "x/a.jpg");
  ASSERT_TRUE(document.images[0].size);
  EXPECT_EQ(document.images[0].size->width, 640);
  EXPECT_EQ(document.images[0].size->height, 480);
  EXPECT_EQ(document.images[1].id, "\"b\"");
  EXPECT_EQ(document.images[1].file_name, "b\xc3\xa9.jpg");
  EXPECT_FALSE(document.images[1].size);  // a height as a string
  EXPECT_FALSE(document.images[2].size);  // a width of 0
  EXPECT_FALSE(document.images[3].size);  // a width of 1.5
  ASSERT_EQ(document.annotations.size(), 2u);
  EXPECT_EQ(document.annotations[0].image, 1u);
  EXPECT_EQ(document.annotations[1].image, 0u);
  // begin and end are byte offsets into the source text, end exclusive, and span the entry with
  // both its braces.
  EXPECT_EQ(text.substr(document.annotations[1].begin,
                        document.annotations[1].end - document.annotations[1].begin),
            R"({"id": 2, "image_id": 7})");
  }
}

TEST(CocoJson, ReadingSideBySideGivesWhatReadingInOrderGives) {
  // Brackets, quotes and escapes in strings, nesting, the annotations
  // first, and more entries than one thread's chunk.
  std::string text = "{\"info\": {\"s\": \"]}[{\\\"\", \"a\": [[1], {\"b\": \"}\"}]},\n \"annotations\" :\t[";
  for (int i = 0; i < 9000; ++i) {
    // Separators alternate between a comma with a line break after it and a comma with a space
    // before it, so entry boundaries cannot be found by one fixed pattern.
    if (i > 0) text += i % 2 ? ",\r\n" : " ,";
    // The image ids run from 0 to 4999, so annotations 5000 to 8999 refer a second time to images
    // 0 to 3999. The note holds escaped quotes and an unmatched brace, which would mislead a split
    // that counts brackets without tracking strings.
    text += "{\"image_id\": " + std::to_string(i % 5000) +
            ", \"note\": \"a \\\"[x]\\\" {\", \"segmentation\": [[1, 2, 3]]}";
  }
  text += "], \"images\": [";
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) text += ",";
    // The name ends in a bracket and an escaped backslash: entry 17 is written d/17]\\.jpg in the
    // JSON and must be read as d/17]\.jpg.
    text += "{\"id\": " + std::to_string(i) + ", \"file_name\": \"d/" + std::to_string(i) +
            "]\\\\.jpg\", \"width\": 4, \"height\": " + std::to_string(i % 7 + 1) + "}";
  }
  text += "]}";
  coco_document in_order = read_coco(text, "a.json", 1);
  coco_document side_by_side = read_coco(text, "a.json", 4);
  ASSERT_EQ(in_order.images.size(), 5000u);
  ASSERT_EQ(side_by_side.images.size(), 5000u);
  EXPECT_EQ(side_by_side.images[17].file_name, "d/17]\\.jpg");
  for (std::size_t i = 0; i < in_order.images.size(); ++i) {
    const coco_image& a = in_order.images[i];
    const coco_image& b = side_by_side.images[i];
    // Offsets are compared as well as values, because a chunk read on its own thread must still
    // report positions in the whole text. The assertion stops at the first difference and prints
    // its index.
    ASSERT_TRUE(a.id == b.id && a.file_name == b.file_name && a.begin == b.begin &&
                a.end == b.end && a.size->height == b.size->height)
        << i;
  }
  ASSERT_EQ(in_order.annotations.size(), side_by_side.annotations.size());
  for (std::size_t i = 0; i < in_order.annotations.size(); ++i) {
    const coco_annotation& a = in_order.annotations[i];
    const coco_annotation& b = side_by_side.annotations[i];
    ASSERT_TRUE(a.begin == b.begin && a.end == b.end && a.image == b.image) << i;
  }
  EXPECT_EQ(in_order.images_open, side_by_side.images_open);
  EXPECT_EQ(in_order.images_close, side_by_side.images_close);
  EXPECT_EQ(in_order.annotations_open, side_by_side.annotations_open);
  EXPECT_EQ(in_order.annotations_close, side_by_side.annotations_close);
}

TEST(CocoJson, RefusesWhatARunCannotTakeWithItsPlace) {
  struct row {
    const char* text;
    const char* reason;
    int line;
    int column;
  };
  const row rows[] = {
      {"{\"images\": [}", "not JSON: invalid value", 1, 13},
      {"{\"images\": []} x", "not JSON: the document root must not be followed by other values",
       1, 16},
      {"{\"images\": [{\"id\": 1, \"file_name\": \"a\",\n \"width\": NaN}]}",
       "not JSON: NaN and Infinity are not JSON numbers", 2, 11},
      {"{\"images\": [],\n\"annotations\": [{\"area\": -Infinity}]}",
       "not JSON: NaN and Infinity are not JSON numbers", 2, 26},
      {"[]", "the document is not a JSON object", 1, 1},
      {"{\"info\": {}}", "the document has no images array", 1, 1},
      {"{\"images\": {}}", "images is not an array", 1, 12},
      {"{\"images\": [], \"images\": []}", "the document has two images members", 1, 26},
      {"{\"images\": [3]}", "an entry of images is not an object", 1, 13},
      {"{\"images\": [{\"file_name\": \"a\"}]}", "an image without an id", 1, 13},
      {"{\"images\": [{\"id\": 1}]}", "an image without a file_name string", 1, 13},
      {"{\"images\": [{\"id\": 1, \"file_name\": \"/a.jpg\"}]}", "an absolute file_name: /a.jpg",
       1, 36},
      {"{\"images\": [{\"id\": 1, \"file_name\": \"C:a.jpg\"}]}",
       "an absolute file_name: C:a.jpg", 1, 36},
      {"{\"images\": [{\"id\": 1, \"file_name\": \"a\\\\..\\\\b.jpg\"}]}",
       "a file_name holding ..: a\\..\\b.jpg", 1, 36},
      {"{\"images\": [{\"id\": 1, \"file_name\": \"a/../b.jpg\"}]}",
       "a file_name holding ..: a/../b.jpg", 1, 36},
      {"{\"images\": [{\"id\": 1, \"file_name\": \"a\"},\n{\"id\": 1, \"file_name\": \"b\"}]}",
       "image id 1 is given twice (first at line 1)", 2, 8},
      {"{\"images\": [{\"id\": 1, \"file_name\": \"a\"},\n{\"id\": 2, \"file_name\": \"a\"}]}",
       "file_name a is given to two images (first at line 1)", 2, 24},
      {"{\"annotations\": [{\"image_id\": 2}], \"images\": [{\"id\": 1, \"file_name\": \"a\"}]}",
       "an annotation of image_id 2, which no image has", 1, 31},
      {"{\"annotations\": [{\"id\": 2}], \"images\": [{\"id\": 1, \"file_name\": \"a\"}]}",
       "an annotation without an image_id", 1, 18},
  };
  // The outer object is level 1 and the first bracket stands at column 10 as level 2. The 512th
  // bracket is therefore level 513, the first one too deep, at column 9 + 512 = 521. The string
  // must outlive the rows, which keep only a pointer to its characters.
  const std::string deep = "{\"info\": " + std::string(600, '[') + std::string(600, ']') +
                           ", \"images\": []}";
  std::vector<row> all(std::begin(rows), std::end(rows));
  all.push_back({deep.c_str(), "arrays and objects nested deeper than 512 levels", 1, 521});
  for (const row& r : all) {
    // With four threads the same fault must be reported with the same message and place as with
    // one.
    for (unsigned jobs : {1u, 4u}) {
    try {
      read_coco(r.text, "a.json", jobs);
      ADD_FAILURE() << "not refused: " << r.text;
    } catch (const error& e) {
      // JSON faults are reported under the kind named xml as well. The place is checked twice: in
      // the reason's text, and as the separate line and column values.
      EXPECT_EQ(e.kind(), error_kind::xml) << r.text;
      EXPECT_EQ(e.action(), "parse annotations") << r.text;
      EXPECT_EQ(e.reason(), std::string(r.reason) + " (line " + std::to_string(r.line) +
                                ", column " + std::to_string(r.column) + ")")
          << r.text;
      EXPECT_EQ(e.line(), r.line) << r.text;
      EXPECT_EQ(e.column(), r.column) << r.text;
    }
    }
  }
}

// The odd spellings (1.50, 1e2, 2.0, 0.10, escaped letters, uneven spaces) are deliberate: a
// rewriter that parsed and printed the document again would normalise them and fail the
// comparison.
const std::string document_text = R"({"info": {"version": 1.50, "list": [1e2, 2.0]},
 "images": [ {"id": 1, "file_name": "a.jpg", "width": 100, "height": 50, "extra": 0.10} ],
 "annotations": [
  {"id": 5, "image_id": 1, "bbox": [10.5, 2, 20, 4.25], "area": 12.5,
   "segmentation": [[10.5, 2, 30.5, 2, 30.5, 6.25]], "iscrowd": 0, "category_id": 3}
 ],
 "categories": [{"id": 3, "name": "\u00e9t\u00e9", "extra": [0.30]}]})";

TEST(CocoJson, RewritesTheFieldsAndCarriesTheRestOverAsItStands) {
  struct row {
    const char* name;
    sample_geometry geometry;
    const char* image;
    const char* annotation;
  };
  // Scaled: x 10.5 * 2 = 21 and area 12.5 * 4 = 50. Padded: factor 0.5 and top 12, so y 2 * 0.5 +
  // 12 = 13, while the height, a length, takes no offset: 4.25 * 0.5 = 2.125. Cropped: x 10.5 * 2
  // - 20 = 1, and the right edge at 41 is still inside 100, so nothing is clipped and the area is
  // only scaled.
  const row rows[] = {
      {"scaled", scaled_to({100, 50}, {200, 100}),
       R"({"id": 1, "file_name": "a.jpg", "width": 200, "height": 100, "extra": 0.10})",
       R"({"id": 5, "image_id": 1, "bbox": [21, 4, 40, 8.5], "area": 50,
   "segmentation": [[21, 4, 61, 4, 61, 12.5]], "iscrowd": 0, "category_id": 3})"},
      {"padded", placed({100, 50}, {50, 25}, {50, 50}, 0, 12, placement::padded),
       R"({"id": 1, "file_name": "a.jpg", "width": 50, "height": 50, "extra": 0.10})",
       R"({"id": 5, "image_id": 1, "bbox": [5.25, 13, 10, 2.125], "area": 3.125,
   "segmentation": [[5.25, 13, 15.25, 13, 15.25, 15.125]], "iscrowd": 0, "category_id": 3})"},
      {"cropped, inside", placed({100, 50}, {200, 100}, {100, 100}, -20, 0, placement::cropped),
       R"({"id": 1, "file_name": "a.jpg", "width": 100, "height": 100, "extra": 0.10})",
       R"({"id": 5, "image_id": 1, "bbox": [1, 4, 40, 8.5], "area": 50,
   "segmentation": [[1, 4, 41, 4, 41, 12.5]], "iscrowd": 0, "category_id": 3})"},
  };
  // This and the annotation below must match the document's text exactly, spaces included.
  // Otherwise find returns npos and replace throws.
  const std::string image_in =
      R"({"id": 1, "file_name": "a.jpg", "width": 100, "height": 50, "extra": 0.10})";
  const std::string annotation_in = R"({"id": 5, "image_id": 1, "bbox": [10.5, 2, 20, 4.25], "area": 12.5,
   "segmentation": [[10.5, 2, 30.5, 2, 30.5, 6.25]], "iscrowd": 0, "category_id": 3})";
  for (const row& r : rows) {
    std::string expected = document_text;
    expected.replace(expected.find(image_in), image_in.size(), r.image);
    expected.replace(expected.find(annotation_in), annotation_in.size(), r.annotation);
    EXPECT_EQ(rewritten(document_text, {change_of(r.geometry)}), expected) << r.name;
  }
}

// An image of 100 x 50 doubled and cut to 100 x 100 from x = 50.
TEST(CocoJson, ACropClipsWhatItCutsAndRemovesWhatItTakesAway) {
  // The crop keeps scaled x from 50 to 150, which is 25 to 75 in the source. The five annotations
  // are, in order: wholly inside, cut by the left edge, wholly outside, an all-zero box, and
  // keypoints of which one is cut away.
  std::string text = R"({"images": [{"id": 1, "file_name": "a.jpg", "width": 100, "height": 50}],
"annotations": [
{"image_id": 1, "bbox": [30, 2, 5, 5], "area": 25},
{"image_id": 1, "bbox": [20, 10, 20, 10], "area": 7, "segmentation": [[20, 10, 40, 10, 40, 20, 20, 20], [0, 0, 5, 0, 5, 5]]},
{"image_id": 1, "bbox": [0, 0, 10, 10], "area": 100},
{"image_id": 1, "bbox": [0, 0, 0, 0], "area": 0},
{"image_id": 1, "keypoints": [30, 5, 2, 10, 5, 1, 0, 0, 0], "num_keypoints": 2}
]})";
  // The cut box spans scaled x 40 to 80, so -10 to 30 after the shift, clipped to 0 to 30. Its
  // area is 30 * 20 = 600, measured on what is left, not scaled from the given 7. Its second
  // polygon lies outside and is dropped. The all-zero box stays as it is instead of moving to -50.
  // The keypoint at x = 10 lands on -30 and becomes 0, 0, 0, which lowers num_keypoints to 1.
  std::string expected = R"({"images": [{"id": 1, "file_name": "a.jpg", "width": 100, "height": 100}],
"annotations": [
{"image_id": 1, "bbox": [10, 4, 10, 10], "area": 100},
{"image_id": 1, "bbox": [0, 20, 30, 20], "area": 600, "segmentation": [[0,20,30,20,30,40,0,40]]},
{"image_id": 1, "bbox": [0, 0, 0, 0], "area": 0},
{"image_id": 1, "keypoints": [10, 10, 2, 0, 0, 0, 0, 0, 0], "num_keypoints": 1}
]})";
  coco_rewrite_counts counts;
  sample_geometry g = placed({100, 50}, {200, 100}, {100, 100}, -50, 0, placement::cropped);
  EXPECT_EQ(rewritten(text, {change_of(g)}, 1, &counts), expected);
  // Only the box at the origin counts as cropped out; its right edge lands at 20 - 50 = -30.
  EXPECT_EQ(counts.objects_cropped_out, 1u);
}

// Counts run down the columns, and size is [height, width]. Doubling turns the first column's 1
// zero and 2 ones into 2 and 4, once for each of the two new columns, and leaves 36 zeros: 2 + 4 +
// 2 + 4 + 36 = 48 = 6 x 8. A list of counts comes back as a list and a string as a string, and the
// members of the mask keep their order.
TEST(CocoJson, RleMasksKeepTheirForm) {
  // Image 4 x 3: column 0 is 0, 1, 1, the rest 0; doubled, 8 x 6.
  std::string text = R"({"images": [{"id": 1, "file_name": "a.jpg", "width": 4, "height": 3}],
"annotations": [
{"image_id": 1, "segmentation": {"size": [3, 4], "counts": [1, 2, 9]}, "area": 2, "iscrowd": 1},
{"image_id": 1, "segmentation": {"counts": "129", "size": [3, 4]}, "area": 2},
{"image_id": 1, "segmentation": {"size": [3, 4], "counts": [1, 2, 9]}, "bbox": ["x", 0, 1, 3]}
]})";
  // A string in a member after the mask is that member's, left as it
  // stands: not the mask's counts.
  std::string expected = R"({"images": [{"id": 1, "file_name": "a.jpg", "width": 8, "height": 6}],
"annotations": [
{"image_id": 1, "segmentation": {"size": [6, 8], "counts": [2,4,2,4,36]}, "area": 8, "iscrowd": 1},
{"image_id": 1, "segmentation": {"counts": "2420R1", "size": [6, 8]}, "area": 8},
{"image_id": 1, "segmentation": {"size": [6, 8], "counts": [2,4,2,4,36]}, "bbox": ["x", 0, 1, 3]}
]})";
  EXPECT_EQ(rewritten(text, {change_of(scaled_to({4, 3}, {8, 6}))}), expected);
}

TEST(CocoJson, BadRleMasksAreRefusedWithTheirPlace) {
  struct row {
    const char* segmentation;
    const char* reason;
  };
  // In the first row the counts do add up to the mask's own size, 15 = 3 x 5, so it is the
  // comparison with the image that refuses it. Faults in the counts point at the counts value, the
  // others at the start of the mask.
  const row rows[] = {
      {R"({"size": [3, 5], "counts": [15]})",
       "the RLE mask's size is 3x5 (h x w) but its image's is 3x4 (line 2, column 49)"},
      {R"({"size": [3, 4], "counts": [11]})",
       "the RLE counts do not add up to 3 x 4 (line 2, column 76)"},
      {R"({"size": [3, 4], "counts": "5p"})",
       "the RLE counts string is not one (line 2, column 76)"},
      {R"({"counts": [12]})",
       "an RLE mask without a size [h, w] and counts (line 2, column 49)"},
  };
  for (const row& r : rows) {
    std::string text =
        std::string(R"({"images": [{"id": 1, "file_name": "a.jpg", "width": 4, "height": 3}],
"annotations": [{"image_id": 1, "segmentation": )") +
        r.segmentation + "}]}";
    try {
      // The action checked below is that of rewriting, so reading accepts these masks and they are
      // examined only when they are moved.
      rewritten(text, {change_of(scaled_to({4, 3}, {8, 6}))});
      ADD_FAILURE() << "not refused: " << r.segmentation;
    } catch (const error& e) {
      EXPECT_EQ(e.action(), "rewrite annotations");
      EXPECT_EQ(e.reason(), r.reason) << r.segmentation;
    }
  }
}

TEST(CocoJson, CoordinatesTurnWithTheirPixelsWhereTheSizeIsTheStoredOne) {
  // Stored 4 x 2, turned a quarter clockwise (orientation 6): upright 2 x 4.
  struct row {
    const char* name;
    const char* declared;
    const char* bbox;
  };
  // Turned clockwise, a stored box x 0..1, y 0..2 in an image 2 high becomes x 0..2, y 0..1. A
  // document that declares the upright size already has upright coordinates, so its box stays.
  // Without a width and height the stored size is assumed.
  const row rows[] = {
      {"stored size", R"("width": 4, "height": 2)", "[0, 0, 2, 1]"},
      {"no size", R"("w": 4)", "[0, 0, 2, 1]"},
      {"upright size", R"("width": 2, "height": 4)", "[0, 0, 1, 2]"},
  };
  for (const row& r : rows) {
    std::string text = std::string(R"({"images": [{"id": 1, "file_name": "a.jpg", )") +
                       r.declared + R"(}], "annotations": [{"image_id": 1, "bbox": [0, 0, 1, 2]}]})";
    // Input and output are both the upright 2 x 4, a factor of 1, so any movement of the box comes
    // from the turn alone.
    coco_image_change change = change_of(scaled_to({2, 4}, {2, 4}));
    change.orientation = 6;
    change.stored = {4, 2};
    std::string out = rewritten(text, {change});
    EXPECT_NE(out.find(std::string("\"bbox\": ") + r.bbox), std::string::npos) << r.name << ": " << out;
  }
}

TEST(CocoJson, ImagesLeftOutGoWithTheirAnnotations) {
  std::string text = R"({"images": [ {"id": 1, "file_name": "a"}, {"id": 2, "file_name": "b"} ],
"annotations": [ {"image_id": 1, "id": 1}, {"image_id": 2, "id": 2}, {"image_id": 1, "id": 3} ]})";
  struct row {
    bool left_out[2];
    const char* expected;
  };
  // Removing an entry takes one separator with it and keeps the space inside the brackets, whether
  // the entry was first, last or in the middle. With nothing left, the array stays as an empty
  // one.
  const row rows[] = {
      {{true, false}, R"({"images": [ {"id": 2, "file_name": "b"} ],
"annotations": [ {"image_id": 2, "id": 2} ]})"},
      {{false, true}, R"({"images": [ {"id": 1, "file_name": "a"} ],
"annotations": [ {"image_id": 1, "id": 1}, {"image_id": 1, "id": 3} ]})"},
      {{true, true}, R"({"images": [ ],
"annotations": [ ]})"},
  };
  for (const row& r : rows) {
    std::vector<coco_image_change> changes(2, change_of(scaled_to({4, 4}, {4, 4})));
    changes[0].left_out = r.left_out[0];
    changes[1].left_out = r.left_out[1];
    coco_rewrite_counts counts;
    EXPECT_EQ(rewritten(text, changes, 1, &counts), r.expected);
    // Image 1 has two annotations and image 2 has one, so leaving out both gives 3.
    EXPECT_EQ(counts.annotations_left_out, (r.left_out[0] ? 2u : 0u) + (r.left_out[1] ? 1u : 0u));
  }
}

TEST(CocoJson, ThreadsWriteWhatOneThreadWrites) {
  std::string text = "{\"images\": [{\"id\": 1, \"file_name\": \"a\"}], \"annotations\": [";
  for (int i = 0; i < 9000; ++i) {
    if (i > 0) text += ",\n";
    // Every tenth box falls outside: x 95 * 0.77 - 3 = 70.15, beyond the output's width of 70.
    // Threads thus have entries to remove, and separators to mend, throughout the array.
    if (i % 10 == 0) {
      text += "{\"image_id\": 1, \"bbox\": [95, 95, 2, 2]}";
      continue;
    }
    // The fractional coordinates give products that need rounding when printed, so the text would
    // differ if threads formatted numbers differently.
    text += "{\"image_id\": 1, \"bbox\": [" + std::to_string(i % 97) + ".3, 1, 2, " +
            std::to_string(i % 13) + "], \"segmentation\": [[1.1, 2.2, 3.3, 4.4, 5.5, 60.25]]}";
  }
  text += "]}";
  std::vector<coco_image_change> changes{
      change_of(placed({100, 100}, {77, 77}, {70, 70}, -3, -4, placement::cropped))};
  coco_rewrite_counts one;
  coco_rewrite_counts four;
  std::string by_one = rewritten(text, changes, 1, &one);
  EXPECT_EQ(rewritten(text, changes, 4, &four), by_one);
  EXPECT_EQ(one.objects_cropped_out, four.objects_cropped_out);
  // Guards the test itself: equal counts would prove little if nothing had been removed.
  EXPECT_GT(one.objects_cropped_out, 0u);
}

}  // namespace
}  // namespace morvane
