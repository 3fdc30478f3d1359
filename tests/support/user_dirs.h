#pragma once
// A fresh home, config and data folder for the life of the object (HOME, XDG_CONFIG_HOME and
// XDG_DATA_HOME point into it), so that registration, shortcuts and the key store of a test
// land there and nowhere else.

#include <filesystem>
#include <string>
#include <vector>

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
  std::filesystem::path applications() const { return root / "data" / "applications"; }
  std::filesystem::path icon(int side) const {
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    return root / "data" / "icons" / "hicolor" / size / "apps" / "KESTA-Corvane.png";
  }
  std::filesystem::path autostart_entry() const {
    return root / "config" / "autostart" / "CorvaneLauncher.desktop";
  }
  std::filesystem::path mimeapps() const { return root / "config" / "mimeapps.list"; }
  std::filesystem::path key_store() const {
    return root / "config" / "corvane" / "registry" / "HKEY_CURRENT_USER.reg";
  }
};

// What GIO, as file managers use it, offers for a MIME type in the current environment.
struct GioChoices {
  std::string default_app;  // empty: none
  std::vector<std::string> registered;
  std::vector<std::string> recommended;
};

inline GioChoices gio_mime(const std::string& type) {
  const RunOutput run = run_program({"/usr/bin/gio", "mime", type});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  GioChoices choices;
  std::vector<std::string>* list = nullptr;
  for (const std::string& line : lines_of_text(run.out)) {
    if (line.starts_with("Default application for ")) {
      choices.default_app = line.substr(line.rfind(": ") + 2);
    } else if (line.starts_with("Registered applications")) {
      list = &choices.registered;
    } else if (line.starts_with("Recommended applications")) {
      list = &choices.recommended;
    } else if (line.starts_with("\t") && list) {
      list->push_back(line.substr(1));
    } else {
      list = nullptr;
    }
  }
  return choices;
}

}  // namespace corvane::test
