#include "rescale/codec/annotation.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <libxml/xmlmemory.h>

#include "rescale/error.h"
#include "tests/test_dirs.h"

namespace morvane {
namespace {

constexpr const char* declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The serialised result of rescaling `xml` as `scaling` says, without its
// XML declaration.
std::string rescaled(std::string_view xml, const coordinate_scaling& scaling) {
  annotation_tree tree = parse_annotation(xml, "a.xml");
  rescale_annotation(*tree, scaling, "a.xml");
  std::string text = serialize_annotation(*tree, "out.xml");
  EXPECT_EQ(text.rfind(declaration, 0), 0u) << text;
  text.erase(0, std::string_view(declaration).size());
  return text;
}

// The same by `factor` alone, for an image of no size that no EXIF
// orientation turns.
std::string rescaled(std::string_view xml, double factor, image_size resized = {0, 0},
                     coordinate_rule rule = coordinate_rule::truncate) {
  return rescaled(xml, {factor, {0, 0}, resized, rule});
}

std::string box(const char* xmin, const char* ymin, const char* xmax,
                const char* ymax) {
  return std::string("<bndbox><xmin>") + xmin + "</xmin><ymin>" + ymin +
         "</ymin><xmax>" + xmax + "</xmax><ymax>" + ymax + "</ymax></bndbox>";
}

TEST(RescaleAnnotation, ChangesBoxCoordinatesAndNothingElse) {
  struct {
    const char* what;
    std::string input;
    double factor;
    std::string expected;
  } cases[] = {
      {"coordinates truncate, never to -0",
       "<a><object>" + box("375", "1", "-1", "49") + "</object></a>", 0.5,
       "<a><object>" + box("187", "0", "0", "24") + "</object></a>"},
      {"text forms of one number",
       "<a><object>" + box(" 48 ", "48.0", "4.8e1", "+12.7") + "</object></a>",
       2, "<a><object>" + box("96", "96", "96", "25") + "</object></a>"},
      {"enlarging", "<a><object>" + box("333", "0", "1", "2") + "</object></a>",
       1.5, "<a><object>" + box("499", "0", "1", "3") + "</object></a>"},
      {"no objects", "<a>\n  <name>x</name>\n</a>", 0.5,
       "<a>\n  <name>x</name>\n</a>"},
      {"an object without bndbox stays, the next is rescaled",
       "<a><object><name>p</name></object><object>" + box("2", "4", "6", "8") +
           "</object></a>",
       0.5,
       "<a><object><name>p</name></object><object>" + box("1", "2", "3", "4") +
           "</object></a>"},
      {"only the first bndbox and the first of each coordinate",
       "<a><object>" + box("2", "2", "2", "2") + box("4", "4", "4", "4") +
           "</object><object><bndbox><xmin>2</xmin><xmin>2</xmin><ymin>2</ymin>"
           "<xmax>2</xmax><ymax>2</ymax></bndbox></object></a>",
       0.5,
       "<a><object>" + box("1", "1", "1", "1") + box("4", "4", "4", "4") +
           "</object><object><bndbox><xmin>1</xmin><xmin>2</xmin><ymin>1</ymin>"
           "<xmax>1</xmax><ymax>1</ymax></bndbox></object></a>"},
      {"a bndbox deeper in the object stays, but a part's is scaled as the object's",
       "<a><object><part>" + box("2", "2", "2", "2") + "</part><extra>" +
           box("2", "2", "2", "2") + "</extra></object></a>",
       0.5,
       "<a><object><part>" + box("1", "1", "1", "1") + "</part><extra>" +
           box("2", "2", "2", "2") + "</extra></object></a>"},
      {"objects below the root's children stay",
       "<a><group><object>" + box("2", "2", "2", "2") + "</object></group></a>",
       0.5,
       "<a><group><object>" + box("2", "2", "2", "2") + "</object></group></a>"},
      {"names in another letter case or a namespace stay",
       "<a xmlns:v=\"urn:v\"><Object>" + box("2", "2", "2", "2") +
           "</Object><object><BndBox><xmin>2</xmin></BndBox></object>"
           "<v:object>" + box("2", "2", "2", "2") + "</v:object></a>",
       0.5,
       "<a xmlns:v=\"urn:v\"><Object>" + box("2", "2", "2", "2") +
           "</Object><object><BndBox><xmin>2</xmin></BndBox></object>"
           "<v:object>" + box("2", "2", "2", "2") + "</v:object></a>"},
      {"a root in a default namespace: its elements are matched, another's stay",
       "<a xmlns=\"urn:voc\" xmlns:w=\"urn:w\"><object>" + box("2", "2", "2", "2") +
           "</object><w:object>" + box("2", "2", "2", "2") + "</w:object></a>",
       0.5,
       "<a xmlns=\"urn:voc\" xmlns:w=\"urn:w\"><object>" + box("1", "1", "1", "1") +
           "</object><w:object>" + box("2", "2", "2", "2") + "</w:object></a>"},
      {"a prefixed root: its namespace's elements are matched, by any prefix",
       "<v:a xmlns:v=\"urn:v\"><v:object><v:bndbox><v:xmin>2</v:xmin><v:ymin>2</v:ymin>"
       "<u:xmax xmlns:u=\"urn:v\">2</u:xmax><v:ymax>2</v:ymax></v:bndbox></v:object>"
       "<object>" + box("2", "2", "2", "2") + "</object></v:a>",
       0.5,
       "<v:a xmlns:v=\"urn:v\"><v:object><v:bndbox><v:xmin>1</v:xmin><v:ymin>1</v:ymin>"
       "<u:xmax xmlns:u=\"urn:v\">1</u:xmax><v:ymax>1</v:ymax></v:bndbox></v:object>"
       "<object>" + box("2", "2", "2", "2") + "</object></v:a>"},
      {"a box past the image edge is not clipped",
       "<a><object>" + box("-40", "-2", "9000", "9001") + "</object></a>", 0.5,
       "<a><object>" + box("-20", "-1", "4500", "4500") + "</object></a>"},
      {"products beyond 64 bits are exact integers",
       "<a><object>" + box("1e19", "-1e20", "0", "0") + "</object></a>", 1,
       "<a><object>" +
           box("10000000000000000000", "-100000000000000000000", "0", "0") +
           "</object></a>"},
      {"attributes, comments, instructions and white space are carried over",
       "<a v=\"1\"><!-- c --><?pi x?>\n\t<object k=\"z\">\n\t\t<bndbox>"
       "<xmin q=\"1\">2</xmin><ymin>2<!--n--></ymin><xmax><![CDATA[2]]></xmax>"
       "<ymax>2</ymax></bndbox>\n\t</object>\n</a>",
       0.5,
       "<a v=\"1\"><!-- c --><?pi x?>\n\t<object k=\"z\">\n\t\t<bndbox>"
       "<xmin q=\"1\">1</xmin><ymin>1<!--n--></ymin><xmax>1</xmax>"
       "<ymax>1</ymax></bndbox>\n\t</object>\n</a>"},
      {"only the text before a coordinate's first child changes",
       "<a><object><bndbox><xmin>8<b>9</b>tail</xmin><ymin>2</ymin>"
       "<xmax>2</xmax><ymax>2</ymax></bndbox></object></a>",
       0.5,
       "<a><object><bndbox><xmin>4<b>9</b>tail</xmin><ymin>1</ymin>"
       "<xmax>1</xmax><ymax>1</ymax></bndbox></object></a>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rescaled(c.input, c.factor), c.expected + "\n") << c.what;
  }
}

TEST(RescaleAnnotation, RoundingTakesTheSameProductToTheNearestInteger) {
  struct {
    std::string input;
    double factor;
    std::string expected;
  } cases[] = {
      {box("2.5", "-2.5", "-0.4", "0.49999999999999994"), 1, box("3", "-3", "0", "0")},
      {box("375", "-1", "49", " 4.8e1 "), 0.5, box("188", "-1", "25", "24")},
      {box("12.7", "333", "0", "1e20"), 2, box("25", "666", "0", "200000000000000000000")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rescaled("<a><object>" + c.input + "</object></a>", c.factor, {0, 0},
                       coordinate_rule::round),
              "<a><object>" + c.expected + "</object></a>\n")
        << c.input;
  }
}

std::string point(const char* x, const char* y) {
  return std::string("<point><x>") + x + "</x><y>" + y + "</y></point>";
}

TEST(RescaleAnnotation, ScalesThePartBoxesAndPointsOfEachObject) {
  struct {
    const char* what;
    std::string input;
    std::string expected;
  } cases[] = {
      {"the first bndbox of each part, the first of each coordinate",
       "<a><object><name>person</name>" + box("10", "10", "20", "20") +
           "<part><name>head</name>" + box("2", "4", "6", "8") + box("2", "2", "2", "2") +
           "</part><part><name>hand</name></part><part><bndbox><xmin>4</xmin><xmin>4</xmin>"
           "<ymin>4</ymin><xmax>4</xmax><ymax>4</ymax></bndbox></part></object></a>",
       "<a><object><name>person</name>" + box("5", "5", "10", "10") +
           "<part><name>head</name>" + box("1", "2", "3", "4") + box("2", "2", "2", "2") +
           "</part><part><name>hand</name></part><part><bndbox><xmin>2</xmin><xmin>4</xmin>"
           "<ymin>2</ymin><xmax>2</xmax><ymax>2</ymax></bndbox></part></object></a>"},
      {"each point, its first x and y",
       "<a><object>" + point("300", "150") + "<point><y>8</y><x>4</x><x>4</x></point></object>"
           "<object>" + point("-3", "4.8e1") + "</object></a>",
       "<a><object>" + point("150", "75") + "<point><y>4</y><x>2</x><x>4</x></point></object>"
           "<object>" + point("-1", "24") + "</object></a>"},
      {"parts and points elsewhere stay",
       "<a><part>" + box("2", "2", "2", "2") + "</part>" + point("2", "2") +
           "<object><actions>" + point("2", "2") + "</actions><part><part>" +
           box("2", "2", "2", "2") + "</part></part></object></a>",
       "<a><part>" + box("2", "2", "2", "2") + "</part>" + point("2", "2") +
           "<object><actions>" + point("2", "2") + "</actions><part><part>" +
           box("2", "2", "2", "2") + "</part></part></object></a>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rescaled(c.input, 0.5), c.expected + "\n") << c.what;
  }
}

// A 619x309 image at 0.5 comes out 309x154: rounded, its edges would be
// 310 and 155. A value that rounds to the edge (stored with float noise,
// or a fraction past it) is at the edge; one half a pixel past is outside.
TEST(RescaleAnnotation, RoundedCoordinatesFromInsideTheInputStayInsideTheOutput) {
  struct {
    coordinate_rule rule;
    std::string input;
    std::string expected;
  } cases[] = {
      {coordinate_rule::round, box("0", "308", "619", "309"), box("0", "154", "309", "154")},
      {coordinate_rule::round, box("618.9", "309.1", "-1", "-0.4"), box("309", "154", "-1", "0")},
      {coordinate_rule::round, box("619.0000000000001", "309.49", "619.5", "309.5"),
       box("309", "154", "310", "155")},
      {coordinate_rule::round, "<part>" + box("1", "1", "619", "309") + "</part>" +
                                   point("619", "309"),
       "<part>" + box("1", "1", "309", "154") + "</part>" + point("309", "154")},
      {coordinate_rule::truncate, box("619", "309", "620", "311"), box("309", "154", "310", "155")},
  };
  for (const auto& c : cases) {
    coordinate_scaling scaling{0.5, {619, 309}, {309, 154}, c.rule};
    EXPECT_EQ(rescaled("<a><object>" + c.input + "</object></a>", scaling),
              "<a><object>" + c.expected + "</object></a>\n")
        << c.input;
  }
}

// A 60x40 image as stored, a box, a part box and a point drawn on it, and
// the annotation's <size>: where the decoder turns the image, whether the
// coordinates turn with it.
TEST(RescaleAnnotation, TurnsCoordinatesWithTheImageWhereSizeSaysTheyWereDrawnOnItsStoredPixels) {
  auto annotation = [](const std::string& size, const std::string& bndbox,
                       const std::string& point) {
    return "<a>" + size + "<object>" + bndbox + "<part>" + bndbox + "</part>" + point +
           "</object></a>";
  };
  auto size = [](int w, int h) {
    return "<size><width>" + std::to_string(w) + "</width><height>" + std::to_string(h) +
           "</height></size>";
  };
  struct {
    const char* what;
    int orientation;
    std::string declared;
    image_size input;  // as decoded
    // The box expected in the output and the point, its first corner.
    const char* xmin;
    const char* ymin;
    const char* xmax;
    const char* ymax;
    const char* x;
    const char* y;
  } cases[] = {
      {"no orientation", 1, size(60, 40), {60, 40}, "5", "10", "20", "30", "5", "10"},
      {"6, the stored size", 6, size(60, 40), {40, 60}, "11", "5", "31", "20", "31", "5"},
      {"6, no size", 6, "", {40, 60}, "11", "5", "31", "20", "31", "5"},
      {"6, a size that does not read", 6, size(60, 40).replace(13, 2, "six"), {40, 60},
       "11", "5", "31", "20", "31", "5"},
      {"6, a size that is neither", 6, size(30, 20), {40, 60}, "11", "5", "31", "20", "31", "5"},
      {"6, the upright size: drawn upright", 6, size(40, 60), {40, 60},
       "5", "10", "20", "30", "5", "10"},
      {"3, sizes alike: drawn on the stored pixels", 3, size(60, 40), {60, 40},
       "41", "11", "56", "31", "56", "31"},
      {"2", 2, size(60, 40), {60, 40}, "41", "10", "56", "30", "56", "10"},
      {"4", 4, size(60, 40), {60, 40}, "5", "11", "20", "31", "5", "31"},
      {"5", 5, size(60, 40), {40, 60}, "10", "5", "30", "20", "10", "5"},
      {"7", 7, size(60, 40), {40, 60}, "11", "41", "31", "56", "31", "56"},
      {"8", 8, size(60, 40), {40, 60}, "10", "41", "30", "56", "10", "56"},
      {"an orientation out of range", 9, size(60, 40), {60, 40},
       "5", "10", "20", "30", "5", "10"},
  };
  for (const auto& c : cases) {
    coordinate_scaling scaling{1, c.input, c.input, coordinate_rule::truncate, c.orientation};
    std::string output =
        rescaled(annotation(c.declared, box("5", "10", "20", "30"), point("5", "10")), scaling);
    std::string expected_size = c.declared.empty() ? "" : size(c.input.width, c.input.height);
    EXPECT_EQ(output, annotation(expected_size, box(c.xmin, c.ymin, c.xmax, c.ymax),
                                 point(c.x, c.y)) + "\n")
        << c.what;
  }
}

TEST(RescaleAnnotation, RecordsTheRescaledImageSize) {
  std::string input =
      "<a><size><width>500</width><height>375</height><depth>3</depth></size>"
      "<object>" + box("2", "2", "2", "2") + "</object></a>";
  EXPECT_EQ(rescaled(input, 0.5, {250, 187}),
            "<a><size><width>250</width><height>187</height><depth>3</depth>"
            "</size><object>" + box("1", "1", "1", "1") + "</object></a>\n");
  EXPECT_EQ(rescaled("<a><size><depth>3</depth></size></a>", 0.5, {1, 2}),
            "<a><size><depth>3</depth></size></a>\n");
  // Every image a run writes has three channels.
  EXPECT_EQ(rescaled("<a><size><width>5</width><height>4</height><depth>1</depth>"
                     "<depth>1</depth></size></a>", 0.5, {2, 2}),
            "<a><size><width>2</width><height>2</height><depth>3</depth><depth>1</depth>"
            "</size></a>\n");
  EXPECT_EQ(rescaled("<a><size><depth/></size><depth>1</depth></a>", 0.5, {1, 2}),
            "<a><size><depth>3</depth></size><depth>1</depth></a>\n");
  EXPECT_EQ(rescaled("<a><size><width>5</width></size></a>", 0.5, {1, 2}),
            "<a><size><width>1</width></size></a>\n");
  EXPECT_EQ(rescaled("<a><part><size><width>5</width></size></part></a>", 0.5,
                     {1, 2}),
            "<a><part><size><width>5</width></size></part></a>\n");
}

TEST(RescaleAnnotation, WritesUtf8WhateverTheInputEncoding) {
  std::string latin1 =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a><name>caf\xe9"
      "</name></a>";
  EXPECT_EQ(rescaled(latin1, 0.5), "<a><name>caf\xc3\xa9</name></a>\n");
  std::string bom = "\xef\xbb\xbf<a>\r\n<name>x</name></a>";
  EXPECT_EQ(rescaled(bom, 0.5), "<a>\n<name>x</name></a>\n");
}

TEST(RescaleAnnotation, NeverLoadsExternalEntitiesOrDtds) {
  testing::scratch_dir dir;
  testing::write_text(dir / "secret.txt", "MARKER-91c3");
  testing::write_text(dir / "ext.dtd", "<!ENTITY e 'MARKER-91c3'>");
  std::string entity_url = "file://" + (dir / "secret.txt").string();
  std::string dtd_url = "file://" + (dir / "ext.dtd").string();
  std::string inputs[] = {
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"" + entity_url + "\">]><a><n>&x;</n></a>",
      "<!DOCTYPE a SYSTEM \"" + dtd_url + "\"><a><n>&e;</n></a>",
  };
  for (const std::string& input : inputs) {
    try {
      EXPECT_EQ(rescaled(input, 0.5).find("MARKER-91c3"), std::string::npos)
          << input;
    } catch (const error& e) {
      EXPECT_EQ(e.kind(), error_kind::xml) << input;
    }
  }
}

TEST(RescaleAnnotation, RefusesCoordinatesItCannotScale) {
  struct {
    std::string input;
    error_kind kind;
    const char* reason;
  } cases[] = {
      {"<a><object><bndbox><xmin>1</xmin><xmax>1</xmax><ymax>1</ymax>"
       "</bndbox></object></a>",
       error_kind::value, "<bndbox> of object 1 has no <ymin>"},
      {"<a><object/><object>" + box("", "1", "1", "1") + "</object></a>",
       error_kind::value, "<xmin> of object 2 has no text"},
      {"<a><object>" + box("1", "<b>1</b>", "1", "1") + "</object></a>",
       error_kind::value, "<ymin> of object 1 has no text"},
      {"<a><object>" + box("1", "1", "12abc", "1") + "</object></a>",
       error_kind::value, "<xmax> of object 1 is not a number: \"12abc\""},
      {"<a><object>" + box("1", "1", "1", "0x10") + "</object></a>",
       error_kind::value, "<ymax> of object 1 is not a number: \"0x10\""},
      {"<a><object>" + box("nan", "1", "1", "1") + "</object></a>",
       error_kind::value, "<xmin> of object 1 is not a number: \"nan\""},
      {"<a><object>" + box("-inf", "1", "1", "1") + "</object></a>",
       error_kind::overflow, "<xmin> of object 1 is infinite once scaled"},
      {"<a><object>" + box("1e308", "1", "1", "1") + "</object></a>",
       error_kind::overflow, "<xmin> of object 1 is infinite once scaled"},
      {"<!DOCTYPE a [<!ENTITY n \"4\">]><a><object>" + box("&n;", "1", "1", "1") +
           "</object></a>",
       error_kind::value, "<xmin> of object 1 holds an entity reference"},
      {"<a><object><part><bndbox><xmin>1</xmin></bndbox></part></object></a>",
       error_kind::value, "<bndbox> of part 1 of object 1 has no <ymin>"},
      {"<a><object/><object><part/><part>" + box("1", "x", "1", "1") + "</part></object></a>",
       error_kind::value, "<ymin> of part 2 of object 2 is not a number: \"x\""},
      {"<a><object><point><x>1</x></point></object></a>",
       error_kind::value, "point 1 of object 1 has no <y>"},
      {"<a><object>" + point("1", "1") + point("inf", "1") + "</object></a>",
       error_kind::overflow, "<x> of point 2 of object 1 is infinite once scaled"},
  };
  for (const auto& c : cases) {
    try {
      rescaled(c.input, 4);
      ADD_FAILURE() << c.reason;
    } catch (const error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.reason;
      EXPECT_EQ(e.what(), std::string("cannot rescale annotation a.xml: ") + c.reason);
    }
  }
}

// Each coordinate text and factor, end to end, to the text written in its
// place or to the reason the run stops.
TEST(RescaleAnnotation, CoordinateTextsToIntegersOrErrors) {
  struct {
    const char* text;
    double factor;
    const char* result;  // the written text, or the error's reason
  } cases[] = {
      {"48", 1, "48"},
      {" 48 ", 1, "48"},
      {"\n\t48\r\n", 1, "48"},
      {"4.8e1", 1, "48"},
      {"48.0", 0.5, "24"},
      {"+7", 1, "7"},
      {"-0.5", 1, "0"},
      {"-3", 0.5, "-1"},
      {"100", 0.57, "56"},
      {"12.7", 2, "25"},
      {"1e-400", 1, "0"},
      {"9223372036854775807", 1, "9223372036854775808"},
      {"1e19", 2, "20000000000000000000"},
      {"-1e30", 1, "-1000000000000000019884624838656"},
      {"0x1p4", 1, "<xmin> of object 1 is not a number: \"0x1p4\""},
      {"0x10", 1, "<xmin> of object 1 is not a number: \"0x10\""},
      {"12abc", 1, "<xmin> of object 1 is not a number: \"12abc\""},
      {"1,5", 1, "<xmin> of object 1 is not a number: \"1,5\""},
      {"4 8", 1, "<xmin> of object 1 is not a number: \"4 8\""},
      {"--1", 1, "<xmin> of object 1 is not a number: \"--1\""},
      {"e5", 1, "<xmin> of object 1 is not a number: \"e5\""},
      {"\xd9\xa4", 1, "<xmin> of object 1 is not a number: \"\xd9\xa4\""},
      {"nan", 1, "<xmin> of object 1 is not a number: \"nan\""},
      {"inf", 1, "<xmin> of object 1 is infinite once scaled"},
      {"1e308", 10, "<xmin> of object 1 is infinite once scaled"},
      {"   ", 1, "<xmin> of object 1 is not a number: \"   \""},
  };
  for (const auto& c : cases) {
    std::string input = "<a><object>" + box(c.text, "1", "1", "1") + "</object></a>";
    try {
      std::string output = rescaled(input, c.factor);
      std::string xmin = output.substr(0, output.find("</xmin>"));
      EXPECT_EQ(xmin.substr(xmin.find("<xmin>") + 6), c.result) << c.text;
    } catch (const error& e) {
      EXPECT_EQ(e.what(), std::string("cannot rescale annotation a.xml: ") + c.result) << c.text;
    }
  }
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::string billion_laughs() {
  std::string dtd = "<!DOCTYPE a [<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    dtd += "<!ENTITY l" + std::to_string(i) + " \"" +
           repeated("&l" + std::to_string(i - 1) + ";", 10) + "\">";
  }
  return dtd + "]><a><n>&l9;</n></a>";
}

// An element of `count` attributes, each `a<i>="<value>"`.
std::string attributes(std::size_t count, const std::string& value = "") {
  std::string tag = "<n";
  for (std::size_t i = 0; i < count; ++i) tag += " a" + std::to_string(i) + "=\"" + value + "\"";
  return tag + "/>";
}

// `text` in UTF-16LE, with its BOM.
std::string in_utf16le(const std::string& text) {
  std::string out = "\xff\xfe";
  for (char ch : text) {
    out += ch;
    out += '\0';
  }
  return out;
}

std::string quadratic_blowup() {
  return "<!DOCTYPE a [<!ENTITY e \"" + std::string(50000, 'x') + "\">]><a><n>" +
         repeated("&e;", 50000) + "</n></a>";
}

// Documents made to exhaust memory or time, or not to be documents at all:
// each is refused as malformed, for a stated reason, or written back
// without its entities expanded. libxml2 from 2.11 on refuses some of
// them itself, where older ones write them back, and words some reasons
// otherwise (`newer_refusal`).
TEST(RescaleAnnotation, SurvivesHostileDocuments) {
  struct {
    const char* what;
    std::string input;
    const char* refusal;  // the start of the reason, or nullptr if written
    const char* newer_refusal = nullptr;
  } cases[] = {
      {"billion laughs", billion_laughs(), "entity l1 refers to other entities"},
      {"quadratic blow-up", quadratic_blowup(), nullptr,
       "Maximum entity amplification factor exceeded"},
      {"a flat entity, predefined ones inside",
       "<!DOCTYPE a [<!ENTITY c \"&amp;co&#33;\">]><a><n>&c;</n></a>", nullptr},
      {"deep nesting", repeated("<a>", 100000) + repeated("</a>", 100000),
       "Excessive depth in document"},
      {"a huge text node", "<a><n>" + std::string(20 << 20, 'x') + "</n></a>", nullptr,
       "Resource limit exceeded: Text node too long"},
      {"invalid UTF-8", "<a><n>\xff\xfe\xc3</n></a>", "Input is not proper UTF-8",
       "Invalid bytes in character encoding"},
      {"bytes the declared encoding has no characters for",
       "<?xml version=\"1.0\" encoding=\"EUC-JP\"?>\n<a><n>\xff\xfe.></n></a>",
#ifdef _WIN32  // libxml2 without iconv, which knows no EUC-JP
       "Unsupported encoding EUC-JP"},
#else
       "input conversion failed", "Invalid bytes in character encoding"},
#endif
      {"200,000 attributes", "<a>" + attributes(200000) + "</a>",
       "an element has more than 256 attributes (line 1)"},
      {"256 attributes", "<a>\n" + attributes(256) + "</a>", nullptr},
      {"257 attributes, on line 2", "<a>\n" + attributes(257) + "</a>",
       "an element has more than 256 attributes (line 2)"},
      {"257 attributes in UTF-16", in_utf16le("<a>" + attributes(257) + "</a>"),
       "an element has more than 256 attributes (line 1)"},
      {"257 attributes in UTF-16, on line 2", in_utf16le("<a>\n" + attributes(257) + "</a>"),
       "an element has more than 256 attributes (line 2)"},
      {"257 attributes after a comment of two lines", "<a><!--\n\n-->" + attributes(257) + "</a>",
       "an element has more than 256 attributes (line 3)"},
      {"257 attributes quoted with '>' and '<' inside",
       "<a><n" + std::string(" b=\"<>\"") + attributes(256).substr(2) + "</a>",
       "an element has more than 256 attributes (line 1)"},
      {"'=' in values, comments and text",
       "<a><!--" + std::string(300, '=') + "-->" + std::string(300, '=') +
           attributes(2, std::string(300, '=')) + "</a>",
       nullptr},
      {"a comment of hyphens, an error every two bytes",
       "<a><!-- " + std::string(1 << 20, '-'), "Double hyphen within comment"},
  };
  for (const auto& c : cases) {
    try {
      std::string output = rescaled(c.input, 0.5);
      EXPECT_EQ(c.refusal, nullptr) << c.what;
      EXPECT_LT(output.size(), c.input.size() + 1000) << c.what;
    } catch (const error& e) {
      auto starts_with = [&](const char* text) {
        return text && e.reason().rfind(text, 0) == 0;
      };
      ASSERT_TRUE(c.refusal || c.newer_refusal) << c.what << ": " << e.what();
      EXPECT_EQ(e.kind(), error_kind::xml) << c.what;
      EXPECT_TRUE(starts_with(c.refusal) || starts_with(c.newer_refusal))
          << c.what << ": " << e.what();
    }
  }
}

TEST(RescaleAnnotation, ReadsOtherEncodingsAndWritesUtf8) {
  std::string utf16le = "\xff\xfe";  // a BOM, then each character in two bytes
  for (char ch : std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a><n>x</n></a>")) {
    utf16le += ch;
    utf16le += '\0';
  }
  EXPECT_EQ(rescaled(utf16le, 0.5), "<a><n>x</n></a>\n");
}

TEST(ParseAnnotation, MalformedXmlNamesFileLineAndColumn) {
  struct {
    const char* input;
    int line, column;
  } cases[] = {
      {"<a>\n<b></a>", 2, 8},
      {"", 1, 1},
      {"<a>", 1, 4},
      {"<a/><b/>", 1, 5},
  };
  for (const auto& c : cases) {
    try {
      parse_annotation(c.input, "a.xml");
      ADD_FAILURE() << c.input;
    } catch (const error& e) {
      EXPECT_EQ(e.kind(), error_kind::xml) << c.input;
      EXPECT_EQ(e.line(), c.line) << c.input;
      EXPECT_EQ(e.column(), c.column) << c.input;
      EXPECT_EQ(std::string(e.what()).rfind("cannot parse annotation a.xml: ", 0), 0u)
          << e.what();
    }
  }
}

// libxml2's allocator, failing every allocation while `failing` is set.
bool failing = false;
void* failing_malloc(std::size_t size) { return failing ? nullptr : std::malloc(size); }
void* failing_realloc(void* memory, std::size_t size) {
  return failing ? nullptr : std::realloc(memory, size);
}
char* failing_strdup(const char* text) { return failing ? nullptr : strdup(text); }

TEST(SerializeAnnotation, AWriterThatFailsSaysWhy) {
  annotation_tree tree = parse_annotation("<a><object/></a>", "a.xml");
  xmlFreeFunc saved_free;
  xmlMallocFunc saved_malloc;
  xmlReallocFunc saved_realloc;
  xmlStrdupFunc saved_strdup;
  xmlMemGet(&saved_free, &saved_malloc, &saved_realloc, &saved_strdup);
  xmlMemSetup(std::free, failing_malloc, failing_realloc, failing_strdup);
  failing = true;
  std::string message;
  try {
    serialize_annotation(*tree, "out.xml");
  } catch (const error& e) {
    message = e.what();
  }
  failing = false;
  xmlMemSetup(saved_free, saved_malloc, saved_realloc, saved_strdup);
  EXPECT_EQ(message, "cannot serialise annotation out.xml: the XML writer failed: out of memory");
}

}  // namespace
}  // namespace morvane
