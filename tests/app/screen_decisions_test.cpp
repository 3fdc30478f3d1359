/*
 * Tests the pure decisions behind the launcher's screen: which buttons a phase offers, when new
 * keys are suggested after a failure, how far the progress bar fills, how a server card looks and
 * where long text is cut. Each function gets plain values and returns plain values, so no window,
 * worker or status lock is involved. The tests only build inputs and compare results.
 */
#include "app/screen_decisions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/test_basics.h"

namespace corvane {
namespace {

using B = ScreenButton;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Without a value, online means that no answer has come yet, which is different from false. The
// latency is separate, so a test can also combine it with a server that is offline.
ServerStatus server(std::optional<bool> online, std::optional<std::uint32_t> latency = {}) {
  ServerStatus s;
  s.name = "Primary Server";
  s.host = "srv";
  s.port = 4902;
  s.online = online;
  s.latency_ms = latency;
  return s;
}

TEST(ScreenDecisions, FooterButtonFollowsThePhaseAndCountsUpdates) {
  // The count of 3 is ignored here: only the restart button shows it, and only when it is not
  // zero.
  EXPECT_EQ(footer_button(LaunchPhase::ClientNotRunning, 3),
            (FooterButton{FooterAction::StartClient, "Start Corvane"}));
  EXPECT_EQ(footer_button(LaunchPhase::ClientRunning, 0),
            (FooterButton{FooterAction::RestartAndUpdate, "Restart & Update"}));
  EXPECT_EQ(footer_button(LaunchPhase::ClientRunning, 3),
            (FooterButton{FooterAction::RestartAndUpdate, "Restart & Update (3)"}));
  for (LaunchPhase p : {LaunchPhase::NeedsSetup, LaunchPhase::Busy, LaunchPhase::Failed})
    EXPECT_EQ(footer_button(p, 3).action, FooterAction::None);
}

// The message must hold one of the connect phrases, in upper or lower case and on any line.
// \"connectfailed\" without the space does not match. One server that is online or still being
// checked is enough to withhold the offer, while an empty list counts as none answering.
TEST(ScreenDecisions, UpdateKeysAfterAConnectFailureOnlyWhileNoServerAnswers) {
  const std::vector<ServerStatus> both_offline = {server(false), server(false)};
  const std::vector<ServerStatus> one_online = {server(false), server(true, 12)};
  const std::vector<ServerStatus> one_checking = {server(false), server(std::nullopt)};
  const std::vector<ServerStatus> none;
  struct Case {
    const char* message;
    const std::vector<ServerStatus>* servers;
    bool offered;
  } cases[] = {
      {"Update failed: connect failed (os error 111)", &both_offline, true},
      {"Unable to connect to the update service.", &both_offline, true},
      {"Server says:\nCANNOT CONNECT", &both_offline, true},
      {"CONNECT FAILED", &none, true},
      {"connect failed", &one_online, false},
      {"Unable to connect", &one_checking, false},
      {"cannot connect", &one_online, false},
      {"The update helper ended with exit code: 3", &both_offline, false},
      {"connectfailed", &both_offline, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(offers_update_keys(c.message, false, *c.servers), c.offered);
    // A demo installation gets the offer for every message and server list in the table.
    EXPECT_TRUE(offers_update_keys(c.message, true, *c.servers)) << "a demo installation";
  }
}

TEST(ScreenDecisions, ButtonsOfEachPhase) {
  const std::vector<ServerStatus> offline = {server(false), server(false)};
  ScreenFacts f;
  // The facts hold only a pointer, so the vector has to outlive them.
  f.servers = &offline;

  f.phase = LaunchPhase::Failed;
  f.failure = "Something broke";
  EXPECT_THAT(phase_buttons(f), ElementsAre(B::Retry, B::Close));
  f.client_present = true;
  f.existing_install = true;
  f.failure = "connect failed";
  EXPECT_THAT(phase_buttons(f),
              ElementsAre(B::Retry, B::SkipAndLaunch, B::UpdateKeys, B::Uninstall, B::Close));

  // The failure text and the flags from the Failed case are still set, which shows that the phase
  // decides first.
  f.phase = LaunchPhase::Busy;
  EXPECT_THAT(phase_buttons(f), IsEmpty());

  for (LaunchPhase p : {LaunchPhase::ClientRunning, LaunchPhase::ClientNotRunning}) {
    f.phase = p;
    f.is_demo = false;
    f.existing_install = false;
    EXPECT_THAT(phase_buttons(f), IsEmpty());
    f.is_demo = true;
    f.existing_install = true;
    EXPECT_THAT(phase_buttons(f), ElementsAre(B::UpdateKeys, B::Uninstall));
  }

  // Clears the server pointer and the flags of the earlier phases, so the setup buttons are
  // decided from defaults.
  f = {};
  f.phase = LaunchPhase::NeedsSetup;
  f.demo_keys_offered = true;
  EXPECT_THAT(phase_buttons(f), ElementsAre(B::PasteFromEmail, B::ReadConfigFile,
                                            B::InstallAndLaunch, B::UseDemoKeys));
  f.demo_keys_offered = false;
  f.existing_install = true;
  EXPECT_THAT(phase_buttons(f),
              ElementsAre(B::PasteFromEmail, B::ReadConfigFile, B::InstallAndLaunch, B::Uninstall));
}

TEST(ScreenDecisions, ProgressFillsAThirdWhenUnknownAndStaysWithinTheBar) {
  EXPECT_FLOAT_EQ(progress_fill(std::nullopt), 0.35f);
  EXPECT_FLOAT_EQ(progress_fill(0.5f), 0.5f);
  EXPECT_FLOAT_EQ(progress_fill(1.7f), 1.0f);
  EXPECT_FLOAT_EQ(progress_fill(-0.2f), 0.0f);
  // NaN fails every comparison and would slip through a plain clamp, so it has to be treated like
  // an unknown progress.
  EXPECT_FLOAT_EQ(progress_fill(std::numeric_limits<float>::quiet_NaN()), 0.35f);
}

TEST(ScreenDecisions, ServerCardTextAndColours) {
  EXPECT_EQ(server_card_look(server(std::nullopt)),
            (ServerCardLook{"Checking...", 0x64748B, 0xD97706}));
  // Online without a latency still reads as checking. An offline server ignores a latency, as the
  // 5 ms below shows.
  EXPECT_EQ(server_card_look(server(true)), (ServerCardLook{"Checking...", 0x64748B, 0xD97706}));
  EXPECT_EQ(server_card_look(server(true, 1)),
            (ServerCardLook{"Online  (1 ms)", 0x15803D, 0x16A34A}));
  EXPECT_EQ(server_card_look(server(false, 5)), (ServerCardLook{"Offline", 0xB91C1C, 0xDC2626}));
  EXPECT_EQ(server_tooltip(server(false)), "srv:4902");
}

TEST(ScreenDecisions, LongTextIsCutAtACharacterBoundary) {
  EXPECT_EQ(bounded_text("short", 16), "short");
  // "é" is two bytes: a cut through it backs up to before it.
  const std::string text = "abcdé" + std::string(40, 'x');
  // The ellipsis takes 3 of the 8 bytes and leaves 5. The fifth byte is the first half of \"é\",
  // so the cut moves back to 4, and the result has 4 + 3 = 7 bytes.
  const std::string cut = bounded_text(text, 8);
  EXPECT_EQ(cut, "abcd\xE2\x80\xA6");
  EXPECT_LE(cut.size(), 8u);
}

}  // namespace
}  // namespace corvane
