// Opening URLs and the zenity dialogs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dialogs.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/window.h"
#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// A program of the given name first on PATH that writes its arguments, one a line, to a
// log, then runs `tail` (shell text) for its output and exit status.
struct StandIn {
  TempDir bin;
  fs::path log = bin / "args.log";
  std::optional<ScopedEnv> path;
  StandIn(const std::string& name, const std::string& tail) {
    test::write_file(bin / name, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" +
                                     log.string() + ".part'\nmv '" + log.string() + ".part' '" +
                                     log.string() + "'\n" + tail + "\n");
    fs::permissions(bin / name, fs::perms::owner_all);
    path.emplace("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  }
  std::string args() const { return fs::exists(log) ? test::read_file(log) : "(not run)"; }
};

TEST(Shell, OpensUrlsWithXdgOpenAsAPlainArgument) {
  StandIn xdg_open("xdg-open", "sleep 1");
  // Shell syntax in a URL stays text.
  const std::string url = "https://localhost:8443/guide?a=1&b=$(touch x);c 'd'";
  ASSERT_TRUE(open_url(url));
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(xdg_open.log); }));
  EXPECT_EQ(xdg_open.args(), url + "\n");

  ScopedEnv empty_path("PATH", xdg_open.bin.path().string() + "/none");
  auto r = open_url(url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(Dialogs, SaveAndOpenRunZenityAndGiveTheChosenPath) {
  ScopedEnv display("DISPLAY", ":99");
  ScopedEnv home("HOME", "/home/tester");
  {
    StandIn zenity("zenity", "echo '/home/tester/My Logs.zip'");
    auto chosen = save_file_dialog("Save Logs", "Corvane_Logs_PC_1.zip", {"ZIP archive", "*.zip"});
    EXPECT_EQ(chosen, fs::path("/home/tester/My Logs.zip"));
    EXPECT_EQ(zenity.args(),
              "--file-selection\n--save\n--confirm-overwrite\n--title=Save Logs\n"
              "--filename=/home/tester/Corvane_Logs_PC_1.zip\n--file-filter=ZIP archive | *.zip\n");
  }
  {
    StandIn zenity("zenity", "echo /tmp/Corvane.exe.config");
    EXPECT_EQ(open_file_dialog("Open Configuration", {"Configuration", "*.config"}),
              fs::path("/tmp/Corvane.exe.config"));
    EXPECT_EQ(zenity.args(),
              "--file-selection\n--title=Open Configuration\n"
              "--file-filter=Configuration | *.config\n");
  }
  {
    StandIn cancelled("zenity", "exit 1");
    EXPECT_FALSE(save_file_dialog("Save Logs", "x.zip", {"ZIP archive", "*.zip"}));
  }
  {
    StandIn zenity("zenity", "echo /never");
    ScopedEnv no_display("DISPLAY", std::nullopt), no_wayland("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_FALSE(open_file_dialog("Open", {"All", "*"}));
    EXPECT_EQ(zenity.args(), "(not run)");
  }
  {
    TempDir nothing;
    ScopedEnv no_zenity("PATH", nothing.path().string());
    EXPECT_FALSE(open_file_dialog("Open", {"All", "*"}));
  }
}

TEST(Dialogs, ErrorBoxIsARealZenityWindowWithPlainText) {
  // Without a session bus GTK would start one for the display (and an accessibility bus
  // with it), which under load takes longer than the box itself and outlives the test.
  TempDir run;
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (run / "no-bus").string());
  ScopedEnv no_a11y("NO_AT_BRIDGE", "1"), settings("GSETTINGS_BACKEND", "memory");
  std::optional<test::Xvfb> xvfb(std::in_place);
  const std::string text = "Corvane Launcher failed to start:\n\n<b>no GPU</b> & more";
  std::atomic<bool> returned{false};
  std::thread box([&] {
    show_error_box("Corvane (Acme)", text);
    returned = true;
  });
  std::optional<WindowInfo> window;
  bool shown = test::wait_until(
      [&] {
        for (auto& w : list_top_level_windows())
          if (w.title == "Corvane (Acme)" && w.visible && w.pid != 0) window = w;
        return window.has_value();
      },
      std::chrono::seconds(120));
  if (shown) {
    std::string cmdline = test::read_file("/proc/" + std::to_string(window->pid) + "/cmdline");
    using namespace std::string_literals;
    EXPECT_NE(cmdline.find("--error\0--no-markup\0--title=Corvane (Acme)\0--text="s + text + "\0"s),
              std::string::npos)
        << cmdline;
    end_process(window->pid, EndMode::Polite);
  }
  const bool ended_early = returned;
  // A box that never showed may still run: taking its display away ends it.
  if (!shown) xvfb.reset();
  box.join();  // the call returns once the box is gone
  EXPECT_TRUE(shown) << (ended_early ? "zenity ended without showing the box"
                                     : "no box appeared within the time-out");
}

}  // namespace
}  // namespace corvane
