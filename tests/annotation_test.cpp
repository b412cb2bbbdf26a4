#include "rescale/annotation.h"

#include <gtest/gtest.h>

#include "rescale/error.h"
#include "tests/test_dirs.h"

namespace morvane {
namespace {

constexpr const char* declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The serialised result of rescaling `xml`, without its XML declaration.
std::string rescaled(std::string_view xml, double factor,
                     image_size resized = {0, 0},
                     coordinate_rule rule = coordinate_rule::truncate) {
  annotation_tree tree = parse_annotation(xml, "a.xml");
  rescale_annotation(*tree, factor, resized, "a.xml", rule);
  std::string text = serialize_annotation(*tree, "out.xml");
  EXPECT_EQ(text.rfind(declaration, 0), 0u) << text;
  text.erase(0, std::string_view(declaration).size());
  return text;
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
      {"a bndbox deeper in the object stays",
       "<a><object><part>" + box("2", "2", "2", "2") + "</part></object></a>",
       0.5,
       "<a><object><part>" + box("2", "2", "2", "2") + "</part></object></a>"},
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

TEST(RescaleAnnotation, RecordsTheRescaledImageSize) {
  std::string input =
      "<a><size><width>500</width><height>375</height><depth>3</depth></size>"
      "<object>" + box("2", "2", "2", "2") + "</object></a>";
  EXPECT_EQ(rescaled(input, 0.5, {250, 187}),
            "<a><size><width>250</width><height>187</height><depth>3</depth>"
            "</size><object>" + box("1", "1", "1", "1") + "</object></a>\n");
  EXPECT_EQ(rescaled("<a><size><depth>3</depth></size></a>", 0.5, {1, 2}),
            "<a><size><depth>3</depth></size></a>\n");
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

std::string quadratic_blowup() {
  return "<!DOCTYPE a [<!ENTITY e \"" + std::string(50000, 'x') + "\">]><a><n>" +
         repeated("&e;", 50000) + "</n></a>";
}

// Documents made to exhaust memory or time, or not to be documents at all:
// each is refused as malformed, for a stated reason, or written back
// without its entities expanded.
TEST(RescaleAnnotation, SurvivesHostileDocuments) {
  struct {
    const char* what;
    std::string input;
    const char* refusal;  // the start of the reason, or nullptr if written
  } cases[] = {
      {"billion laughs", billion_laughs(), "entity l1 refers to other entities"},
      {"quadratic blow-up", quadratic_blowup(), nullptr},
      {"a flat entity, predefined ones inside",
       "<!DOCTYPE a [<!ENTITY c \"&amp;co&#33;\">]><a><n>&c;</n></a>", nullptr},
      {"deep nesting", repeated("<a>", 100000) + repeated("</a>", 100000),
       "Excessive depth in document"},
      {"a huge text node", "<a><n>" + std::string(20 << 20, 'x') + "</n></a>", nullptr},
      {"invalid UTF-8", "<a><n>\xff\xfe\xc3</n></a>", "Input is not proper UTF-8"},
      {"bytes the declared encoding has no characters for",
       "<?xml version=\"1.0\" encoding=\"EUC-JP\"?>\n<a><n>\xff\xfe.></n></a>",
#ifdef _WIN32  // libxml2 without iconv, which knows no EUC-JP
       "Unsupported encoding EUC-JP"},
#else
       "input conversion failed"},
#endif
      {"a comment of hyphens, an error every two bytes",
       "<a><!-- " + std::string(1 << 20, '-'), "Double hyphen within comment"},
  };
  for (const auto& c : cases) {
    try {
      std::string output = rescaled(c.input, 0.5);
      EXPECT_EQ(c.refusal, nullptr) << c.what;
      EXPECT_LT(output.size(), c.input.size() + 1000) << c.what;
    } catch (const error& e) {
      ASSERT_NE(c.refusal, nullptr) << c.what << ": " << e.what();
      EXPECT_EQ(e.kind(), error_kind::xml) << c.what;
      EXPECT_EQ(e.reason().rfind(c.refusal, 0), 0u) << c.what << ": " << e.what();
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

}  // namespace
}  // namespace morvane
