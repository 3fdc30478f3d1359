#include "app/tray.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "app/window_icon.h"
#include "platform/threads.h"
#include "support/links/web_links.h"

namespace corvane {

namespace {

// The link items open the footer's addresses, in the footer's order.
std::string web_link_url(std::size_t index) {
  const std::vector<WebLink> links = web_links();
  // An index past the end gives an empty address instead of reading outside the list.
  return index < links.size() ? links[index].url : std::string();
}

void open_web_link(const TrayMenuInputs& in, std::size_t index) {
  // Calling an empty std::function throws, so a service that was not supplied is skipped; the
  // other tray services are guarded the same way.
  if (in.workers.tray.open_link) in.workers.tray.open_link(web_link_url(index));
}

void bring_to_front(const TrayMenuInputs& in) {
  bring_window_to_front(*in.status, *in.window_visible, in.ui);
}

template <class Body>
void spawn_tray_thread(Body body) {
  try {
    start_detached_thread([body = std::move(body)]() mutable {
      try {
        body();
      } catch (...) {
      }
    });
  } catch (const std::system_error&) {
  }
}

}  // namespace

TrayMenu build_tray_menu(TrayMenuIds& ids) {
  TrayMenu menu;
  ids.show_startup_screen = menu.add_item("Show Startup Screen");
  ids.start_corvane = menu.add_item("Start Corvane");
  menu.add_separator();
  ids.open_portal = menu.add_item("Open Corvaweb");
  ids.webmail = menu.add_item("Webmail");
  ids.desktop_guide = menu.add_item("Desktop Guide");
  ids.connection_tester = menu.add_item(kConnectionTesterCaption);
  ids.submit_error_logs = menu.add_item("Submit Error Logs...");
  menu.add_separator();
  ids.restart_and_apply_updates = menu.add_item("Restart & Apply Updates");
  ids.exit_launcher = menu.add_item("Exit Launcher");
  return menu;
}

// Compares the identifier with each known one in turn. The table holds pointers, so no strings are
// copied per event, and it must not outlive ids.
std::optional<TrayCommand> recognise_tray_command(const TrayMenuIds& ids, std::string_view id) {
  const std::pair<const std::string*, TrayCommand> order[] = {
      {&ids.show_startup_screen, TrayCommand::ShowStartupScreen},
      {&ids.start_corvane, TrayCommand::StartCorvane},
      {&ids.restart_and_apply_updates, TrayCommand::RestartAndApplyUpdates},
      {&ids.open_portal, TrayCommand::OpenPortal},
      {&ids.webmail, TrayCommand::OpenWebmail},
      {&ids.desktop_guide, TrayCommand::OpenGuide},
      {&ids.connection_tester, TrayCommand::ConnectionTester},
      {&ids.submit_error_logs, TrayCommand::SubmitErrorLogs},
      {&ids.exit_launcher, TrayCommand::ExitLauncher},
  };
  for (const auto& [known, command] : order)
    if (*known == id) return command;
  return std::nullopt;
}

// Called from the menu thread, so state shared with the UI thread is touched only under the status
// lock, and the window is changed through commands.
void run_tray_command(TrayCommand command, const TrayMenuInputs& in) {
  switch (command) {
    case TrayCommand::ShowStartupScreen:
      bring_to_front(in);
      break;
    case TrayCommand::StartCorvane: {
      bring_to_front(in);
      bool running = false;
      {
        // The inner scope releases the lock before a run is started with the same status. A
        // poisoned status counts as not running and leads to a plain launch run.
        StatusLock lock(*in.status);
        running = !lock.poisoned() && lock->phase == LaunchPhase::ClientRunning;
      }
      if (running)
        start_restart_run(in.workers, in.status, in.install_dir, in.client_args, in.ui);
      else
        start_launch_run(in.workers, in.status, in.install_dir, in.client_args, in.ui);
      break;
    }
    case TrayCommand::RestartAndApplyUpdates:
      bring_to_front(in);
      start_restart_run(in.workers, in.status, in.install_dir, in.client_args, in.ui);
      break;
    case TrayCommand::OpenPortal:
      open_web_link(in, 0);
      break;
    case TrayCommand::OpenWebmail:
      open_web_link(in, 1);
      break;
    case TrayCommand::OpenGuide:
      open_web_link(in, 2);
      break;
    case TrayCommand::ConnectionTester:
      if (in.workers.tray.start_connection_tester)
        in.workers.tray.start_connection_tester(in.install_dir);
      break;
    case TrayCommand::SubmitErrorLogs: {
      // The braces end the lock before bring_to_front, which is handed the same status.
      StatusLock lock(*in.status);
      if (!lock.poisoned()) lock->submit_logs_requested = true;
    }
      bring_to_front(in);
      break;
    case TrayCommand::ExitLauncher: {
      // The request is recorded, and the lock released, before the window is woken, so the frame
      // that follows can already see it.
      StatusLock lock(*in.status);
      if (!lock.poisoned()) lock->exit_requested = true;
    }
      // A hidden window may get no frames: shown again, it runs the exit frame that drops the
      // tray icon and closes. Showing and restoring go through the window's own commands,
      // which map and restore it from the UI thread.
      in.ui.command({WindowCommand::Kind::Visible, {}, true});
      in.ui.command({WindowCommand::Kind::Minimized, {}, false});
      in.ui.command({WindowCommand::Kind::Close, {}, false});
      in.ui.repaint();
      // Started last, as a fallback: if the window has not closed when the delay is over, the
      // process is ended anyway.
      if (in.workers.tray.start_exit_watchdog) in.workers.tray.start_exit_watchdog();
      break;
  }
}

// receive gives nothing once the queue is closed, which ends the loop and the thread. Events with
// an unknown identifier are dropped.
void run_tray_menu_thread(const TrayMenuQueue& queue, const TrayMenuInputs& in) {
  while (auto event = queue.receive())
    if (auto command = recognise_tray_command(in.ids, event->id)) run_tray_command(*command, in);
}

bool tray_icon_event_shows_window(const TrayIconEvent& event) {
  return event.kind == TrayIconEvent::Kind::DoubleClick &&
         event.button == TrayIconEvent::Button::Left;
}

void run_tray_icon_thread(const TrayIconQueue& queue, LaunchStatus& status,
                          WindowVisibility& window_visible, const Ui& ui) {
  // The menu opens by itself on a click; only the double-click is the launcher's.
  while (auto event = queue.receive())
    if (tray_icon_event_shows_window(*event)) bring_window_to_front(status, window_visible, ui);
}

void create_tray(LauncherApp& app, const Ui& ui) {
  TrayMenuInputs in;
  TrayMenu menu = build_tray_menu(in.ids);
  TrayMenuQueue menu_events;
  TrayIconQueue icon_events;

  if (app.workers.tray.create_icon) {
    TrayIconOptions options;
    RgbaImage image = window_icon_32();
    options.width = image.width;
    options.height = image.height;
    options.rgba = std::move(image.pixels);
    options.tooltip = kTrayTooltip;
    options.menu = std::move(menu);
    options.menu_on_left_click = true;
    // The frame step decides how to hide by whether the icon is there; a change wakes it.
    options.on_presence_change = [ui] { ui.repaint(); };
    // Without an icon the launcher goes on; hiding then minimizes (see hide_to_tray).
    if (auto icon = app.workers.tray.create_icon(std::move(options), menu_events, icon_events)) {
      std::shared_ptr<TrayIcon> shared(std::move(*icon));
      app.tray_icon_shown = [weak = std::weak_ptr<TrayIcon>(shared)] {
        auto alive = weak.lock();
        return alive && alive->shown();
      };
      app.tray_icon = std::move(shared);
    }
  }

  spawn_tray_thread([icon_events, status = app.status, visible = app.window_visible, ui] {
    run_tray_icon_thread(icon_events, *status, *visible, ui);
  });

  in.status = app.status;
  in.window_visible = app.window_visible;
  in.ui = ui;
  in.install_dir = app.install_dir;
  in.client_args = app.client_args;
  in.workers = app.workers;
  spawn_tray_thread([menu_events, in = std::move(in)] { run_tray_menu_thread(menu_events, in); });
}

TrayServices default_tray_services() {
  TrayServices s;
  s.create_icon = create_tray_icon;
  s.open_link = open_link;
  s.start_connection_tester = start_connection_tester;
  s.start_exit_watchdog = [] {
    spawn_tray_thread([] {
      // The wait runs on its own thread, so the menu thread is not held up. _Exit runs no
      // destructors or exit handlers and need not flush streams, hence the explicit flushes before
      // it.
      std::this_thread::sleep_for(kExitWatchdogDelay);
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    });
  };
  return s;
}

}  // namespace corvane
