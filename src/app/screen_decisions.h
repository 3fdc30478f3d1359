#pragma once
// What each screen shows, decided from a frame's snapshot and the application's fields.
// The window only lays these out; every choice a user could notice is made here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/launch_status.h"

namespace corvane {

// The footer's action button, right-aligned in the footer.
enum class FooterAction { None, StartClient, RestartAndUpdate };
struct FooterButton {
  FooterAction action = FooterAction::None;
  std::string label;  // empty for None
  bool operator==(const FooterButton&) const = default;
};
FooterButton footer_button(LaunchPhase phase, unsigned updates_available);

// The buttons of a phase's block, in the order they are laid out.
enum class ScreenButton {
  PasteFromEmail,
  ReadConfigFile,
  InstallAndLaunch,
  UseDemoKeys,
  Retry,
  SkipAndLaunch,
  UpdateKeys,
  Uninstall,
  Close,
};
std::string_view button_label(ScreenButton button);

struct ScreenFacts {
  LaunchPhase phase = LaunchPhase::Busy;
  std::string_view failure;  // the message of Failed
  bool client_present = false;
  bool is_demo = false;
  bool existing_install = false;                       // install/setup_forms.h
  const std::vector<ServerStatus>* servers = nullptr;  // null: no servers
  bool demo_keys_offered = false;                      // install/setup_forms.h
};
std::vector<ScreenButton> phase_buttons(const ScreenFacts& facts);

// "Update Keys" on the error screen: always for a demo installation; otherwise only when
// the failure says it could not connect and no server is online or still being checked.
bool offers_update_keys(std::string_view failure, bool is_demo,
                        const std::vector<ServerStatus>& servers);

// The progress bar's fill: 0.35 while the step gives none, else the value within 0-1.
float progress_fill(std::optional<float> progress);

// A server card's status line and colours (RGB packed as 0xRRGGBB).
struct ServerCardLook {
  std::string status_text;
  std::uint32_t text_rgb = 0;
  std::uint32_t dot_rgb = 0;
  bool operator==(const ServerCardLook&) const = default;
};
ServerCardLook server_card_look(const ServerStatus& server);
std::string server_tooltip(const ServerStatus& server);  // host:port

// Text handed to the toolkit is never longer than this; longer text ends in "…".
inline constexpr std::size_t kMaxDrawnTextBytes = 16 * 1024;
// The text cut at a UTF-8 character boundary so that it fits max_bytes, with "…" when cut.
std::string bounded_text(std::string_view text, std::size_t max_bytes = kMaxDrawnTextBytes);

}  // namespace corvane
