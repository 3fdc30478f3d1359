#pragma once

#include <string>

#include "app/launcher_app.h"
#include "base/result.h"

namespace corvane {

struct WindowOptions {
  int width = 760;
  int height = 480;
  std::string title;   // also the window's application id text
  std::string app_id;  // the window's class (taskbar grouping)
};

// Opens the main window, builds the application in it and runs the event loop until the
// window closes. An error when the window system or the window could not start.
Result<void> run_launcher_window(const WindowOptions& options, LauncherStart start,
                                 WorkerBodies workers);

}  // namespace corvane
