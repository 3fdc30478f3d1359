#include "app/launcher_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "install/client_config.h"
#include "recording.h"
#include "support/recording_ui.h"
#include "support/servers/server_status.h"
#include "support/stopping_thread.h"
#include "support/tcp_listener.h"
#include "support/test_basics.h"

namespace corvane {
namespace {

using Kind = WindowCommand::Kind;
using test::kinds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Frame times are written as offsets from this fixed instant, which is also the creation time
// given to the app, so the timer tests are exact and need no sleeping.
const Clock::time_point t0{std::chrono::hours(1000)};

struct Fixture {
  test::TempDir dir;
  test::RecordingUi recorder;
  test::WorkerLog log;
  LauncherApp app;

  // The three flags choose the start: a config file makes the directory count as installed,
  // client_running is what the recorded process query answers, and start_minimized asks for a
  // hidden start.
  explicit Fixture(bool with_config = true, bool client_running = false,
                   bool start_minimized = false) {
    if (with_config) test::write_file(dir / "Corvane.exe.config", "<configuration/>");
    LauncherStart start;
    start.install_dir = dir.path();
    start.client_args = {"-minimized", "doc.cvn"};
    start.start_minimized = start_minimized;
    // The recorded bodies run inside this call, so whatever creation starts is already counted
    // when the constructor returns.
    app = create_launcher_app(std::move(start), 0, recorder.ui(), log.bodies(client_running), t0);
    // A tray icon is there, so hiding hides (tests/app/tray_test.cpp covers the launcher
    // without one).
    app.tray_icon = std::make_shared<int>(0);
  }

  // Overrides the phase that creation chose. The lock ends with the method, so the next frame can
  // take it.
  void set_phase(LaunchPhase phase) {
    StatusLock lock(*app.status);
    lock->phase = phase;
  }
  // Runs f under the status lock, so that several fields change together before the next frame
  // reads them. f must not take the lock itself.
  template <class F>
  void with_status(F f) {
    StatusLock lock(*app.status);
    f(*lock);
  }
  // One second after creation is well before the 60 s poll and the 3600 s update check, so a plain
  // frame() sets off neither timer.
  FrameResult frame(bool close = false, Clock::time_point now = t0 + 1s) {
    return frame_step(app, recorder.ui(), close, now);
  }
};

// Each row gives the three start conditions and then the expected result. Without a config file
// the process query is not made and no run starts. With one, a client that is already running
// replaces the launch run by the ClientRunning phase.
TEST(LauncherAppCreation, InitialStatusAndWorkersFollowTheInstallation) {
  const struct {
    bool config, running, minimized;
    LaunchPhase phase;
    const char* title;
    const char* detail;
    bool launch_run, asks_client, button_removed;
  } cases[] = {
      {false, false, false, LaunchPhase::NeedsSetup, "First-Time Setup",
       "Enter your KESTA server address & installation token.", false, false, false},
      {true, false, false, LaunchPhase::Busy, "Starting Corvane...",
       "Checking .NET Framework & updates...", true, true, false},
      {true, true, false, LaunchPhase::ClientRunning, "Corvane is already running",
       "Click 'Restart & Update' to close the running instance, check for updates, and "
       "relaunch.",
       false, true, true},
      {true, true, true, LaunchPhase::ClientRunning, "Corvane is already running", nullptr,
       false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Fixture f(c.config, c.running, c.minimized);
    {
      StatusLock lock(*f.app.status);
      EXPECT_EQ(lock->phase, c.phase);
      EXPECT_EQ(lock->title, c.title);
      // The minimized row has a null detail, since its text is the same case as the row before;
      // the comparison is skipped there.
      if (c.detail) {
        EXPECT_EQ(lock->detail, c.detail);
      }
      EXPECT_FALSE(lock->progress);
      EXPECT_TRUE(lock->news_loading);
      // The one server comes from the recorded server_targets body. The recorded probe writes
      // nothing, so the list must be filled in by creation itself, before any probe answers.
      ASSERT_EQ(lock->servers.size(), 1u);
      EXPECT_FALSE(lock->hide_requested || lock->show_requested || lock->exit_requested);
    }
    EXPECT_EQ(f.app.window_visible->load(), !c.minimized);
    // The taskbar button goes at creation only if the client runs and the window is shown. With a
    // minimized start its removal waits for the first show.
    EXPECT_EQ(f.app.taskbar_button_removed, c.button_removed);
    EXPECT_EQ(f.app.start_minimized_pending, c.minimized);
    EXPECT_EQ(f.app.client_args, (std::vector<std::string>{"-minimized", "doc.cvn"}));
    // The probe and the news fetch start in all four cases, even before the first setup.
    EXPECT_EQ(f.log.count("server_probe"), 1);
    EXPECT_EQ(f.log.count("news_fetch"), 1);
    EXPECT_EQ(f.log.count("launch_run"), c.launch_run ? 1 : 0);
    if (c.launch_run) {
      // A document path given to the launcher travels on to the client unchanged.
      EXPECT_EQ(f.log.last_run(), std::make_pair(f.dir.path(), f.app.client_args));
    }
    EXPECT_EQ(f.log.count("client_running"), c.asks_client ? 1 : 0);
  }

  // The submit dialog starts with USERNAME; where it is not set, with the login name (the posix
  // backend's USER; Windows always sets USERNAME).
  {
    // The name is read while the app is created, so the variable has to be set before the
    // temporary Fixture is built.
    test::ScopedEnv username("USERNAME", "berit");
    EXPECT_EQ(Fixture().app.submit_dialog.user_name, "berit");
  }
#if !defined(_WIN32)
  test::ScopedEnv no_username("USERNAME", std::nullopt);
  test::ScopedEnv login("USER", "anna");
  EXPECT_EQ(Fixture().app.submit_dialog.user_name, "anna");
#endif
}

TEST(FrameStep, StartMinimizedHidesOnTheFirstFrameUnlessAShowIsPending) {
  {
    Fixture f(true, false, true);
    EXPECT_EQ(f.log.count("launch_run"), 1);  // the run starts even when hidden
    auto r = f.frame();
    EXPECT_TRUE(r.draw);
    EXPECT_THAT(kinds(f.recorder.take_commands()), ElementsAre(Kind::Visible));
    EXPECT_TRUE(f.app.hidden);
    EXPECT_FALSE(f.app.window_visible->load());
    f.frame();
    EXPECT_THAT(f.recorder.take_commands(), IsEmpty());  // the hide happens once
  }
  {
    // A second start while the first frame has not run yet: the show wins, and the client
    // poll runs at once. The frame gives the show again on its own thread, so that a hide it
    // gave while the request was on its way cannot come last.
    Fixture f(true, true, true);
    bring_window_to_front(*f.app.status, *f.app.window_visible, f.recorder.ui());
    f.recorder.take_commands();
    f.frame();
    const auto commands = f.recorder.take_commands();
    EXPECT_THAT(kinds(commands), ElementsAre(Kind::Visible, Kind::Minimized, Kind::Focus));
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_TRUE(commands[0].flag);
    EXPECT_FALSE(commands[1].flag);
    EXPECT_FALSE(f.app.hidden);
    EXPECT_TRUE(f.app.window_visible->load());
    EXPECT_EQ(f.log.count("running_poll"), 1);
    EXPECT_TRUE(f.app.taskbar_button_removed);
  }
}

TEST(FrameStep, ExitRequestClosesWithoutDrawingAndStaysFinal) {
  Fixture f;
  bool tray_dropped = false;
  // A shared_ptr made with a deleter runs it even for a null pointer, once the last owner lets go.
  // That makes the release of the tray icon visible here. The assignment also replaces the icon
  // that the Fixture set.
  f.app.tray_icon = std::shared_ptr<void>(nullptr, [&](void*) { tray_dropped = true; });
  f.with_status([](LaunchStatusFields& s) {
    // Both requests are set for the same frame to show that the exit wins: the commands below hold
    // a Close and no Visible or Focus.
    s.exit_requested = true;
    s.show_requested = true;
  });
  auto r = f.frame();
  EXPECT_FALSE(r.draw);
  EXPECT_TRUE(tray_dropped);
  EXPECT_TRUE(f.app.exiting);
  EXPECT_THAT(kinds(f.recorder.take_commands()), ElementsAre(Kind::Close));
  EXPECT_TRUE(f.app.window_visible->load());  // the pending show was never carried out
  {
    StatusLock lock(*f.app.status);
    EXPECT_TRUE(lock->exit_requested);  // sticky, for the activation waiter
  }

  // The close button on the error screen's "Close" path: exiting alone keeps closing.
  Fixture g;
  // Sets the app's own flag without the status request. Two frames then give two Close commands,
  // so the command is repeated for as long as frames still come.
  g.app.exiting = true;
  EXPECT_FALSE(g.frame().draw);
  EXPECT_FALSE(g.frame().draw);
  EXPECT_THAT(kinds(g.recorder.take_commands()), ElementsAre(Kind::Close, Kind::Close));
}

// Closing turns into hiding only while the launcher stands by for a client. In the other three
// phases the frame sends no CancelClose and leaves the window state as it was.
TEST(FrameStep, CloseHidesToTrayOnlyInTheClientPhases) {
  const struct {
    LaunchPhase phase;
    bool hides;
  } cases[] = {
      {LaunchPhase::NeedsSetup, false}, {LaunchPhase::Busy, false},
      {LaunchPhase::Failed, false},     {LaunchPhase::ClientRunning, true},
      {LaunchPhase::ClientNotRunning, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.phase));
    Fixture f;
    f.set_phase(c.phase);
    auto r = f.frame(/*close=*/true);
    EXPECT_TRUE(r.draw);
    // The caller learns from close_cancelled that the close was turned into a hide. The frame is
    // drawn in both cases.
    EXPECT_EQ(r.close_cancelled, c.hides);
    EXPECT_EQ(f.app.hidden, c.hides);
    EXPECT_EQ(f.app.window_visible->load(), !c.hides);
    // The order matters in the expectation: the close is cancelled first and the window hidden
    // after it.
    if (c.hides)
      EXPECT_THAT(kinds(f.recorder.take_commands()), ElementsAre(Kind::CancelClose, Kind::Visible));
    else
      EXPECT_THAT(f.recorder.take_commands(), IsEmpty());
  }
}

TEST(FrameStep, TaskbarButtonFollowsTheClientWhileShown) {
  Fixture f;
  f.set_phase(LaunchPhase::ClientRunning);
  f.frame();
  EXPECT_TRUE(f.app.taskbar_button_removed);

  // The client start hides the launcher; while hidden the button is left alone.
  f.with_status([](LaunchStatusFields& s) {
    s.hide_requested = true;
    s.phase = LaunchPhase::ClientNotRunning;
  });
  f.frame();
  EXPECT_TRUE(f.app.hidden);
  EXPECT_TRUE(f.app.taskbar_button_removed);
  EXPECT_THAT(kinds(f.recorder.take_commands()), ElementsAre(Kind::Visible));

  // Shown again with the client gone: the button comes back.
  bring_window_to_front(*f.app.status, *f.app.window_visible, f.recorder.ui());
  f.frame();
  EXPECT_FALSE(f.app.hidden);
  EXPECT_FALSE(f.app.taskbar_button_removed);
}

// Both timers start at creation, t0, and are compared with the time passed to the frame. A timer
// is due when the full interval has passed: 59 s is too early and 60 s is enough.
TEST(FrameStep, PollAndUpdateCheckRunOnlyWhenTheirTimeHasComeAtAFrame) {
  Fixture f(true, true);  // ClientRunning: the poll has something to watch
  f.frame(false, t0 + 59s);
  f.frame(false, t0 + 60s);
  EXPECT_EQ(f.log.count("running_poll"), 1);
  EXPECT_EQ(f.app.last_running_poll, t0 + 60s);
  // The interval counts from the last poll at 60 s, so 119 s is 59 s later and too early, while
  // 120 s is due.
  f.frame(false, t0 + 119s);
  EXPECT_EQ(f.log.count("running_poll"), 1);
  f.frame(false, t0 + 120s);
  EXPECT_EQ(f.log.count("running_poll"), 2);

  EXPECT_EQ(f.log.count("update_check"), 0);
  f.frame(false, t0 + 3599s);
  EXPECT_EQ(f.log.count("update_check"), 0);
  // The update check has its own timer of 3600 s, which the earlier polls have not moved. At 3700
  // s only 100 s have passed since the check, so the count stays at 1.
  f.frame(false, t0 + 3600s);
  EXPECT_EQ(f.log.count("update_check"), 1);
  EXPECT_EQ(f.app.last_update_check, t0 + 3600s);
  f.frame(false, t0 + 3700s);
  EXPECT_EQ(f.log.count("update_check"), 1);

  // Outside the client phases the poll's timer restarts but nothing is spawned.
  Fixture busy;
  busy.frame(false, t0 + 61s);
  // The timer is restarted although nothing ran, so a client phase entered later waits for a full
  // interval from here.
  EXPECT_EQ(busy.app.last_running_poll, t0 + 61s);
  EXPECT_EQ(busy.log.count("running_poll"), 0);
}

// A shown window that no input reaches: the server prober's repaints are its only frames.
// The prober probes for real (one server up, one refused) and its rest moves the clock on
// a second a step, so a pass comes every 15 s; each frame runs at the time its repaint was
// asked for. The client poll then starts every 60 s and the update check after 3600 s.
TEST(FrameStep, ThePollAndTheUpdateCheckRunOnTimeWithTheProbesFramesAlone) {
  test::Listener up;
  const std::vector<ServerStatus> targets = {
      {"Primary Server", "127.0.0.1", up.port(), {}, {}},
      {"Secondary Server", "127.0.0.1", test::unused_port(), {}, {}}};

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Clock::time_point> repaints;  // the clock when each repaint was asked for
  bool prober_done = false;
  std::atomic<Clock::duration> elapsed{Clock::duration::zero()};
  const Ui ui{[&] {
                std::lock_guard lock(mutex);
                repaints.push_back(t0 + elapsed.load());
                changed.notify_all();
              },
              {}};

  test::WorkerLog log;
  WorkerBodies bodies = log.bodies(/*client_running=*/true);
  bodies.server_targets = [&](const std::filesystem::path&) { return targets; };
  StatusHandle probe_status;
  VisibleFlag probe_visible;
  bodies.server_probe = [&](std::vector<ServerStatus>, StatusHandle status, VisibleFlag visible,
                            Ui) {
    probe_status = std::move(status);
    probe_visible = std::move(visible);
  };
  test::TempDir dir;
  test::write_file(dir / "Corvane.exe.config", "<configuration/>");
  LauncherStart start;
  start.install_dir = dir.path();
  LauncherApp app = create_launcher_app(std::move(start), 0, ui, std::move(bodies), t0);
  ASSERT_TRUE(probe_status);

  const auto end = 3700s;
  test::StoppingThread prober([&](const StopSignal& stop) {
    const ProbeRest rest = [&](const StopSignal&, std::chrono::milliseconds step) {
      if (elapsed.load() >= end) return false;
      elapsed = elapsed.load() + step;
      return true;
    };
    run_server_probe_until(stop, targets, probe_status, probe_visible, ui,
                           {3000ms, 1000ms, 15, rest, {}});
    std::lock_guard lock(mutex);
    prober_done = true;
    changed.notify_all();
  });

  std::vector<std::chrono::seconds> polls, checks;
  int frames = 0;
  for (;;) {
    Clock::time_point now;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return !repaints.empty() || prober_done; });
      if (repaints.empty()) break;
      now = repaints.front();
      repaints.pop_front();
    }
    const int polls_before = log.count("running_poll"), checks_before = log.count("update_check");
    EXPECT_TRUE(frame_step(app, ui, false, now).draw);
    ++frames;
    const auto at = std::chrono::duration_cast<std::chrono::seconds>(now - t0);
    if (log.count("running_poll") > polls_before) polls.push_back(at);
    if (log.count("update_check") > checks_before) checks.push_back(at);
  }

  std::vector<std::chrono::seconds> every_minute;
  for (auto t = 60s; t < end; t += 60s) every_minute.push_back(t);
  EXPECT_EQ(polls, every_minute);
  EXPECT_THAT(checks, ElementsAre(3600s));
  EXPECT_EQ(frames, 2 * (3700 / 15 + 1));  // one per probe result, nothing else
  StatusLock lock(*app.status);
  ASSERT_EQ(lock->servers.size(), 2u);
  EXPECT_EQ(lock->servers[0].online, std::optional<bool>(true));
  EXPECT_EQ(lock->servers[1].online, std::optional<bool>(false));
}

// The window's wait ends when the next timer falls due, only while the window is shown.
TEST(FrameStep, TheNextTimerIsDueOnlyWhileTheWindowIsShown) {
  Fixture f(true, true);
  EXPECT_EQ(next_timer_due(f.app), t0 + 60s);
  f.frame(false, t0 + 60s);
  EXPECT_EQ(next_timer_due(f.app), t0 + 120s);
  f.app.last_update_check = t0 + 60s - 3600s + 30s;
  EXPECT_EQ(next_timer_due(f.app), t0 + 90s);

  hide_to_tray(f.app, f.recorder.ui());
  EXPECT_FALSE(next_timer_due(f.app));
  bring_window_to_front(*f.app.status, *f.app.window_visible, f.recorder.ui());
  f.frame(false, t0 + 100s);
  EXPECT_EQ(next_timer_due(f.app), t0 + 160s);  // showing polls at once
  Fixture minimized(true, true, /*start_minimized=*/true);
  EXPECT_FALSE(next_timer_due(minimized.app));
  close_launcher(f.app, f.recorder.ui());
  EXPECT_FALSE(next_timer_due(f.app));
}

TEST(FrameStep, OneShotRequestsAreConsumedOnceAndThumbnailsTakenOut) {
  Fixture f;
  f.with_status([](LaunchStatusFields& s) {
    s.submit_logs_requested = true;
    s.hide_requested = true;
    s.title = "Updating";
    s.updates_available = 3;
    // A one-pixel image has four bytes, one for each RGBA channel.
    s.pending_thumbnails["a"] = RgbaImage{1, 1, {1, 2, 3, 4}};
  });
  auto r = f.frame();
  EXPECT_EQ(r.snapshot.title, "Updating");
  EXPECT_EQ(r.snapshot.updates_available, 3u);
  // The frame moves the pending thumbnails into its result, so the status map is empty afterwards
  // and the second frame returns none.
  EXPECT_EQ(r.thumbnails.size(), 1u);
  EXPECT_TRUE(f.app.submit_dialog.open);
  EXPECT_TRUE(f.app.hidden);
  EXPECT_THAT(kinds(f.recorder.take_commands()), ElementsAre(Kind::Visible));

  // Closed by hand so that a request left in the status would show itself by opening the dialog
  // again in the next frame.
  f.app.submit_dialog.open = false;
  r = f.frame();
  EXPECT_TRUE(r.thumbnails.empty());
  EXPECT_FALSE(f.app.submit_dialog.open);
  EXPECT_THAT(f.recorder.take_commands(), IsEmpty());
  StatusLock lock(*f.app.status);
  EXPECT_TRUE(lock->pending_thumbnails.empty());
  EXPECT_FALSE(lock->hide_requested || lock->show_requested || lock->submit_logs_requested);
}

TEST(FrameStep, AShowReadsTheDemoStateAgain) {
  Fixture f;
  EXPECT_FALSE(f.app.is_demo);
  const ServiceKeys demo = demo_service_keys();
  ASSERT_TRUE(write_client_config(f.dir.path(), demo.url, demo.token));
  f.frame();
  EXPECT_FALSE(f.app.is_demo);  // only a show looks again
  bring_window_to_front(*f.app.status, *f.app.window_visible, f.recorder.ui());
  f.frame();
  EXPECT_TRUE(f.app.is_demo);

  Fixture created_on_demo;
  ASSERT_TRUE(write_client_config(created_on_demo.dir.path(), demo.url, demo.token));
  LauncherStart start;
  start.install_dir = created_on_demo.dir.path();
  EXPECT_TRUE(create_launcher_app(std::move(start), 0, {}, {}, t0).is_demo);
}

TEST(BringWindowToFront, ShowsUnminimisesFocusesAndCancelsAPendingHide) {
  test::RecordingUi recorder;
  LaunchStatus status;
  WindowVisibility visible{false};
  {
    StatusLock lock(status);
    lock->hide_requested = true;
  }
  bring_window_to_front(status, visible, recorder.ui());
  EXPECT_TRUE(visible.load());
  auto commands = recorder.take_commands();
  ASSERT_THAT(kinds(commands), ElementsAre(Kind::Visible, Kind::Minimized, Kind::Focus));
  EXPECT_TRUE(commands[0].flag);
  EXPECT_FALSE(commands[1].flag);
  EXPECT_EQ(recorder.repaints(), 1);
  StatusLock lock(status);
  EXPECT_FALSE(lock->hide_requested);
  EXPECT_TRUE(lock->show_requested);
}

TEST(Workers, AnEscapingExceptionEndsOnlyThatWorker) {
  test::RecordingUi recorder;
  auto status = std::make_shared<LaunchStatus>();
  WorkerBodies w;
  w.launch_run = [](StatusHandle, std::filesystem::path, std::vector<std::string>, Ui) {
    throw std::runtime_error("disk on fire");
  };
  std::promise<void> polled;
  w.update_check = [&](StatusHandle, std::filesystem::path, VisibleFlag, Ui) {
    polled.set_value();
    throw 42;
  };
  start_launch_run(w, status, "/nowhere", {}, recorder.ui());
  start_update_check(w, status, "/nowhere", std::make_shared<WindowVisibility>(true),
                     recorder.ui());
  EXPECT_EQ(polled.get_future().wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(test::wait_until([&] {
    StatusLock lock(*status);
    return lock->phase == LaunchPhase::Failed;
  }));
  {
    StatusLock lock(*status);
    EXPECT_EQ(lock->failure, "Unexpected error: disk on fire");
  }

  // Reporting the failure throws as well: still only this worker ends.
  auto second = std::make_shared<LaunchStatus>();
  auto held_by_worker = std::make_shared<int>(0);
  std::weak_ptr<int> worker_alive = held_by_worker;
  Ui throwing;
  throwing.request_repaint = [held = std::move(held_by_worker)] {
    throw std::runtime_error("no window");
  };
  std::promise<void> reported;
  w.restart_run = [&](StatusHandle, std::filesystem::path, std::vector<std::string>, Ui) {
    reported.set_value();
    throw std::runtime_error("restart failed");
  };
  start_restart_run(w, second, "/nowhere", {}, std::move(throwing));
  EXPECT_EQ(reported.get_future().wait_for(60s), std::future_status::ready);
  // The worker has ended once its copy of the Ui is gone, and the process is still here.
  EXPECT_TRUE(test::wait_until([&] { return worker_alive.expired(); }));
  StatusLock lock(*second);
  EXPECT_EQ(lock->phase, LaunchPhase::Failed);
}

TEST(Workers, ARunWhoseThreadCannotStartEndsFailed) {
  // What std::thread throws when the system has no thread to give.
  const WorkerStarter no_threads = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  // The text joins the system's message with the error number; 11 is EAGAIN on Linux.
  const char* const expected =
      "Failed to start a worker thread: Resource temporarily unavailable (os error 11)";
  using Starter = void (*)(const WorkerBodies&, StatusHandle, std::filesystem::path,
                           std::vector<std::string>, Ui);
  // The three run starters share one signature, so one loop covers them. Each must turn the failed
  // thread start into a Failed status instead of letting the exception out.
  for (Starter start : {&start_launch_run, &start_restart_run, &start_skip_launch}) {
    test::WorkerLog log;
    WorkerBodies w = log.bodies();
    w.start_thread = no_threads;
    test::RecordingUi recorder;
    auto status = std::make_shared<LaunchStatus>();
    // An empty Ui is passed here, so this write does not reach the recorder and the single repaint
    // counted below belongs to the failure.
    set_starting(*status, {}, "Checking .NET Framework & updates...");
    start(w, status, "/nowhere", {}, recorder.ui());
    EXPECT_EQ(log.count("launch_run") + log.count("restart_run") + log.count("skip_launch"), 0);
    EXPECT_EQ(recorder.repaints(), 1);
    StatusLock lock(*status);
    EXPECT_EQ(lock->phase, LaunchPhase::Failed);
    EXPECT_EQ(lock->failure, expected);
  }

  // At creation the first run ends failed; the background workers are simply missing.
  test::TempDir dir;
  test::write_file(dir / "Corvane.exe.config", "<configuration/>");
  test::WorkerLog log;
  WorkerBodies w = log.bodies();
  w.start_thread = no_threads;
  test::RecordingUi recorder;
  LauncherStart start;
  start.install_dir = dir.path();
  LauncherApp app = create_launcher_app(std::move(start), 0, recorder.ui(), std::move(w), t0);
  EXPECT_EQ(log.count("launch_run") + log.count("server_probe") + log.count("news_fetch"), 0);
  // The frame works as usual after the failed start and hands the failure to the screen in its
  // snapshot.
  auto r = frame_step(app, recorder.ui(), false, t0 + 1s);
  EXPECT_TRUE(r.draw);
  EXPECT_EQ(r.snapshot.phase, LaunchPhase::Failed);
  EXPECT_EQ(r.snapshot.failure, expected);
}

TEST(PoisonedStatus, WritersSkipButRepaintAndThePollSpawnsNothing) {
  Fixture f(true, true);
  f.recorder.take_commands();
  try {
    StatusLock lock(*f.app.status);
    lock->title = "half";
    throw std::runtime_error("holder died");
  } catch (const std::runtime_error&) {
  }
  const int repaints = f.recorder.repaints();
  set_status(*f.app.status, f.recorder.ui(), LaunchPhase::Failed, "t", "d", 0.5f);
  set_failed(*f.app.status, f.recorder.ui(), true, "m");
  set_starting(*f.app.status, f.recorder.ui(), "d");
  EXPECT_EQ(f.recorder.repaints(), repaints + 3);
  {
    StatusLock lock(*f.app.status);
    EXPECT_TRUE(lock.poisoned());
    EXPECT_EQ(lock->phase, LaunchPhase::ClientRunning);
    EXPECT_EQ(lock->title, "half");
  }

  start_running_poll(f.app, f.recorder.ui(), t0 + 5s);
  EXPECT_EQ(f.app.last_running_poll, t0 + 5s);
  EXPECT_EQ(f.log.count("running_poll"), 0);

  // Bringing to front still shows the window; only the flags are left alone.
  bring_window_to_front(*f.app.status, *f.app.window_visible, f.recorder.ui());
  EXPECT_THAT(kinds(f.recorder.take_commands()),
              ElementsAre(Kind::Visible, Kind::Minimized, Kind::Focus));
  // The frame still reads the record and draws it.
  auto r = f.frame();
  EXPECT_TRUE(r.draw);
  EXPECT_EQ(r.snapshot.title, "half");
}

TEST(StatusWriters, ReplaceTheirFieldsOnly) {
  test::RecordingUi recorder;
  LaunchStatus status;
  // Sets client_present first, so that the next write has something to clear.
  set_failed(status, recorder.ui(), true, "first");
  set_status(status, recorder.ui(), LaunchPhase::Busy, "Updating", "file 1", 0.25f);
  {
    StatusLock lock(status);
    EXPECT_EQ(lock->phase, LaunchPhase::Busy);
    EXPECT_EQ(lock->progress, 0.25f);
    EXPECT_FALSE(lock->client_present);  // set_status clears it
  }
  set_failed(status, recorder.ui(), true, "Connect failed\nsecond line");
  {
    StatusLock lock(status);
    EXPECT_EQ(lock->phase, LaunchPhase::Failed);
    EXPECT_EQ(lock->failure, "Connect failed\nsecond line");
    EXPECT_TRUE(lock->client_present);
    EXPECT_EQ(lock->title, "Updating");  // title, detail, progress stay
    EXPECT_EQ(lock->detail, "file 1");
    EXPECT_EQ(lock->progress, 0.25f);
  }
  // Replaces the title and drops the 0.25 progress left from before, since the length of this step
  // is not known.
  set_installing_dotnet(status, recorder.ui(), "Downloading...");
  {
    StatusLock lock(status);
    EXPECT_EQ(lock->title, "Installing .NET Framework...");
    EXPECT_FALSE(lock->progress);
  }
  // Four writes were made above, and each asks for exactly one repaint.
  EXPECT_EQ(recorder.repaints(), 4);
}

}  // namespace
}  // namespace corvane
