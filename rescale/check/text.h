#pragma once

// The contact sheet's text: lines of UTF-8 drawn with FreeType from the
// installed fonts (rescale/check/fonts.h), each character from the first
// face that has it, as a box where none has. Lines are ordered by the
// Unicode bidirectional algorithm (FriBidi) and each run of one level,
// script and face shaped by HarfBuzz, so that Arabic joins and reads
// right to left and Indic scripts take their conjuncts; glyphs are drawn
// unhinted, so that the same text gives the same pixels on one machine.

#include <string>
#include <string_view>
#include <vector>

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

// One glyph of a laid-out line: the face it comes from (its file and index
// in it, as installed_font_faces gives them; empty for a hollow box), its
// glyph index in that face, and where its origin goes from the line's
// start on the baseline (y upwards), in 1/64 of a pixel.
struct laid_glyph {
  std::string font_file;
  int face_index = 0;
  unsigned glyph = 0;
  long x = 0;
  long y = 0;
};

// The glyphs of `text` at `pixel_size` in the order they are drawn, left
// to right, as render_line draws them: characters in the visual order of
// their bidirectional levels (the paragraph's direction that of its first
// strong character), each run shaped as HarfBuzz shapes it for its face.
std::vector<laid_glyph> lay_out_line(const std::u32string& text, int pixel_size);

// The most characters a line `width` pixels wide is given to lay out:
// no character that a font draws visibly sets narrower than two pixels at
// the sizes the sheet uses, so that more could not be seen whole.
std::size_t characters_for_width(int width);

// `text`, or where it is wider than `width` pixels, as much of its start
// as fits followed by "...". Only its first characters_for_width(width)
// characters are ever laid out, so that its cost is bounded by `width`
// whatever the length of `text`.
std::u32string fitted_line(const std::u32string& text, int pixel_size, int width);

// Draws `coverage` (as render_line gives it) in `colour` onto the 8-bit,
// three-channel `image` with its top left corner at `at`, blending by the
// coverage; what falls outside `image` is left out.
void blend_coverage(cv::Mat& image, const cv::Mat& coverage, cv::Point at,
                    const cv::Scalar& colour);

}  // namespace morvane
