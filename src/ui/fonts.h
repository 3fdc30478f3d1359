#pragma once

#include <string>

struct ImFont;
struct ImFontAtlas;

namespace corvane {

// The window's fonts, one per text size, all built into the atlas at start-up. The "bold"
// family is the same list of fonts as the proportional one, so a bold style of a size is
// that size's font.
struct FontSet {
  ImFont* section = nullptr;       // 9.7: section labels, news dates
  ImFont* small = nullptr;         // 10
  ImFont* button = nullptr;        // 10.8: buttons, the detail line, card names
  ImFont* body = nullptr;          // 11: the default
  ImFont* heading = nullptr;       // 12
  ImFont* news_heading = nullptr;  // 12.8
  std::string system_font;         // the file read for "win_regular"; empty: none found
};

// Builds the fonts into `atlas`, rasterised at size x scale: the system's "Tahoma" or else
// "Segoe UI" first when installed, then the built-in DejaVu Sans, then ImGui's own font for
// anything still missing. Needs no ImGui context, so it can run while the window opens.
FontSet build_fonts(ImFontAtlas& atlas, float scale);

}  // namespace corvane
