#include "support/links/web_links.h"

#include <system_error>

#include "base/text.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "settings.h"

namespace corvane {

std::vector<WebLink> web_links() {
  return {
      {"Open Corvaweb", "icon_web", std::string("https://") + settings::portal_host},
      {"Webmail", "icon_mail", std::string("https://") + settings::webmail_host + "/pages/mail"},
      {"Desktop Guide", "icon_guide", std::string("https://") + settings::guide_host + "/guide/"},
  };
}

void open_link(std::string_view url) { (void)open_url(url); }

bool is_web_address(std::string_view url) {
  return istarts_with(url, "http://") || istarts_with(url, "https://");
}

void open_feed_link(std::string_view url, const LinkOpener& open) {
  if (is_web_address(url)) open(url);
}

void start_connection_tester(const std::filesystem::path& install_dir) {
  const std::filesystem::path program = install_dir / kConnectionTesterFile;
  std::error_code error;
  if (!std::filesystem::exists(program, error)) return;
  ChildOptions options;
  options.program = program;
  options.arguments = {"-default", "-interval", "15", "-start"};
  options.working_dir = install_dir;
  // Dropping the handle leaves the tester running on its own.
  (void)start_child(options);
}

}  // namespace corvane
