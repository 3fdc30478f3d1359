#include "app/screen_decisions.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "support/servers/server_status.h"

namespace corvane {

// While the client runs, 0 updates give "Restart & Update" and 3 give "Restart & Update (3)".
// Setup, Busy and Failed get the default: no action and an empty label.
FooterButton footer_button(LaunchPhase phase, unsigned updates_available) {
  switch (phase) {
    case LaunchPhase::ClientNotRunning:
      return {FooterAction::StartClient, "Start Corvane"};
    case LaunchPhase::ClientRunning:
      if (updates_available == 0) return {FooterAction::RestartAndUpdate, "Restart & Update"};
      return {FooterAction::RestartAndUpdate,
              "Restart & Update (" + std::to_string(updates_available) + ")"};
    default:
      return {};
  }
}

// There is no default case, so compilers that check enum switches can point out a new button
// without a label.
std::string_view button_label(ScreenButton button) {
  switch (button) {
    case ScreenButton::PasteFromEmail:
      return "Paste From Email";
    case ScreenButton::ReadConfigFile:
      return "Read Config File";
    case ScreenButton::InstallAndLaunch:
      return "Install & Launch";
    case ScreenButton::UseDemoKeys:
      return "Use Demo Keys";
    case ScreenButton::Retry:
      return "Retry";
    case ScreenButton::SkipAndLaunch:
      return "Skip & Launch";
    case ScreenButton::UpdateKeys:
      return "Update Keys";
    case ScreenButton::Uninstall:
      return "Uninstall";
    case ScreenButton::Close:
      return "Close";
  }
  return {};
}

bool offers_update_keys(std::string_view failure, bool is_demo,
                        const std::vector<ServerStatus>& servers) {
  if (is_demo) return true;
  const bool connect_failure = icontains(failure, "connect failed") ||
                               icontains(failure, "unable to connect") ||
                               icontains(failure, "cannot connect");
  return connect_failure && all_servers_offline(servers);
}

std::vector<ScreenButton> phase_buttons(const ScreenFacts& f) {
  // Static, so the reference bound for a null server list stays valid and nothing is built per
  // call.
  static const std::vector<ServerStatus> no_servers;
  const std::vector<ServerStatus>& servers = f.servers ? *f.servers : no_servers;
  std::vector<ScreenButton> out;
  switch (f.phase) {
    case LaunchPhase::NeedsSetup:
      out = {ScreenButton::PasteFromEmail, ScreenButton::ReadConfigFile,
             ScreenButton::InstallAndLaunch};
      if (f.demo_keys_offered) out.push_back(ScreenButton::UseDemoKeys);
      if (f.existing_install) out.push_back(ScreenButton::Uninstall);
      break;
    case LaunchPhase::Busy:
      break;
    case LaunchPhase::Failed:
      // The push order is the layout order. A failed non-demo installation with a client present
      // and a server online gets Retry, Skip & Launch, Uninstall, Close.
      out.push_back(ScreenButton::Retry);
      if (f.client_present) out.push_back(ScreenButton::SkipAndLaunch);
      if (offers_update_keys(f.failure, f.is_demo, servers))
        out.push_back(ScreenButton::UpdateKeys);
      if (f.existing_install) out.push_back(ScreenButton::Uninstall);
      out.push_back(ScreenButton::Close);
      break;
    case LaunchPhase::ClientRunning:
    case LaunchPhase::ClientNotRunning:
      if (f.is_demo) out.push_back(ScreenButton::UpdateKeys);
      if (f.existing_install) out.push_back(ScreenButton::Uninstall);
      break;
  }
  return out;
}

float progress_fill(std::optional<float> progress) {
  // A value that is not a number says as little as none.
  if (!progress || std::isnan(*progress)) return 0.35f;
  // NaN had to be caught above because clamp's comparisons would let it through. Here 1.2 becomes
  // 1 and -0.1 becomes 0.
  return std::clamp(*progress, 0.0f, 1.0f);
}

// online is optional and equals neither true nor false while empty. A server that is online
// without a measured latency also falls through to "Checking...".
ServerCardLook server_card_look(const ServerStatus& server) {
  if (server.online == true && server.latency_ms)
    return {"Online  (" + std::to_string(*server.latency_ms) + " ms)", 0x15803D, 0x16A34A};
  if (server.online == false) return {"Offline", 0xB91C1C, 0xDC2626};
  return {"Checking...", 0x64748B, 0xD97706};
}

std::string server_tooltip(const ServerStatus& server) {
  return server.host + ":" + std::to_string(server.port);
}

std::string bounded_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  static constexpr std::string_view ellipsis = "\xE2\x80\xA6";
  // The ellipsis takes 3 bytes, so max_bytes = 10 cuts at 7. If byte 7 continues a character that
  // began at 6, the cut moves to 6 and the result has 9 bytes.
  std::size_t cut = max_bytes > ellipsis.size() ? max_bytes - ellipsis.size() : 0;
  // Back up over continuation bytes so a character is never split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += ellipsis;
  return out;
}

}  // namespace corvane
