#pragma once
// The parts of the main window, each drawn by one function over its state.

#include <vector>

#include "app/screen_decisions.h"
#include "ui/screens.h"

namespace corvane {

void draw_news_panel(ScreenContext& c);
void draw_server_status(ScreenContext& c, const std::vector<ServerStatus>& servers);
void draw_dialogs(ScreenContext& c);


}  // namespace corvane

namespace corvane {

// The setup form's fields (Address, Token, the start-with-Windows box).
void draw_setup_fields(LauncherApp& app, const FontSet& fonts);
// The setup and keys operations behind the phase blocks' buttons.
void open_keys_dialog_for(LauncherApp& app);
void use_demo_keys(LauncherApp& app);
void run_setup_button(LauncherApp& app, const Ui& ui, ScreenButton button);

}  // namespace corvane

namespace corvane {
void confirm_uninstall_for(LauncherApp& app, const Ui& ui);
void keys_paste_for(LauncherApp& app);
void keys_read_file_for(LauncherApp& app);
void update_and_connect_for(LauncherApp& app, const Ui& ui);
}  // namespace corvane
