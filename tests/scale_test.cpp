/*
 * Tests of the number helpers: products cut or rounded to whole values, whole values as text, and
 * text read back as doubles. Tables of hand-worked cases pin down the edges, among them ties,
 * signed zero, overflow and NaN. The last two tests instead hold the helpers to std::to_chars and
 * std::from_chars, over fixed rows and then 300000 rounds of generated input. The generators have
 * fixed seeds, so a failing run repeats.
 */
#include "rescale/scale.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "rescale/number_text.h"

namespace morvane {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Truncation works on the product as a double holds it: 100 x 0.57 comes to just under 57 and
// gives 56. -3 x 0.5 is -1.5 and gives -1, where a floor would give -2.
TEST(TruncatedProduct, TruncatesTowardZeroNeverRounds) {
  struct {
    double value, factor, expected;
  } cases[] = {
      {500, 0.5, 250}, {375, 0.5, 187}, {333, 1.5, 499}, {49, 0.5, 24},
      {12.7, 2, 25},   {-3, 0.5, -1},   {1, 0.5, 0},     {100, 0.57, 56},
      {7, 1, 7},       {2, 2, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncated_product(c.value, c.factor), c.expected)
        << c.value << " x " << c.factor;
  }
  EXPECT_TRUE(std::isinf(truncated_product(inf, 0.5)));
  EXPECT_TRUE(std::isinf(truncated_product(1e300, 1e300)));
  EXPECT_TRUE(std::isnan(truncated_product(std::nan(""), 0.5)));
}

// 0.49999999999999994 catches rounding done as floor(x + 0.5), since that sum itself rounds up to
// 1. The literal 9007199254740993.0 is 2^53 + 1, which no double holds, so the value passed in is
// already 9007199254740992.
TEST(RoundedProduct, RoundsHalvesAwayFromZero) {
  struct {
    double value, factor, expected;
  } cases[] = {
      {2.5, 1, 3},  {-2.5, 1, -3}, {-0.4, 1, 0}, {0.49999999999999994, 1, 0},
      {375, 0.5, 188}, {-1, 0.5, -1}, {49, 0.5, 25}, {12.7, 2, 25}, {0.5, 1, 1},
      {1.4999, 1, 1},  {-0.5, 1, -1}, {-0.49999999999999994, 1, 0},
      {4503599627370495.5, 1, 4503599627370496}, {9007199254740993.0, 1, 9007199254740992},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rounded_product(c.value, c.factor), c.expected) << c.value << " x " << c.factor;
  }
  // The table's == takes -0 and 0 as equal; the text shows that no minus sign is left.
  EXPECT_EQ(integer_text(rounded_product(-0.4, 1)), "0");
  EXPECT_TRUE(std::isinf(rounded_product(inf, 0.5)));
  EXPECT_TRUE(std::isnan(rounded_product(std::nan(""), 0.5)));
}

// The expected text is the exact value of the nearest double, not the literal's digits: 1e23 is
// stored as 99999999999999991611392. Several rows lie past the 64-bit integer range.
TEST(IntegerText, PlainDecimalExactAtAnyMagnitude) {
  struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {187, "187"},
      {-1, "-1"},
      {9223372036854775807.0, "9223372036854775808"},
      {9223372036854777856.0, "9223372036854777856"},
      {-18446744073709551616.0, "-18446744073709551616"},
      {1e20, "100000000000000000000"},
      {1e23, "99999999999999991611392"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(integer_text(c.value), c.text) << c.text;
  }
  EXPECT_EQ(integer_text(truncated_product(-1, 0.5)), "0");
}

TEST(ParseDecimal, AcceptsDecimalNumbersOnly) {
  struct {
    const char* text;
    double value;
  } numbers[] = {
      {"48", 48},       {" 48 ", 48},   {"\t48\r\n", 48}, {"48.0", 48},
      {"4.8e1", 48},    {"480E-1", 48}, {"+7", 7},        {"-0.5", -0.5},
      {".5", 0.5},      {"5.", 5},      {"007", 7},       {"1e400", inf},
      {"-1e400", -inf}, {"1e-400", 0},  {"inf", inf},     {"-Infinity", -inf},
      {"INF", inf},     {"1e+2", 100},
  };
  for (const auto& c : numbers) {
    std::optional<double> parsed = parse_decimal(c.text);
    // Stops the test here on an empty result, which the next line must not dereference.
    ASSERT_TRUE(parsed) << '"' << c.text << '"';
    EXPECT_EQ(*parsed, c.value) << '"' << c.text << '"';
  }
  // NaN is unequal to itself, so these texts cannot go in the table above.
  for (const char* text : {"nan", "NaN", "-nan", "+NAN"}) {
    std::optional<double> parsed = parse_decimal(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_TRUE(std::isnan(*parsed)) << text;
  }
  for (const char* text :
       {"", " ", "0x10", "0x1p4", "12abc", "1_000", "e5", ".", "+", "-",
        "1e", "1e+", "nan(1)", "in f", "--1", "+-1", "1.2.3", "1 2", "infinit",
        "١٢"}) {
    EXPECT_FALSE(parse_decimal(text)) << '"' << text << '"';
  }
}

// Rows sit on both sides of the switch in notation: 100000 is shorter as 1e+05, while 10000 ties
// with 1e+04 and stays plain.
TEST(ShortestChars, WritesWhatToCharsWrites) {
  auto check = [](double value) {
    char ours[shortest_chars_max];
    char theirs[64];
    // The function is given no end pointer, so the buffer must have shortest_chars_max bytes. No
    // terminator is relied on: the returned end bounds the text.
    char* our_end = shortest_chars(ours, value);
    char* their_end = std::to_chars(theirs, theirs + sizeof theirs, value).ptr;
    return std::string(ours, our_end) == std::string(theirs, their_end);
  };
  const double rows[] = {0,      -0.0,    1,        -1,     0.5,        41.645,   100000,
                         1e5 + 1, 10000,  1e15,     123456789012345.0, 0.0001, 0.00012, 0.001,
                         0.1,    1e-7,    5e-324,   1e300,  inf,        -inf,     std::nan(""),
                         9.999999999999999, 99.99999999999999, 0.30000000000000004,
                         2251799813685248.0, 4503599627370497.0, 1.5e-5, 320.5, -0.25};
  for (double value : rows) EXPECT_TRUE(check(value)) << value;
  // Coordinates of two decimals moved by usual ratios, and random bits.
  std::mt19937_64 random(7);
  const double ratios[] = {0.5, 0.8, 1.28, 1333.0 / 800, 0.3, 640.0 / 427, 1};
  int failures = 0;
  for (int i = 0; i < 300000; ++i) {
    double coordinate = static_cast<double>(random() % 200000) / 100 - 500;
    // 7 ratios and 3 offsets share no factor, so the loop goes through all 21 pairs.
    double value = coordinate * ratios[i % 7] + static_cast<double>(i % 3) * 80;
    std::uint64_t bits = random();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    if (!check(value) || !check(any) || !check(static_cast<double>(random() % 100000000))) {
      ++failures;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(JsonNumberValue, ReadsWhatFromCharsReads) {
  auto check = [](const std::string& text) {
    // from_chars leaves its target alone when it fails, so 0 is what "abc", "" and the
    // out-of-range 1e400 must give.
    double theirs = 0;
    std::from_chars(text.data(), text.data() + text.size(), theirs);
    double ours = json_number_value(text);
    return std::memcmp(&ours, &theirs, sizeof ours) == 0;  // -0 apart from 0
  };
  const char* rows[] = {"0", "-0", "-0.0", "7", "41.645", "0.1", "0.30000000000000004",
                        "123456789012345", "1234567890123456", "12345678901234567890",
                        "0.000000000000000000000123", "0.0000000000000000000000001",
                        "9007199254740993", "1e5", "-2.5E-3", "100000000000000000000000",
                        "66.63199999999999", "5e-324", "1.7976931348623157e308", "1e400",
                        "-", "", "abc"};
  for (const char* text : rows) EXPECT_TRUE(check(text)) << '"' << text << '"';
  std::mt19937_64 random(11);
  int failures = 0;
  for (int i = 0; i < 300000; ++i) {
    // The random shift varies the length, from one digit to twenty; unshifted values would nearly
    // all have 19 or 20.
    std::uint64_t digits = random() >> (random() % 64);
    std::string text = std::to_string(digits);
    std::size_t point = random() % (text.size() + 1);
    // `point` counts the digits after the point: 1 turns 1234 into 123.4, 0 gives "1234.", and the
    // full length leaves the number whole.
    if (point < text.size()) text.insert(text.size() - point, ".");
    if (text[0] == '.') text.insert(0, "0");
    if (i % 2) text.insert(0, "-");
    if (!check(text)) ++failures;
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace morvane
