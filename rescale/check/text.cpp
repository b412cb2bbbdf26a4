#include "rescale/check/text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <opencv2/imgproc.hpp>

#include "rescale/check/fonts.h"

namespace morvane {

namespace {

constexpr char32_t replacement_character = 0xFFFD;

// One character as set on a line: its coverage (empty for a space or a
// box), where that goes from the pen, and how far the pen moves, in 1/64
// of a pixel.
struct glyph {
  cv::Mat coverage;
  int left = 0;
  int top = 0;
  long advance = 0;
  bool box = false;
};

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }

// The installed faces, opened as characters need them, and which face
// each character was found in. One for the process, never destroyed
// (workers may still draw while the program exits); its users hold
// `mutex`, FreeType's faces being for one thread at a time.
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

  // Sets `face` to `pixel_size`, unless it is set so already (setting a
  // size can run a font's own program); false where it cannot be.
  bool size_face(FT_Face face, int pixel_size) {
    int& current = sizes_[face];
    if (current != pixel_size) {
      current = 0;
      if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixel_size)) != 0) return false;
      current = pixel_size;
    }
    return true;
  }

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
};

long box_advance(int pixel_size) { return std::max(3, pixel_size * 3 / 4) * 64L; }

// `c` at `pixel_size`, from the first face that has it; store's mutex held.
glyph load_glyph(font_store& store, char32_t c, int pixel_size) {
  glyph g;
  FT_Face face = is_control(c) ? nullptr : store.face_for(c);
  if (face && store.size_face(face, pixel_size) &&
      FT_Load_Char(face, c, FT_LOAD_RENDER | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0) {
    FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY && bitmap.num_grays == 256) {
      g.advance = slot->advance.x;
      g.left = slot->bitmap_left;
      g.top = slot->bitmap_top;
      if (bitmap.rows > 0 && bitmap.width > 0) {
        cv::Mat view(static_cast<int>(bitmap.rows), static_cast<int>(bitmap.width), CV_8UC1,
                     bitmap.buffer, static_cast<std::size_t>(bitmap.pitch));
        g.coverage = view.clone();
      }
      return g;
    }
  }
  g.box = true;
  g.advance = box_advance(pixel_size);
  return g;
}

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

std::vector<glyph> set_line(const std::u32string& text, int pixel_size) {
  font_store& store = font_store::instance();
  std::lock_guard<std::mutex> lock(store.mutex);
  std::vector<glyph> glyphs;
  glyphs.reserve(text.size());
  for (char32_t c : text) glyphs.push_back(load_glyph(store, c, pixel_size));
  return glyphs;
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

int width_of(const std::vector<glyph>& glyphs) {
  long pen = 0;
  for (const glyph& g : glyphs) pen += g.advance;
  return static_cast<int>((pen + 63) / 64);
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
  return width_of(set_line(text, pixel_size));
}

cv::Mat render_line(const std::u32string& text, int pixel_size) {
  std::vector<glyph> glyphs = set_line(text, pixel_size);
  cv::Mat line(line_height(pixel_size), width_of(glyphs), CV_8UC1, cv::Scalar(0));
  int baseline = line_baseline(pixel_size);
  long pen = 0;
  for (const glyph& g : glyphs) {
    int x = static_cast<int>((pen + 32) / 64);
    if (g.box) {
      draw_box(line, x, pixel_size);
    } else if (!g.coverage.empty()) {
      add_coverage(line, g.coverage, x + g.left, baseline - g.top);
    }
    pen += g.advance;
  }
  return line;
}

std::u32string fitted_line(const std::u32string& text, int pixel_size, int width) {
  if (line_width(text, pixel_size) <= width) return text;
  // The longest start that fits with the dots: widths grow with length.
  const std::u32string dots = U"...";
  std::size_t low = 0, high = text.size();
  while (low < high) {
    std::size_t middle = (low + high + 1) / 2;
    if (line_width(text.substr(0, middle) + dots, pixel_size) <= width) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return text.substr(0, low) + dots;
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
