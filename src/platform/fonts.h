#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane {

// The file of the first installed font whose family is exactly one of `families` (tried in
// order, ASCII case ignored), regular style, face 0; none when none is installed. A
// look-alike that the font system would offer in its place does not count.
std::optional<std::filesystem::path> find_font_family(
    std::initializer_list<std::string_view> families);

// One face of an installed font file (collections hold several).
struct FontFace {
  std::filesystem::path file;
  int index = 0;
  bool operator==(const FontFace&) const = default;
};

// The installed fonts the system itself falls back to for text in `family` that needs the
// given code points, best first, without repeats: on Linux those whose character sets hold
// some of the code points not held by a font before them; on Windows the fonts linked to the
// family and the system's fonts for Chinese, Japanese and Korean, which the caller checks for
// the glyphs it needs.
std::vector<FontFace> fallback_fonts(std::string_view family, const std::vector<char32_t>& code_points);

}  // namespace corvane
