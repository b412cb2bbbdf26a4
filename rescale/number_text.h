#pragma once

// Numbers to and from text, as a run's files, messages and records write
// them; and an image's size as text.

#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// The plain decimal text of an integral double: digits with a leading "-"
// when negative, no fraction, no leading zeros, never "-0". Values beyond
// the 64-bit range come out as the exact integer the double holds.
std::string integer_text(double integral);

// A decimal floating-point number: optional sign, digits with an optional
// fraction (or a fraction alone) and an optional exponent, optionally
// surrounded by white space; also the words "inf", "infinity" and "nan" in
// any letter case, signed or not. Anything else (hexadecimal, trailing
// text, an empty text) gives nothing.
std::optional<double> parse_decimal(std::string_view text);

// The double a JSON number's text reads as (optional "-", digits, an
// optional fraction and exponent: "-12.5", "3e-2"), correctly rounded, as
// std::from_chars gives it; found faster for a number of at most 15
// significant digits without an exponent. 0 for text that is no number.
double json_number_value(std::string_view text);

// The shortest text that reads back as the same double, as std::to_chars
// gives it: "0.5", "2", "1e-300", "1e+05", "inf", "nan".
std::string shortest_text(double value);

// The longest text shortest_chars writes.
constexpr int shortest_chars_max = 32;

// Writes the text shortest_text gives for `value` at `first` (room for
// shortest_chars_max characters) and returns its end: the same
// characters as std::to_chars, found faster for a value that a decimal of
// at most 6 fractional digits reads back as (coordinates like 41.645).
char* shortest_chars(char* first, double value);

// "<width>x<height>", each side as integer_text writes it: "500x375".
std::string size_text(double width, double height);

}  // namespace morvane
