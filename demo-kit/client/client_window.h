#pragma once
// The demo client's window: one file per window system.

#include <string>

// Makes ready to end the window when the process is asked to stop (a signal on X11).
void prepare_window_stop();
// Shows the client's version and `args` until the window is closed or the process is stopped.
void show_window(const std::string& args);
