#include "app/launcher_app.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "app/app_id.h"
#include "app/tray.h"
#include "install/client_config.h"
#include "platform/system.h"

namespace corvane {

namespace {

// Both intervals count from the last start, not the last finish. A poll triggered by showing the
// window also pushes the next timed one back by the full 60 seconds.
constexpr auto running_poll_interval = std::chrono::seconds(60);
constexpr auto update_check_interval = std::chrono::seconds(3600);

// In these two phases a running poll may start and a close request becomes hiding; in the others
// the close goes through.
bool is_client_phase(LaunchPhase phase) {
  return phase == LaunchPhase::ClientRunning || phase == LaunchPhase::ClientNotRunning;
}

// Background workers have nobody to tell: an exception just ends them, and when their
// thread cannot be started they simply do not run.
template <class Body>
void spawn_quiet(const WorkerBodies& workers, Body body) {
  (void)start_worker(workers.start_thread, [body = std::move(body)]() mutable {
    // An exception leaving a thread's function would call std::terminate and end the whole
    // process, not just this worker.
    try {
      body();
    } catch (...) {
    }
  });
}

// Shared by the launch, restart and skip runs. Unlike spawn_quiet it keeps the status handle and
// ui for itself as well, so that a body that throws or a thread that cannot start ends in a
// failure on screen.
void spawn_run(const WorkerBodies& workers, const WorkerBodies::RunBody& body, StatusHandle status,
               std::filesystem::path install_dir, std::vector<std::string> client_args, Ui ui) {
  if (!body || !status) return;
  // status and ui are copied into the closure, not moved, because the failure path below still
  // needs them when no thread was started.
  auto started =
      start_worker(workers.start_thread, [body, status, install_dir = std::move(install_dir),
                                          client_args = std::move(client_args), ui]() mutable {
        // Reporting the failure must not end the process either (out of memory, a repaint
        // that throws).
        try {
          // The inner try turns the body's exception into a status: a what() of "disk full" is
          // shown as "Unexpected error: disk full". The outer one covers set_failed itself.
          try {
            body(status, std::move(install_dir), std::move(client_args), ui);
          } catch (const std::exception& e) {
            set_failed(*status, ui, false, unexpected_error_text(e.what()));
          } catch (...) {
            set_failed(*status, ui, false, unexpected_error_text("unknown error"));
          }
        } catch (...) {
        }
      });
  if (started) return;
  // A run that never starts would leave its screen on "Starting Corvane..." for good.
  try {
    set_failed(*status, ui, false, started.error());
  } catch (...) {
  }
}

// The configuration is tested first, so client_running counts for nothing without one. The cases
// mirror create_launcher_app: Busy is the one for which it starts a launch run, and that run has
// to move the screen on from here.
LaunchStatusFields initial_status(bool config_exists, bool client_running,
                                  std::vector<ServerStatus> servers) {
  LaunchStatusFields f;
  if (!config_exists) {
    f.phase = LaunchPhase::NeedsSetup;
    f.title = "First-Time Setup";
    f.detail = "Enter your KESTA server address & installation token.";
  } else if (client_running) {
    f.phase = LaunchPhase::ClientRunning;
    f.title = "Corvane is already running";
    f.detail =
        "Click 'Restart & Update' to close the running instance, check for updates, and "
        "relaunch.";
  } else {
    f.phase = LaunchPhase::Busy;
    f.title = "Starting Corvane...";
    f.detail = "Checking .NET Framework & updates...";
  }
  f.servers = std::move(servers);
  f.news_loading = true;
  return f;
}

// The error_code overload reports a path that cannot be examined as "no configuration" instead of
// throwing during start-up.
bool config_exists_in(const std::filesystem::path& install_dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(install_dir / "Corvane.exe.config", ec);
}

}  // namespace

std::string unexpected_error_text(const std::string& what) {
  return "Unexpected error: " + what;
}

LauncherApp create_launcher_app(LauncherStart start, NativeWindow window, const Ui& ui,
                                WorkerBodies workers, Clock::time_point now) {
  LauncherApp app;
  app.install_dir = std::move(start.install_dir);
  app.client_args = std::move(start.client_args);
  app.workers = std::move(workers);
  app.submit_dialog = make_submit_logs_dialog();

  std::vector<ServerStatus> servers;
  if (app.workers.server_targets) servers = app.workers.server_targets(app.install_dir);

  const bool config_exists = config_exists_in(app.install_dir);
  bool client_running = false;
  if (config_exists) {
    app.is_demo = is_demo_install(app.install_dir);
    if (app.workers.client_running) client_running = app.workers.client_running(app.install_dir);
  }

  app.status = std::make_shared<LaunchStatus>(initial_status(config_exists, client_running, servers));
  app.window_visible = std::make_shared<WindowVisibility>(!start.start_minimized);
  app.window = window;

  start_server_prober(app.workers, std::move(servers), app.status, app.window_visible, ui);
  start_news_fetch(app.workers, app.status, app.window_visible, ui);

  if (config_exists && !client_running)
    start_launch_run(app.workers, app.status, app.install_dir, app.client_args, ui);

  if (window != 0)
    set_window_identity(window, window_identity(app.install_dir, display_title(app.install_dir)));

  if (!start.start_minimized && client_running) {
    set_taskbar_button(window, false);
    app.taskbar_button_removed = true;
  }

  create_tray(app, ui);

  if (start.activation_event)
    start_activation_waiter(std::move(*start.activation_event), app.status, app.window_visible, ui);

  app.last_running_poll = now;
  app.last_update_check = now;
  app.start_minimized_pending = start.start_minimized;
  return app;
}

// Runs in a fixed order: timers, one locked read of the status, exit, show, hide, taskbar button,
// close. Show comes before hide, so a frame that finds both requests ends hidden;
// bring_window_to_front withdraws an earlier hide for that reason. Later steps use the copied
// phase, and a worker's write after the unlock is seen in the next frame.
FrameResult frame_step(LauncherApp& app, const Ui& ui, bool close_requested,
                       Clock::time_point now) {
  FrameResult result;

  if (now - app.last_running_poll >= running_poll_interval) start_running_poll(app, ui, now);
  // The timer is reset here because start_update_check does not get the app; start_running_poll
  // resets its own.
  if (now - app.last_update_check >= update_check_interval) {
    app.last_update_check = now;
    start_update_check(app.workers, app.status, app.install_dir, app.window_visible, ui);
  }

  bool hide_requested = false, show_requested = false, submit_logs_requested = false,
       exit_requested = false;
  {
    // A poisoned record is still read: its fields are whole values, at worst a mix of an
    // older and a newer state, and showing that beats freezing the window.
    StatusLock lock(*app.status);
    // Copies just the snapshot part of the record, so the frame can be drawn without holding the
    // lock.
    result.snapshot = static_cast<const StatusSnapshot&>(*lock);
    // The exchange hands over the decoded images and leaves an empty map, so each batch reaches
    // the renderer once. The request flags below are consumed the same way.
    result.thumbnails = std::exchange(lock->pending_thumbnails, {});
    hide_requested = std::exchange(lock->hide_requested, false);
    show_requested = std::exchange(lock->show_requested, false);
    submit_logs_requested = std::exchange(lock->submit_logs_requested, false);
    // Read but not cleared: the activation waiter checks it too.
    exit_requested = lock->exit_requested;
  }
  const LaunchPhase phase = result.snapshot.phase;

  // A show request that came in before the first frame wins over the minimized start.
  if (app.start_minimized_pending) {
    app.start_minimized_pending = false;
    if (!show_requested) hide_to_tray(app, ui);
  }

  // Exiting is latched, and this branch returns before close_requested is looked at, so a close is
  // no longer cancelled. Nothing is drawn, hence the thumbnails are dropped.
  if (exit_requested || app.exiting) {
    app.exiting = true;
    app.tray_icon.reset();
    ui.command({WindowCommand::Kind::Close, {}, false});
    result.thumbnails.clear();
    return result;
  }

  // The renderer turns result.thumbnails into textures.

  if (show_requested) {
    app.hidden = false;
    app.hidden_by_minimizing = false;
    app.window_visible->store(true);
    // The request's own show went to the window from another thread and may have come just
    // before a hide of this thread (the first frame's hide of a launcher started for the tray,
    // say): the show is given again here, after every hide this thread gave.
    ui.command({WindowCommand::Kind::Visible, {}, true});
    ui.command({WindowCommand::Kind::Minimized, {}, false});
    ui.command({WindowCommand::Kind::Focus, {}, false});
    app.is_demo = is_demo_install(app.install_dir);
    // Polls at once, since the phase about to be shown may be up to 60 seconds old.
    start_running_poll(app, ui, now);
    // Asks for the removal even when the flag says the button is already gone, a case the check
    // further down would skip.
    if (phase == LaunchPhase::ClientRunning) {
      set_taskbar_button(app.window, false);
      app.taskbar_button_removed = true;
    }
  }

  if (submit_logs_requested) app.submit_dialog.open = true;

  if (hide_requested) hide_to_tray(app, ui);

  // The tray icon came or went while the window was hidden: hide it the way that keeps it
  // reachable now.
  if (app.hidden && app.hidden_by_minimizing == tray_icon_present(app)) hide_to_tray(app, ui);

  // Skipped while hidden, because a window minimized for lack of a tray icon must keep its button
  // even in ClientRunning.
  if (!app.hidden) {
    if (phase == LaunchPhase::ClientRunning && !app.taskbar_button_removed) {
      set_taskbar_button(app.window, false);
      app.taskbar_button_removed = true;
    } else if (phase != LaunchPhase::ClientRunning && app.taskbar_button_removed) {
      set_taskbar_button(app.window, true);
      app.taskbar_button_removed = false;
    }
  }

  if (close_requested && is_client_phase(phase)) {
    ui.command({WindowCommand::Kind::CancelClose, {}, false});
    hide_to_tray(app, ui);
    result.close_cancelled = true;
  }

  result.draw = true;
  return result;
}

std::optional<Clock::time_point> next_timer_due(const LauncherApp& app) {
  if (app.exiting || app.hidden || !app.window_visible || !app.window_visible->load())
    return std::nullopt;
  return std::min(app.last_running_poll + running_poll_interval,
                  app.last_update_check + update_check_interval);
}

void on_exit(LauncherApp& app) { app.tray_icon.reset(); }

void close_launcher(LauncherApp& app, const Ui& ui) {
  app.exiting = true;
  app.tray_icon.reset();
  ui.command({WindowCommand::Kind::Close, {}, false});
}

void window_restored(LauncherApp& app, const Ui& ui) {
  if (app.hidden && app.hidden_by_minimizing && !app.exiting)
    bring_window_to_front(*app.status, *app.window_visible, ui);
}

bool tray_icon_present(const LauncherApp& app) {
  return app.tray_icon && (!app.tray_icon_shown || app.tray_icon_shown());
}

void bring_window_to_front(LaunchStatus& status, WindowVisibility& window_visible, const Ui& ui) {
  window_visible.store(true);
  {
    StatusLock lock(status);
    if (!lock.poisoned()) {
      lock->hide_requested = false;
      lock->show_requested = true;
    }
  }
  // The native raise of the window happens on the UI thread with the focus command, after
  // the window is mapped again: raising a hidden window from here would do nothing.
  ui.command({WindowCommand::Kind::Visible, {}, true});
  ui.command({WindowCommand::Kind::Minimized, {}, false});
  ui.command({WindowCommand::Kind::Focus, {}, false});
  ui.repaint();
}

// frame_step calls this again when hidden_by_minimizing equals tray_icon_present. Both true means
// the window is minimized although an icon is back; both false means it is invisible with no icon
// left to reach it.
void hide_to_tray(LauncherApp& app, const Ui& ui) {
  app.hidden = true;
  app.window_visible->store(false);
  if (tray_icon_present(app)) {
    app.hidden_by_minimizing = false;
    ui.command({WindowCommand::Kind::Visible, {}, false});
    return;
  }
  // A hidden window without a tray icon could not be found again: it goes to the taskbar,
  // with its button there even while the client runs.
  app.hidden_by_minimizing = true;
  if (app.taskbar_button_removed) {
    set_taskbar_button(app.window, true);
    app.taskbar_button_removed = false;
  }
  // The window may have been made invisible earlier, while an icon existed; it has to be visible
  // again before minimizing gives it a place in the taskbar.
  ui.command({WindowCommand::Kind::Visible, {}, true});
  ui.command({WindowCommand::Kind::Minimized, {}, true});
}

// The platform call takes the opposite sense: shown = false becomes skip = true. Without a native
// window nothing happens, though callers still update their flag.
void set_taskbar_button(NativeWindow window, bool shown) {
  if (window == 0) return;
  set_skip_taskbar(window, !shown);
}

void start_running_poll(LauncherApp& app, const Ui& ui, Clock::time_point now) {
  // Reset even if no poll starts below, so that a phase without a client is looked at once per
  // interval and not in every frame.
  app.last_running_poll = now;
  // The phase is copied out so that the lock is released before a thread is started. It stays
  // empty for a poisoned record, and then no poll starts.
  std::optional<LaunchPhase> phase;
  {
    StatusLock lock(*app.status);
    if (!lock.poisoned()) phase = lock->phase;
  }
  if (!phase || !is_client_phase(*phase) || !app.workers.running_poll) return;
  // The closure holds its own copies and shared handles, never a reference to app, which belongs
  // to the UI thread.
  spawn_quiet(app.workers, [body = app.workers.running_poll, install_dir = app.install_dir,
                            status = app.status, visible = app.window_visible, ui]() mutable {
    body(std::move(install_dir), std::move(status), std::move(visible), std::move(ui));
  });
}

// The three launch-type starters differ only in the body they pick. Each takes its arguments by
// value because the run outlasts the call.
void start_launch_run(const WorkerBodies& workers, StatusHandle status,
                      std::filesystem::path install_dir, std::vector<std::string> client_args,
                      Ui ui) {
  spawn_run(workers, workers.launch_run, std::move(status), std::move(install_dir),
            std::move(client_args), std::move(ui));
}

void start_restart_run(const WorkerBodies& workers, StatusHandle status,
                       std::filesystem::path install_dir, std::vector<std::string> client_args,
                       Ui ui) {
  spawn_run(workers, workers.restart_run, std::move(status), std::move(install_dir),
            std::move(client_args), std::move(ui));
}

void start_skip_launch(const WorkerBodies& workers, StatusHandle status,
                       std::filesystem::path install_dir, std::vector<std::string> client_args,
                       Ui ui) {
  spawn_run(workers, workers.skip_launch, std::move(status), std::move(install_dir),
            std::move(client_args), std::move(ui));
}

void start_update_check(const WorkerBodies& workers, StatusHandle status,
                        std::filesystem::path install_dir, VisibleFlag window_visible, Ui ui) {
  // An unset body means this worker is left out without any message; the prober and the news fetch
  // behave alike.
  if (!workers.update_check) return;
  spawn_quiet(workers, [body = workers.update_check, status = std::move(status),
                        install_dir = std::move(install_dir), visible = std::move(window_visible),
                        ui = std::move(ui)]() mutable {
    body(std::move(status), std::move(install_dir), std::move(visible), std::move(ui));
  });
}

void start_server_prober(const WorkerBodies& workers, std::vector<ServerStatus> servers,
                         StatusHandle status, VisibleFlag window_visible, Ui ui) {
  if (!workers.server_probe) return;
  spawn_quiet(workers, [body = workers.server_probe, servers = std::move(servers),
                        status = std::move(status), visible = std::move(window_visible),
                        ui = std::move(ui)]() mutable {
    body(std::move(servers), std::move(status), std::move(visible), std::move(ui));
  });
}

void start_news_fetch(const WorkerBodies& workers, StatusHandle status,
                      VisibleFlag window_visible, Ui ui) {
  if (!workers.news_fetch) return;
  spawn_quiet(workers, [body = workers.news_fetch, status = std::move(status),
                        visible = std::move(window_visible), ui = std::move(ui)]() mutable {
    body(std::move(status), std::move(visible), std::move(ui));
  });
}

void run_activation_waiter(ActivationEvent& event, LaunchStatus& status,
                           WindowVisibility& window_visible, const Ui& ui) {
  while (event.wait()) {
    {
      StatusLock lock(status);
      if (!lock.poisoned() && lock->exit_requested) return;
    }
    bring_window_to_front(status, window_visible, ui);
  }
}

void start_activation_waiter(ActivationEvent event, StatusHandle status, VisibleFlag window_visible,
                             Ui ui) {
  // The thread owns the event, so the channel stays open for as long as the waiter runs.
  auto owned = std::make_shared<ActivationEvent>(std::move(event));
  spawn_quiet({}, [owned, status = std::move(status), visible = std::move(window_visible),
                   ui = std::move(ui)]() { run_activation_waiter(*owned, *status, *visible, ui); });
}

}  // namespace corvane
