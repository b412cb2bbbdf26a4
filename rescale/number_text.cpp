#include "rescale/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstddef>
#include <limits>
#include <system_error>

namespace morvane {

namespace {

constexpr std::string_view white_space = " \t\n\r\v\f";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::size_t skip_digits(std::string_view text, std::size_t at) {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at;
}

// Digits, an optional fraction, an optional exponent, and nothing more.
bool is_unsigned_decimal(std::string_view text) {
  std::size_t at = skip_digits(text, 0);
  std::size_t integer_digits = at;
  std::size_t fraction_digits = 0;
  if (at < text.size() && text[at] == '.') {
    std::size_t after = skip_digits(text, at + 1);
    fraction_digits = after - at - 1;
    at = after;
  }
  if (integer_digits == 0 && fraction_digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t after = skip_digits(text, at);
    if (after == at) return false;
    at = after;
  }
  return at == text.size();
}

// Roughly the power of ten of a valid unsigned decimal: enough to tell a
// number too large for a double from one too small.
long decimal_order(std::string_view text) {
  std::size_t e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t at = e + 1;
    bool negative = text[at] == '-';
    if (text[at] == '+' || text[at] == '-') ++at;
    for (; at < text.size() && exponent < 1000000000L; ++at) {
      exponent = exponent * 10 + (text[at] - '0');
    }
    if (negative) exponent = -exponent;
  }
  std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  std::size_t first_significant = mantissa.find_first_not_of("0.");
  if (first_significant == std::string_view::npos) return 0;
  if (first_significant < point) {
    return exponent + static_cast<long>(point - first_significant);
  }
  return exponent - static_cast<long>(first_significant - point - 1);
}

}  // namespace

std::string integer_text(double integral) {
  if (integral == 0) return "0";
  char text[std::numeric_limits<double>::max_exponent10 + 8];
  auto result = std::to_chars(text, text + sizeof text, integral,
                              std::chars_format::fixed, 0);
  return std::string(text, result.ptr);
}

std::optional<double> parse_decimal(std::string_view text) {
  std::size_t first = text.find_first_not_of(white_space);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(white_space) - first + 1);

  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  double magnitude;
  if (equals_ignoring_case(text, "inf") ||
      equals_ignoring_case(text, "infinity")) {
    magnitude = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_case(text, "nan")) {
    magnitude = std::numeric_limits<double>::quiet_NaN();
  } else if (is_unsigned_decimal(text)) {
    auto result = std::from_chars(text.data(), text.data() + text.size(),
                                  magnitude, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
      // from_chars leaves the value alone on out-of-range; the digits are
      // valid, so the number rounds to infinity or to zero.
      magnitude = decimal_order(text) > 0
                      ? std::numeric_limits<double>::infinity()
                      : 0.0;
    } else if (result.ec != std::errc() ||
               result.ptr != text.data() + text.size()) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return negative ? -magnitude : magnitude;
}

double json_number_value(std::string_view text) {
  // Digits that fit a double exactly, over a power of ten that is one
  // too: the quotient, rounded once, is the nearest double.
  static constexpr double powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* at = text.data();
  const char* end = at + text.size();
  bool negative = at != end && *at == '-';
  if (negative) ++at;
  const char* first = at;
  std::uint64_t digits = 0;
  while (at != end && is_digit(*at)) digits = digits * 10 + static_cast<unsigned>(*at++ - '0');
  std::ptrdiff_t whole = at - first;
  std::ptrdiff_t fraction = 0;
  if (at != end && *at == '.') {
    const char* point = ++at;
    while (at != end && is_digit(*at)) digits = digits * 10 + static_cast<unsigned>(*at++ - '0');
    fraction = at - point;
    if (fraction == 0) at = first;  // "1." is no number
  }
  // At most 15 digits, leading zeros too: below 2^53.
  if (at == end && whole > 0 && whole + fraction <= 15) {
    double value = static_cast<double>(digits) / powers[fraction];
    return negative ? -value : value;
  }
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

namespace {

constexpr int most_fraction_digits = 6;
constexpr double fraction_scale = 1e6;  // 10^most_fraction_digits
// Below this, a product's rounding to a whole number is exact and no two
// decimals of the same digits read back as one double.
constexpr double exact_below = 2251799813685248.0;  // 2^51

int digit_count(std::uint64_t n) {
  int count = 1;
  for (; n >= 100; n /= 100) count += 2;
  return count + (n >= 10 ? 1 : 0);
}

// The length of std::to_chars's scientific form of a decimal of
// `significant` digits ("1e+05", "1.5e-07"), exponents of two digits.
int scientific_length(int significant) { return significant + (significant > 1 ? 1 : 0) + 4; }

// The text of n / 10^k, n of `digits` digits, in fixed notation at `at`,
// and its end: written from the end back.
char* fixed_text(char* at, std::uint64_t n, int k, int digits) {
  int whole = digits - k;
  char* end = at + (k == 0 ? digits : (whole > 0 ? digits : k + 1) + 1);
  char* p = end;
  for (int i = 0; i < k; ++i, n /= 10) *--p = static_cast<char>('0' + n % 10);
  if (k > 0) *--p = '.';
  if (whole <= 0) {
    *--p = '0';
    return end;
  }
  for (; n != 0; n /= 10) *--p = static_cast<char>('0' + n % 10);
  return end;
}

}  // namespace

char* shortest_chars(char* first, double value) {
  double magnitude = std::fabs(value);
  double scaled = magnitude * fraction_scale;
  if (value != 0 && scaled < exact_below) {
    // Exact below 2^51: the nearest whole number, halves up.
    std::uint64_t n = static_cast<std::uint64_t>(scaled + 0.5);
    // Where a decimal of at most 6 fractional digits reads back as the
    // value, n / 10^6 is one (the same number) and the only one; its
    // fewest fractional digits are 6 less its trailing zeros.
    if (n != 0 && static_cast<double>(n) / fraction_scale == magnitude) {
      int k = most_fraction_digits;
      while (k > 0 && n % 10 == 0) {
        n /= 10;
        --k;
      }
      int digits = digit_count(n);
      int trailing_zeros = 0;
      for (std::uint64_t m = n; m % 10 == 0; m /= 10) ++trailing_zeros;
      int fixed = k == 0 ? digits : std::max(digits, k + 1) + 1;
      // As fixed notation it is the shortest text unless the scientific
      // form is shorter, which to_chars then takes.
      if (fixed <= scientific_length(digits - trailing_zeros)) {
        char* at = first;
        if (std::signbit(value)) *at++ = '-';
        return fixed_text(at, n, k, digits);
      }
    }
  }
  return std::to_chars(first, first + shortest_chars_max, value).ptr;
}

std::string shortest_text(double value) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end);
}

std::string size_text(double width, double height) {
  return integer_text(width) + "x" + integer_text(height);
}

}  // namespace morvane
