// The screens drawn by the window's own drawing code under a private X server with a real
// OpenGL context: where each part lands, the colours read back from the frame, the fonts.
#include <GLFW/glfw3.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <thread>

#include "support/test_support.h"
#include "ui/screen_harness.h"
// Last: the macros of Xlib (None, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The flag has three states, and only true brings a number along. For example, two_servers(true,
// std::nullopt) gives the first server 4 and true, and the second server nothing in either field.
// Comparing an empty optional with true yields false, so an unknown state needs no test of its
// own.
std::vector<ServerStatus> two_servers(std::optional<bool> a, std::optional<bool> b) {
  return {{"Primary Server", "localhost", 4902,
           a == true ? std::optional<std::uint32_t>(4) : std::nullopt, a},
          {"Secondary Server", "127.0.0.1", 4902,
           b == true ? std::optional<std::uint32_t>(9) : std::nullopt, b}};
}

// The common starting point: one server up, one down, and news already loaded. It is returned by
// value, so a test changes its own copy. The failure text is not set here, so tests of the Failed
// phase add their own.
StatusSnapshot snapshot(LaunchPhase phase) {
  StatusSnapshot s;
  s.phase = phase;
  s.title = "Corvane is running";
  s.detail = "Details of the step";
  s.servers = two_servers(true, false);
  s.news_items = sample_news();
  s.news_loading = false;
  return s;
}

// Each test gets a fresh X server, install directory and window, so clicks, open dialogs and
// thumbnails don't carry over to the next test.
class ScreensTest : public ::testing::Test {
 protected:
  // The client's file is in place before the window opens on the directory. If opening fails, the
  // assertion ends SetUp with harness still null, and googletest then skips the test body, which
  // would dereference it.
  void SetUp() override {
    test::write_file(install / "CorvaneClient.exe", "client");
    auto opened = ScreenHarness::open(install.path());
    ASSERT_TRUE(opened) << opened.error();
    harness = std::move(*opened);
  }

  // A missing item fails the test without ending it. The caller goes on with a default DrawnItem,
  // so one run reports the other mismatches too, though numbers that follow from such an item mean
  // nothing.
  DrawnItem item(const ScreenShot& shot, std::string_view id) {
    auto found = shot.record.find(id);
    if (!found) ADD_FAILURE() << "nothing drawn as " << id;
    return found.value_or(DrawnItem{});
  }

  // The order of these members matters. The X server starts first, because the window needs a
  // display to connect to, and it goes last: members are destroyed in reverse, so the harness
  // closes its window while the display and the directory still exist.
  test::Xvfb xvfb;
  test::TempDir install;
  std::unique_ptr<ScreenHarness> harness;
};

// The expected numbers tile the window: 370 + 390 = 760 across and 432 + 48 = 480 down. A change
// to one panel's size therefore moves the expectations of its neighbour.
TEST_F(ScreensTest, PanelsFooterNewsColumnAndCentralArea) {
  ScreenShot shot = harness->draw(snapshot(LaunchPhase::ClientRunning));
  ASSERT_EQ(shot.width, 760);
  ASSERT_EQ(shot.height, 480);
  const DrawnItem footer = item(shot, "footer_bar");
  EXPECT_EQ(footer.x, 0);
  EXPECT_EQ(footer.y, 432);
  EXPECT_EQ(footer.width, 760);
  EXPECT_EQ(footer.height, 48);
  const DrawnItem news = item(shot, "news_panel");
  EXPECT_EQ(news.x, 370);
  EXPECT_EQ(news.y, 0);
  EXPECT_EQ(news.width, 390);
  EXPECT_EQ(news.height, 432) << "the news column ends above the footer";
  const DrawnItem central = item(shot, "central_area");
  EXPECT_EQ(central.width, 370);
  EXPECT_EQ(central.height, 432);

  // The banner spans the central area's width inside its 14 px margins.
  const DrawnItem banner = item(shot, "banner");
  EXPECT_EQ(banner.x, 14);
  EXPECT_EQ(banner.width, 370 - 28);
  // At 342 px wide this is about 163.4 px, and half a pixel of tolerance allows for rounding.
  EXPECT_NEAR(banner.height, banner.width * 0.4777778f, 0.5f);

  // Two card columns of equal width, one item spacing apart.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const DrawnItem left = item(shot, "server_card_0"), right = item(shot, "server_card_1");
  // The 342 is the central area's 370 less its two margins of 14. The spacing comes from the live
  // style, so a change there needs no change here: a spacing of 8, for instance, would make each
  // card 167 wide.
  EXPECT_FLOAT_EQ(left.width, (342 - spacing) / 2);
  EXPECT_FLOAT_EQ(right.width, left.width);
  EXPECT_FLOAT_EQ(right.x, left.x + left.width + spacing);
  EXPECT_EQ(right.y, left.y);

  const DrawnItem restart = item(shot, "button:Restart & Update");
  EXPECT_GE(restart.width, 124);
  EXPECT_GE(restart.height, 26);
  EXPECT_FLOAT_EQ(restart.x + restart.width, 760 - 12) << "right-aligned in the footer";
  for (const char* link : {"button:Open Corvaweb", "button:Webmail", "button:Desktop Guide",
                           "button:Connection Tester", "button:Submit Logs"})
    EXPECT_GE(item(shot, link).height, 26) << link;

  // Fills and borders read back from the frame.
  EXPECT_EQ(shot.rgb_at(560, 476), 0xF1F5F9u) << "footer fill";
  // Row 432 is the footer's first, so it shows the border line, while the fill was read 4 px above
  // the window's bottom edge. The column at x = 370 plays the same part for the news panel.
  EXPECT_EQ(shot.rgb_at(560, 432), 0xCBD5E1u) << "footer border";
  EXPECT_EQ(shot.rgb_at(700, 425), 0xF8FAFCu) << "news column fill";
  EXPECT_EQ(shot.rgb_at(370, 300), 0xE2E8F0u) << "news column border";
  EXPECT_EQ(shot.rgb_at(200, 420), 0xFFFFFFu) << "central area";
  const int card_mid_y = static_cast<int>(left.y + left.height / 2);
  // Three pixels in from the right edge is past the border but still short of the card's end; the
  // next check reads the left edge itself, where the border is.
  EXPECT_EQ(shot.rgb_at(static_cast<int>(left.x + left.width) - 3, card_mid_y), 0xF8FAFCu);
  EXPECT_EQ(shot.rgb_at(static_cast<int>(left.x), card_mid_y), 0xE2E8F0u) << "card border";
}

TEST_F(ScreensTest, StatusDotsAndTheUpdateCount) {
  for (auto [phase, colour] : {std::pair{LaunchPhase::ClientRunning, 0x16A34Au},
                               std::pair{LaunchPhase::ClientNotRunning, 0x94A3B8u}}) {
    StatusSnapshot s = snapshot(phase);
    s.updates_available = 3;
    ScreenShot shot = harness->draw(s);
    const DrawnItem dot = item(shot, "client_dot");
    EXPECT_EQ(dot.width, 10);
    // The dot is 10 px wide, so an offset of 5 reads its middle, away from the blended pixels of
    // its rim.
    EXPECT_EQ(shot.rgb_at(static_cast<int>(dot.x + 5), static_cast<int>(dot.y + 5)), colour);
    const bool running = phase == LaunchPhase::ClientRunning;
    // The two buttons exclude each other: each phase must show its own and not the other's. The
    // count belongs to the label, and so to the id looked up here.
    EXPECT_EQ(shot.record.find("button:Restart & Update (3)").has_value(), running);
    EXPECT_EQ(shot.record.find("button:Start Corvane").has_value(), !running);
  }
  // The cards' dots: green online, red offline, amber while checking.
  StatusSnapshot s = snapshot(LaunchPhase::Busy);
  s.servers = two_servers(true, std::nullopt);
  ScreenShot shot = harness->draw(s);
  std::vector<std::uint32_t> dots;
  // Items are gathered in the order they were recorded, and ElementsAre wants exactly these two
  // colours in this order: the first server is online, the second still has no answer.
  for (const DrawnItem& d : shot.record.items)
    if (d.id == "server_dot")
      dots.push_back(shot.rgb_at(static_cast<int>(d.x + 5), static_cast<int>(d.y + 5)));
  EXPECT_THAT(dots, ::testing::ElementsAre(0x16A34Au, 0xD97706u));
  EXPECT_FALSE(shot.record.find("button:Restart & Update").has_value());
}

TEST_F(ScreensTest, ProgressBarFillsToTheRule) {
  // No progress value shows as a bar filled to 35 percent, and a value above 1 is cut to a full
  // bar: 1.7 must look like 1.0.
  for (auto [progress, filled_until] :
       {std::pair{std::optional<float>(), 0.35f}, std::pair{std::optional<float>(0.5f), 0.5f},
        std::pair{std::optional<float>(1.7f), 1.0f}}) {
    StatusSnapshot s = snapshot(LaunchPhase::Busy);
    s.progress = progress;
    ScreenShot shot = harness->draw(s);
    const DrawnItem bar = item(shot, "progress_bar");
    EXPECT_GE(bar.width, 96);
    const int y = static_cast<int>(bar.y + bar.height / 2);
    // The fill colour is sampled from the bar's left end instead of being written down, so the
    // test checks how far the bar reaches and not which colour it has.
    const std::uint32_t fill = shot.rgb_at(static_cast<int>(bar.x + 4), y);
    auto at = [&](float fraction) {
      return shot.rgb_at(static_cast<int>(bar.x + bar.width * fraction), y);
    };
    // The probes sit 4 percent of the width to either side of the expected end, clear of its edge.
    // For 0.5 that means 0.46 must be filled and 0.54 must not.
    EXPECT_EQ(at(filled_until - 0.04f), fill) << filled_until;
    // A full bar has no unfilled part: the second probe would land at 1.04, outside the bar.
    if (filled_until < 1.0f) {
      EXPECT_NE(at(filled_until + 0.04f), fill) << filled_until;
    }
  }
}

TEST_F(ScreensTest, ALongFailureScrollsInItsBoxWithTheButtonsBelow) {
  StatusSnapshot s = snapshot(LaunchPhase::Failed);
  s.client_present = true;
  s.servers = two_servers(false, false);
  // Thirty lines are far more than the 56 px box can show, so the text has to scroll instead of
  // pushing the buttons down.
  for (int i = 1; i <= 30; ++i) s.failure += "line " + std::to_string(i) + ": connect failed\n";
  ScreenShot shot = harness->draw(s);
  const DrawnItem box = item(shot, "error_box"), scroll = item(shot, "error_msg_scroll");
  EXPECT_LE(scroll.height, 56);
  EXPECT_GE(scroll.height, 50);
  EXPECT_NEAR(box.height, scroll.height + 12, 0.5f);
  EXPECT_EQ(box.width, 342);
  for (const char* button : {"button:Retry", "button:Skip & Launch", "button:Update Keys",
                             "button:Uninstall", "button:Close"}) {
    const DrawnItem b = item(shot, button);
    EXPECT_GE(b.y, box.y + box.height + 6) << button;
    // 432 is where the footer begins, so the buttons must end above it and not merely inside the
    // window.
    EXPECT_LE(b.y + b.height, 432) << button << " is on screen";
  }
  EXPECT_EQ(shot.rgb_at(static_cast<int>(box.x + box.width) - 3,
                        static_cast<int>(box.y + box.height) - 3),
            0xFEF2F2u)
      << "error box fill";
  EXPECT_EQ(shot.rgb_at(static_cast<int>(box.x + box.width / 2), static_cast<int>(box.y)),
            0xFECACAu)
      << "error box border";
}

TEST_F(ScreensTest, DialogsHaveTheirFixedSizes) {
  LauncherApp& app = harness->app();
  // All three dialogs are opened through their flags and measured in the same drawing, so none may
  // depend on being the only one open.
  app.submit_dialog.open = true;
  app.uninstall_dialog.open = true;
  app.keys_dialog.open = true;
  ScreenShot shot = harness->draw(snapshot(LaunchPhase::ClientRunning));
  struct Case {
    const char* id;
    float w, h;
  } cases[] = {{"dialog:Submit Error Logs", 420, 290},
               {"dialog:Uninstall Corvane Desktop", 380, 150},
               {"dialog:Update Installation Keys", 400, 190}};
  for (const Case& c : cases) {
    const DrawnItem d = item(shot, c.id);
    EXPECT_EQ(d.width, c.w) << c.id;
    EXPECT_EQ(d.height, c.h) << c.id;
  }
}

TEST_F(ScreensTest, NewsRowsShowThumbnailsOrTheDefaultOne) {
  StatusSnapshot s = snapshot(LaunchPhase::Busy);
  RgbaImage red{56, 42, {}};
  // One RGBA quadruple is added per pixel, 56 * 42 = 2352 in all, to match the size given above.
  for (int i = 0; i < 56 * 42; ++i) red.pixels.insert(red.pixels.end(), {220, 30, 30, 255});
  // The picture is filed under the first item's image address before drawing, which is how the row
  // finds it.
  harness->add_thumbnail(s.news_items[0].image_url, red);
  ScreenShot shot = harness->draw(s);
  const DrawnItem first = item(shot, "news_thumb_0"), fourth = item(shot, "news_thumb_3");
  EXPECT_EQ(first.width, 56);
  EXPECT_EQ(first.height, 42);
  // The middle of the thumbnail. 220, 30, 30 in hexadecimal is DC, 1E, 1E.
  EXPECT_EQ(shot.rgb_at(static_cast<int>(first.x + 28), static_cast<int>(first.y + 21)), 0xDC1E1Eu);
  // No picture: the default thumbnail's light grey around the icon.
  EXPECT_EQ(shot.rgb_at(static_cast<int>(fourth.x + 4), static_cast<int>(fourth.y + 21)),
            0xF1F5F9u);
  for (int i = 0; i < 5; ++i) {
    const DrawnItem row = item(shot, "news_row_" + std::to_string(i));
    EXPECT_EQ(row.x, 370 + 16);
    EXPECT_GE(row.height, 42);
  }
}

// What `xdotool` needs: a click at window coordinates (the window sits at 0,0 without a
// window manager).
void click_at(float x, float y) {
  // Moving and clicking go in one xdotool call. A failed assertion here returns from this helper
  // only, so the calling test runs on.
  auto r = test::run_program({"xdotool", "mousemove", std::to_string(static_cast<int>(x)),
                              std::to_string(static_cast<int>(y)), "click", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(ScreensTest, EachButtonCallsItsOperation) {
  std::atomic<int> launch{0}, restart{0}, skip{0};
  auto counting = [](std::atomic<int>& n) {
    return [&n](StatusHandle, std::filesystem::path, std::vector<std::string>, Ui) { ++n; };
  };
  LauncherApp& app = harness->app();
  app.workers.launch_run = counting(launch);
  app.workers.restart_run = counting(restart);
  app.workers.skip_launch = counting(skip);

  StatusSnapshot failed = snapshot(LaunchPhase::Failed);
  failed.failure = "Unable to connect to the update service.";
  failed.client_present = true;
  failed.servers = two_servers(false, false);
  // The cases run in this order and share the counters, so they can't be shuffled freely: Retry
  // expects 2 because Start Corvane has already counted 1. Close comes last, as it sets the app's
  // exiting flag.
  struct Case {
    StatusSnapshot snapshot;
    const char* button;
    std::function<bool()> done;
  } cases[] = {
      {snapshot(LaunchPhase::ClientNotRunning), "button:Start Corvane",
       [&] { return launch == 1; }},
      {snapshot(LaunchPhase::ClientRunning), "button:Restart & Update",
       [&] { return restart == 1; }},
      {failed, "button:Retry", [&] { return launch == 2; }},
      {failed, "button:Skip & Launch", [&] { return skip == 1; }},
      {failed, "button:Update Keys", [&] { return app.keys_dialog.open; }},
      {failed, "button:Uninstall", [&] { return app.uninstall_dialog.open; }},
      {snapshot(LaunchPhase::ClientRunning), "button:Submit Logs",
       [&] { return app.submit_dialog.open; }},
      {failed, "button:Close", [&] { return app.exiting; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    // The flags are cleared for each case, or a dialog opened by the case before would still be on
    // screen when the next button is clicked.
    app.keys_dialog.open = app.uninstall_dialog.open = app.submit_dialog.open = false;
    ScreenShot shot = harness->draw(c.snapshot);
    const DrawnItem b = item(shot, c.button);
    auto r = test::run_program(
        {"xdotool", "mousemove", std::to_string(static_cast<int>(b.x + b.width / 2)),
         std::to_string(static_cast<int>(b.y + b.height / 2)), "click", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(test::wait_until(
        [&] {
          // Each poll has to draw a frame, because the window takes in the click only while frames
          // are being drawn.
          harness->draw(c.snapshot, 1);
          return c.done();
        },
        10s));
  }
  // The waits stop as soon as a count is reached. These totals also catch an operation that was
  // called again later, or by another case's button.
  EXPECT_EQ(launch, 2);
  EXPECT_EQ(restart, 1);
  EXPECT_EQ(skip, 1);
}

TEST_F(ScreensTest, HoveringACardsStatusShowsItsHostAndPort) {
  const StatusSnapshot s = snapshot(LaunchPhase::Busy);
  ScreenShot shot = harness->draw(s);
  // Checked before the pointer moves, so the tooltip found later must come from the hovering.
  EXPECT_FALSE(shot.record.find("tooltip:127.0.0.1:4902"));
  const DrawnItem status = item(shot, "server_status_1");
  auto r =
      test::run_program({"xdotool", "mousemove", std::to_string(static_cast<int>(status.x + 5)),
                         std::to_string(static_cast<int>(status.y + status.height / 2))});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(test::wait_until(
      [&] { return harness->draw(s, 1).record.find("tooltip:127.0.0.1:4902").has_value(); }, 10s));
}

TEST_F(ScreensTest, ClickingANewsRowOpensItsLinkOnce) {
  // The stand-in for the desktop's URL opener notes each address it is given.
  test::TempDir bin;
  const fs::path opened = bin / "opened";
  // The script appends its first argument as one line per call, so the file records how often and
  // in which order links were opened.
  test::write_file(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  test::ScopedEnv with_opener("PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin"));

  StatusSnapshot s = snapshot(LaunchPhase::Busy);
  ScreenShot shot = harness->draw(s);
  const DrawnItem row = item(shot, "news_row_1");
  click_at(row.x + row.width - 20, row.y + row.height / 2);
  // The click arrives as events; a few frames take it in.
  for (int i = 0; i < 6; ++i) harness->draw(s, 1);
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(opened); }, 10s));
  // A row without a link opens nothing.
  const DrawnItem no_link = item(shot, "news_row_4");
  // This click needs no wait of its own: a line it added would stand between or after the two
  // expected ones and spoil the comparison below.
  click_at(no_link.x + 100, no_link.y + no_link.height / 2);
  for (int i = 0; i < 6; ++i) harness->draw(s, 1);
  click_at(row.x + 100, row.y + 4);
  for (int i = 0; i < 6; ++i) harness->draw(s, 1);
  ASSERT_TRUE(test::wait_until(
      [&] {
        // Exactly two lines, one for each click on row 1, although the clicks landed at different
        // spots of the row.
        return test::read_file(opened) == s.news_items[1].link + "\n" + s.news_items[1].link + "\n";
      },
      10s))
      << test::read_file(opened);
}

TEST(TextFields, TakeTypedTextPasteAndTab) {
  test::Xvfb xvfb;
  {
    // Keys for "ü" and "ö" in the keyboard map before the window connects, as a German
    // keyboard has them: xdotool then presses them instead of remapping keys as it types.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    KeySym umlauts[] = {XK_udiaeresis, XK_odiaeresis};
    // Two key codes from 200 on get one symbol each: 200 becomes "ü" and 201 "ö". XSync waits
    // until the server has handled the change, so the window opened below already sees it.
    XChangeKeyboardMapping(display, 200, 1, umlauts, 2);
    XSync(display, False);
    XCloseDisplay(display);
  }
  test::TempDir install;
  auto opened = ScreenHarness::open(install.path());
  ASSERT_TRUE(opened) << opened.error();
  std::unique_ptr<ScreenHarness> harness = std::move(*opened);
  auto item = [](const ScreenShot& shot, std::string_view id) {
    auto found = shot.record.find(id);
    if (!found) ADD_FAILURE() << "nothing drawn as " << id;
    return found.value_or(DrawnItem{});
  };
  const StatusSnapshot s = snapshot(LaunchPhase::NeedsSetup);
  ScreenShot shot = harness->draw(s);
  const DrawnItem address = item(shot, "field:setup_address");
  // Only the check inside item matters here: the test fails if the token field was not drawn.
  item(shot, "field:setup_token");
  glfwSetClipboardString(harness->gui().window(), "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  // A user at the keyboard: click into the address, type, Tab to the token, type, paste.
  std::atomic<bool> typed{false};
  std::string failure;
  // xdotool runs on a thread of its own so that this one can keep drawing. A failed step is noted
  // and the rest still run, so typed is always set and the drawing loop ends. The failure text
  // needs no lock, as it is read only after the join.
  std::thread user([&] {
    const std::vector<std::vector<std::string>> steps = {
        {"xdotool", "mousemove", std::to_string(static_cast<int>(address.x + 20)),
         std::to_string(static_cast<int>(address.y + address.height / 2)), "click", "1"},
        {"xdotool", "type", "--delay", "30", "gtcp://zürich.example:4902"},
        {"xdotool", "key", "--delay", "30", "Tab"},
        {"xdotool", "type", "--delay", "30", "tök "},
        {"xdotool", "key", "--delay", "30", "ctrl+v"},
    };
    for (const auto& step : steps) {
      auto r = test::run_program(step);
      if (r.exit_code != 0) failure += r.err;
      std::this_thread::sleep_for(100ms);  // the window takes in each step before the next
    }
    typed = true;
  });
  while (!typed) harness->draw(s, 1);
  user.join();
  // Keys pressed and released between two frames reach the fields one frame at a time.
  const std::string pasted = "tök {6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  // The result is not checked: after a timeout the comparisons below fail and show what the fields
  // really hold.
  test::wait_until(
      [&] {
        harness->draw(s, 1);
        return harness->app().setup.token == pasted;
      },
      10s);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(harness->app().setup.address, "gtcp://zürich.example:4902");
  EXPECT_EQ(harness->app().setup.token, pasted);
}

// Ctrl held down over a frame, then V pressed and Ctrl let go before V, all before the next
// frame (a fast hand, or a frame that comes late on a busy machine): the frame still sees
// Ctrl+V, and the clipboard's text is pasted.
TEST(TextFields, PasteWhenCtrlIsLetGoBeforeTheNextFrame) {
  test::Xvfb xvfb;
  test::TempDir install;
  auto opened = ScreenHarness::open(install.path());
  ASSERT_TRUE(opened) << opened.error();
  std::unique_ptr<ScreenHarness> harness = std::move(*opened);
  const StatusSnapshot s = snapshot(LaunchPhase::NeedsSetup);
  ScreenShot shot = harness->draw(s);
  const auto token = shot.record.find("field:setup_token");
  ASSERT_TRUE(token);
  glfwSetClipboardString(harness->gui().window(), "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  // Each xdotool call has its events with the window before it returns; the window takes
  // them in at its next frame only.
  auto user = [](std::vector<std::string> step) {
    // With the program's name put in front, step[1] is the xdotool command, which names the
    // failing step.
    step.insert(step.begin(), "xdotool");
    EXPECT_EQ(test::run_program(step).exit_code, 0) << step[1];
  };
  user({"mousemove", std::to_string(static_cast<int>(token->x + 20)),
        std::to_string(static_cast<int>(token->y + token->height / 2)), "click", "1"});
  // These frames take in the click, so the token field has the focus before any key goes down.
  harness->draw(s, 3);
  user({"keydown", "ctrl"});
  harness->draw(s, 1);
  // All four events are sent in one call with no frame drawn in between, so when the next frame
  // comes both keys are already up again.
  user({"keydown", "v", "keyup", "ctrl", "keyup", "v"});
  harness->draw(s, 3);
  EXPECT_EQ(harness->app().setup.token, "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
}

}  // namespace
}  // namespace corvane
