// The tray's decisions without a session bus: the menu, what each command does, the two
// threads, the tray's creation, and hiding with and without a tray icon.
#include "app/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/window_icon.h"
#include "recording.h"
#include "support/links/web_links.h"
#include "support/test_basics.h"

namespace corvane {
namespace {

using Kind = WindowCommand::Kind;
using test::kinds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// What the tray services were asked to do.
struct ServiceLog {
  // Taken by each of the four callbacks below, because the tray's own threads can call them while
  // the test thread is running.
  std::mutex mutex;
  std::vector<std::string> links;
  std::vector<std::filesystem::path> testers;
  int watchdogs = 0;
  std::optional<TrayIconOptions> icon_options;
  // Copies of the queues the launcher waits on. TrayCreation pushes into them and expects the
  // launcher's threads to react, so a copy has to refer to the same queue as the original.
  std::optional<TrayMenuQueue> menu_queue;
  std::optional<TrayIconQueue> icon_queue;

  // The stand-in notification area takes note of the icon and refuses it.
  TrayServices services() {
    // The callbacks keep a pointer to this log, so it must stay where it is and outlive whatever
    // holds the services.
    TrayServices s;
    s.open_link = [this](std::string_view url) {
      std::lock_guard lock(mutex);
      links.emplace_back(url);
    };
    s.start_connection_tester = [this](const std::filesystem::path& dir) {
      std::lock_guard lock(mutex);
      testers.push_back(dir);
    };
    s.start_exit_watchdog = [this] {
      std::lock_guard lock(mutex);
      ++watchdogs;
    };
    s.create_icon = [this](TrayIconOptions options, TrayMenuQueue menu,
                           TrayIconQueue icon) -> Result<std::unique_ptr<TrayIcon>> {
      std::lock_guard lock(mutex);
      icon_options = std::move(options);
      menu_queue = menu;
      icon_queue = icon;
      // The arguments are stored before refusing, so one call shows both what was offered and how
      // the launcher copes without an icon.
      return fail("no notification area");
    };
    return s;
  }
};

// Holds the inputs of a tray command, with recorders in place of the window, the workers and the
// tray services. Each case makes a new one, so counts and flags start from nothing.
struct CommandFixture {
  test::RecordingUi recorder;
  test::WorkerLog log;
  ServiceLog services;
  TrayMenuInputs in;

  CommandFixture() {
    // Called for its side effect: it fills in.ids, and the menu it returns is not needed here.
    build_tray_menu(in.ids);
    in.status = std::make_shared<LaunchStatus>();
    in.window_visible = std::make_shared<WindowVisibility>(false);
    in.ui = recorder.ui();
    in.install_dir = "/opt/corvane inst";
    in.client_args = {"-minimized", "doc.cvn"};
    in.workers = log.bodies();
    // Must follow the line above, which assigns the whole set of worker bodies and would overwrite
    // the tray services.
    in.workers.tray = services.services();
  }
  void set_phase(LaunchPhase phase) {
    StatusLock lock(*in.status);
    lock->phase = phase;
  }
  // Lets an exception unwind through a held StatusLock, which leaves the record marked as
  // unreadable. In that state a command finds no phase and can set no flag, yet its window
  // commands still go out; the "record unreadable" cases depend on this.
  void poison() {
    try {
      StatusLock lock(*in.status);
      throw std::runtime_error("holder died");
    } catch (const std::runtime_error&) {
    }
  }
  // Returns a copy made under the lock. It has to work on a poisoned record too, since the cases
  // read the flags afterwards to see that none was set.
  LaunchStatusFields fields() {
    StatusLock lock(*in.status);
    return *lock;
  }
};

TEST(TrayMenu, NineItemsTwoSeparatorsInOrderEachRecognisedByItsIdentifier) {
  TrayMenuIds ids;
  const TrayMenu menu = build_tray_menu(ids);
  std::vector<std::string> labels;
  std::set<std::string> seen;
  for (const auto& e : menu.entries()) {
    labels.push_back(e.separator ? "-" : e.label);
    // Separators carry identifiers as well, so they take part in the uniqueness check and can be
    // tried as commands further down.
    EXPECT_FALSE(e.id.empty());
    EXPECT_TRUE(seen.insert(e.id).second) << "identifier given twice: " << e.id;
  }
  EXPECT_THAT(labels,
              ElementsAre("Show Startup Screen", "Start Corvane", "-", "Open Corvaweb", "Webmail",
                          "Desktop Guide", "Connection Tester", "Submit Error Logs...", "-",
                          "Restart & Apply Updates", "Exit Launcher"));

  const std::pair<std::string, TrayCommand> expected[] = {
      {ids.show_startup_screen, TrayCommand::ShowStartupScreen},
      {ids.start_corvane, TrayCommand::StartCorvane},
      {ids.open_portal, TrayCommand::OpenPortal},
      {ids.webmail, TrayCommand::OpenWebmail},
      {ids.desktop_guide, TrayCommand::OpenGuide},
      {ids.connection_tester, TrayCommand::ConnectionTester},
      {ids.submit_error_logs, TrayCommand::SubmitErrorLogs},
      {ids.restart_and_apply_updates, TrayCommand::RestartAndApplyUpdates},
      {ids.exit_launcher, TrayCommand::ExitLauncher},
  };
  for (const auto& entry : menu.entries()) {
    if (entry.separator) {
      EXPECT_FALSE(recognise_tray_command(ids, entry.id)) << "a separator is no command";
    }
  }
  for (const auto& [id, command] : expected) EXPECT_EQ(recognise_tray_command(ids, id), command);
  EXPECT_FALSE(recognise_tray_command(ids, ""));
  EXPECT_FALSE(recognise_tray_command(ids, "no such item"));

  // A second menu's identifiers are its own: an old identifier means nothing to it.
  TrayMenuIds other;
  build_tray_menu(other);
  // Both menus were built by the same function with the same labels, so only the identifiers can
  // tell them apart.
  EXPECT_FALSE(recognise_tray_command(other, ids.exit_launcher));
}

// Starting Corvane gives "restart_run" only if the record can be read and says ClientRunning; in
// each other phase listed, and with a poisoned record, it is "launch_run". Restarting for updates
// gives "restart_run" even when no client runs. The link, tester and log commands start no worker,
// and the links and the tester leave the window alone.
TEST(TrayCommands, EachCommandDoesItsOwnPartOnly) {
  // The sequence that brings the window to the front. Exit shares its first two commands but ends
  // in Close instead of Focus.
  const std::vector<Kind> shown = {Kind::Visible, Kind::Minimized, Kind::Focus};
  const std::vector<WebLink> links = web_links();
  const struct {
    const char* name;
    TrayCommand command;
    LaunchPhase phase;
    bool poisoned;
    std::vector<Kind> commands;
    const char* run;  // the worker started, or none
    std::optional<std::string> link;
    bool tester, submit_flag, exit_flag, watchdog;
  } cases[] = {
      {"show",
       TrayCommand::ShowStartupScreen,
       LaunchPhase::ClientRunning,
       false,
       shown,
       nullptr,
       {},
       false,
       false,
       false,
       false},
      {"start while running",
       TrayCommand::StartCorvane,
       LaunchPhase::ClientRunning,
       false,
       shown,
       "restart_run",
       {},
       false,
       false,
       false,
       false},
      {"start after the client ended",
       TrayCommand::StartCorvane,
       LaunchPhase::ClientNotRunning,
       false,
       shown,
       "launch_run",
       {},
       false,
       false,
       false,
       false},
      {"start on the error screen",
       TrayCommand::StartCorvane,
       LaunchPhase::Failed,
       false,
       shown,
       "launch_run",
       {},
       false,
       false,
       false,
       false},
      {"start while a run is busy",
       TrayCommand::StartCorvane,
       LaunchPhase::Busy,
       false,
       shown,
       "launch_run",
       {},
       false,
       false,
       false,
       false},
      {"start, record unreadable",
       TrayCommand::StartCorvane,
       LaunchPhase::ClientRunning,
       true,
       shown,
       "launch_run",
       {},
       false,
       false,
       false,
       false},
      {"restart",
       TrayCommand::RestartAndApplyUpdates,
       LaunchPhase::ClientNotRunning,
       false,
       shown,
       "restart_run",
       {},
       false,
       false,
       false,
       false},
      {"portal",
       TrayCommand::OpenPortal,
       LaunchPhase::ClientRunning,
       false,
       {},
       nullptr,
       links[0].url,
       false,
       false,
       false,
       false},
      {"webmail",
       TrayCommand::OpenWebmail,
       LaunchPhase::ClientRunning,
       false,
       {},
       nullptr,
       links[1].url,
       false,
       false,
       false,
       false},
      {"guide",
       TrayCommand::OpenGuide,
       LaunchPhase::ClientRunning,
       false,
       {},
       nullptr,
       links[2].url,
       false,
       false,
       false,
       false},
      {"tester",
       TrayCommand::ConnectionTester,
       LaunchPhase::ClientRunning,
       false,
       {},
       nullptr,
       {},
       true,
       false,
       false,
       false},
      {"submit logs",
       TrayCommand::SubmitErrorLogs,
       LaunchPhase::ClientRunning,
       false,
       shown,
       nullptr,
       {},
       false,
       true,
       false,
       false},
      {"submit logs, record unreadable",
       TrayCommand::SubmitErrorLogs,
       LaunchPhase::ClientRunning,
       true,
       shown,
       nullptr,
       {},
       false,
       false,
       false,
       false},
      {"exit",
       TrayCommand::ExitLauncher,
       LaunchPhase::ClientRunning,
       false,
       {Kind::Visible, Kind::Minimized, Kind::Close},
       nullptr,
       {},
       false,
       false,
       true,
       true},
      {"exit, record unreadable",
       TrayCommand::ExitLauncher,
       LaunchPhase::ClientRunning,
       true,
       {Kind::Visible, Kind::Minimized, Kind::Close},
       nullptr,
       {},
       false,
       false,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandFixture f;
    f.set_phase(c.phase);
    // Comes after set_phase, so that the record says ClientRunning but cannot be read: a start
    // must then fall back to "launch_run".
    if (c.poisoned) f.poison();
    run_tray_command(c.command, f.in);

    const auto commands = f.recorder.take_commands();
    EXPECT_THAT(kinds(commands), ::testing::ElementsAreArray(c.commands));
    // The lists of three, for showing and for exit, both begin with Visible and Minimized, so the
    // two flags can be checked at fixed places.
    if (c.commands.size() == 3) {
      EXPECT_TRUE(commands[0].flag);   // visible
      EXPECT_FALSE(commands[1].flag);  // not minimized
    }
    // Exit also sends Visible, but it is about to close the window and leaves window_visible
    // false; only the full showing sequence sets it.
    EXPECT_EQ(f.in.window_visible->load(), c.commands == shown);
    EXPECT_EQ(f.recorder.repaints(), c.commands.empty() ? 0 : 1);
    // Every worker a starter spawned holds a copy of the status handle until it has run, so
    // once the fixture's is the only one left the workers' log is complete.
    ASSERT_TRUE(test::wait_until([&] { return f.in.status.use_count() == 1; }));
    // Both names are counted in each case, so a command that started the wrong worker, or both,
    // fails here.
    for (const char* run : {"launch_run", "restart_run"})
      EXPECT_EQ(f.log.count(run), c.run && std::string(c.run) == run ? 1 : 0) << run;
    if (c.run) {
      EXPECT_EQ(f.log.last_run(), std::make_pair(f.in.install_dir, f.in.client_args));
    }
    EXPECT_EQ(f.services.links,
              c.link ? std::vector<std::string>{*c.link} : std::vector<std::string>{});
    EXPECT_EQ(f.services.testers.size(), c.tester ? 1u : 0u);
    if (c.tester) {
      EXPECT_EQ(f.services.testers[0], f.in.install_dir);
    }
    EXPECT_EQ(f.services.watchdogs, c.watchdog ? 1 : 0);
    const LaunchStatusFields s = f.fields();
    EXPECT_EQ(s.submit_logs_requested, c.submit_flag);
    EXPECT_EQ(s.exit_requested, c.exit_flag);
    // The window commands of a poisoned case are the same as otherwise, but the request cannot be
    // written into the record.
    EXPECT_EQ(s.show_requested, c.commands == shown && !c.poisoned);
  }
}

TEST(TrayThreads, MenuThreadActsOnKnownIdentifiersAndIconThreadOnLeftDoubleClicks) {
  CommandFixture f;
  TrayMenuQueue menu;
  // An identifier that belongs to no item is skipped and must not end the loop: the two commands
  // behind it still have to run.
  menu.push({"unknown"});
  menu.push({f.in.ids.open_portal});
  menu.push({f.in.ids.start_corvane});
  // Closing before the loop starts lets the thread's body run on the test's own thread. What was
  // pushed before the close is still handed out.
  menu.close();
  run_tray_menu_thread(menu, f.in);  // returns once the queue is closed and empty
  EXPECT_EQ(f.services.links.size(), 1u);
  EXPECT_EQ(f.log.count("launch_run"), 1);

  using Event = TrayIconEvent;
  const struct {
    Event event;
    bool shows;
  } cases[] = {
      {{Event::Kind::Click, Event::Button::Left}, false},
      {{Event::Kind::Click, Event::Button::Right}, false},
      {{Event::Kind::DoubleClick, Event::Button::Right}, false},
      {{Event::Kind::DoubleClick, Event::Button::Middle}, false},
      {{Event::Kind::Enter, Event::Button::None}, false},
      {{Event::Kind::Move, Event::Button::None}, false},
      {{Event::Kind::Leave, Event::Button::None}, false},
      {{Event::Kind::DoubleClick, Event::Button::Left}, true},
  };
  for (const auto& c : cases) {
    // A new fixture for each event, so that a window shown by one event cannot be mistaken for the
    // effect of the next.
    CommandFixture g;
    TrayIconQueue icon;
    icon.push(c.event);
    icon.close();
    run_tray_icon_thread(icon, *g.in.status, *g.in.window_visible, g.in.ui);
    // Three commands are the showing sequence Visible, Minimized, Focus; an ignored event sends
    // none.
    EXPECT_EQ(g.recorder.take_commands().size(), c.shows ? 3u : 0u)
        << static_cast<int>(c.event.kind) << "/" << static_cast<int>(c.event.button);
    EXPECT_EQ(g.in.window_visible->load(), c.shows);
  }
}

TEST(TrayCreation, OffersTheIconAndRunsBothThreadsEvenWhenTheDesktopRefusesIt) {
  test::TempDir dir;
  test::RecordingUi recorder;
  test::WorkerLog log;
  ServiceLog services;
  WorkerBodies workers = log.bodies();
  workers.tray = services.services();
  LauncherStart start;
  start.install_dir = dir.path();
  LauncherApp app = create_launcher_app(std::move(start), 0, recorder.ui(), workers);

  // create_icon ran while the launcher was being created, so the options are there as soon as the
  // call returns. The assertion guards the dereference below.
  ASSERT_TRUE(services.icon_options);
  const TrayIconOptions& o = *services.icon_options;
  EXPECT_EQ(o.tooltip, "Corvane Launcher");
  EXPECT_TRUE(o.menu_on_left_click);
  const RgbaImage icon = window_icon_32();
  EXPECT_EQ(o.width, 32);
  EXPECT_EQ(o.height, 32);
  EXPECT_EQ(o.rgba, icon.pixels);
  // Nine items and two separators.
  EXPECT_EQ(o.menu.entries().size(), 11u);
  EXPECT_FALSE(app.tray_icon);
  EXPECT_FALSE(tray_icon_present(app));

  // The threads wait on the queues anyway: a command still reaches the launcher.
  std::string show_id;
  // The identifiers were made inside the launcher, so the item is found by its label. Were the
  // label missing, show_id would stay empty, which is no command, and the wait below would time
  // out.
  for (const auto& e : o.menu.entries())
    if (e.label == "Show Startup Screen") show_id = e.id;
  services.menu_queue->push({show_id});
  // The menu thread acts in its own time, so the effect is waited for, not read at once.
  EXPECT_TRUE(test::wait_until([&] { return app.window_visible->load(); }));
  // Put back to false so that the second wait can succeed only through the double click.
  app.window_visible->store(false);
  services.icon_queue->push({TrayIconEvent::Kind::DoubleClick, TrayIconEvent::Button::Left});
  EXPECT_TRUE(test::wait_until([&] { return app.window_visible->load(); }));
}

// The window icon: an opaque disc on a transparent square.
TEST(WindowIcon, IsADiscOnATransparentSquare) {
  const RgbaImage image = window_icon_32();
  ASSERT_EQ(image.width, 32);
  ASSERT_EQ(image.height, 32);
  ASSERT_EQ(image.pixels.size(), 32u * 32u * 4u);
  // Pixels lie row by row, four bytes each, with alpha last: for (16, 2) the index is (2 * 32 +
  // 16) * 4 + 3 = 323.
  auto alpha = [&](int x, int y) { return image.pixels[(y * 32 + x) * 4 + 3]; };
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(alpha(x, y), 0);
  // The middle of the square is at 15.5, so the first four points lie about 13.5 pixels from it,
  // near the disc's edge on each side. The corners above are almost 22 pixels away.
  for (auto [x, y] : {std::pair{16, 2}, {2, 16}, {29, 16}, {16, 29}, {8, 8}})
    EXPECT_EQ(alpha(x, y), 255);
  // The pixel (10, 8) starts at byte (8 * 32 + 10) * 4 = 1064. Blue must outweigh both red and
  // green there.
  const std::uint8_t* dark = &image.pixels[(8 * 32 + 10) * 4];  // between the needles
  EXPECT_LT(dark[0], dark[2]);
  EXPECT_LT(dark[1], dark[2]);
}

struct HideFixture {
  test::TempDir dir;
  test::RecordingUi recorder;
  test::WorkerLog log;
  // Declared after the directory, the recorder and the log, so it is destroyed before them and
  // nothing it refers to goes first.
  LauncherApp app;
  bool icon_shown = true;

  HideFixture() {
    LauncherStart start;
    start.install_dir = dir.path();
    app = create_launcher_app(std::move(start), 0, recorder.ui(), log.bodies());
    // Throws away what creating the launcher sent, so that the tests see the commands of their own
    // frames only.
    recorder.take_commands();
  }
  void give_tray() {
    // Any pointer that is not null counts as an icon here; the tests never look at the number.
    app.tray_icon = std::make_shared<int>(0);
    // Asked again at each frame, so changing icon_shown between two frames plays a notification
    // area that goes away or comes back. It keeps a pointer to the fixture, which must not move.
    app.tray_icon_shown = [this] { return icon_shown; };
  }
  // Sets one request flag under the lock, the way another thread would. Nothing happens to the
  // window until the next frame() picks the request up.
  void request(bool LaunchStatusFields::*flag) {
    StatusLock lock(*app.status);
    (*lock).*flag = true;
  }
  FrameResult frame() { return frame_step(app, recorder.ui(), false); }
};

TEST(HideToTray, WithoutATrayIconTheWindowIsMinimizedAndFollowsTheIcon) {
  HideFixture f;  // no tray icon
  {
    // The braces give the lock back before the frame, which has to read the same record.
    StatusLock lock(*f.app.status);
    lock->phase = LaunchPhase::ClientRunning;
  }
  f.frame();
  EXPECT_TRUE(f.app.taskbar_button_removed);
  f.recorder.take_commands();

  // The client came up: the window goes to the taskbar, button and all.
  f.request(&LaunchStatusFields::hide_requested);
  f.frame();
  auto commands = f.recorder.take_commands();
  // Without an icon the window stays visible and is minimized: hiding it outright would leave the
  // user no way to reach it.
  ASSERT_THAT(kinds(commands), ElementsAre(Kind::Visible, Kind::Minimized));
  EXPECT_TRUE(commands[0].flag);
  EXPECT_TRUE(commands[1].flag);
  EXPECT_TRUE(f.app.hidden);
  EXPECT_TRUE(f.app.hidden_by_minimizing);
  EXPECT_FALSE(f.app.window_visible->load());
  // The button had been taken away while the client ran. A minimized window is reached through its
  // button, so hiding this way puts it back.
  EXPECT_FALSE(f.app.taskbar_button_removed);
  // The hide request is used up by one frame; a second frame must not send the commands again.
  f.frame();
  EXPECT_THAT(f.recorder.take_commands(), IsEmpty());

  // The user restores it from the taskbar: it counts as shown again.
  window_restored(f.app, f.recorder.ui());
  f.frame();
  EXPECT_FALSE(f.app.hidden);
  EXPECT_TRUE(f.app.window_visible->load());
  EXPECT_TRUE(f.app.taskbar_button_removed);  // the client runs: the button goes again
  f.recorder.take_commands();

  // A restore of a window that was not hidden that way changes nothing.
  window_restored(f.app, f.recorder.ui());
  f.frame();
  EXPECT_THAT(f.recorder.take_commands(), IsEmpty());
}

TEST(HideToTray, AHiddenWindowIsHiddenAgainTheOtherWayWhenTheIconComesOrGoes) {
  HideFixture f;
  f.give_tray();
  f.request(&LaunchStatusFields::hide_requested);
  f.frame();
  auto commands = f.recorder.take_commands();
  // With an icon on show a single Visible command, its flag false, is enough, since the icon can
  // bring the window back.
  ASSERT_THAT(kinds(commands), ElementsAre(Kind::Visible));
  EXPECT_FALSE(commands[0].flag);
  EXPECT_FALSE(f.app.hidden_by_minimizing);

  // The notification area went away: the window must not stay out of reach.
  f.icon_shown = false;
  // No new request is made: the frame itself notices that a hidden window has lost its icon and
  // changes from hidden to minimized. The app still counts as hidden.
  f.frame();
  EXPECT_THAT(kinds(f.recorder.take_commands()), ElementsAre(Kind::Visible, Kind::Minimized));
  EXPECT_TRUE(f.app.hidden_by_minimizing);
  EXPECT_TRUE(f.app.hidden);

  // It came back: hidden in the tray again.
  f.icon_shown = true;
  f.frame();
  commands = f.recorder.take_commands();
  ASSERT_THAT(kinds(commands), ElementsAre(Kind::Visible));
  EXPECT_FALSE(commands[0].flag);
  EXPECT_FALSE(f.app.hidden_by_minimizing);

  // While shown, the icon coming and going does nothing to the window.
  bring_window_to_front(*f.app.status, *f.app.window_visible, f.recorder.ui());
  f.frame();
  // What showing the window sent is dropped, so the last check sees only what the vanished icon
  // causes.
  f.recorder.take_commands();
  f.icon_shown = false;
  f.frame();
  EXPECT_THAT(f.recorder.take_commands(), IsEmpty());
}

TEST(TrayCommands, WhileHiddenTheNextFrameOpensTheLogDialogOrExits) {
  for (TrayCommand command : {TrayCommand::SubmitErrorLogs, TrayCommand::ExitLauncher}) {
    const bool submit = command == TrayCommand::SubmitErrorLogs;
    SCOPED_TRACE(submit ? "submit logs" : "exit");
    HideFixture f;
    bool dropped = false;
    // The deleter reports when the launcher lets go of its last reference, which is how the icon
    // disappears.
    f.app.tray_icon = std::shared_ptr<int>(new int(0), [&](int* p) {
      dropped = true;
      delete p;
    });
    f.request(&LaunchStatusFields::hide_requested);
    f.frame();
    ASSERT_TRUE(f.app.hidden);
    f.recorder.take_commands();

    TrayMenuInputs in;
    build_tray_menu(in.ids);
    // The same status and visibility handles as the app's, so that a flag set by the command is
    // seen by the app's next frame.
    in.status = f.app.status;
    in.window_visible = f.app.window_visible;
    in.ui = f.recorder.ui();
    run_tray_command(command, in);
    // The command sends window commands at once. They are dropped here so that a Close found later
    // can only come from the frame.
    f.recorder.take_commands();
    const FrameResult r = f.frame();
    // For the logs the frame draws, opens the dialog and ends the hidden state. For exit it draws
    // nothing, stays hidden, drops the icon and sends Close once more.
    EXPECT_EQ(r.draw, submit);
    EXPECT_EQ(f.app.submit_dialog.open, submit);
    EXPECT_EQ(f.app.hidden, !submit);
    EXPECT_EQ(dropped, !submit);
    if (!submit) {
      EXPECT_THAT(kinds(f.recorder.take_commands()), ElementsAre(Kind::Close));
    }
  }
}

TEST(CloseLauncher, DropsTheIconClosesAndKeepsClosing) {
  HideFixture f;
  bool dropped = false;
  f.app.tray_icon = std::shared_ptr<int>(new int(0), [&](int* p) {
    dropped = true;
    delete p;
  });
  close_launcher(f.app, f.recorder.ui());
  EXPECT_TRUE(dropped);
  EXPECT_THAT(kinds(f.recorder.take_commands()), ElementsAre(Kind::Close));
  // One Close is not relied on: each frame after closing sends it again and draws nothing.
  EXPECT_FALSE(f.frame().draw);
  EXPECT_THAT(kinds(f.recorder.take_commands()), ElementsAre(Kind::Close));
}

TEST(ExitWatchdog, EndsTheProcessWithExitCodeZeroWhateverTheOtherThreadsDo) {
  // In this style GoogleTest starts the test program anew for the death test instead of only
  // forking, which matters because earlier tests in the process have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement never returns by itself, so the process can end with code 0 only if the watchdog
  // ends it.
  EXPECT_EXIT(
      {
        default_tray_services().start_exit_watchdog();
        // A UI thread that never gets round to closing.
        for (;;) std::this_thread::sleep_for(1h);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane
