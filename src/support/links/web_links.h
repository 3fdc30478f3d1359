#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct WebLink {
  std::string caption;
  std::string icon;  // texture name
  std::string url;
};

// "Open Corvaweb", "Webmail", "Desktop Guide", in the order of the footer and the tray.
std::vector<WebLink> web_links();

inline constexpr const char* kConnectionTesterCaption = "Connection Tester";
inline constexpr const char* kConnectionTesterIcon = "icon_tester";
inline constexpr const char* kConnectionTesterFile = "ConnectionTester.exe";

// Opens one of the launcher's own addresses in the default browser. Outcome ignored.
void open_link(std::string_view url);

// True for addresses whose scheme is http or https (ASCII case ignored).
bool is_web_address(std::string_view url);

// Opens an address that came from outside (a news item): only web addresses are handed
// on, so a feed cannot make the launcher open a local file or another program's handler.
// `open` does the opening; tests pass their own to see what is handed on.
using LinkOpener = std::function<void(std::string_view url)>;
void open_feed_link(std::string_view url, const LinkOpener& open = open_link);

// Starts "ConnectionTester.exe" from the installation directory when it is there, and
// leaves it running. Nothing is reported either way.
void start_connection_tester(const std::filesystem::path& install_dir);

}  // namespace corvane
