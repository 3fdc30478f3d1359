#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/tray.h"

namespace corvane {

// What the tray reaches outside the launcher's own state: the notification area, the
// browser, the connection tester and the end of the process. The launcher passes
// default_tray_services() (app/tray.h); tests record them.
struct TrayServices {
  std::function<Result<std::unique_ptr<TrayIcon>>(TrayIconOptions, TrayMenuQueue, TrayIconQueue)>
      create_icon;  // empty: the launcher runs without a tray icon
  std::function<void(std::string_view url)> open_link;
  std::function<void(const std::filesystem::path& install_dir)> start_connection_tester;
  // Ends the process with exit code 0 a short while later, whatever the UI thread does.
  std::function<void()> start_exit_watchdog;
};

}  // namespace corvane
