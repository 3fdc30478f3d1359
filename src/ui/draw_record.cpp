/*
 * Appends drawn rectangles and texts to the attached record, which the lookups then search, and
 * does nothing while none is attached.
 */
#include "ui/draw_record.h"

#include <imgui.h>

namespace corvane {

namespace {
DrawRecord* active = nullptr;  // UI thread only
}

std::optional<DrawnItem> DrawRecord::find(std::string_view id) const {
  for (const DrawnItem& item : items)
    if (item.id == id) return item;
  return std::nullopt;
}

// `part` must lie within a single recorded text; it is not matched across two.
bool DrawRecord::drew_text(std::string_view part) const {
  for (const std::string& text : texts)
    if (text.find(part) != std::string::npos) return true;
  return false;
}

// The pointer is borrowed, so the record must outlive its attachment; attaching does not clear
// what it holds.
void attach_draw_record(DrawRecord* record) { active = record; }

void record_drawn(std::string_view id, float x, float y, float width, float height) {
  if (!active) return;
  active->items.push_back({std::string(id), x, y, width, height, ImGui::GetFontSize(), {}});
}

void record_last_item(std::string_view id, std::string_view text) {
  if (!active) return;
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  record_drawn(id, min.x, min.y, max.x - min.x, max.y - min.y);
  // record_drawn has just pushed this item, so back() is the right one.
  active->items.back().text = text;
}

void record_text(std::string_view text) {
  if (active) active->texts.emplace_back(text);
}

void record_replacement_glyphs(int count) {
  // Overwrites the previous count instead of adding to it.
  if (active) active->replacement_glyphs = count;
}

bool draw_record_attached() { return active != nullptr; }

}  // namespace corvane
