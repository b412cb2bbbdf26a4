/*
 * Turns the names and decimal texts of a run's options into typed values and back, and checks a
 * set of options against the rules they must keep. One table for the interpolations and one for
 * the fit modes serve the lookups in both directions, so a name and its enumerator are paired in a
 * single place. find_option_problem tests the rules in a fixed order and words the first broken
 * one from the caller's option_spelling; resize_options_problem runs the same tests with
 * neutral_spelling. Fractions stay whole digits over a power of ten, so that a threshold is
 * compared at the value written. Nothing here changes shared state, so the functions may be called
 * in any order.
 */
#include "rescale/resize_options.h"

#include <cmath>
#include <string>
#include <tuple>
#include <utility>

#include "rescale/image_limits.h"

namespace morvane {

namespace {

struct named_method {
  std::string_view name;
  interpolation method;
};

// The names must stay string literals: interpolation_name returns data() as a C string, which
// needs the terminating zero. An enumerator without a row here is refused by find_option_problem
// as unknown.
constexpr named_method methods[] = {
    {"linear", interpolation::linear}, {"area", interpolation::area},
    {"cubic", interpolation::cubic},   {"lanczos", interpolation::lanczos},
    {"nearest", interpolation::nearest},
};

// An enum can hold a value cast from an integer that matches no enumerator, so membership is
// tested against the table.
bool is_known(interpolation method) {
  for (const named_method& known : methods) {
    if (known.method == method) return true;
  }
  return false;
}

// The options as the library names them, whoever gave them.
const option_spelling neutral_spelling = {"the factor",        "left out",
                                          "the longest side",  "no upscaling",
                                          "the interpolation", "the quality",
                                          "",                  "the shortest side",
                                          "the output size",   "WxH",
                                          "the fit",           "the fit ",
                                          "",                  "the anchor",
                                          "the pad value",     "R,G,B",
                                          "the least visibility"};

struct named_fit {
  std::string_view name;
  fit_mode fit;
};

// String literals for the same reason as in methods. fit_choices spells the same names out by
// hand, so a new row needs a change there too.
constexpr named_fit fits[] = {{"stretch", fit_mode::stretch},
                              {"within", fit_mode::within},
                              {"pad", fit_mode::pad},
                              {"crop", fit_mode::crop}};

// For crop this gives "the fit crop" in the neutral spelling, and fit="crop" where the spelling
// puts quotes around the name.
std::string fit_text(fit_mode fit, const option_spelling& spelling) {
  return std::string(spelling.fit_before) + fit_name(fit) + spelling.fit_after;
}

// Starts a sentence as a std::string, since two C strings cannot be joined with +.
std::string named(const char* name) { return name; }

}  // namespace

const char* const fit_choices = "stretch, within, pad or crop";

std::optional<fit_mode> fit_named(std::string_view name) {
  for (const named_fit& known : fits) {
    if (known.name == name) return known.fit;
  }
  return std::nullopt;
}

// "unknown" has no row in the table, so fit_named(fit_name(fit)) gives nothing for a stray value;
// find_option_problem relies on that.
const char* fit_name(fit_mode fit) {
  for (const named_fit& known : fits) {
    if (known.fit == fit) return known.name.data();
  }
  return "unknown";
}

std::optional<anchor_point> anchor_named(std::string_view name) {
  if (name == "center") return anchor_point::center;
  if (name == "top-left") return anchor_point::top_left;
  return std::nullopt;
}

// A value that is neither enumerator also comes out as "center", so this cannot be used to tell
// whether an anchor is valid.
const char* anchor_name(anchor_point anchor) {
  return anchor == anchor_point::top_left ? "top-left" : "center";
}

// Works on the text's digits, never through a double. The exponent is applied by moving digits
// between the strings before and after the point: "1e-05" starts as "1" and "", ends as "" and
// "00001", and gives digits 1, places 5. A sign before the number is refused, and a value above 1
// such as "1.5" (digits 15, places 1) is accepted, so the caller checks the range.
std::optional<decimal_fraction> decimal_fraction_of(std::string_view text) {
  // An exponent ("1e-05", as Python writes small floats) moves the point.
  int exponent = 0;
  std::size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view power = text.substr(e + 1);
    bool negative = !power.empty() && power[0] == '-';
    if (!power.empty() && (power[0] == '-' || power[0] == '+')) power.remove_prefix(1);
    // Three digits at most keep stoi from overflowing and the loops below under a thousand steps.
    // A second "e" or a second sign is left in the power and fails the digit test.
    if (power.empty() || power.size() > 3 ||
        power.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    exponent = std::stoi(std::string(power)) * (negative ? -1 : 1);
    text = text.substr(0, e);
  }
  // Without a point, substr takes the whole text. A second point lands in the fraction, where
  // digits_only refuses it.
  std::size_t point = text.find('.');
  std::string whole(text.substr(0, point));
  std::string fraction(point == std::string_view::npos ? "" : text.substr(point + 1));
  auto digits_only = [](const std::string& part) {
    return part.find_first_not_of("0123456789") == std::string::npos;
  };
  // One side of the point may be empty, as in ".5" or "1.", but not both.
  if ((whole.empty() && fraction.empty()) || !digits_only(whole) || !digits_only(fraction)) {
    return std::nullopt;
  }
  // Each step multiplies by ten: the fraction's first digit moves to the end of the whole part, or
  // a zero does once the fraction has run out.
  for (; exponent > 0; --exponent) {
    whole += fraction.empty() ? '0' : fraction[0];
    if (!fraction.empty()) fraction.erase(0, 1);
  }
  // Each step divides by ten, moving the last whole digit to the front of the fraction, with zeros
  // once there are none left.
  for (; exponent < 0; ++exponent) {
    fraction.insert(0, 1, whole.empty() ? '0' : whole.back());
    if (!whole.empty()) whole.pop_back();
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // Leading zeros go before the length is tested, so "00.5" passes. A whole part of zeros alone
  // becomes empty and counts as 0 below.
  std::size_t first = whole.find_first_not_of('0');
  whole = first == std::string::npos ? "" : whole.substr(first);
  // Past 9 is no fraction of one; past 18 places no 64-bit fraction.
  if (whole.size() > 1 || fraction.size() > 18) return std::nullopt;
  decimal_fraction value;
  value.places = static_cast<int>(fraction.size());
  std::uint64_t unit = 1;
  for (int i = 0; i < value.places; ++i) unit *= 10;
  // Cannot overflow: with 18 places the largest value is 9 * 10^18 plus a tail below 10^18, which
  // is under 2^64.
  value.digits = (whole.empty() ? 0 : static_cast<std::uint64_t>(whole[0] - '0')) * unit;
  std::uint64_t tail = 0;
  for (char c : fraction) tail = tail * 10 + static_cast<std::uint64_t>(c - '0');
  value.digits += tail;
  return value;
}

// Cross-multiplies instead of dividing, so a part exactly at the threshold is not below it: 7 of
// 100 against 0.07 compares 7 * 100 with 7 * 100 and gives false. `whole` must be above 0, and
// `places` small enough for its power of ten to fit 64 bits, as the 18 of decimal_fraction_of is.
bool below_fraction(double part, double whole, decimal_fraction fraction) {
  std::uint64_t unit = 1;
  for (int i = 0; i < fraction.places; ++i) unit *= 10;
  // part * unit < digits * whole, exactly, where both are whole numbers
  // below 2^64: each product in 128 bits, as two 64-bit halves.
  if (part >= 0 && whole > 0 && part < 1.8e19 && whole < 1.8e19 && part == std::trunc(part) &&
      whole == std::trunc(whole)) {
    // Long multiplication on 32-bit halves. Each middle sum adds at most 2^32 - 1 to a product of
    // two halves, which still fits 64 bits, so no carry is lost. For 2^32 times 2^32 only the high
    // halves count, giving {1, 0}, that is 2^64.
    auto product = [](std::uint64_t a, std::uint64_t b) {
      std::uint64_t a_low = a & 0xffffffffu, a_high = a >> 32;
      std::uint64_t b_low = b & 0xffffffffu, b_high = b >> 32;
      std::uint64_t low = a_low * b_low;
      std::uint64_t middle1 = a_high * b_low + (low >> 32);
      std::uint64_t middle2 = a_low * b_high + (middle1 & 0xffffffffu);
      std::uint64_t high = a_high * b_high + (middle1 >> 32) + (middle2 >> 32);
      return std::pair<std::uint64_t, std::uint64_t>{high, (middle2 << 32) | (low & 0xffffffffu)};
    };
    // Pairs compare their first member first, so with the high half in front this is the order of
    // the 128-bit products.
    return product(static_cast<std::uint64_t>(part), unit) <
           product(fraction.digits, static_cast<std::uint64_t>(whole));
  }
  // Values with a fractional part, or outside the range above, are compared as rounded quotients.
  return part / whole < static_cast<double>(fraction.digits) / static_cast<double>(unit);
}

const char* const interpolation_choices = "linear, area, cubic, lanczos or nearest";

const char* interpolation_name(interpolation method) {
  for (const named_method& known : methods) {
    if (known.method == method) return known.name.data();
  }
  return "unknown";
}

std::optional<interpolation> interpolation_named(std::string_view name) {
  for (const named_method& known : methods) {
    if (known.name == name) return known.method;
  }
  return std::nullopt;
}

// Every option but quality gets the range of a side, even one that takes no whole number, so ask
// only about those that do.
whole_range range_of(rescale_option option) {
  if (option == rescale_option::quality) return {min_jpeg_quality, max_jpeg_quality};
  return {1, max_jpeg_side};
}

// Options other than quality and min_side are worded as max_side; the rule for size has its own
// sentence in find_option_problem. `whole_number` brings its own trailing space, so an empty one
// leaves no gap.
std::string range_rule(rescale_option option, const option_spelling& spelling) {
  whole_range range = range_of(option);
  const char* name = option == rescale_option::quality    ? spelling.quality
                     : option == rescale_option::min_side ? spelling.min_side
                                                          : spelling.max_side;
  return std::string(name) + " must be " + spelling.whole_number + "from " +
         std::to_string(range.low) + " to " + std::to_string(range.high);
}

std::string interpolation_rule(const option_spelling& spelling) {
  return std::string(spelling.interpolation) + " must be " + interpolation_choices;
}

// The order of the tests decides which message a caller with several mistakes sees, and later
// tests lean on earlier ones: once size and fit are known to come together, the fit is read
// without asking again. Keep both in mind when adding or moving a rule.
std::optional<option_problem> find_option_problem(const resize_options& options, bool has_factor,
                                                  const option_spelling& spelling) {
  auto within = [](rescale_option option, int value) {
    whole_range range = range_of(option);
    return value >= range.low && value <= range.high;
  };
  // False as well when no fit is given, so the rules below that need a certain fit also catch a
  // missing one.
  auto fit_is = [&](fit_mode fit) { return options.fit && *options.fit == fit; };
  auto refuse = [](rescale_option option, std::string text) {
    return option_problem{option, std::move(text)};
  };
  if (has_factor && options.size) {
    return refuse(rescale_option::resize_scale, named(spelling.resize_scale) + " must be " +
                                                    spelling.not_given + " when " +
                                                    spelling.size + " is given");
  }
  if (has_factor && options.min_side) {
    return refuse(rescale_option::resize_scale, named(spelling.resize_scale) + " must be " +
                                                    spelling.not_given + " when " +
                                                    spelling.min_side + " is given");
  }
  // max_side comes first, so it is the one reported when both sides are given beside a size.
  for (auto [side, name, option] :
       {std::tuple{options.max_side.has_value(), spelling.max_side, rescale_option::max_side},
        std::tuple{options.min_side.has_value(), spelling.min_side, rescale_option::min_side}}) {
    if (options.size && side) {
      return refuse(option, named(name) + " does not go with " + spelling.size);
    }
  }
  // Together with the next test this leaves size and fit either both given or both absent.
  if (options.fit && !options.size) {
    return refuse(rescale_option::fit, named(spelling.fit) + " needs " + spelling.size);
  }
  if (options.size && !options.fit) {
    return refuse(rescale_option::size, named(spelling.size) + " needs " + spelling.fit +
                                            ": " + fit_choices);
  }
  if (options.size) {
    whole_range range = range_of(rescale_option::size);
    if (!within(rescale_option::size, options.size->width) ||
        !within(rescale_option::size, options.size->height)) {
      return refuse(rescale_option::size,
                    named(spelling.size) + " must be " + spelling.size_form + ", each side " +
                        spelling.whole_number + "from " + std::to_string(range.low) + " to " +
                        std::to_string(range.high));
    }
    // Catches a fit cast from a number outside the enum, which fit_name turns into "unknown".
    if (!fit_named(fit_name(*options.fit))) {
      return refuse(rescale_option::fit, named(spelling.fit) + " must be " + fit_choices);
    }
  }
  if (options.min_side && !within(rescale_option::min_side, *options.min_side)) {
    return refuse(rescale_option::min_side, range_rule(rescale_option::min_side, spelling));
  }
  if (has_factor && options.max_side) {
    return option_problem{rescale_option::resize_scale,
                          std::string(spelling.resize_scale) + " must be " + spelling.not_given +
                              " when " + spelling.max_side + " is given"};
  }
  if (!has_factor && !options.max_side && !options.min_side && !options.size) {
    return option_problem{rescale_option::resize_scale,
                          std::string("give ") + spelling.resize_scale + " or " + spelling.max_side};
  }
  if (options.max_side && !within(rescale_option::max_side, *options.max_side)) {
    return option_problem{rescale_option::max_side, range_rule(rescale_option::max_side, spelling)};
  }
  // Equal sides are refused too: 640 with 640 fails, 641 with 640 passes.
  if (options.max_side && options.min_side && *options.max_side <= *options.min_side) {
    return refuse(rescale_option::max_side,
                  named(spelling.max_side) + " must be more than " + spelling.min_side);
  }
  // A run with none of these has a plain factor by now, since the test for neither came earlier;
  // there the caller chose the enlargement.
  if (!options.upscale && !options.max_side && !options.min_side && !options.size) {
    return option_problem{rescale_option::upscale,
                          std::string(spelling.no_upscale) + " needs " + spelling.max_side};
  }
  // These two fill the whole output size, which can take enlarging; within and pad can leave a
  // small image as it is.
  for (fit_mode fit : {fit_mode::stretch, fit_mode::crop}) {
    if (!options.upscale && fit_is(fit)) {
      return refuse(rescale_option::upscale,
                    named(spelling.no_upscale) + " does not go with " + fit_text(fit, spelling));
    }
  }
  if (options.anchor && !fit_is(fit_mode::pad) && !fit_is(fit_mode::crop)) {
    return refuse(rescale_option::anchor, named(spelling.anchor) + " needs " +
                                              fit_text(fit_mode::pad, spelling) + " or " +
                                              fit_text(fit_mode::crop, spelling));
  }
  // Compared with the enumerators directly, as anchor_name would pass a stray value off as
  // "center".
  if (options.anchor && *options.anchor != anchor_point::center &&
      *options.anchor != anchor_point::top_left) {
    return refuse(rescale_option::anchor, named(spelling.anchor) + " must be center or top-left");
  }
  // The values are tested before the fit, so a bad value is reported even where the fit is wrong
  // as well.
  if (options.pad_value) {
    for (int value : *options.pad_value) {
      if (value < 0 || value > 255) {
        return refuse(rescale_option::pad_value,
                      named(spelling.pad_value) + " must be " + spelling.whole_number +
                          "from 0 to 255, or three of them (" + spelling.pad_form + ")");
      }
    }
    if (!fit_is(fit_mode::pad)) {
      return refuse(rescale_option::pad_value,
                    named(spelling.pad_value) + " needs " + fit_text(fit_mode::pad, spelling));
    }
  }
  // The fraction may have been filled in by hand, so its places are not trusted: the loop stops at
  // 10^19, the largest power of ten that 64 bits hold, and the test after it refuses places
  // outside 0 to 18. Digits up to the unit pass: 1 with 0 places is 1 of 1, while 15 with 1 place
  // is more than 10 and is refused.
  if (options.min_visibility) {
    std::uint64_t unit = 1;
    for (int i = 0; i < options.min_visibility->places && i < 19; ++i) unit *= 10;
    if (options.min_visibility->places < 0 || options.min_visibility->places > 18 ||
        options.min_visibility->digits > unit) {
      return refuse(rescale_option::min_visibility,
                    named(spelling.min_visibility) + " must be from 0 to 1");
    }
    if (!fit_is(fit_mode::crop)) {
      return refuse(rescale_option::min_visibility, named(spelling.min_visibility) + " needs " +
                                                        fit_text(fit_mode::crop, spelling));
    }
  }
  if (!is_known(options.method)) {
    return option_problem{rescale_option::interpolation, interpolation_rule(spelling)};
  }
  if (!within(rescale_option::quality, options.quality)) {
    return option_problem{rescale_option::quality, range_rule(rescale_option::quality, spelling)};
  }
  return std::nullopt;
}

std::optional<std::string> resize_options_problem(const resize_options& options,
                                                  bool has_factor) {
  std::optional<option_problem> problem = find_option_problem(options, has_factor, neutral_spelling);
  if (!problem) return std::nullopt;
  return problem->text;
}

}  // namespace morvane
