// The launcher's window and its single-instance behaviour, end to end: the real launcher
// under a private X server, looked at with Xlib.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <map>
#include <sstream>
#include <optional>
#include <thread>

#include "app/app_id.h"
#include "platform/instance.h"
#include "support/session_bus.h"
#include "support/test_support.h"
#include "ui/launcher_process.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Launcher = uitest::Process;
using uitest::config_naming;
using uitest::send_close;
using uitest::WindowFacts;
using uitest::XConnection;

// A window manager that takes its time: every map request is granted only after a delay,
// as a busy desktop does. Nothing else is managed (no EWMH, no frames).
class SlowWindowManager {
 public:
  explicit SlowWindowManager(std::chrono::milliseconds delay)
      : display_(XOpenDisplay(nullptr)), delay_(delay) {
    if (!display_) throw std::runtime_error("cannot open the display");
    // As with any window manager, a window may be gone by the time its request is handled
    // (toolkits make and drop windows while they start); Xlib's default handler would end the
    // test program on that BadWindow.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureRedirectMask);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~SlowWindowManager() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(display_);
  }
  SlowWindowManager(const SlowWindowManager&) = delete;
  SlowWindowManager& operator=(const SlowWindowManager&) = delete;

 private:
  void run() {
    std::vector<std::pair<Window, std::chrono::steady_clock::time_point>> due;
    while (!stop_) {
      while (XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == MapRequest) {
          due.emplace_back(e.xmaprequest.window, std::chrono::steady_clock::now() + delay_);
        } else if (e.type == ConfigureRequest) {
          XWindowChanges changes{};
          changes.x = e.xconfigurerequest.x;
          changes.y = e.xconfigurerequest.y;
          changes.width = e.xconfigurerequest.width;
          changes.height = e.xconfigurerequest.height;
          changes.border_width = e.xconfigurerequest.border_width;
          changes.sibling = e.xconfigurerequest.above;
          changes.stack_mode = e.xconfigurerequest.detail;
          XConfigureWindow(display_, e.xconfigurerequest.window,
                           static_cast<unsigned>(e.xconfigurerequest.value_mask), &changes);
        }
      }
      const auto now = std::chrono::steady_clock::now();
      for (auto it = due.begin(); it != due.end();) {
        if (it->second <= now) {
          XMapWindow(display_, it->first);
          it = due.erase(it);
        } else {
          ++it;
        }
      }
      XFlush(display_);
      std::this_thread::sleep_for(10ms);
    }
  }

  Display* display_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class WindowTest : public ::testing::Test {
 protected:
  test::Xvfb xvfb;
  // A notification area, so that hiding to the tray hides the window.
  test::SessionBus bus;
  test::TempDir home;

  // A copy of the launcher in its own directory; with a configuration it is an installation.
  fs::path install_copy(const std::string& name, std::optional<std::string> config) {
    fs::path dir = home / name;
    fs::create_directories(dir);
    fs::copy_file(CORVANE_LAUNCHER, dir / "corvane-launcher");
    fs::permissions(dir / "corvane-launcher", fs::perms::owner_all);
    if (config) test::write_file(dir / "Corvane.exe.config", *config);
    return dir / "corvane-launcher";
  }

  WindowFacts wait_for_window(const XConnection& x, const Launcher& l, bool viewable) {
    std::optional<WindowFacts> w;
    test::wait_until(
        [&] {
          w = x.window_of(l.pid());
          return w && w->viewable == viewable && w->width > 0;
        },
        20s);
    if (!w) throw std::runtime_error("the launcher's window did not appear");
    return *w;
  }
};

TEST_F(WindowTest, FixedSizeWindowTitledAfterTheInstallation) {
  XConnection x;
  {
    // No configuration next to the launcher: the default installation in $HOME/Corvane.
    Launcher l(CORVANE_LAUNCHER, {}, home.path());
    WindowFacts w = wait_for_window(x, l, true);
    EXPECT_EQ(w.width, 760);
    EXPECT_EQ(w.height, 480);
    EXPECT_TRUE(w.fixed_size);
    EXPECT_EQ(w.title, "Corvane");
    const std::string id = app_user_model_id(home / "Corvane");
    EXPECT_EQ(w.res_name, id);
    EXPECT_EQ(w.res_class, id);
    // The window icon's two images, also on the First-Time Setup window.
    EXPECT_EQ(w.icon_sizes, (std::vector<std::pair<long, long>>{{32, 32}, {16, 16}}));
  }
  {
    fs::path exe = install_copy("acme", config_naming("ACME-7"));
    Launcher l(exe, {}, home.path());
    WindowFacts w = wait_for_window(x, l, true);
    EXPECT_EQ(w.title, "Corvane (ACME-7)");
    EXPECT_EQ(w.res_class, app_user_model_id(exe.parent_path()));
    EXPECT_TRUE(w.fixed_size);
  }
}

TEST_F(WindowTest, SecondLauncherBringsTheFirstToTheFrontAndLeaves) {
  XConnection x;
  // Something else holds the focus, so the launcher has to take it.
  Window other = XCreateSimpleWindow(x.get(), DefaultRootWindow(x.get()), 800, 600, 100, 100, 0,
                                     0, 0);
  XMapWindow(x.get(), other);
  XSync(x.get(), False);

  for (bool first_hidden : {false, true}) {
    SCOPED_TRACE(first_hidden ? "first hidden in the tray" : "first shown");
    std::vector<std::string> first_args;
    if (first_hidden) first_args.push_back("-minimized");
    Launcher first(CORVANE_LAUNCHER, first_args, home.path());
    WindowFacts w = wait_for_window(x, first, !first_hidden);
    // A new window takes the focus just after it is mapped; only once it has can the focus
    // be moved away for the activation to bring it back.
    if (!first_hidden) test::wait_until([&] { return x.focus() == w.id; }, 5s);
    XSetInputFocus(x.get(), other, RevertToParent, CurrentTime);
    XSync(x.get(), False);
    ASSERT_EQ(x.focus(), other);

    // Uninstalling is not a second launcher: no activation, and it ends at once.
    Launcher uninstall(CORVANE_LAUNCHER, {"-UNINSTALL"}, home.path());
    EXPECT_EQ(uninstall.wait_exit(10s), 0);
    EXPECT_FALSE(x.window_of(uninstall.pid()));

    Launcher second(CORVANE_LAUNCHER, {"doc.cvn"}, home.path());
    EXPECT_EQ(second.wait_exit(10s), 0);
    EXPECT_FALSE(x.window_of(second.pid()));
    EXPECT_TRUE(test::wait_until([&] {
      auto now = x.window_of(first.pid());
      return now && now->viewable && x.focus() == w.id;
    })) << "the first launcher's window is not shown and focused";
    EXPECT_FALSE(first.wait_exit(0ms));
  }
}

TEST_F(WindowTest, AWindowShownLateByTheWindowManagerStillGetsTheFocus) {
  XConnection x;
  SlowWindowManager wm(400ms);
  Launcher first(CORVANE_LAUNCHER, {"-minimized"}, home.path());
  WindowFacts w = wait_for_window(x, first, false);
  Launcher second(CORVANE_LAUNCHER, {}, home.path());
  EXPECT_EQ(second.wait_exit(10s), 0);
  EXPECT_TRUE(test::wait_until([&] {
    auto now = x.window_of(first.pid());
    return now && now->viewable && x.focus() == w.id;
  })) << "the first launcher's window is not shown and focused: viewable "
      << (x.window_of(first.pid()) ? x.window_of(first.pid())->viewable : false) << ", focus "
      << x.focus() << " (window " << w.id << ")";
}

TEST_F(WindowTest, MinimizedSecondLauncherSendsNoActivation) {
  // The test stands in for the first launcher: it holds the installation's single-instance
  // lock and activation channel, where a second start's signal is queued before that start
  // ends.
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", (home / "run").string());
  const std::string id = app_user_model_id(home / "Corvane");
  auto instance = claim_single_instance(id);
  auto event = create_activation_event(id);
  ASSERT_TRUE(instance && event);

  Launcher minimized(CORVANE_LAUNCHER, {"-Minimized"}, home.path());
  EXPECT_EQ(minimized.wait_exit(10s), 0);
  EXPECT_FALSE(event->take_pending());

  Launcher shown(CORVANE_LAUNCHER, {}, home.path());
  EXPECT_EQ(shown.wait_exit(10s), 0);
  EXPECT_TRUE(event->take_pending());
}

TEST_F(WindowTest, EachInstallationRunsItsOwnLauncher) {
  XConnection x;
  fs::path a = install_copy("a", config_naming("A"));
  fs::path b = install_copy("b", config_naming("B"));
  Launcher first(a, {}, home.path());
  WindowFacts wa = wait_for_window(x, first, true);
  Launcher second(b, {}, home.path());
  WindowFacts wb = wait_for_window(x, second, true);
  EXPECT_EQ(wa.title, "Corvane (A)");
  EXPECT_EQ(wb.title, "Corvane (B)");
  EXPECT_NE(wa.res_class, wb.res_class);
  EXPECT_FALSE(first.wait_exit(0ms));
  EXPECT_FALSE(second.wait_exit(0ms));
}

TEST_F(WindowTest, ClosingTheSetupWindowEndsTheLauncher) {
  XConnection x;
  Launcher l(CORVANE_LAUNCHER, {}, home.path());
  WindowFacts w = wait_for_window(x, l, true);
  send_close(x, w.id);
  EXPECT_EQ(l.wait_exit(10s), 0);
}

TEST_F(WindowTest, WhileTheClientRunsClosingHidesToTheTray) {
  XConnection x;
  fs::path exe = install_copy("inst", config_naming("C"));
  // Any program named like the client and started from the installation counts as it.
  fs::path client = exe.parent_path() / "CorvaneClient.exe";
  fs::copy_file("/bin/sleep", client);
  Launcher running_client(client, {"60"}, home.path());

  Launcher l(exe, {}, home.path());
  WindowFacts w = wait_for_window(x, l, true);
  send_close(x, w.id);
  EXPECT_TRUE(test::wait_until([&] {
    auto now = x.window_of(l.pid());
    return now && !now->viewable;
  })) << "the window did not hide";
  EXPECT_FALSE(l.wait_exit(500ms)) << "the launcher ended instead of hiding";

  Launcher second(exe, {}, home.path());
  EXPECT_EQ(second.wait_exit(10s), 0);
  EXPECT_TRUE(test::wait_until([&] {
    auto now = x.window_of(l.pid());
    return now && now->viewable;
  }));
}

TEST_F(WindowTest, AWindowThatCannotStartEndsWithExitCodeOneAndSaysWhy) {
  // The error box's program, standing in for the real one, keeps what it was asked to show.
  const fs::path bin = home / "bin", box_args = home / "box-args";
  test::write_file(
      bin / "zenity",
      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + box_args.string() + "'\n");
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  test::ScopedEnv with_box("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  const fs::path exe = install_copy("acme", config_naming("ACME-7"));

  for (bool display : {false, true}) {
    SCOPED_TRACE(display ? "no OpenGL context" : "no display");
    fs::remove(box_args);
    // This X server offers no indirect OpenGL, so asking for it fails the window's creation.
    std::optional<test::ScopedEnv> no_gl;
    if (display) no_gl.emplace("LIBGL_ALWAYS_INDIRECT", "1");
    Launcher l(exe, {}, home.path(), display ? std::vector<std::string>{} : std::vector<std::string>{"DISPLAY="});
    EXPECT_EQ(l.wait_exit(20s), 1);
    const std::string err = l.stderr_text();
    ASSERT_TRUE(err.starts_with("Error: ")) << err;
    std::string error = err.substr(7);
    if (error.ends_with('\n')) error.pop_back();
    EXPECT_FALSE(error.empty());
    if (!display) {
      EXPECT_FALSE(fs::exists(box_args)) << "a box without a display to show it on";
      continue;
    }
    using namespace std::string_literals;
    const std::string args = fs::exists(box_args) ? test::read_file(box_args) : "";
    EXPECT_NE(args.find("\0--title=Corvane (ACME-7)\0"s), std::string::npos) << args;
    EXPECT_NE(args.find("\0--text=Corvane Launcher failed to start:\n\n"s + error + "\0"s),
              std::string::npos)
        << args;
  }
}

// What the launcher drew in its last frame, from the file CORVANE_UI_RECORD names.
struct Drawn {
  unsigned long frame = 0;
  std::map<std::string, std::array<float, 4>> items;  // the first of each id: x, y, w, h

  static Drawn read(const fs::path& file) {
    Drawn d;
    std::istringstream in(fs::exists(file) ? test::read_file(file) : "");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string id;
      std::getline(fields, id, '\t');
      if (id == "frame") {
        fields >> d.frame;
        continue;
      }
      std::array<float, 4> r{};
      fields >> r[0] >> r[1] >> r[2] >> r[3];
      d.items.emplace(id, r);
    }
    return d;
  }
  bool has(const std::string& id) const { return items.count(id) > 0; }
};

// A left click in the middle of a drawn item (windows sit at 0,0 without a window manager).
void click(const Drawn& d, const std::string& id) {
  const auto& r = d.items.at(id);
  auto run = test::run_program({"xdotool", "mousemove", std::to_string(static_cast<int>(r[0] + r[2] / 2)),
                                std::to_string(static_cast<int>(r[1] + r[3] / 2)), "click", "1"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
}

class ClickedLauncherTest : public WindowTest {
 protected:
  fs::path record = home / "drawn";
  test::ScopedEnv with_record{"CORVANE_UI_RECORD", (home / "drawn").string()};

  Drawn wait_drawn(const std::string& id, bool present = true) {
    Drawn d;
    test::wait_until([&] {
      d = Drawn::read(record);
      return d.has(id) == present;
    }, 20s);
    EXPECT_EQ(d.has(id), present) << id;
    return d;
  }
};

TEST_F(ClickedLauncherTest, RetryStartsANewRunAndCloseEndsTheLauncher) {
  // An installation whose runtime is in place and whose update service does not answer, so
  // every run ends on the error screen after clearing leftovers of earlier updates.
  test::write_file(home / "config" / "corvane" / "registry" / "HKEY_LOCAL_MACHINE.reg",
                   "Windows Registry Editor Version 5.00\r\n\r\n"
                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v1.1.4322]\r\n"
                   "\"Install\"=dword:00000001\r\n\"SP\"=dword:00000001\r\n");
  const fs::path exe = install_copy(
      "inst", "<?xml version=\"1.0\"?>\n<configuration><appSettings><add key=\"AutoUpdateURL\" "
              "value=\"tcp://127.0.0.1:9/AutoUpdate.rem\"/></appSettings></configuration>\n");
  XConnection x;
  Launcher l(exe, {}, home.path());
  Drawn d = wait_drawn("button:Retry");
  const fs::path leftover = exe.parent_path() / "client.dll.old";
  test::write_file(leftover, "old");
  click(d, "button:Retry");
  EXPECT_TRUE(test::wait_until([&] { return !fs::exists(leftover); }, 20s))
      << "no new run cleared the leftover";
  d = wait_drawn("button:Close");
  click(d, "button:Close");
  EXPECT_EQ(l.wait_exit(10s), 0);
}

// The window is shown while the client runs and nothing touches it; the client is ended from
// outside. The client poll falls due a minute after the launcher set its timers, which was
// before its first frame: the screen for a client that does not run comes without any input.
TEST_F(ClickedLauncherTest, AnUntouchedWindowSeesTheClientEndWithinTheMinute) {
  const fs::path exe = install_copy("inst", config_naming("C"));
  // Any program named like the client and started from the installation counts as it.
  const fs::path client_exe = exe.parent_path() / "CorvaneClient.exe";
  fs::copy_file("/bin/sleep", client_exe);
  Launcher client(client_exe, {"600"}, home.path());
  XConnection x;
  Launcher l(exe, {}, home.path());
  wait_drawn("button:Restart & Update");
  const auto first_frame_seen = std::chrono::steady_clock::now();
  ::kill(client.pid(), SIGTERM);
  client.wait_exit();

  Drawn d;
  const bool seen = test::wait_until(
      [&] {
        d = Drawn::read(record);
        return d.has("button:Start Corvane");
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(
          first_frame_seen + 61s - std::chrono::steady_clock::now()));
  EXPECT_TRUE(seen) << "after frame " << d.frame << " the window still shows a running client";
  EXPECT_FALSE(d.has("button:Restart & Update"));
  EXPECT_TRUE(l.running());
}

TEST_F(ClickedLauncherTest, SubmitLogsOpensTheDialogAndItsCloseClosesIt) {
  Launcher l(CORVANE_LAUNCHER, {}, home.path());
  Drawn d = wait_drawn("button:Submit Logs");
  EXPECT_FALSE(d.has("dialog:Submit Error Logs"));
  click(d, "button:Submit Logs");
  d = wait_drawn("dialog_button:Close");
  EXPECT_TRUE(d.has("dialog:Submit Error Logs"));
  click(d, "dialog_button:Close");
  wait_drawn("dialog:Submit Error Logs", false);
  EXPECT_FALSE(l.wait_exit(std::chrono::milliseconds(0))) << "only the dialog closes";
}

TEST_F(ClickedLauncherTest, WithoutTheSystemFontsTheWindowStillDrawsItsText) {
  // A font directory with neither family: the window falls back to its built-in font.
  const fs::path fonts = home / "fonts";
  fs::create_directories(fonts);
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", fonts / "mono.ttf");
  test::write_file(home / "fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig><dir>" + fonts.string() +
                                            "</dir><cachedir>" + (home / "fc-cache").string() +
                                            "</cachedir></fontconfig>\n");
  test::ScopedEnv private_fonts("FONTCONFIG_FILE", (home / "fonts.conf").string());
  XConnection x;
  Launcher l(CORVANE_LAUNCHER, {}, home.path());
  Drawn d = wait_drawn("button:Submit Logs");
  // The same widths as the built-in font gives them in the screen tests' window: a
  // proportional font, where "Webmail" is much narrower than "Connection Tester".
  EXPECT_LT(d.items.at("button:Webmail")[2], 0.7f * d.items.at("button:Connection Tester")[2]);
  EXPECT_EQ(d.items.at("footer_bar")[3], 48);
}

}  // namespace
}  // namespace corvane
