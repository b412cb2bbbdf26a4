#pragma once

// The contact sheet's text: lines of UTF-8 drawn with FreeType from the
// installed fonts (rescale/check/fonts.h), each character from the first
// face that has it, as a box where none has. No shaping: characters are
// set one after the other, left to right, unhinted, so that the same text
// gives the same pixels on one machine.

#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace morvane {

// `text` as code points; each byte of it that is not part of well-formed
// UTF-8 becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);

// One line of text as coverage: an 8-bit, one-channel image from 0 (none)
// to 255 (full), line_height(pixel_size) high and as wide as the line
// sets, with its baseline at line_baseline(pixel_size). `pixel_size` is
// the em in pixels (1 to 256). A character that no installed face has,
// a control character among them, is a hollow box of the size of a
// capital letter. Safe to call from any thread.
cv::Mat render_line(const std::u32string& text, int pixel_size);

// The height of render_line's image and where its baseline is, from its
// top, for `pixel_size`.
int line_height(int pixel_size);
int line_baseline(int pixel_size);

// How wide render_line's image of `text` is.
int line_width(const std::u32string& text, int pixel_size);

// `text`, or where it is wider than `width` pixels, as much of its start
// as fits followed by "...".
std::u32string fitted_line(const std::u32string& text, int pixel_size, int width);

// Draws `coverage` (as render_line gives it) in `colour` onto the 8-bit,
// three-channel `image` with its top left corner at `at`, blending by the
// coverage; what falls outside `image` is left out.
void blend_coverage(cv::Mat& image, const cv::Mat& coverage, cv::Point at,
                    const cv::Scalar& colour);

}  // namespace morvane
