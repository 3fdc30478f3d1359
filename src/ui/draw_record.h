#pragma once
// A record of where the screens drew their parts, for tests that check the layout. Nothing
// is recorded unless a test attaches a record; the launcher never does.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct DrawnItem {
  std::string id;  // "footer_bar", "button:Retry", "dialog:Submit Error Logs", ...
  float x = 0, y = 0, width = 0, height = 0;  // window pixels
  float font_size = 0;                        // pixels, of the font current at the time
  std::string text;                           // the text it shows, where a test reads it
};

struct DrawRecord {
  std::vector<DrawnItem> items;
  std::vector<std::string> texts;  // the texts drawn, in order, as given (UTF-8)
  // Characters drawn with the replacement glyph: those no font of the window has.
  int replacement_glyphs = 0;
  // The first item with this id, if drawn.
  std::optional<DrawnItem> find(std::string_view id) const;
  // Whether a drawn text holds `part`.
  bool drew_text(std::string_view part) const;
};

// Items of the following frames go to `record` (none: stop recording).
void attach_draw_record(DrawRecord* record);

// Records a rectangle (x, y, width, height in window pixels) under an id.
void record_drawn(std::string_view id, float x, float y, float width, float height);
// Records the last ImGui item's rectangle, and the text it shows if given.
void record_last_item(std::string_view id, std::string_view text = {});
// Records a text as drawn.
void record_text(std::string_view text);
// Records the frame's count of replacement glyphs, once it is rendered.
void record_replacement_glyphs(int count);
bool draw_record_attached();

}  // namespace corvane
