// The contact sheet's fonts on Windows: the files of the Windows fonts
// folder.

#include "rescale/check/fonts.h"

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <windows.h>

namespace morvane {

namespace {

// Adds `face` to `faces` unless it is there already.
void add_face(std::vector<font_face>& faces, std::set<std::pair<std::string, int>>& seen,
              font_face face) {
  if (seen.insert({face.file, face.index}).second) faces.push_back(std::move(face));
}

}  // namespace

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

}  // namespace morvane
