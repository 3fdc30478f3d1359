#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ImDrawData;
struct ImFont;
struct ImFontAtlas;

namespace corvane {

// The window's fonts, one per text size, all built into the atlas. The "bold" family is the
// same list of fonts as the proportional one, so a bold style of a size is that size's font.
struct FontSet {
  ImFont* section = nullptr;       // 9.7: section labels, news dates
  ImFont* small = nullptr;         // 10
  ImFont* button = nullptr;        // 10.8: buttons, the detail line, card names
  ImFont* body = nullptr;          // 11: the default
  ImFont* heading = nullptr;       // 12
  ImFont* news_heading = nullptr;  // 12.8
  std::string system_font;         // the file read for "win_regular"; empty: none found
  std::vector<std::string> fallback_fonts;  // the files that supply glyphs none of those have
  // The font files' bytes the atlas's input refers to: released once the atlas's input is
  // cleared (ImFontAtlas::ClearInputData), when the atlas has been uploaded.
  std::shared_ptr<const void> files;
};

// Builds the fonts into `atlas`, rasterised at size x scale: the system's "Tahoma" or else
// "Segoe UI" first when installed, then the built-in DejaVu Sans, then the system's fallback
// fonts for what `extra` asks beyond the fixed ranges (Latin, Latin Extended-A, General
// Punctuation) that neither has, then ImGui's own font. Needs no ImGui context, so it can run
// while the window opens.
FontSet build_fonts(ImFontAtlas& atlas, float scale, const std::vector<char32_t>& extra = {});

// Text about to be drawn (UTF-8). Its characters beyond the fixed ranges are asked of the
// next font build; an attached draw record lists it. UI thread only.
void note_drawn_text(std::string_view text);
// Every character asked for so far beyond the fixed ranges (sorted), when some of them are
// new since the last call; otherwise none.
std::optional<std::vector<char32_t>> take_new_glyph_demand();
// A new window starts with the fixed ranges only.
void forget_glyph_demand();

// How many characters `draw_data` shows with a font's replacement glyph, which stands in for
// characters no font of the atlas has (and for U+FFFD itself).
int replacement_glyphs_drawn(const ImDrawData& draw_data, const ImFontAtlas& atlas);

}  // namespace corvane
