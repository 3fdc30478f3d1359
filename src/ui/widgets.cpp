/*
 * Builds the screens' text, boxes and buttons from ImGui calls, restoring the fonts, colours and
 * wrap positions it pushes. Sizes are worked out apart from drawing, so a caller can place a
 * button before it exists: launcher_button_size gives the width that WrappingRow::place needs, and
 * launcher_button uses the same size. A FramedBox spans calls: it changes the window's draw list
 * and groups from its constructor until end(), which must be called once, in the same window.
 */
#include "ui/widgets.h"

#include <imgui_internal.h>

#include <algorithm>

#include "app/screen_decisions.h"
#include "ui/fonts.h"

namespace corvane {

void styled_text(ImFont* font, ImU32 colour, std::string_view text, bool wrapped) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  styled_text(font, text, wrapped);
  ImGui::PopStyleColor();
}

void styled_text(ImFont* font, std::string_view text, bool wrapped) {
  const std::string bounded = bounded_text(text);
  note_drawn_text(bounded);
  // A null font keeps the current one.
  if (font) ImGui::PushFont(font);
  // Wraps at the window's edge, in place of a wrap position set by an enclosing FramedBox. Text
  // not marked as wrapped still follows the box's position.
  if (wrapped) ImGui::PushTextWrapPos(0.0f);
  // The end is passed explicitly, so the text is drawn by length.
  ImGui::TextUnformatted(bounded.data(), bounded.data() + bounded.size());
  if (wrapped) ImGui::PopTextWrapPos();
  if (font) ImGui::PopFont();
}

FramedBox::FramedBox(ImVec2 padding, float width) : padding_(padding), width_(width) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The box's size is known only once its content is drawn. The content goes to channel 1, and
  // end() puts the fill and border in channel 0, which Merge places underneath.
  splitter_.Split(draw, 2);
  splitter_.SetCurrentChannel(draw, 1);
  start_ = ImGui::GetCursorScreenPos();
  // The outer group makes the box one item for the layout; the inner one measures the content.
  ImGui::BeginGroup();
  ImGui::SetCursorScreenPos(ImVec2(start_.x + padding.x, start_.y + padding.y));
  ImGui::BeginGroup();
  // The cursor already stands inside the left margin: a width of 196 with margins of 10 leaves 176
  // for text.
  if (width_ > 0) ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width_ - 2 * padding.x);
}

ImRect FramedBox::end(ImU32 fill, ImU32 border, float rounding, float border_size) {
  if (width_ > 0) ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const ImVec2 inner_max = ImGui::GetItemRectMax();
  ImVec2 max(inner_max.x + padding_.x, inner_max.y + padding_.y);
  // A fixed width holds even if the content is wider.
  if (width_ > 0) max.x = start_.x + width_;
  ImGui::SetCursorScreenPos(start_);
  // Covers the margins too, so the outer group takes the whole box: from (100, 50) to content
  // ending at (200, 80), margins of 8 and 6 give 108 x 36.
  ImGui::Dummy(ImVec2(max.x - start_.x, max.y - start_.y));
  ImGui::EndGroup();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  splitter_.SetCurrentChannel(draw, 0);
  draw->AddRectFilled(start_, max, fill, rounding);
  // ImGui draws the line half a pixel inside the rectangle: a 1 px border covers the box's
  // outermost pixels exactly.
  if (border_size > 0) draw->AddRect(start_, max, border, rounding, 0, border_size);
  splitter_.Merge(draw);
  return ImRect(start_, max);
}

ImVec2 launcher_button_size(std::string_view label, ImFont* font, ImVec2 min_size,
                            std::optional<TextureId> icon, float icon_side) {
  const ImGuiStyle& style = ImGui::GetStyle();
  if (font) ImGui::PushFont(font);
  const ImVec2 text = ImGui::CalcTextSize(label.data(), label.data() + label.size());
  if (font) ImGui::PopFont();
  float width = text.x + style.FramePadding.x * 2;
  // A caption of 60 x 13 with an icon of 16, frame padding 4 x 3 and inner spacing 4 gives 88 x
  // 22; a minimum height of 26 then raises it to 26.
  float height = std::max(text.y, icon ? icon_side : 0.0f) + style.FramePadding.y * 2;
  if (icon) width += icon_side + style.ItemInnerSpacing.x;
  return ImVec2(std::max(width, min_size.x), std::max(height, min_size.y));
}

bool launcher_button(std::string_view label, ImFont* font, ImVec2 min_size,
                     std::optional<TextureId> icon, float icon_side, bool enabled) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 size = launcher_button_size(label, font, min_size, icon, icon_side);
  note_drawn_text(label);
  // ImGui shows nothing of a label that starts with "##"; the caption is drawn by hand below. The
  // label is still the identity, so two buttons in one window need different labels.
  const std::string id = "##" + std::string(label);
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::Button(id.c_str(), size);
  if (!enabled) ImGui::EndDisabled();
  const ImVec2 min = ImGui::GetItemRectMin();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (font) ImGui::PushFont(font);
  const ImVec2 text = ImGui::CalcTextSize(label.data(), label.data() + label.size());
  float content = text.x + (icon ? icon_side + style.ItemInnerSpacing.x : 0.0f);
  float x = min.x + (size.x - content) * 0.5f;
  if (icon) {
    const float y = min.y + (size.y - icon_side) * 0.5f;
    draw->AddImage(texture_ref(*icon), ImVec2(x, y), ImVec2(x + icon_side, y + icon_side));
    x += icon_side + style.ItemInnerSpacing.x;
  }
  // Drawn after EndDisabled, so a disabled caption gets the disabled colour without ImGui's
  // dimming on top. Draw list calls submit no item: the button stays the last item for the caller.
  ImU32 colour = ImGui::GetColorU32(enabled ? ImGuiCol_Text : ImGuiCol_TextDisabled);
  draw->AddText(ImVec2(x, min.y + (size.y - text.y) * 0.5f), colour, label.data(),
                label.data() + label.size());
  if (font) ImGui::PopFont();
  return clicked && enabled;
}

// The edge is fixed here, so the row has to be created where its first item will stand.
WrappingRow::WrappingRow()
    : right_edge_(ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x) {}

void WrappingRow::place(float width) {
  if (first_) {
    first_ = false;
    return;
  }
  ImGui::SameLine();
  // With the edge at 400 and the cursor at 330, a width of 70 stays and 80 wraps. The first item
  // is not tested, so one that is too wide does not leave an empty line.
  if (ImGui::GetCursorScreenPos().x + width > right_edge_) ImGui::NewLine();
}

}  // namespace corvane
