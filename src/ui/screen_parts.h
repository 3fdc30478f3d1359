#pragma once
// The parts of the main window, each drawn by one function over its state.

#include <vector>

#include "ui/screens.h"

namespace corvane {

void draw_news_panel(ScreenContext& c);
void draw_server_status(ScreenContext& c, const std::vector<ServerStatus>& servers);
// The First-Time Setup form's fields: Address, Token and the start-with-Windows box.
void draw_setup_fields(ScreenContext& c);
void draw_dialogs(ScreenContext& c);

}  // namespace corvane
