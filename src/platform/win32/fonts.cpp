// win32 backend: installed fonts from the registry's font list and the fonts folder. May use
// Windows headers.
#include "platform/fonts.h"

#include "platform/win32/win32_util.h"

#include <shlobj.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.h"

namespace corvane {

namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kFontsKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";

struct FontEntry {
  std::string name;   // "Tahoma (TrueType)"
  std::wstring file;  // "tahoma.ttf", or a full path for fonts installed for one user
};

// Every string value of the font list of one hive.
std::vector<FontEntry> font_entries(HKEY hive) {
  std::vector<FontEntry> entries;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(hive, kFontsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return entries;
  DWORD max_name = 0, max_data = 0;
  if (::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         &max_name, &max_data, nullptr, nullptr) == ERROR_SUCCESS) {
    std::vector<wchar_t> name(max_name + 1);
    std::vector<BYTE> data(max_data + sizeof(wchar_t));
    for (DWORD index = 0;; ++index) {
      DWORD name_size = static_cast<DWORD>(name.size());
      DWORD data_size = static_cast<DWORD>(data.size());
      DWORD type = 0;
      const LONG r = ::RegEnumValueW(key, index, name.data(), &name_size, nullptr, &type,
                                     data.data(), &data_size);
      if (r == ERROR_NO_MORE_ITEMS) break;
      if (r != ERROR_SUCCESS || type != REG_SZ) continue;
      std::wstring file(reinterpret_cast<const wchar_t*>(data.data()), data_size / sizeof(wchar_t));
      while (!file.empty() && file.back() == L'\0') file.pop_back();
      entries.push_back({win32::narrow(std::wstring_view(name.data(), name_size)), file});
    }
  }
  ::RegCloseKey(key);
  return entries;
}

// The family an entry names as its first face: "Tahoma" for "Tahoma (TrueType)", "Cambria"
// for the collection "Cambria & Cambria Math (TrueType)".
std::string_view first_family(std::string_view name) {
  const auto paren = name.rfind(" (");
  if (paren != std::string_view::npos && name.ends_with(')')) name = name.substr(0, paren);
  const auto amp = name.find(" & ");
  if (amp != std::string_view::npos) name = name.substr(0, amp);
  return name;
}

// The font files of the family's link list ("SystemLink"): each entry is a file, then
// optionally the face's name and scaling factors, separated by commas.
std::vector<fs::path> linked_files(std::string_view family) {
  std::vector<fs::path> files;
  constexpr const wchar_t* kLinkKey =
      L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\FontLink\\SystemLink";
  const std::wstring name = win32::widen(family);
  DWORD size = 0;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, kLinkKey, name.c_str(), RRF_RT_REG_MULTI_SZ, nullptr,
                     nullptr, &size) != ERROR_SUCCESS ||
      size == 0)
    return files;
  std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, kLinkKey, name.c_str(), RRF_RT_REG_MULTI_SZ, nullptr,
                     data.data(), &size) != ERROR_SUCCESS)
    return files;
  for (const wchar_t* entry = data.data(); *entry; entry += std::wcslen(entry) + 1) {
    std::wstring_view text(entry);
    text = text.substr(0, text.find(L','));
    if (!text.empty()) files.emplace_back(text);
  }
  return files;
}

fs::path fonts_folder() {
  wchar_t path[MAX_PATH] = {};
  if (SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_FONTS, nullptr, SHGFP_TYPE_CURRENT, path)))
    return fs::path(path);
  return {};
}

}  // namespace

std::optional<fs::path> find_font_family(std::initializer_list<std::string_view> families) {
  // The user's own fonts first, as Windows itself looks them up.
  std::vector<FontEntry> entries = font_entries(HKEY_CURRENT_USER);
  for (FontEntry& entry : font_entries(HKEY_LOCAL_MACHINE)) entries.push_back(std::move(entry));
  const fs::path folder = fonts_folder();
  for (std::string_view family : families) {
    for (const FontEntry& entry : entries) {
      if (entry.file.empty() || !iequals(first_family(entry.name), family)) continue;
      fs::path file(entry.file);
      if (file.is_relative()) {
        if (folder.empty()) continue;
        file = folder / file;
      }
      std::error_code ec;
      if (fs::is_regular_file(file, ec)) return file;
    }
  }
  return std::nullopt;
}

std::vector<FontFace> fallback_fonts(std::string_view family,
                                     const std::vector<char32_t>& code_points) {
  std::vector<FontFace> faces;
  if (code_points.empty()) return faces;
  auto add = [&](fs::path file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return;
    // Face 0: in the system's collections the later faces differ from it only in spacing.
    FontFace face{std::move(file), 0};
    if (std::find(faces.begin(), faces.end(), face) == faces.end()) faces.push_back(face);
  };
  const fs::path folder = fonts_folder();
  for (fs::path file : linked_files(family)) {
    if (file.is_relative()) {
      if (folder.empty()) continue;
      file = folder / file;
    }
    add(std::move(file));
  }
  // Cyrillic and Greek are in both user interface fonts; then Chinese, Japanese, Korean.
  for (std::string_view other : {"Segoe UI", "Tahoma", "Microsoft YaHei", "SimSun", "Yu Gothic",
                                 "Yu Gothic Regular", "MS Gothic", "Malgun Gothic"}) {
    if (iequals(other, family)) continue;
    if (std::optional<fs::path> file = find_font_family({other})) add(std::move(*file));
  }
  return faces;
}

}  // namespace corvane
