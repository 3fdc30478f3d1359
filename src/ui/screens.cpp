/*
 * Draws one frame of the main window: a footer bar, a news column and a central area, with the
 * dialogs after them. The snapshot's phase picks the block in the central area, and the facts
 * gathered there decide its buttons. A click acts at once, in the middle of drawing, by changing
 * the application or starting a run; the snapshot is read only, so a new phase shows in a later
 * frame. Panels and controls also report their rectangles to the draw record, mostly as ImGui's
 * last item, so the report has to follow the control directly. An ImGui frame must be open
 * throughout.
 */
#include "ui/screens.h"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "app/screen_decisions.h"
#include "app/setup_actions.h"
#include "install/setup_forms.h"
#include "settings.h"
#include "support/links/web_links.h"
#include "support/mail/log_submission.h"
#include "ui/draw_record.h"
#include "ui/fonts.h"
#include "ui/screen_parts.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace corvane {

namespace {

// NoBringToFrontOnFocus keeps a clicked panel from rising over the dialogs. NoSavedSettings keeps
// the panels out of ImGui's settings file, as their places are computed anew for each frame.
constexpr ImGuiWindowFlags kPanelFlags =
    ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoFocusOnAppearing;

constexpr ImU32 kHeadingColour = IM_COL32(15, 23, 42, 255);
constexpr ImU32 kSectionColour = IM_COL32(100, 116, 139, 255);
constexpr ImU32 kDetailColour = IM_COL32(71, 85, 105, 255);
constexpr ImU32 kSmallGrey = IM_COL32(100, 116, 139, 255);
constexpr ImU32 kErrorText = IM_COL32(153, 27, 27, 255);
constexpr ImU32 kInlineError = IM_COL32(185, 28, 28, 255);

// A fixed panel: position and size in window pixels, its fill, border and inner margin.
bool begin_panel(const char* id, ImVec2 pos, ImVec2 size, ImU32 fill, std::optional<ImU32> border,
                 ImVec2 padding, float border_size) {
  // Position and size apply to the next Begin only, so they are given in each frame; that is also
  // how the panels follow a resized window.
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
  ImGui::PushStyleColor(ImGuiCol_Border, border.value_or(0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, border ? border_size : 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  const bool open = ImGui::Begin(id, nullptr, kPanelFlags);
  // Begin has already used these values. Popping them here, and not after the content, keeps the
  // panel's margin and border colour from reaching the controls, child windows and tooltips inside
  // it. The counts must match the pushes above.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  record_drawn(id, pos.x, pos.y, size.x, size.y);
  return open;
}

void start_run(ScreenContext& c,
               void (*starter)(const WorkerBodies&, StatusHandle, std::filesystem::path,
                               std::vector<std::string>, Ui)) {
  // The starters take the path, the arguments and the Ui by value, so a run has its own copies and
  // the application keeps its fields for the next run.
  starter(c.app.workers, c.app.status, c.app.install_dir, c.app.client_args, c.ui);
}

// What a button of a phase block does.
void run_button(ScreenContext& c, ScreenButton button) {
  LauncherApp& app = c.app;
  // Without a default case, a compiler that checks switches over enums can point out a button that
  // has no action yet.
  switch (button) {
    case ScreenButton::Retry:
      start_run(c, start_launch_run);
      break;
    case ScreenButton::SkipAndLaunch:
      start_run(c, start_skip_launch);
      break;
    case ScreenButton::UpdateKeys:
      open_keys_dialog(app);
      break;
    case ScreenButton::Uninstall:
      open_uninstall_dialog(app.uninstall_dialog);
      break;
    case ScreenButton::Close:
      app.exiting = true;
      app.tray_icon.reset();
      // The launcher's loop takes up window commands between frames, so the rest of this frame is
      // still drawn after the click, with the application in place.
      c.ui.command({WindowCommand::Kind::Close, {}, false});
      break;
    case ScreenButton::UseDemoKeys:
      use_demo_keys(app.setup);
      break;
    case ScreenButton::PasteFromEmail:
      paste_keys_from_email(app, KeyForm::Setup);
      break;
    case ScreenButton::ReadConfigFile:
      read_keys_from_config_file(app, KeyForm::Setup);
      break;
    case ScreenButton::InstallAndLaunch:
      install_and_launch(app, c.ui);
      break;
  }
}

void button_row(ScreenContext& c, const std::vector<ScreenButton>& buttons) {
  WrappingRow row;
  for (ScreenButton b : buttons) {
    const std::string_view label = button_label(b);
    // Measured with the same label, font, minimum and icon as the button below; if the two calls
    // differed, the row would wrap at the wrong place.
    row.place(launcher_button_size(label, c.fonts.button, {}, {}, 0).x);
    if (launcher_button(label, c.fonts.button, {})) run_button(c, b);
    // Refers to the last ImGui item, so the actions in run_button must not submit items of their
    // own.
    record_last_item("button:" + std::string(label));
  }
}

// A 10 x 10 area with a filled circle at its centre.
void status_dot(ScreenContext& c, float radius, ImU32 colour, const char* id) {
  // Read before the Dummy, which moves the cursor on. The Dummy is needed because a circle put in
  // the draw list takes no room in the layout and is not an item that can be recorded.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(c.px(10), c.px(10)));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + c.px(5), at.y + c.px(5)), c.px(radius),
                                              colour, 24);
  record_last_item(id);
}

void draw_footer(ScreenContext& c) {
  LauncherApp& app = c.app;
  const ImVec2 min_size(0, c.px(26));
  const float icon = c.px(16);
  // The buttons sit in the middle of the bar's inner height.
  const float inner = ImGui::GetContentRegionAvail().y;
  // At scale 1 the bar is 48 high with margins of 9, which leaves 30, so buttons of height 26
  // start 2 pixels down. A bar too low for them starts them at the top margin.
  const float top = ImGui::GetCursorPosY() + std::max(0.0f, (inner - min_size.y) * 0.5f);
  ImGui::SetCursorPosY(top);

  const std::vector<WebLink> links = web_links();
  const std::optional<TextureId> icons[] = {app.textures.icon_web, app.textures.icon_mail,
                                            app.textures.icon_guide};
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    // Icons belong to links by position. A link beyond the third, or one whose texture is missing,
    // gets a button with its caption alone.
    const std::optional<TextureId> tex = i < std::size(icons) ? icons[i] : std::nullopt;
    if (launcher_button(links[i].caption, c.fonts.button, min_size, tex, icon))
      open_link(links[i].url);
    record_last_item("button:" + links[i].caption);
  }
  ImGui::SameLine();
  if (launcher_button(kConnectionTesterCaption, c.fonts.button, min_size, app.textures.icon_tester,
                      icon))
    start_connection_tester(app.install_dir);
  record_last_item(std::string("button:") + kConnectionTesterCaption);
  ImGui::SameLine();
  if (launcher_button("Submit Logs", c.fonts.button, min_size)) app.submit_dialog.open = true;
  record_last_item("button:Submit Logs");

  const FooterButton action = footer_button(c.snapshot.phase, c.snapshot.updates_available);
  if (action.action == FooterAction::None) return;
  std::optional<TextureId> tex;
  ImVec2 size = min_size;
  if (action.action == FooterAction::StartClient) tex = app.textures.icon_start;
  if (action.action == FooterAction::RestartAndUpdate) size.x = c.px(124);
  const ImVec2 wanted = launcher_button_size(action.label, c.fonts.button, size, tex, icon);
  ImGui::SameLine();
  const float right = ImGui::GetWindowContentRegionMax().x;
  // Right-aligned, but not over the buttons before it: with the right edge at 800 and a width of
  // 124 it starts at 676, or at 700 if the row already reaches that far. Both values count from
  // the window's left edge.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - wanted.x));
  ImGui::SetCursorPosY(top);
  if (launcher_button(action.label, c.fonts.button, size, tex, icon)) {
    if (action.action == FooterAction::StartClient)
      start_run(c, start_launch_run);
    else
      start_run(c, start_restart_run);
  }
  record_last_item("button:" + action.label);
}

void draw_version_row(ScreenContext& c) {
  const std::string version = std::string("Version ") + kLauncherVersion;
  styled_text(c.fonts.small, kSmallGrey, version);
  ImGui::SameLine();
  const std::string copyright = settings::copyright_line;
  // CalcTextSize measures in the current font, so the font the line is drawn in has to be pushed
  // for it.
  ImGui::PushFont(c.fonts.small);
  const float width = ImGui::CalcTextSize(copyright.c_str()).x;
  ImGui::PopFont();
  const float right = ImGui::GetWindowContentRegionMax().x;
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - width));
  styled_text(c.fonts.small, kSmallGrey, copyright);
}

void draw_setup_block(ScreenContext& c) {
  LauncherApp& app = c.app;
  styled_text(c.fonts.heading, "Install Corvane Desktop");
  draw_setup_fields(c);
  if (app.setup.error) styled_text(c.fonts.body, kInlineError, *app.setup.error, true);
  ImGui::Dummy(ImVec2(0, c.px(4)));
  ScreenFacts f;
  f.phase = LaunchPhase::NeedsSetup;
  f.existing_install = existing_install(app.install_dir);
  // Asked after the fields are drawn, as they write into the form directly: the buttons match what
  // was typed in this very frame.
  f.demo_keys_offered = demo_keys_offered(app.setup);
  button_row(c, phase_buttons(f));
}

void draw_busy_block(ScreenContext& c) {
  const StatusSnapshot& s = c.snapshot;
  styled_text(c.fonts.heading, kHeadingColour, s.title, true);
  styled_text(c.fonts.button, kDetailColour, s.detail, true);
  // The floor of 96 also keeps the width above zero; ImGui reads zero or a negative width as a
  // request for its own sizing.
  const float width = std::max(ImGui::GetContentRegionAvail().x, c.px(96));
  // The empty overlay suppresses the percentage that ImGui writes when it is given a null one.
  ImGui::ProgressBar(progress_fill(s.progress), ImVec2(width, 0), "");
  record_last_item("progress_bar");
}

void draw_failed_block(ScreenContext& c) {
  const StatusSnapshot& s = c.snapshot;
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 padding(c.px(8), c.px(6));
  FramedBox box(padding, width);
  {
    const std::string message = bounded_text(s.failure);
    const float inner = width - 2 * padding.x;
    ImGui::PushFont(c.fonts.small);
    // Wrapped as if the scrollbar were there. Measured at the full inner width, a text that just
    // fits could need another line once the bar takes its share.
    const float text_height = ImGui::CalcTextSize(message.c_str(), nullptr, false,
                                                  inner - ImGui::GetStyle().ScrollbarSize)
                                  .y;
    ImGui::PopFont();
    // A long message scrolls within 56 logical pixels. An empty one still measures one line, so
    // the height does not become 0, which BeginChild takes as the rest of the window.
    const float height = std::min(c.px(56), text_height);
    // A transparent child lets the box's fill show through, and it has no margin, so the text gets
    // the width it was measured for.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("error_msg_scroll", ImVec2(inner, height), false);
    styled_text(c.fonts.small, kErrorText, message, true);
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    // After EndChild the child window as a whole is the last item, so the record holds the visible
    // area together with the full bounded message.
    record_last_item("error_msg_scroll", message);
  }
  const ImRect rect =
      box.end(IM_COL32(254, 242, 242, 255), IM_COL32(254, 202, 202, 255), c.px(2), c.px(1));
  record_drawn("error_box", rect.Min.x, rect.Min.y, rect.GetWidth(), rect.GetHeight());
  ImGui::Dummy(ImVec2(0, c.px(6)));
  ScreenFacts f;
  f.phase = LaunchPhase::Failed;
  f.failure = s.failure;
  f.client_present = s.client_present;
  f.is_demo = c.app.is_demo;
  f.existing_install = existing_install(c.app.install_dir);
  // Borrowed from the snapshot, which outlives this call; the facts must not be kept beyond it.
  f.servers = &s.servers;
  button_row(c, phase_buttons(f));
}

void draw_client_block(ScreenContext& c) {
  const StatusSnapshot& s = c.snapshot;
  // draw_central_area calls this for two phases only, so "not running" here means
  // ClientNotRunning.
  const bool running = s.phase == LaunchPhase::ClientRunning;
  status_dot(c, 4.5f, running ? IM_COL32(22, 163, 74, 255) : IM_COL32(148, 163, 184, 255),
             "client_dot");
  ImGui::SameLine();
  // Wrapped: the line after a restore is longer than the column.
  styled_text(c.fonts.heading, kHeadingColour, s.title, true);
  styled_text(c.fonts.button, kDetailColour, s.detail, true);
  ScreenFacts f;
  f.phase = s.phase;
  f.is_demo = c.app.is_demo;
  f.existing_install = existing_install(c.app.install_dir);
  const std::vector<ScreenButton> buttons = phase_buttons(f);
  // Leaves before the spacer, so a block without buttons has no gap at its end.
  if (buttons.empty()) return;
  ImGui::Dummy(ImVec2(0, c.px(6)));
  button_row(c, buttons);
}

void draw_central_area(ScreenContext& c) {
  if (c.app.textures.splash_banner) {
    const float w = ImGui::GetContentRegionAvail().x;
    // The height follows the width at a fixed ratio: a column 360 wide gives a banner 172 high.
    ImGui::Image(texture_ref(*c.app.textures.splash_banner), ImVec2(w, w * 0.4777778f));
    record_last_item("banner");
  }
  draw_version_row(c);
  ImGui::Dummy(ImVec2(0, c.px(4)));
  draw_server_status(c, c.snapshot.servers);
  ImGui::Dummy(ImVec2(0, c.px(6)));
  switch (c.snapshot.phase) {
    case LaunchPhase::NeedsSetup:
      draw_setup_block(c);
      break;
    case LaunchPhase::Busy:
      draw_busy_block(c);
      break;
    case LaunchPhase::Failed:
      draw_failed_block(c);
      break;
    case LaunchPhase::ClientRunning:
    case LaunchPhase::ClientNotRunning:
      draw_client_block(c);
      break;
  }
}

}  // namespace

void draw_server_status(ScreenContext& c, const std::vector<ServerStatus>& servers) {
  styled_text(c.fonts.section, kSectionColour, "LIVE SERVER STATUS");
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Two equal columns, also when there is one server: 400 available with a spacing of 8 gives 196
  // each.
  const float column = (ImGui::GetContentRegionAvail().x - spacing) / 2;
  const float left = ImGui::GetCursorPosX();
  // Servers after the second are not shown; with none, the heading stands alone.
  const std::size_t count = std::min<std::size_t>(servers.size(), 2);
  if (count == 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    // Measured from the window's left edge, so the second card starts at its column whatever the
    // first one holds: 14 + 196 + 8 = 218.
    if (i > 0) ImGui::SameLine(left + column + spacing);
    const ServerStatus& server = servers[i];
    const ServerCardLook look = server_card_look(server);
    FramedBox card(ImVec2(c.px(10), c.px(8)), column);
    status_dot(c, 4.2f, rgb(look.dot_rgb), "server_dot");
    ImGui::SameLine();
    styled_text(c.fonts.button, IM_COL32(30, 41, 59, 255), server.name);
    ImGui::Dummy(ImVec2(c.px(16), 0));
    ImGui::SameLine(0, 0);
    styled_text(c.fonts.small, rgb(look.text_rgb), look.status_text);
    record_last_item("server_status_" + std::to_string(i));
    // Tests the status text, the last item submitted; the dot and the name do not bring up the
    // tooltip.
    if (ImGui::IsItemHovered()) {
      const std::string tip = bounded_text(server_tooltip(server), 512);
      // SetTooltip does not go through styled_text, so the text is noted here.
      note_drawn_text(tip);
      // The "%s" keeps a percent sign in the text from being read as a format.
      ImGui::SetTooltip("%s", tip.c_str());
      record_last_item("tooltip:" + tip);
    }
    const ImRect rect =
        card.end(IM_COL32(248, 250, 252, 255), IM_COL32(226, 232, 240, 255), c.px(2), c.px(1));
    record_drawn("server_card_" + std::to_string(i), rect.Min.x, rect.Min.y, rect.GetWidth(),
                 rect.GetHeight());
  }
}

void draw_screens(ScreenContext& c) {
  LauncherApp& app = c.app;
  // Comes before the dialogs are drawn, so they already work with the outcome in this frame.
  take_send_outcome(app.submit_dialog);

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const ImVec2 origin = viewport->WorkPos, size = viewport->WorkSize;
  const float footer_h = c.px(48), news_w = c.px(390);
  // In a window of 960 x 640 at scale 1 the body is 592 high and the central area 570 wide. A
  // window smaller than the footer or the news column gives 0 instead of a negative size.
  const float body_h = std::max(0.0f, size.y - footer_h);

  if (begin_panel("footer_bar", ImVec2(origin.x, origin.y + body_h), ImVec2(size.x, footer_h),
                  IM_COL32(241, 245, 249, 255), IM_COL32(203, 213, 225, 255),
                  ImVec2(c.px(12), c.px(9)), c.px(1)))
    draw_footer(c);
  // ImGui wants End after each Begin, also when Begin returned false, so it stands outside the
  // condition.
  ImGui::End();

  if (begin_panel("news_panel", ImVec2(origin.x + size.x - news_w, origin.y),
                  ImVec2(news_w, body_h), IM_COL32(248, 250, 252, 255),
                  IM_COL32(226, 232, 240, 255), ImVec2(c.px(16), c.px(12)), c.px(1)))
    draw_news_panel(c);
  ImGui::End();

  if (begin_panel("central_area", origin, ImVec2(std::max(0.0f, size.x - news_w), body_h),
                  IM_COL32(255, 255, 255, 255), std::nullopt, ImVec2(c.px(14), c.px(10)), 0))
    draw_central_area(c);
  ImGui::End();

  // Comes last, so a dialog flag set by a button above is seen in the same frame.
  draw_dialogs(c);
}

}  // namespace corvane
