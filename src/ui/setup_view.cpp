#include <imgui.h>
#include <imgui_stdlib.h>

#include "ui/draw_record.h"
#include "ui/fonts.h"
#include "ui/screen_parts.h"

namespace corvane {

void draw_setup_fields(ScreenContext& c) {
  SetupForm& form = c.app.setup;
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Address:");
  ImGui::SameLine();
  ImGui::InputText("##setup_address", &form.address);
  note_drawn_text(form.address);
  record_last_item("field:setup_address");
  // Three blanks after the label, so that both labels end at about the same place.
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Token:   ");
  ImGui::SameLine();
  ImGui::InputText("##setup_token", &form.token);
  note_drawn_text(form.token);
  record_last_item("field:setup_token");
  ImGui::Checkbox("Start with Windows (minimized to tray)", &form.start_with_windows);
}

}  // namespace corvane
