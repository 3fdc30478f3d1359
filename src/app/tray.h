#pragma once
// The tray icon's menu and the two threads that wait on the icon's events.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/launcher_app.h"
#include "platform/tray.h"

namespace corvane {

inline constexpr const char* kTrayTooltip = "Corvane Launcher";

// How long "Exit Launcher" gives the window to close before the process is ended anyway.
inline constexpr std::chrono::milliseconds kExitWatchdogDelay{750};

enum class TrayCommand {
  ShowStartupScreen,
  StartCorvane,
  RestartAndApplyUpdates,
  OpenPortal,
  OpenWebmail,
  OpenGuide,
  ConnectionTester,
  SubmitErrorLogs,
  ExitLauncher,
};

// The identifiers the menu gave its nine items.
struct TrayMenuIds {
  std::string show_startup_screen, start_corvane, open_portal, webmail, desktop_guide,
      connection_tester, submit_error_logs, restart_and_apply_updates, exit_launcher;
};

// The launcher's menu, top to bottom; fills `ids` with the items' identifiers.
TrayMenu build_tray_menu(TrayMenuIds& ids);

// The command an identifier stands for; none for an identifier the menu did not give.
std::optional<TrayCommand> recognise_tray_command(const TrayMenuIds& ids, std::string_view id);

// Everything the menu thread works with, copied or shared at creation.
struct TrayMenuInputs {
  StatusHandle status;
  VisibleFlag window_visible;
  Ui ui;
  std::filesystem::path install_dir;
  std::vector<std::string> client_args;
  TrayMenuIds ids;
  WorkerBodies workers;  // the run bodies and the tray services
};

void run_tray_command(TrayCommand command, const TrayMenuInputs& in);

// Thread bodies: each handles its queue's events until the queue is closed.
void run_tray_menu_thread(const TrayMenuQueue& queue, const TrayMenuInputs& in);
void run_tray_icon_thread(const TrayIconQueue& queue, LaunchStatus& status,
                          WindowVisibility& window_visible, const Ui& ui);

// Whether an icon event shows the window: a double-click with the left button.
bool tray_icon_event_shows_window(const TrayIconEvent& event);

// Creation step of the tray: the menu, the icon (when the desktop takes it) and both threads,
// which run even without an icon.
void create_tray(LauncherApp& app, const Ui& ui);

TrayServices default_tray_services();

}  // namespace corvane
