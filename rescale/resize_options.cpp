#include "rescale/resize_options.h"

#include <string>

#include "rescale/image_limits.h"

namespace morvane {

namespace {

struct named_method {
  std::string_view name;
  interpolation method;
};

constexpr named_method methods[] = {
    {"linear", interpolation::linear}, {"area", interpolation::area},
    {"cubic", interpolation::cubic},   {"lanczos", interpolation::lanczos},
    {"nearest", interpolation::nearest},
};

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
                                          ""};

}  // namespace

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

whole_range range_of(rescale_option option) {
  if (option == rescale_option::quality) return {min_jpeg_quality, max_jpeg_quality};
  return {1, max_jpeg_side};
}

std::string range_rule(rescale_option option, const option_spelling& spelling) {
  whole_range range = range_of(option);
  const char* name = option == rescale_option::quality ? spelling.quality : spelling.max_side;
  return std::string(name) + " must be " + spelling.whole_number + "from " +
         std::to_string(range.low) + " to " + std::to_string(range.high);
}

std::string interpolation_rule(const option_spelling& spelling) {
  return std::string(spelling.interpolation) + " must be " + interpolation_choices;
}

std::optional<option_problem> find_option_problem(const resize_options& options, bool has_factor,
                                                  const option_spelling& spelling) {
  auto within = [](rescale_option option, int value) {
    whole_range range = range_of(option);
    return value >= range.low && value <= range.high;
  };
  if (has_factor && options.max_side) {
    return option_problem{rescale_option::resize_scale,
                          std::string(spelling.resize_scale) + " must be " + spelling.not_given +
                              " when " + spelling.max_side + " is given"};
  }
  if (!has_factor && !options.max_side) {
    return option_problem{rescale_option::resize_scale,
                          std::string("give ") + spelling.resize_scale + " or " + spelling.max_side};
  }
  if (options.max_side && !within(rescale_option::max_side, *options.max_side)) {
    return option_problem{rescale_option::max_side, range_rule(rescale_option::max_side, spelling)};
  }
  if (!options.upscale && !options.max_side) {
    return option_problem{rescale_option::upscale,
                          std::string(spelling.no_upscale) + " needs " + spelling.max_side};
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
