#pragma once
// A fresh home, config and data folder for the life of the object (HOME, XDG_CONFIG_HOME and
// XDG_DATA_HOME point into it), so that registration, shortcuts and the key store of a test
// land there and nowhere else.

#include <filesystem>

#include "support/test_support.h"

namespace corvane::test {

struct UserDirs {
  TempDir root;
  ScopedEnv home{"HOME", (root / "home").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (root / "config").string()};
  ScopedEnv data{"XDG_DATA_HOME", (root / "data").string()};

  UserDirs() { std::filesystem::create_directories(root / "home"); }

  std::filesystem::path desktop_entry() const {
    return root / "home" / "Desktop" / "Corvane.desktop";
  }
  std::filesystem::path menu_folder() const { return root / "data" / "applications" / "KESTA"; }
  std::filesystem::path menu_entry() const { return menu_folder() / "Corvane.desktop"; }
  std::filesystem::path autostart_entry() const {
    return root / "config" / "autostart" / "CorvaneLauncher.desktop";
  }
  std::filesystem::path mimeapps() const { return root / "config" / "mimeapps.list"; }
  std::filesystem::path key_store() const {
    return root / "config" / "corvane" / "registry" / "HKEY_CURRENT_USER.reg";
  }
};

}  // namespace corvane::test
