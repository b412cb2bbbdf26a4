#include "rescale/check/fonts.h"

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <cctype>
#include <filesystem>
#include <system_error>

#include <windows.h>
#else
#include <fontconfig/fontconfig.h>
#endif

namespace morvane {

namespace {

// Adds `face` to `faces` unless it is there already.
void add_face(std::vector<font_face>& faces, std::set<std::pair<std::string, int>>& seen,
              font_face face) {
  if (seen.insert({face.file, face.index}).second) faces.push_back(std::move(face));
}

}  // namespace

#ifdef _WIN32

namespace {

namespace fs = std::filesystem;

// Latin, Greek, Cyrillic, Arabic and Hebrew first, then Devanagari, then
// Chinese, Japanese, Korean, then symbols; each file where installed.
constexpr const char* preferred_files[] = {
    "segoeui.ttf", "arial.ttf",   "tahoma.ttf",  "nirmala.ttf", "mangal.ttf", "msyh.ttc",
    "msyh.ttf",
    "simsun.ttc",  "yugothm.ttc", "msgothic.ttc", "meiryo.ttc", "malgun.ttf",
    "seguisym.ttf",
};

fs::path fonts_folder() {
  wchar_t windows[MAX_PATH];
  UINT length = ::GetWindowsDirectoryW(windows, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return fs::path(windows) / L"Fonts";
}

// `name` in lower case, where it is all ASCII (FreeType opens files by
// their name in the ANSI code page; ASCII is the same in every one).
bool ascii_lower(const std::wstring& name, std::string* lowered) {
  lowered->clear();
  for (wchar_t c : name) {
    if (c == 0 || c >= 0x80) return false;
    lowered->push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return true;
}

}  // namespace

std::vector<font_face> installed_font_faces() {
  std::vector<font_face> faces;
  std::set<std::pair<std::string, int>> seen;
  std::string folder;
  if (!ascii_lower(fonts_folder().wstring(), &folder) || folder.empty()) return faces;
  std::set<std::string> others;  // lower-case names, sorted
  std::error_code ec;
  for (fs::directory_iterator it(fonts_folder(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name;
    if (!ascii_lower(it->path().filename().wstring(), &name)) continue;
    std::size_t dot = name.rfind('.');
    std::string suffix = dot == std::string::npos ? "" : name.substr(dot);
    if (suffix == ".ttf" || suffix == ".ttc" || suffix == ".otf") others.insert(name);
  }
  for (const char* name : preferred_files) {
    if (others.erase(name)) add_face(faces, seen, {folder + "\\" + name, 0});
  }
  for (const std::string& name : others) add_face(faces, seen, {folder + "\\" + name, 0});
  return faces;
}

#else

namespace {

// Tried first, in this order, where installed: DejaVu for Latin, Greek and
// Cyrillic, then CJK families.
constexpr const char* preferred_families[] = {
    "DejaVu Sans",
    "Noto Sans CJK SC",
    "WenQuanYi Micro Hei",
    "WenQuanYi Zen Hei",
    "Droid Sans Fallback",
};

// Frees a fontconfig object at the end of a scope.
template <typename T, void (*destroy)(T*)>
struct fc_holder {
  T* held;
  explicit fc_holder(T* p) : held(p) {}
  ~fc_holder() {
    if (held) destroy(held);
  }
  fc_holder(const fc_holder&) = delete;
  fc_holder& operator=(const fc_holder&) = delete;
};
using pattern_holder = fc_holder<FcPattern, FcPatternDestroy>;
using font_set_holder = fc_holder<FcFontSet, FcFontSetDestroy>;

// The face a pattern names, if it names a file of an outline font.
bool face_of(FcPattern* pattern, font_face* face) {
  FcChar8* file = nullptr;
  int index = 0;
  FcBool outline = FcTrue;
  if (FcPatternGetString(pattern, FC_FILE, 0, &file) != FcResultMatch) return false;
  if (FcPatternGetInteger(pattern, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
  FcPatternGetBool(pattern, FC_OUTLINE, 0, &outline);
  if (!outline) return false;
  face->file = reinterpret_cast<const char*>(file);
  face->index = index;
  return true;
}

// The regular face of `family`, where installed: the face fontconfig
// matches for the family name, kept only when its family is that name.
void add_family(FcConfig* config, const char* family, std::vector<font_face>& faces,
                std::set<std::pair<std::string, int>>& seen) {
  pattern_holder wanted(FcNameParse(reinterpret_cast<const FcChar8*>(family)));
  if (!wanted.held) return;
  FcConfigSubstitute(config, wanted.held, FcMatchPattern);
  FcDefaultSubstitute(wanted.held);
  FcResult result = FcResultNoMatch;
  pattern_holder match(FcFontMatch(config, wanted.held, &result));
  if (!match.held) return;
  for (int i = 0;; ++i) {
    FcChar8* name = nullptr;
    if (FcPatternGetString(match.held, FC_FAMILY, i, &name) != FcResultMatch) return;
    if (FcStrCmpIgnoreCase(name, reinterpret_cast<const FcChar8*>(family)) == 0) break;
  }
  font_face face;
  if (face_of(match.held, &face)) add_face(faces, seen, face);
}

}  // namespace

std::vector<font_face> installed_font_faces() {
  std::vector<font_face> faces;
  std::set<std::pair<std::string, int>> seen;
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return faces;
  for (const char* family : preferred_families) add_family(config, family, faces, seen);
  pattern_holder sans(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
  if (sans.held) {
    FcConfigSubstitute(config, sans.held, FcMatchPattern);
    FcDefaultSubstitute(sans.held);
    FcResult result = FcResultNoMatch;
    font_set_holder sorted(FcFontSort(config, sans.held, FcFalse, nullptr, &result));
    for (int i = 0; sorted.held && i < sorted.held->nfont; ++i) {
      font_face face;
      if (face_of(sorted.held->fonts[i], &face)) add_face(faces, seen, face);
    }
  }
  FcConfigDestroy(config);
  return faces;
}

#endif

}  // namespace morvane
