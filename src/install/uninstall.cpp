#include "install/uninstall.h"

#include <string>
#include <system_error>

#include "base/text.h"
#include "install/registration.h"
#include "platform/registry.h"
#include "platform/shortcuts.h"
#include "platform/system.h"

namespace corvane {

namespace {

namespace fs = std::filesystem;

bool is_kept(const fs::path& name) {
  const std::string lower = ascii_lower(path_text(name));
  return lower == "corvane.exe" || lower == "corvanelauncher.exe";
}

// Removes an entry and, for a directory, everything in it, going on past what cannot be
// removed. A link is removed itself; what it points to is never looked at.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return;
  if (fs::is_directory(status)) {
    fs::directory_iterator it(path, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
      remove_tree(it->path());
  }
  fs::remove(path, ec);
}

}  // namespace

void remove_installation_files(const fs::path& install_dir) {
  std::error_code ec;
  fs::directory_iterator it(install_dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (!is_kept(it->path().filename())) remove_tree(it->path());
  }
}

void uninstall_installation(const fs::path& install_dir) {
  (void)reg_delete_tree(Hive::CurrentUser, kUninstallKey);
  (void)reg_delete_tree(Hive::CurrentUser, kDocumentTypeKey);
  (void)reg_delete_value(Hive::CurrentUser, kRunKey, kRunValueName);
  remove_session_autostart(std::string(kRunValueName));
  // The identity does not matter for removing.
  remove_shortcuts(installation_shortcuts(install_dir, {}));
  remove_installation_files(install_dir);
}

}  // namespace corvane
