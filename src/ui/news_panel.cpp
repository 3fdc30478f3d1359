#include <imgui.h>

#include <algorithm>
#include <string>

#include "app/screen_decisions.h"
#include "support/links/web_links.h"
#include "ui/draw_record.h"
#include "ui/fonts.h"
#include "ui/screen_parts.h"
#include "ui/widgets.h"

namespace corvane {

namespace {

constexpr ImU32 kGrey = IM_COL32(100, 116, 139, 255);

std::optional<TextureId> thumbnail_for(const LauncherApp& app, const NewsItem& item) {
  // An empty address gets the default picture whatever the map holds. The result can itself be
  // empty; news_row then leaves the thumbnail's space blank.
  auto found = app.textures.news_thumbnails.find(item.image_url);
  if (!item.image_url.empty() && found != app.textures.news_thumbnails.end()) return found->second;
  return app.textures.news_default_thumb;
}

// Text centred in the column: each wrapped line on its own, in the middle of `width`.
void centred_lines(ImFont* font, ImU32 colour, const std::string& text, float width) {
  note_drawn_text(text);
  ImGui::PushFont(font);
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  const float left = ImGui::GetCursorPosX();
  while (begin < end) {
    const char* line_end = font->CalcWordWrapPositionA(1.0f, begin, end, width);
    if (line_end == begin) line_end = begin + 1;
    const char* printed_end = line_end;
    while (printed_end > begin && (printed_end[-1] == ' ' || printed_end[-1] == '\n'))
      --printed_end;
    const float line_width = ImGui::CalcTextSize(begin, printed_end).x;
    ImGui::SetCursorPosX(left + std::max(0.0f, (width - line_width) * 0.5f));
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(begin, printed_end);
    ImGui::PopStyleColor();
    begin = line_end;
    while (begin < end && (*begin == ' ' || *begin == '\n')) ++begin;
  }
  ImGui::PopFont();
}

void news_row(ScreenContext& c, const NewsItem& item, std::size_t index) {
  const float width = ImGui::GetContentRegionAvail().x;
  const float thumb_w = c.px(56), thumb_h = c.px(42);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(c.px(10), c.px(2)));
  FramedBox frame(ImVec2(0, 0), width);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(thumb_w, thumb_h));
  if (std::optional<TextureId> tex = thumbnail_for(c.app, item))
    ImGui::GetWindowDrawList()->AddImageRounded(
        texture_ref(*tex), at, ImVec2(at.x + thumb_w, at.y + thumb_h), ImVec2(0, 0), ImVec2(1, 1),
        IM_COL32_WHITE, c.px(5));
  record_last_item("news_thumb_" + std::to_string(index));
  ImGui::SameLine();
  // The 10 matches the item spacing pushed above, which SameLine uses as its gap: a row 358 wide
  // at scale 1 leaves 358 - 56 - 10 = 292 for the text.
  const float column = std::max(1.0f, width - thumb_w - c.px(10));
  ImGui::BeginGroup();
  const std::string title = bounded_text(item.title, 2048);
  centred_lines(c.fonts.body, ImGui::GetColorU32(ImGuiCol_Text), title, column);
  // ImGui answers for the last item, here the title's last printed line, so ask before the date is
  // drawn.
  const bool title_clicked = ImGui::IsItemClicked();
  if (!item.date.empty())
    centred_lines(c.fonts.section, kGrey, bounded_text(item.date, 256), column);
  ImGui::EndGroup();
  const ImRect rect =
      frame.end(IM_COL32(241, 245, 249, 255), IM_COL32(226, 232, 240, 255), c.px(2), c.px(1));
  ImGui::PopStyleVar();
  record_drawn("news_row_" + std::to_string(index), rect.Min.x, rect.Min.y, rect.GetWidth(),
               rect.GetHeight());
  const bool hovered = ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(rect.Min, rect.Max);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if ((hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) || title_clicked) {
    if (!item.link.empty()) open_feed_link(item.link);
  }
}

}  // namespace

void draw_news_panel(ScreenContext& c) {
  const StatusSnapshot& s = c.snapshot;
  styled_text(c.fonts.news_heading, IM_COL32(30, 41, 59, 255), "Latest News");
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, c.px(4)));
  // Loading is tested first, so an error in the same snapshot stays hidden until loading ends.
  if (s.news_loading) {
    styled_text(c.fonts.body, "Loading latest news...");
    return;
  }
  if (s.news_error) {
    styled_text(c.fonts.body, kGrey, "News unavailable (" + *s.news_error + ")", true);
    return;
  }
  // The child window scrolls on its own, which keeps the heading and separator in place above the
  // rows.
  ImGui::BeginChild("news_items", ImVec2(0, 0), false);
  for (std::size_t i = 0; i < s.news_items.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    news_row(c, s.news_items[i], i);
    ImGui::PopID();
    ImGui::Dummy(ImVec2(0, c.px(6)));
  }
  ImGui::EndChild();
}

}  // namespace corvane
