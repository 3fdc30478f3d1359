#pragma once
// Registering an installation for the current user: the launcher copy in the installation
// directory, the shortcuts, the document type, the entry in the list of installed programs
// and, on request, starting with the session. Also the fixed names and texts the uninstall
// undoes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/shortcuts.h"

namespace corvane {

inline constexpr std::string_view kLauncherFileName = "CorvaneLauncher.exe";
inline constexpr std::string_view kDocumentTypeName = "KESTA.Corvane.Document";
inline constexpr std::string_view kDocumentTypeKey = "Software\\Classes\\KESTA.Corvane.Document";
inline constexpr std::string_view kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane";
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValueName = "CorvaneLauncher";

// One registry key under HKEY_CURRENT_USER with the values registration sets in it, in order.
struct RegistryKeyValues {
  std::string key;
  std::vector<std::pair<std::string, RegValue>> values;
  bool operator==(const RegistryKeyValues&) const = default;
};
// Every key and value registration writes, in the order it writes them; the Run value only
// when `start_with_windows`.
std::vector<RegistryKeyValues> registration_values(const std::filesystem::path& install_dir,
                                                   const std::filesystem::path& launcher_path,
                                                   bool start_with_windows);

// The PowerShell text that makes the Desktop and Start Menu shortcuts (twelve lines).
std::string shortcut_creation_script(const std::filesystem::path& launcher_path,
                                     const std::filesystem::path& install_dir);
// The PowerShell text that removes them again (four lines).
std::string shortcut_removal_script();

// The shortcuts of an installation, as the platform makes and removes them; `icons` are
// the launcher's icon as the desktop shows it beside them (none are needed for removing).
ShortcutSet installation_shortcuts(const std::filesystem::path& install_dir,
                                   const std::string& app_id, std::vector<ShortcutIcon> icons = {});

// Copies the running launcher to `launcher_path` unless it already runs from there.
// Best effort.
void copy_running_launcher(const std::filesystem::path& launcher_path);

// Registers the installation in `install_dir`; `app_id` is its identity
// (app_user_model_id), `icons` the launcher's icon for the desktop's entries. Every failure
// inside is skipped and the next step runs.
void register_installation(const std::filesystem::path& install_dir, bool start_with_windows,
                           const std::string& app_id, std::vector<ShortcutIcon> icons);

}  // namespace corvane
