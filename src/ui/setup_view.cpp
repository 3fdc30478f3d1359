#include <imgui.h>
#include <imgui_stdlib.h>

#include "ui/draw_record.h"
#include "ui/screen_parts.h"
#include "ui/widgets.h"

namespace corvane {

void draw_setup_fields(LauncherApp& app, const FontSet& fonts) {
  (void)fonts;
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Address:");
  ImGui::SameLine();
  ImGui::InputText("##setup_address", &app.setup_address);
  record_last_item("field:setup_address");
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Token:   ");
  ImGui::SameLine();
  ImGui::InputText("##setup_token", &app.setup_token);
  record_last_item("field:setup_token");
  ImGui::Checkbox("Start with Windows (minimized to tray)", &app.start_with_windows);
}

void open_keys_dialog_for(LauncherApp& app) {
  app.keys_dialog_open = true;
  app.keys_error.reset();
}

void use_demo_keys(LauncherApp& app) { app.setup_error.reset(); }

void run_setup_button(LauncherApp& app, const Ui& ui, ScreenButton button) {
  (void)app;
  (void)ui;
  (void)button;
}

}  // namespace corvane

namespace corvane {
void confirm_uninstall_for(LauncherApp&, const Ui&) {}
void keys_paste_for(LauncherApp&) {}
void keys_read_file_for(LauncherApp&) {}
void update_and_connect_for(LauncherApp&, const Ui&) {}
}  // namespace corvane
