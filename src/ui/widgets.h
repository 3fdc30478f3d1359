#pragma once
// Small drawing helpers the screens share: styled text, framed boxes, buttons with icons and
// rows of buttons that wrap.

#include <imgui.h>
#include <imgui_internal.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/launcher_app.h"

namespace corvane {

// Text in a font and colour; bounded in length, wrapped at the window's edge when asked.
void styled_text(ImFont* font, ImU32 colour, std::string_view text, bool wrapped = false);
// The same in the theme's text colour.
void styled_text(ImFont* font, std::string_view text, bool wrapped = false);

inline ImTextureID texture_ref(TextureId id) {
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id));
}

// A box drawn behind its content: a fill, a border and rounded corners around whatever is
// drawn between the constructor and end(). `width` 0: as wide as the content.
class FramedBox {
 public:
  FramedBox(ImVec2 padding, float width);
  // Closes the box; its rectangle in window pixels.
  ImRect end(ImU32 fill, ImU32 border, float rounding, float border_size);

 private:
  ImDrawListSplitter splitter_;
  ImVec2 start_;
  ImVec2 padding_;
  float width_;
};

// A button at least min_size large, with its caption in `font`; an icon of icon_side pixels
// before the caption when there is a texture. True when clicked.
bool launcher_button(std::string_view label, ImFont* font, ImVec2 min_size,
                     std::optional<TextureId> icon = std::nullopt, float icon_side = 0,
                     bool enabled = true);
// The size launcher_button will take.
ImVec2 launcher_button_size(std::string_view label, ImFont* font, ImVec2 min_size,
                            std::optional<TextureId> icon, float icon_side);

// Lays out items left to right, starting a new line when the next would not fit.
class WrappingRow {
 public:
  WrappingRow();
  void place(float width);  // before each item

 private:
  float right_edge_;
  bool first_ = true;
};

}  // namespace corvane
