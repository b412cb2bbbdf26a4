#include "rescale/check/text.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fribidi.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>

#include <opencv2/imgproc.hpp>

#include "rescale/check/fonts.h"

namespace morvane {

namespace {

constexpr char32_t replacement_character = 0xFFFD;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }

// The installed faces, opened as characters need them, which face each
// character was found in, and each face's HarfBuzz font. One for the
// process, never destroyed (workers may still draw while the program
// exits); its users hold `mutex`, FreeType's faces and the fonts over them
// being for one thread at a time.
class font_store {
 public:
  static font_store& instance() {
    static font_store* store = new font_store;
    return *store;
  }

  std::mutex mutex;

  // The first face that has `c`, or null where none has.
  FT_Face face_for(char32_t c) {
    auto known = choice_.find(c);
    if (known != choice_.end()) return known->second;
    FT_Face found = nullptr;
    for (std::size_t i = 0; i < faces_.size() && !found; ++i) {
      FT_Face face = opened(i);
      if (face && FT_Get_Char_Index(face, c) != 0) found = face;
    }
    choice_.emplace(c, found);
    return found;
  }

  // `face` set to `pixel_size`, unless it is set so already (setting a
  // size can run a font's own program), and its HarfBuzz font with it;
  // null where it cannot be.
  hb_font_t* sized_font(FT_Face face, int pixel_size) {
    int& current = sizes_[face];
    hb_font_t*& font = fonts_[face];
    if (current != pixel_size) {
      current = 0;
      if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixel_size)) != 0) return nullptr;
      current = pixel_size;
      if (font) hb_ft_font_changed(font);
    }
    if (!font) {
      font = hb_ft_font_create_referenced(face);
      hb_ft_font_set_load_flags(font, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
    }
    return font;
  }

  // The file and index `face` was opened from.
  const font_face& source_of(FT_Face face) const { return sources_.at(face); }

 private:
  font_store() : faces_(installed_font_faces()), opened_(faces_.size()), tried_(faces_.size()) {
    if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
  }

  // Face i, opened on first use; null where it cannot be opened or maps
  // no Unicode characters.
  FT_Face opened(std::size_t i) {
    if (!tried_[i] && library_) {
      tried_[i] = true;
      FT_Face face = nullptr;
      if (FT_New_Face(library_, faces_[i].file.c_str(), faces_[i].index, &face) == 0) {
        if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) == 0 && FT_IS_SCALABLE(face)) {
          opened_[i] = face;
          sources_.emplace(face, faces_[i]);
        } else {
          FT_Done_Face(face);
        }
      }
    }
    return opened_[i];
  }

  FT_Library library_ = nullptr;
  std::vector<font_face> faces_;
  std::vector<FT_Face> opened_;
  std::vector<bool> tried_;
  std::map<char32_t, FT_Face> choice_;
  std::map<FT_Face, int> sizes_;
  std::map<FT_Face, hb_font_t*> fonts_;
  std::map<FT_Face, font_face> sources_;
};

long box_advance(int pixel_size) { return std::max(3, pixel_size * 3 / 4) * 64L; }

// A glyph placed on a line: a face's glyph, or a hollow box where `face`
// is null; x and y in 1/64 of a pixel, y upwards.
struct placed {
  FT_Face face = nullptr;
  unsigned glyph = 0;
  long x = 0;
  long y = 0;
};

// A stretch of text that is shaped as one: one bidirectional level, one
// script and one face (null: boxes).
struct text_run {
  std::size_t start = 0;
  std::size_t length = 0;
  FriBidiLevel level = 0;
  hb_script_t script = HB_SCRIPT_COMMON;
  FT_Face face = nullptr;
};

bool is_neutral(hb_script_t script) {
  return script == HB_SCRIPT_COMMON || script == HB_SCRIPT_INHERITED ||
         script == HB_SCRIPT_UNKNOWN;
}

// Each character's bidirectional level, the paragraph's direction that of
// its first strong character (left to right where it has none).
std::vector<FriBidiLevel> bidi_levels(const std::u32string& text) {
  std::vector<FriBidiLevel> levels(text.size(), 0);
  if (text.empty()) return levels;
  const auto* chars = reinterpret_cast<const FriBidiChar*>(text.data());
  auto length = static_cast<FriBidiStrIndex>(text.size());
  std::vector<FriBidiCharType> types(text.size());
  std::vector<FriBidiBracketType> brackets(text.size());
  fribidi_get_bidi_types(chars, length, types.data());
  fribidi_get_bracket_types(chars, length, types.data(), brackets.data());
  FriBidiParType direction = FRIBIDI_PAR_ON;
  if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), length, &direction,
                                          levels.data()) == 0) {
    std::fill(levels.begin(), levels.end(), 0);
  }
  return levels;
}

// The text cut into runs, in logical order: a new run where the level
// changes, where a character of another script follows (characters of no
// script of their own, such as spaces and marks, stay with the run), and
// where the run's face lacks the character.
std::vector<text_run> split_runs(font_store& store, const std::u32string& text,
                                 const std::vector<FriBidiLevel>& levels) {
  hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
  std::vector<text_run> runs;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    hb_script_t script = hb_unicode_script(unicode, c);
    bool missing = is_control(c);
    text_run* run = runs.empty() ? nullptr : &runs.back();
    bool joins = run && run->level == levels[i] &&
                 (is_neutral(script) || is_neutral(run->script) || script == run->script) &&
                 (missing ? !run->face
                          : run->face && FT_Get_Char_Index(run->face, c) != 0);
    if (joins) {
      ++run->length;
      if (is_neutral(run->script)) run->script = script;
      continue;
    }
    text_run next;
    next.start = i;
    next.length = 1;
    next.level = levels[i];
    next.script = script;
    next.face = missing ? nullptr : store.face_for(c);
    runs.push_back(next);
  }
  return runs;
}

// The runs in visual order (rule L2 of the bidirectional algorithm): from
// the highest level down to the lowest odd one (1 where none is odd), each
// sequence of runs at that level or above reversed.
void order_runs(std::vector<text_run>& runs) {
  int highest = 0, lowest_odd = 0;
  for (const text_run& run : runs) {
    highest = std::max(highest, int{run.level});
    if (run.level % 2 && (lowest_odd == 0 || run.level < lowest_odd)) lowest_odd = run.level;
  }
  for (int level = highest; level >= std::max(1, lowest_odd); --level) {
    for (std::size_t i = 0; i < runs.size();) {
      if (runs[i].level < level) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < runs.size() && runs[end].level >= level) ++end;
      std::reverse(runs.begin() + static_cast<std::ptrdiff_t>(i),
                   runs.begin() + static_cast<std::ptrdiff_t>(end));
      i = end;
    }
  }
}

// `text` laid out at `pixel_size`, left to right; how far the pen went in
// `advance`. The store's mutex held.
std::vector<placed> lay_out(font_store& store, const std::u32string& text, int pixel_size,
                            long* advance) {
  std::vector<text_run> runs = split_runs(store, text, bidi_levels(text));
  order_runs(runs);
  std::vector<placed> glyphs;
  long pen = 0;
  hb_buffer_t* buffer = hb_buffer_create();
  for (const text_run& run : runs) {
    hb_font_t* font = run.face ? store.sized_font(run.face, pixel_size) : nullptr;
    if (!font) {
      for (std::size_t k = 0; k < run.length; ++k) {
        glyphs.push_back({nullptr, 0, pen, 0});
        pen += box_advance(pixel_size);
      }
      continue;
    }
    hb_buffer_clear_contents(buffer);
    // The whole text as context, so that letters join across runs.
    hb_buffer_add_utf32(buffer, reinterpret_cast<const std::uint32_t*>(text.data()),
                        static_cast<int>(text.size()), static_cast<unsigned>(run.start),
                        static_cast<int>(run.length));
    hb_buffer_set_direction(buffer, run.level % 2 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    if (!is_neutral(run.script)) hb_buffer_set_script(buffer, run.script);
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(font, buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
    for (unsigned k = 0; k < count; ++k) {
      glyphs.push_back({run.face, infos[k].codepoint, pen + positions[k].x_offset,
                        static_cast<long>(positions[k].y_offset)});
      pen += positions[k].x_advance;
    }
  }
  hb_buffer_destroy(buffer);
  *advance = pen;
  return glyphs;
}

int width_of(long advance) { return static_cast<int>((std::max(0L, advance) + 63) / 64); }

// A hollow box for a character no face has, at pen position x.
void draw_box(cv::Mat& line, int x, int pixel_size) {
  int width = static_cast<int>(box_advance(pixel_size) / 64);
  int height = std::max(3, pixel_size * 7 / 10);
  int baseline = line_baseline(pixel_size);
  cv::rectangle(line, cv::Rect(x + 1, baseline - height, width - 2, height), cv::Scalar(255),
                std::max(1, pixel_size / 12));
}

// Places `coverage` at (x, y) in `line` by the larger coverage of the two.
void add_coverage(cv::Mat& line, const cv::Mat& coverage, int x, int y) {
  cv::Rect wanted(x, y, coverage.cols, coverage.rows);
  cv::Rect kept = wanted & cv::Rect(0, 0, line.cols, line.rows);
  if (kept.empty()) return;
  cv::Mat source = coverage(cv::Rect(kept.x - x, kept.y - y, kept.width, kept.height));
  cv::Mat target = line(kept);
  cv::max(target, source, target);
}

// Draws glyph `g` onto `line`; the store's mutex held, its face sized.
void draw_glyph(cv::Mat& line, const placed& g, int pixel_size) {
  int x = static_cast<int>(std::lround(g.x / 64.0));
  if (!g.face) {
    draw_box(line, x, pixel_size);
    return;
  }
  constexpr FT_Int32 flags = FT_LOAD_RENDER | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP;
  if (FT_Load_Glyph(g.face, g.glyph, flags) != 0) return;
  FT_GlyphSlot slot = g.face->glyph;
  const FT_Bitmap& bitmap = slot->bitmap;
  if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY || bitmap.num_grays != 256 || bitmap.rows == 0 ||
      bitmap.width == 0) {
    return;
  }
  cv::Mat view(static_cast<int>(bitmap.rows), static_cast<int>(bitmap.width), CV_8UC1,
               bitmap.buffer, static_cast<std::size_t>(bitmap.pitch));
  int y = static_cast<int>(std::lround(g.y / 64.0));
  add_coverage(line, view, x + slot->bitmap_left, line_baseline(pixel_size) - y - slot->bitmap_top);
}

// The length of the well-formed UTF-8 sequence that `text` starts with,
// its code point in `c`; 0 where it starts with none (a stray or cut
// sequence, an overlong form, a surrogate, past U+10FFFF).
std::size_t utf8_sequence(std::string_view text, char32_t* c) {
  unsigned char lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t lowest = 0;
  if (lead < 0x80) {
    *c = lead;
    return 1;
  } else if (lead >= 0xc2 && lead < 0xe0) {
    length = 2;
    *c = lead & 0x1f;
    lowest = 0x80;
  } else if (lead >= 0xe0 && lead < 0xf0) {
    length = 3;
    *c = lead & 0x0f;
    lowest = 0x800;
  } else if (lead >= 0xf0 && lead < 0xf5) {
    length = 4;
    *c = lead & 0x07;
    lowest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    unsigned char next = static_cast<unsigned char>(text[k]);
    if ((next & 0xc0) != 0x80) return 0;
    *c = (*c << 6) | (next & 0x3f);
  }
  if (*c < lowest || *c > 0x10ffff || (*c >= 0xd800 && *c < 0xe000)) return 0;
  return length;
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string decoded;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    std::size_t length = utf8_sequence(text.substr(i), &c);
    decoded.push_back(length ? c : replacement_character);
    i += length ? length : 1;
  }
  return decoded;
}

int line_height(int pixel_size) { return pixel_size + (pixel_size * 3 + 9) / 10; }

int line_baseline(int pixel_size) { return pixel_size; }

int line_width(const std::u32string& text, int pixel_size) {
  font_store& store = font_store::instance();
  std::lock_guard<std::mutex> lock(store.mutex);
  long advance = 0;
  lay_out(store, text, pixel_size, &advance);
  return width_of(advance);
}

std::vector<laid_glyph> lay_out_line(const std::u32string& text, int pixel_size) {
  font_store& store = font_store::instance();
  std::lock_guard<std::mutex> lock(store.mutex);
  long advance = 0;
  std::vector<laid_glyph> laid;
  for (const placed& g : lay_out(store, text, pixel_size, &advance)) {
    laid_glyph one;
    if (g.face) {
      one.font_file = store.source_of(g.face).file;
      one.face_index = store.source_of(g.face).index;
    }
    one.glyph = g.glyph;
    one.x = g.x;
    one.y = g.y;
    laid.push_back(std::move(one));
  }
  return laid;
}

cv::Mat render_line(const std::u32string& text, int pixel_size) {
  font_store& store = font_store::instance();
  std::lock_guard<std::mutex> lock(store.mutex);
  long advance = 0;
  std::vector<placed> glyphs = lay_out(store, text, pixel_size, &advance);
  cv::Mat line(line_height(pixel_size), width_of(advance), CV_8UC1, cv::Scalar(0));
  for (const placed& g : glyphs) {
    if (!g.face || store.sized_font(g.face, pixel_size)) draw_glyph(line, g, pixel_size);
  }
  return line;
}

std::size_t characters_for_width(int width) {
  return static_cast<std::size_t>(std::max(1, width / 2));
}

std::u32string fitted_line(const std::u32string& text, int pixel_size, int width) {
  // Cut before anything is laid out: what a line cannot show costs nothing.
  const std::u32string shown = text.substr(0, characters_for_width(width));
  if (shown.size() == text.size() && line_width(shown, pixel_size) <= width) return shown;
  // The longest start that fits with the dots: widths grow with length.
  const std::u32string dots = U"...";
  std::size_t low = 0, high = shown.size();
  while (low < high) {
    std::size_t middle = (low + high + 1) / 2;
    if (line_width(shown.substr(0, middle) + dots, pixel_size) <= width) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return shown.substr(0, low) + dots;
}

void blend_coverage(cv::Mat& image, const cv::Mat& coverage, cv::Point at,
                    const cv::Scalar& colour) {
  cv::Rect kept = cv::Rect(at.x, at.y, coverage.cols, coverage.rows) &
                  cv::Rect(0, 0, image.cols, image.rows);
  for (int y = kept.y; y < kept.y + kept.height; ++y) {
    const std::uint8_t* alpha = coverage.ptr<std::uint8_t>(y - at.y);
    cv::Vec3b* pixel = image.ptr<cv::Vec3b>(y);
    for (int x = kept.x; x < kept.x + kept.width; ++x) {
      int a = alpha[x - at.x];
      if (a == 0) continue;
      for (int channel = 0; channel < 3; ++channel) {
        int value = static_cast<int>(colour[channel]);
        pixel[x][channel] =
            static_cast<std::uint8_t>((pixel[x][channel] * (255 - a) + value * a + 127) / 255);
      }
    }
  }
}

}  // namespace morvane
