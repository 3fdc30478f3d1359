// posix backend: installed fonts through fontconfig. May use POSIX, Linux and fontconfig headers.
#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>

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

}  // namespace corvane
