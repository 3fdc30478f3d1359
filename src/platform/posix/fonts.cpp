// posix backend: installed fonts through fontconfig. May use POSIX, Linux and fontconfig headers.
#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <string>

#include "base/text.h"

namespace corvane {

namespace {

std::optional<std::filesystem::path> match_family(FcConfig* config, std::string_view family) {
  std::optional<std::filesystem::path> found;
  const std::string wanted(family);
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(wanted.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
    // Fontconfig always answers with some font; only the family asked for is that font.
    bool same_family = false;
    FcChar8* name = nullptr;
    for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
      if (iequals(reinterpret_cast<const char*>(name), wanted)) same_family = true;
    }
    int index = 0;
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    FcChar8* file = nullptr;
    if (same_family && index == 0 && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch)
      found = std::filesystem::path(reinterpret_cast<const char*>(file));
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return found;
}

}  // namespace

std::optional<std::filesystem::path> find_font_family(
    std::initializer_list<std::string_view> families) {
  // A configuration of its own for this look-up: the fonts are asked for once, at start-up.
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return std::nullopt;
  std::optional<std::filesystem::path> found;
  for (std::string_view family : families) {
    found = match_family(config, family);
    if (found) break;
  }
  FcConfigDestroy(config);
  return found;
}

std::vector<FontFace> fallback_fonts(std::string_view family,
                                     const std::vector<char32_t>& code_points) {
  std::vector<FontFace> faces;
  if (code_points.empty()) return faces;
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return faces;
  // The family, then the desktop's sans-serif choices, each font ranked first by how much of
  // the wanted characters it holds: what the desktop's own text rendering would pick.
  const std::string wanted(family);
  FcPattern* pattern = FcPatternCreate();
  if (!wanted.empty())
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(wanted.c_str()));
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  FcCharSet* needed = FcCharSetCreate();
  for (char32_t c : code_points) FcCharSetAddChar(needed, c);
  FcPatternAddCharSet(pattern, FC_CHARSET, needed);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  std::vector<char32_t> missing = code_points;
  if (FcFontSet* sorted = FcFontSort(config, pattern, FcFalse, nullptr, &result)) {
    for (int i = 0; i < sorted->nfont && !missing.empty(); ++i) {
      FcPattern* font = sorted->fonts[i];
      // Only outline fonts in the formats the rasteriser reads, without colour glyphs.
      FcBool scalable = FcFalse, colour = FcFalse, variable = FcFalse;
      FcPatternGetBool(font, FC_SCALABLE, 0, &scalable);
      FcPatternGetBool(font, FC_COLOR, 0, &colour);
      FcPatternGetBool(font, FC_VARIABLE, 0, &variable);
      FcChar8* format = nullptr;
      FcPatternGetString(font, FC_FONTFORMAT, 0, &format);
      const std::string_view format_name = format ? reinterpret_cast<const char*>(format) : "";
      if (!scalable || colour || variable || (format_name != "TrueType" && format_name != "CFF"))
        continue;
      FcChar8* file = nullptr;
      FcCharSet* charset = nullptr;
      int index = 0;
      if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch ||
          FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch)
        continue;
      FcPatternGetInteger(font, FC_INDEX, 0, &index);
      if (index < 0 || index > 0xFFFF) continue;  // a named instance of a variable font
      const auto held = std::stable_partition(missing.begin(), missing.end(), [&](char32_t c) {
        return !FcCharSetHasChar(charset, c);
      });
      if (held == missing.end()) continue;
      missing.erase(held, missing.end());
      FontFace face{std::filesystem::path(reinterpret_cast<const char*>(file)), index};
      if (std::find(faces.begin(), faces.end(), face) == faces.end()) faces.push_back(face);
    }
    FcFontSetDestroy(sorted);
  }
  FcCharSetDestroy(needed);
  FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  return faces;
}

}  // namespace corvane
