/*
 * Draws the launcher's submit-logs, uninstall and installation-keys dialogs as ImGui windows,
 * rebuilt on each frame from state that lives in the app. While its `open` flag is set, a dialog
 * opens its window through begin_dialog, lets the widgets edit that state in place and reads the
 * button clicks. The submit dialog acts on its clicks inside the window, while the other two carry
 * closing and confirming past ImGui::End in local flags. Typed text is also passed to
 * note_drawn_text, and window and button rectangles go to the draw record when one is attached.
 */
#include <imgui.h>
#include <imgui_stdlib.h>

#include <string>

#include "app/setup_actions.h"
#include "install/setup_forms.h"
#include "support/mail/log_submission.h"
#include "ui/draw_record.h"
#include "ui/fonts.h"
#include "ui/screen_parts.h"
#include "ui/widgets.h"

namespace corvane {

namespace {

// IM_COL32 takes red, green, blue and alpha from 0 to 255, so all three are fully opaque.
constexpr ImU32 kSlate = IM_COL32(71, 85, 105, 255);
constexpr ImU32 kRed = IM_COL32(185, 28, 28, 255);
constexpr ImU32 kGreen = IM_COL32(21, 128, 61, 255);

// A dialog window of a fixed size in the middle of the main window, with a close control.
// False when it is collapsed or closed this frame; `open` is cleared by the close control.
bool begin_dialog(ScreenContext& c, const char* title, ImVec2 logical_size, bool& open) {
  // The position is set only on the frame the window appears, and the 0.5 pivot puts its middle,
  // not its corner, at the viewport's centre; a dialog the user drags therefore stays put. The
  // size is imposed on every frame.
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(c.px(logical_size.x), c.px(logical_size.y)), ImGuiCond_Always);
  const bool shown = ImGui::Begin(
      title, &open,
      ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
  // These calls read the window begun last, so they must stay between Begin and End. The record is
  // made even when the contents will be skipped.
  const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  record_drawn(std::string("dialog:") + title, pos.x, pos.y, size.x, size.y);
  return shown;
}

// Places the next item so that one of `width` ends at the window's right content edge.
void align_right(float width) {
  // Both positions are relative to the window. With the right edge at 400 and a width of 150 the
  // item starts at 250; if the cursor were already at 300 it would stay there, running past the
  // edge rather than covering the item before it.
  const float right = ImGui::GetWindowContentRegionMax().x;
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - width));
}

void draw_submit_dialog(ScreenContext& c) {
  SubmitLogsDialog& d = c.app.submit_dialog;
  if (!d.open) return;
  // Starts true on each frame; only the window's close control clears it, and the result reaches
  // d.open after End.
  bool open = true;
  if (begin_dialog(c, "Submit Error Logs", ImVec2(420, 290), open)) {
    const SupportMail mail = default_support_mail();
    styled_text(c.fonts.body, kSlate, submit_logs_intro(mail), true);
    ImGui::Dummy(ImVec2(0, c.px(6)));
    // The input fields and the checkbox are frozen while a send is under way. Save ZIP and Send
    // Logs get the same flag as an argument, and Close stays usable so the dialog can be dismissed
    // meanwhile.
    if (d.sending) ImGui::BeginDisabled();
    if (ImGui::BeginTable("submit_logs_grid", 2)) {
      ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
      ImGui::TableSetupColumn("field", ImGuiTableColumnFlags_WidthStretch);
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::AlignTextToFramePadding();
      ImGui::TextUnformatted("Your Name:");
      ImGui::TableNextColumn();
      ImGui::SetNextItemWidth(c.px(300));
      ImGui::InputText("##user_name", &d.user_name);
      // Noted after the input box, so that characters typed in this very frame count. Those
      // outside the fixed glyph ranges join the demand for new glyphs.
      note_drawn_text(d.user_name);
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::AlignTextToFramePadding();
      ImGui::TextUnformatted("Email (optional):");
      ImGui::TableNextColumn();
      ImGui::SetNextItemWidth(c.px(300));
      ImGui::InputText("##user_email", &d.user_email);
      note_drawn_text(d.user_email);
      ImGui::EndTable();
    }
    ImGui::Dummy(ImVec2(0, c.px(4)));
    ImGui::TextUnformatted("Brief description of the issue (optional):");
    // Three text lines plus the padding above and below: a line height of 14 and a padding of 3
    // give 48. The width -FLT_MIN stretches the box to the right edge.
    ImGui::InputTextMultiline(
        "##description", &d.description,
        ImVec2(-FLT_MIN, ImGui::GetTextLineHeight() * 3 + ImGui::GetStyle().FramePadding.y * 2));
    note_drawn_text(d.description);
    ImGui::Checkbox("Include Corvane Preferences files", &d.include_preferences);
    if (d.sending) ImGui::EndDisabled();
    if (d.status) {
      ImGui::Dummy(ImVec2(0, c.px(4)));
      styled_text(c.fonts.body, d.status->is_error ? kRed : kGreen, d.status->text, true);
    }
    ImGui::Dummy(ImVec2(0, c.px(8)));
    if (launcher_button("Save ZIP...", c.fonts.button, {}, {}, 0, !d.sending))
      save_zip(d, c.app.install_dir);
    const ImGuiStyle& style = ImGui::GetStyle();
    // Both widths are measured before either button is drawn, since align_right needs that of the
    // whole group: 80 and 60 with a spacing of 8 make 148.
    const float send_w = launcher_button_size("Send Logs", c.fonts.button, {}, {}, 0).x;
    const float close_w = launcher_button_size("Close", c.fonts.button, {}, {}, 0).x;
    ImGui::SameLine();
    align_right(send_w + style.ItemSpacing.x + close_w);
    if (launcher_button("Send Logs", c.fonts.button, {}, {}, 0, !d.sending))
      start_send_logs(d, c.app.install_dir, c.app.window_visible, c.ui);
    ImGui::SameLine();
    if (launcher_button("Close", c.fonts.button, {})) d.open = false;
    record_last_item("dialog_button:Close");
  }
  // ImGui wants End for each Begin, even one that returned false, so this stays outside the
  // condition.
  ImGui::End();
  if (!open) d.open = false;
}

void draw_uninstall_dialog(ScreenContext& c) {
  LauncherApp& app = c.app;
  UninstallDialog& d = app.uninstall_dialog;
  if (!d.open) return;
  bool open = true;
  // Carries the click out of the window block, so that the blocking work starts only once the
  // window has been ended.
  bool confirmed = false;
  if (begin_dialog(c, "Uninstall Corvane Desktop", ImVec2(380, 150), open)) {
    styled_text(c.fonts.body, uninstall_question(app.install_dir), true);
    if (d.error) {
      ImGui::Dummy(ImVec2(0, c.px(4)));
      styled_text(c.fonts.body, kRed, *d.error, true);
    }
    ImGui::Dummy(ImVec2(0, c.px(10)));
    if (launcher_button("Cancel", c.fonts.button, {})) open = false;
    record_last_item("dialog_button:Cancel");
    ImGui::SameLine();
    confirmed = launcher_button("Uninstall", c.fonts.button, {});
    record_last_item("dialog_button:Uninstall");
  }
  ImGui::End();
  // Cancel and the close control both clear `open`, so either way the dialog is closed through the
  // same call.
  if (!open) close_uninstall_dialog(d);
  // Blocks this frame while a running client is closed and the files go.
  if (confirmed) confirm_uninstall(app, c.ui);
}

void draw_keys_dialog(ScreenContext& c) {
  LauncherApp& app = c.app;
  KeysDialog& d = app.keys_dialog;
  if (!d.open) return;
  bool open = true;
  bool connect = false;
  if (begin_dialog(c, "Update Installation Keys", ImVec2(400, 190), open)) {
    styled_text(c.fonts.body, kSlate, keys_dialog_intro(app.is_demo), true);
    ImGui::Dummy(ImVec2(0, c.px(6)));
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Address:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::InputText("##keys_address", &d.address);
    note_drawn_text(d.address);
    record_last_item("field:keys_address");
    ImGui::AlignTextToFramePadding();
    // The trailing spaces widen this label towards the width of "Address:", as no table lines up
    // the two fields here.
    ImGui::TextUnformatted("Token:   ");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::InputText("##keys_token", &d.token);
    note_drawn_text(d.token);
    record_last_item("field:keys_token");
    if (d.error) {
      ImGui::Dummy(ImVec2(0, c.px(4)));
      styled_text(c.fonts.body, kRed, *d.error, true);
    }
    ImGui::Dummy(ImVec2(0, c.px(8)));
    if (launcher_button("Paste From Email", c.fonts.button, {}))
      paste_keys_from_email(app, KeyForm::KeysDialog);
    ImGui::SameLine();
    if (launcher_button("Read Config File", c.fonts.button, {}))
      read_keys_from_config_file(app, KeyForm::KeysDialog);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float group = launcher_button_size("Cancel", c.fonts.button, {}, {}, 0).x +
                        style.ItemSpacing.x +
                        launcher_button_size("Update & Connect", c.fonts.button, {}, {}, 0).x;
    ImGui::SameLine();
    align_right(group);
    if (launcher_button("Cancel", c.fonts.button, {})) open = false;
    record_last_item("dialog_button:Cancel");
    ImGui::SameLine();
    connect = launcher_button("Update & Connect", c.fonts.button, {});
    record_last_item("dialog_button:Update & Connect");
  }
  ImGui::End();
  // Closing wins: if `open` was cleared in the same frame as the connect click, nothing is
  // written.
  if (!open) close_keys_dialog(d);
  // Blocks this frame while a running client is closed and the configuration is written.
  else if (connect)
    update_and_connect(app, c.ui);
}

}  // namespace

// Each function checks its own flag, so several dialogs can be on screen in one frame.
void draw_dialogs(ScreenContext& c) {
  draw_submit_dialog(c);
  draw_uninstall_dialog(c);
  draw_keys_dialog(c);
}

}  // namespace corvane
