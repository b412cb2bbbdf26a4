#pragma once

// The font files that the contact sheet's text is drawn from:
// fonts_fontconfig.cpp finds them where fontconfig is used,
// fonts_windows.cpp on Windows.

#include <string>
#include <vector>

namespace morvane {

// One face of a font file: its path as FreeType opens it, and which face
// of a collection (0 for a file of one face).
struct font_face {
  std::string file;
  int index = 0;
};

// The faces to draw text with, in the order they are tried for each
// character, the same order at each call on one machine. Where fontconfig
// is used (every platform but Windows): the faces of the preferred
// families that are installed ("DejaVu Sans" first, then CJK families),
// then every other face fontconfig knows, as it sorts them for
// "sans-serif". On Windows: the preferred files of the Windows fonts
// folder that are there, then its other font files by name. Empty where
// none is found; never fails.
std::vector<font_face> installed_font_faces();

}  // namespace morvane
