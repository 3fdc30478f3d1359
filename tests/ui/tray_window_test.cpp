// The real launcher's tray icon, end to end: under a private X server and a private session
// bus with a notification area's watcher, driven by menu clicks over the bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "app/window_icon.h"
#include "support/session_bus.h"
#include "support/test_support.h"
#include "ui/launcher_process.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using uitest::Process;
using uitest::config_naming;
using uitest::send_close;
using uitest::WindowFacts;
using uitest::XConnection;

// A window manager that maps what asks to be mapped and iconifies what asks to be
// iconified, and remembers who asked.
class IconifyingWindowManager {
 public:
  // Opens the display that DISPLAY names, so a manager can only be made once the fixture's X
  // server is up. It has to exist before the launcher starts, or the launcher's first windows
  // would be mapped without passing through run().
  IconifyingWindowManager() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("cannot open the display");
    // The handler is global to the process, so it also covers the fixture's own connection and
    // stays in place after this object is gone. A window may vanish before its request is handled,
    // and Xlib's default handler would then end the test program.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // Redirection turns other clients' map and configure requests into events for this connection:
    // from here on such a window appears only when run() maps it.
    XSelectInput(display_, DefaultRootWindow(display_),
                 SubstructureRedirectMask | SubstructureNotifyMask);
    // Waits until the server has taken the selection, so that a program started after the
    // constructor returns cannot slip past it.
    XSync(display_, False);
    // Started in the body and not in the initializer list, because run() uses mutex_ and
    // iconified_, which are declared after thread_ and would not exist yet. From here until the
    // join only the thread uses display_.
    thread_ = std::thread([this] { run(); });
  }
  ~IconifyingWindowManager() {
    // The order matters: run() sees the flag after at most one round of its loop, the join waits
    // for that, and only then can the connection it was using be closed.
    stop_ = true;
    thread_.join();
    XCloseDisplay(display_);
  }
  IconifyingWindowManager(const IconifyingWindowManager&) = delete;
  IconifyingWindowManager& operator=(const IconifyingWindowManager&) = delete;

  // Called from the test's thread while run() inserts, hence the lock. Entries are not taken out
  // again, so the answer stays true after the window has been mapped once more.
  bool asked_to_iconify(Window w) {
    std::lock_guard lock(mutex_);
    return iconified_.contains(w);
  }

 private:
  void run() {
    const Atom change_state = XInternAtom(display_, "WM_CHANGE_STATE", False);
    const Atom wm_state = XInternAtom(display_, "WM_STATE", False);
    while (!stop_) {
      // XNextEvent blocks on an empty queue and would keep the thread from seeing stop_, so events
      // are taken only while some are pending.
      while (XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == MapRequest) {
          // The state is written before the window is mapped, so a client that sees its window
          // appear already finds NormalState. An iconified window comes back through this same
          // branch when its client maps it again.
          set_state(e.xmaprequest.window, wm_state, NormalState);
          XMapWindow(display_, e.xmaprequest.window);
        } else if (e.type == ConfigureRequest) {
          // A redirected configure request has no effect until the manager repeats it. The mask
          // below lets through position and size only; the border and stacking fields are not
          // copied, so their bits must not be passed on.
          XWindowChanges changes{};
          changes.x = e.xconfigurerequest.x;
          changes.y = e.xconfigurerequest.y;
          changes.width = e.xconfigurerequest.width;
          changes.height = e.xconfigurerequest.height;
          XConfigureWindow(display_, e.xconfigurerequest.window,
                           static_cast<unsigned>(e.xconfigurerequest.value_mask) &
                               (CWX | CWY | CWWidth | CWHeight),
                           &changes);
        } else if (e.type == ClientMessage && e.xclient.message_type == change_state &&
                   e.xclient.data.l[0] == IconicState) {
          {
            // The lock covers the insertion alone, not the X calls after it. A test can therefore
            // see the request recorded slightly before the window is really unmapped.
            std::lock_guard lock(mutex_);
            iconified_.insert(e.xclient.window);
          }
          set_state(e.xclient.window, wm_state, IconicState);
          XUnmapWindow(display_, e.xclient.window);
        }
      }
      XFlush(display_);
      std::this_thread::sleep_for(10ms);
    }
  }
  void set_state(Window w, Atom wm_state, long state) {
    // Xlib takes format 32 data as an array of long, even where long has 64 bits. The second
    // element is the icon window, 0 for none.
    long data[2] = {state, 0};
    XChangeProperty(display_, w, wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(data), 2);
  }

  Display* display_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::set<Window> iconified_;
};

// Clicks a menu item the way a notification area does: another bus client calls Event.
void click(const test::TrayItem& item, const std::string& label) {
  const int id = item.id_of(label);
  // Id 0 is the root of a dbusmenu, so a real item's id is above it. A failed ASSERT leaves only
  // this function: the calling test records the failure and goes on.
  ASSERT_GT(id, 0) << "no menu item " << label;
  const auto out = test::run_program({"gdbus", "call", "--session", "-d", item.bus_name, "-o",
                                      item.menu_path, "-m", "com.canonical.dbusmenu.Event", "--",
                                      std::to_string(id), "clicked", "<int32 0>", "0"});
  // A zero exit code says that the call was answered, not that its effect is visible, so callers
  // wait for the effect themselves.
  ASSERT_EQ(out.exit_code, 0) << out.err;
}

void double_click_icon(const test::TrayItem& item) {
  const auto out = test::run_program({"gdbus", "call", "--session", "-d", item.bus_name, "-o",
                                      "/StatusNotifierItem", "-m",
                                      "org.kde.StatusNotifierItem.Activate", "--", "10", "10"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
}

// Members are built in order and destroyed in reverse: the server is there before x connects, and
// x disconnects before the server goes. Each test gets a fresh fixture, and so its own display,
// bus and home directory.
class TrayTest : public ::testing::Test {
 protected:
  test::Xvfb xvfb;
  test::SessionBus bus;
  test::TempDir home;
  XConnection x;

  // A copy of the launcher in its own directory, made an installation by its configuration.
  fs::path install_copy(const std::string& name) {
    // Each name can be used once per test, as copy_file fails when its target already exists.
    const fs::path dir = home / name;
    fs::create_directories(dir);
    fs::copy_file(CORVANE_LAUNCHER, dir / "corvane-launcher");
    fs::permissions(dir / "corvane-launcher", fs::perms::owner_all);
    test::write_file(dir / "Corvane.exe.config", config_naming(name));
    return dir / "corvane-launcher";
  }
  // The machine has the client's runtime, so a launch run goes on past its first step.
  void runtime_installed() {
    test::write_file(home / "config/corvane/registry/HKEY_LOCAL_MACHINE.reg",
                     "Windows Registry Editor Version 5.00\r\n\r\n"
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\NET Framework "
                     "Setup\\NDP\\v1.1.4322]\r\n"
                     "\"Install\"=dword:00000001\r\n\"SP\"=dword:00000001\r\n\r\n");
  }
  // The launcher's icon once the watcher holds it, and its window hidden (mapped = false).
  test::TrayItem icon_of_hidden(Process& launcher) {
    // Failures are thrown here because gtest's ASSERT macros need a function that returns void.
    test::BusClient client(bus.address());
    auto name = test::wait_for_item_of(client, launcher.pid());
    if (!name) throw std::runtime_error("the launcher's icon did not come");
    test::TrayItem item = test::read_tray_item(client, *name);
    // A window that does not exist yet counts as not ready, not as hidden. Waiting for the hidden
    // state makes a later check for a shown window prove that the click showed it.
    if (!test::wait_until([&] {
          auto w = x.window_of(launcher.pid());
          return w && !w->viewable;
        }))
      throw std::runtime_error("the launcher's window is not there or not hidden");
    return item;
  }
};

TEST_F(TrayTest, TheIconShowsTheTooltipTheWindowIconAndTheMenuInItsOrder) {
  Process launcher(CORVANE_LAUNCHER, {"-minimized"}, home.path());
  const test::TrayItem item = icon_of_hidden(launcher);
  EXPECT_EQ(item.tooltip_title, "Corvane Launcher");
  EXPECT_TRUE(item.item_is_menu);
  // Fatal, since the lines below index the first pixmap.
  ASSERT_EQ(item.pixmaps.size(), 1u);
  EXPECT_EQ(item.pixmaps[0].width, 32);
  EXPECT_EQ(item.pixmaps[0].height, 32);
  const RgbaImage icon = window_icon_32();
  std::vector<std::uint8_t> rgba;
  // The icon travels as A, R, G, B bytes while the window icon holds R, G, B, A, so each group of
  // four is rotated: {255, 10, 20, 30} becomes {10, 20, 30, 255}.
  for (std::size_t i = 0; i < item.pixmaps[0].argb.size(); i += 4) {
    const auto* p = &item.pixmaps[0].argb[i];
    rgba.insert(rgba.end(), {p[1], p[2], p[3], p[0]});
  }
  EXPECT_EQ(rgba, icon.pixels);

  std::vector<std::string> labels;
  // Separators become "-" so that one list checks both the items and the places of the two
  // dividers.
  for (const auto& n : item.menu) labels.push_back(n.type == "separator" ? "-" : n.label);
  EXPECT_THAT(labels, ::testing::ElementsAre("Show Startup Screen", "Start Corvane", "-",
                                             "Open Corvaweb", "Webmail", "Desktop Guide",
                                             "Connection Tester", "Submit Error Logs...", "-",
                                             "Restart & Apply Updates", "Exit Launcher"));
}

TEST_F(TrayTest, ShowStartupScreenSubmitLogsAndADoubleClickShowAndFocusTheHiddenWindow) {
  for (const char* how : {"Show Startup Screen", "Submit Error Logs...", "double-click"}) {
    SCOPED_TRACE(how);
    Process launcher(CORVANE_LAUNCHER, {"-minimized"}, home.path());
    const test::TrayItem item = icon_of_hidden(launcher);
    // The conversion to std::string makes this compare the text; two char pointers would compare
    // addresses.
    if (std::string(how) == "double-click")
      double_click_icon(item);
    else
      click(item, how);
    EXPECT_TRUE(test::wait_until([&] { return x.shown_and_focused(launcher.pid()); }));
    EXPECT_TRUE(launcher.running());
  }
}

TEST_F(TrayTest, StartCorvaneRestartsARunningClientAndOtherwiseStartsALaunchRun) {
  runtime_installed();
  {
    SCOPED_TRACE("client running");
    const fs::path exe = install_copy("running");
    // Any program named like the client and started from the installation counts as it.
    const fs::path client_exe = exe.parent_path() / "CorvaneClient.exe";
    fs::copy_file("/bin/sleep", client_exe);
    // Sleeps for ten minutes on its own, so that the client is still running when the menu item is
    // clicked.
    Process client(client_exe, {"600"}, home.path());
    Process launcher(exe, {"-minimized"}, home.path());
    const test::TrayItem item = icon_of_hidden(launcher);
    click(item, "Start Corvane");
    // The restart closes the client first.
    client.wait_exit();
    EXPECT_TRUE(test::wait_until([&] { return x.shown_and_focused(launcher.pid()); }));
  }
  {
    SCOPED_TRACE("client not running");
    const fs::path exe = install_copy("idle");
    const fs::path dir = exe.parent_path();
    Process launcher(exe, {"-minimized"}, home.path());
    const test::TrayItem item = icon_of_hidden(launcher);
    // The start-up run has cleared away leftovers and written the update helper.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(dir / "CorvaneUpdater.exe"); }));
    // Written only after the helper has appeared. Any earlier, the start-up run could delete the
    // file itself and the check below would pass without the click doing anything.
    test::write_file(dir / "leftover.old", "x");
    click(item, "Start Corvane");
    // A new launch run clears leftovers at its start.
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(dir / "leftover.old"); }));
    EXPECT_TRUE(test::wait_until([&] { return x.shown_and_focused(launcher.pid()); }));
  }
}

TEST_F(TrayTest, LinkItemsAndTheTesterStartTheirProgramsWithoutShowingTheWindow) {
  const fs::path bin = home / "bin", opened = home / "opened", tester = home / "tester";
  // Stands in for the desktop's opener and appends its arguments as one line per call, so the file
  // collects the links of several clicks.
  test::write_file(bin / "xdg-open",
                   "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // Without a configuration next to it the launcher's installation is $HOME/Corvane.
  test::write_file(home / "Corvane/ConnectionTester.exe",
                   "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + tester.string() + "'\n");
  fs::permissions(home / "Corvane/ConnectionTester.exe", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  Process launcher(CORVANE_LAUNCHER, {"-minimized"}, home.path(),
                   {"PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")});
  const test::TrayItem item = icon_of_hidden(launcher);

  click(item, "Connection Tester");
  click(item, "Open Corvaweb");
  click(item, "Webmail");
  click(item, "Desktop Guide");
  std::string urls;
  ASSERT_TRUE(test::wait_until([&] {
    urls = fs::exists(opened) ? test::read_file(opened) : "";
    // Counting line ends and not file contents keeps a half-written line from passing as complete.
    // Three are expected because the tester writes to a file of its own.
    return std::count(urls.begin(), urls.end(), '\n') == 3;
  })) << urls;
  // Each link runs a program of its own, so their lines may land in any order.
  std::vector<std::string> lines = test::lines_of_text(urls);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"https://localhost:8443", "https://localhost:8443/guide/",
                                             "https://localhost:8443/pages/mail"}));
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(tester); }));
  EXPECT_EQ(test::read_file(tester), "-default -interval 15 -start\n");
  // The menu thread handles its clicks in order: all four are done, none showed the window.
  auto w = x.window_of(launcher.pid());
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->viewable);
}

TEST_F(TrayTest, EveryWayOutTakesTheIconAlongAndEndsWithExitCodeZero) {
  // Lives outside the loop, so it can still ask the bus about a launcher that has ended.
  test::BusClient client(bus.address());
  for (const char* how : {"Exit Launcher while hidden", "closing the setup window"}) {
    SCOPED_TRACE(how);
    const bool by_menu = std::string(how) == "Exit Launcher while hidden";
    Process launcher(CORVANE_LAUNCHER,
                     by_menu ? std::vector<std::string>{"-minimized"} : std::vector<std::string>{},
                     home.path());
    // icon_of_hidden does not fit here, as it would throw in the second round, where the window is
    // shown.
    auto name = test::wait_for_item_of(client, launcher.pid());
    ASSERT_TRUE(name);
    const test::TrayItem item = test::read_tray_item(client, *name);
    if (by_menu) {
      click(item, "Exit Launcher");
    } else {
      std::optional<WindowFacts> w;
      // The assignment inside the condition keeps the facts of the last look, whose id send_close
      // needs.
      ASSERT_TRUE(test::wait_until([&] { return (w = x.window_of(launcher.pid())) && w->viewable; }));
      send_close(x, w->id);
    }
    // Two separate traces must go: the launcher's name on the bus and the entry in the watcher's
    // list.
    EXPECT_TRUE(test::wait_until([&] { return !client.has_owner(*name); }));
    EXPECT_TRUE(test::wait_until([&] { return client.registered_items().empty(); }));
    EXPECT_EQ(launcher.wait_exit(), 0);
  }

  // A second start leaves through its own door: the first launcher's icon stays.
  Process first(CORVANE_LAUNCHER, {"-minimized"}, home.path());
  // Waiting for the icon also settles which launcher is the first before the other one starts.
  const test::TrayItem item = icon_of_hidden(first);
  Process second(CORVANE_LAUNCHER, {"-minimized"}, home.path());
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_TRUE(client.has_owner(item.bus_name));
  // Exactly one entry means that the first icon is still listed and the second start left none
  // behind.
  EXPECT_EQ(client.registered_items().size(), 1u);
}

TEST_F(TrayTest, WithoutANotificationAreaHidingMinimizesTheWindow) {
  IconifyingWindowManager wm;
  bus.stop_watcher();
  for (bool with_bus : {true, false}) {
    SCOPED_TRACE(with_bus ? "a session bus without a watcher" : "no session bus");
    std::vector<std::string> env;
    if (!with_bus) env.push_back("DBUS_SESSION_BUS_ADDRESS=");
    Process launcher(CORVANE_LAUNCHER, {"-minimized"}, home.path(), env);
    std::optional<WindowFacts> w;
    ASSERT_TRUE(test::wait_until([&] { return (w = x.window_of(launcher.pid())).has_value(); }));
    // Asks the manager and not the window: an unmapped window alone would not tell minimizing from
    // plain hiding.
    EXPECT_TRUE(test::wait_until([&] { return wm.asked_to_iconify(w->id); }))
        << "the window was not minimized";
    EXPECT_TRUE(launcher.running());

    // The taskbar leads back to it: a second start shows it as well.
    Process second(CORVANE_LAUNCHER, {}, home.path(), env);
    EXPECT_EQ(second.wait_exit(), 0);
    // The manager grants the new map request just like the first one, which makes the iconified
    // window viewable again.
    EXPECT_TRUE(test::wait_until([&] {
      auto now = x.window_of(launcher.pid());
      return now && now->viewable;
    }));
  }
}

}  // namespace
}  // namespace corvane
