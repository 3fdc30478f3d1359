#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tray_services.h"
#include "install/setup_forms.h"
#include "platform/instance.h"
#include "platform/window.h"
#include "state/launch_status.h"
#include "state/ui.h"
#include "state/worker_starter.h"
#include "support/mail/log_submission.h"

namespace corvane {

using Clock = std::chrono::steady_clock;

// The thread bodies the starters run. A record of callables so that tests can watch which
// worker a frame starts without running the real pipeline; the launcher passes
// default_worker_bodies() (app/worker_bodies.h).
struct WorkerBodies {
  using RunBody = std::function<void(StatusHandle, std::filesystem::path, std::vector<std::string>, Ui)>;
  RunBody launch_run;   // run_launch_pipeline
  RunBody restart_run;  // run_restart_and_update
  RunBody skip_launch;  // launch_client
  std::function<void(std::filesystem::path, StatusHandle, VisibleFlag, Ui)> running_poll;
  std::function<void(StatusHandle, std::filesystem::path, VisibleFlag, Ui)> update_check;
  std::function<std::vector<ServerStatus>(const std::filesystem::path&)> server_targets;
  std::function<void(std::vector<ServerStatus>, StatusHandle, VisibleFlag, Ui)> server_probe;
  std::function<void(StatusHandle, VisibleFlag, Ui)> news_fetch;
  std::function<bool(const std::filesystem::path&)> client_running;  // is_client_running
  // Runs each body on its own thread; empty: a detached std::thread.
  WorkerStarter start_thread;
  TrayServices tray;
};

// A texture of the window's renderer; 0 is never a valid one.
using TextureId = std::uint64_t;

struct LauncherTextures {
  std::optional<TextureId> splash_banner, icon_web, icon_mail, icon_guide, icon_tester,
      icon_start, news_default_thumb;
  std::map<std::string, TextureId> news_thumbnails;
};

// What the launcher starts with, from the command line and the single-instance step.
struct LauncherStart {
  std::filesystem::path install_dir;
  std::vector<std::string> client_args;
  bool start_minimized = false;
  std::optional<ActivationEvent> activation_event;
};

// The application object, owned by the UI thread.
struct LauncherApp {
  std::filesystem::path install_dir;
  std::vector<std::string> client_args;

  LauncherTextures textures;

  // The setup form, the keys dialog and the uninstall confirmation (app/setup_actions.h).
  SetupForm setup;
  KeysDialog keys_dialog;
  UninstallDialog uninstall_dialog;
  bool is_demo = false;

  SubmitLogsDialog submit_dialog;

  // Dropping it removes the tray icon. Empty when the desktop did not take the icon.
  std::shared_ptr<void> tray_icon;
  // Whether the icon is in the notification area now; unset: it is whenever tray_icon is.
  std::function<bool()> tray_icon_shown;

  StatusHandle status;
  VisibleFlag window_visible;
  NativeWindow window = 0;  // 0: no native window

  Clock::time_point last_running_poll, last_update_check;

  bool hidden = false;
  // Hidden by minimizing, because there was no tray icon to find the window again by.
  bool hidden_by_minimizing = false;
  bool start_minimized_pending = false;
  bool taskbar_button_removed = false;
  bool exiting = false;

  WorkerBodies workers;
};

struct FrameResult {
  // False once the launcher is exiting: nothing is drawn.
  bool draw = false;
  StatusSnapshot snapshot;
  // Thumbnails the news worker decoded since the last frame, for the renderer to upload.
  std::map<std::string, RgbaImage> thumbnails;
  // A close request of this frame was turned into hiding to the tray.
  bool close_cancelled = false;
};

// Builds the application object once the window exists (fonts and textures are the
// window's, made before this): the server list, the first status, the long-lived workers and
// the first launch run, the window's identity and taskbar button, the activation waiter and
// the timers. `window` is the native window or 0.
LauncherApp create_launcher_app(LauncherStart start, NativeWindow window, const Ui& ui,
                                WorkerBodies workers, Clock::time_point now = Clock::now());

// The state step at the start of every frame. `close_requested`: the window's close button
// (or the window manager) asked to close since the last frame.
FrameResult frame_step(LauncherApp& app, const Ui& ui, bool close_requested,
                       Clock::time_point now = Clock::now());

// While the window is shown, the time at which the frame step's next timer (the client
// poll, the update check) falls due: the window's wait for events ends then at the latest,
// so both run on time also when nothing else wakes the window. Hidden or exiting there is
// none, and the timers wait for whatever wakes the window next.
std::optional<Clock::time_point> next_timer_due(const LauncherApp& app);

// The launcher is ending: the tray icon goes.
void on_exit(LauncherApp& app);

// The launcher ends now (the error screen's "Close"): the tray icon goes and the window
// closes; every later frame keeps closing.
void close_launcher(LauncherApp& app, const Ui& ui);

// The user brought a minimized window back (from the taskbar): when that window was the
// launcher hidden without a tray icon, it counts as shown again.
void window_restored(LauncherApp& app, const Ui& ui);

// True while the tray icon is in the notification area.
bool tray_icon_present(const LauncherApp& app);

void bring_window_to_front(LaunchStatus& status, WindowVisibility& window_visible, const Ui& ui);
// Hides the window to the tray; without a tray icon it minimizes it instead, so that the
// taskbar still leads back to it.
void hide_to_tray(LauncherApp& app, const Ui& ui);
void set_taskbar_button(NativeWindow window, bool shown);
void start_running_poll(LauncherApp& app, const Ui& ui, Clock::time_point now = Clock::now());

// Worker starters: each runs its body on a detached thread and returns at once. An exception
// escaping a body ends that worker only; the launch-type runs then show it as a failure, and
// so they do when their thread cannot be started.
void start_launch_run(const WorkerBodies& workers, StatusHandle status,
                      std::filesystem::path install_dir, std::vector<std::string> client_args,
                      Ui ui);
void start_restart_run(const WorkerBodies& workers, StatusHandle status,
                       std::filesystem::path install_dir, std::vector<std::string> client_args,
                       Ui ui);
void start_skip_launch(const WorkerBodies& workers, StatusHandle status,
                       std::filesystem::path install_dir, std::vector<std::string> client_args,
                       Ui ui);
void start_update_check(const WorkerBodies& workers, StatusHandle status,
                        std::filesystem::path install_dir, VisibleFlag window_visible, Ui ui);
void start_server_prober(const WorkerBodies& workers, std::vector<ServerStatus> servers,
                         StatusHandle status, VisibleFlag window_visible, Ui ui);
void start_news_fetch(const WorkerBodies& workers, StatusHandle status,
                      VisibleFlag window_visible, Ui ui);
void start_activation_waiter(ActivationEvent event, StatusHandle status, VisibleFlag window_visible,
                             Ui ui);

// The activation waiter's body: every signal brings the window to the front, until the
// channel fails or an exit was requested.
void run_activation_waiter(ActivationEvent& event, LaunchStatus& status,
                           WindowVisibility& window_visible, const Ui& ui);

// The message a launch-type worker leaves when its body threw.
std::string unexpected_error_text(const std::string& what);

}  // namespace corvane
