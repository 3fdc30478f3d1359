#include "install/registration.h"

#include <system_error>
#include <utility>

#include "base/windows_commands.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace corvane {

namespace {

namespace fs = std::filesystem;

// The quotes keep a path with blanks in one piece when arguments follow it. Windows paths cannot
// contain a quote, so there is nothing to escape.
std::string quoted_path(const fs::path& path) { return "\"" + path_text(path) + "\""; }

}  // namespace

std::vector<RegistryKeyValues> registration_values(const fs::path& install_dir,
                                                   const fs::path& launcher_path,
                                                   bool start_with_windows) {
  const std::string document_type(kDocumentTypeName);
  std::vector<RegistryKeyValues> keys;
  // An empty value name stands for the key's default value, where Windows looks up the open
  // command. "%1" has its own quotes so that a document path with blanks arrives as one argument.
  keys.push_back({std::string(kDocumentTypeKey) + "\\shell\\open\\command",
                  {{"", quoted_path(launcher_path) + " \"%1\""}}});
  for (const char* extension : {".ics", ".eml", ".vcf"})
    keys.push_back({std::string("Software\\Classes\\") + extension, {{"", document_type}}});
  // NoModify and NoRepair set to 1 tell Windows to offer no change or repair for this entry.
  // DisplayIcon takes a bare path, whereas UninstallString is a command line and needs the quoted
  // one.
  keys.push_back({std::string(kUninstallKey),
                  {{"DisplayName", std::string("Corvane Desktop")},
                   {"Publisher", std::string("KESTA, Inc.")},
                   {"InstallLocation", path_text(install_dir)},
                   {"DisplayIcon", path_text(launcher_path)},
                   {"UninstallString", quoted_path(launcher_path) + " -uninstall"},
                   {"NoModify", std::uint32_t{1}},
                   {"NoRepair", std::uint32_t{1}}}});
  if (start_with_windows)
    keys.push_back({std::string(kRunKey),
                    {{std::string(kRunValueName), quoted_path(launcher_path) + " -minimized"}}});
  return keys;
}

std::string shortcut_creation_script(const fs::path& launcher_path, const fs::path& install_dir) {
  // powershell_quote adds the enclosing quotes itself, so the results go into the script as they
  // are: C:\O'Brien becomes 'C:\O''Brien'.
  const std::string target = powershell_quote(path_text(launcher_path));
  const std::string dir = powershell_quote(path_text(install_dir));
  const std::string lines[] = {
      "$ws = New-Object -ComObject WScript.Shell;",
      "$desktop = [Environment]::GetFolderPath('Desktop');",
      "$s1 = $ws.CreateShortcut((Join-Path $desktop 'Corvane.lnk'));",
      "$s1.TargetPath = " + target + ";",
      "$s1.WorkingDirectory = " + dir + ";",
      "$s1.Save();",
      "$progDir = Join-Path ([Environment]::GetFolderPath('Programs')) 'KESTA';",
      "if (!(Test-Path $progDir)) { New-Item -ItemType Directory -Path $progDir -Force | "
      "Out-Null };",
      "$s2 = $ws.CreateShortcut((Join-Path $progDir 'Corvane.lnk'));",
      "$s2.TargetPath = " + target + ";",
      "$s2.WorkingDirectory = " + dir + ";",
      "$s2.Save();",
  };
  std::string script;
  for (const std::string& line : lines) script += (script.empty() ? "" : "\n") + line;
  return script;
}

// The names must match those in shortcut_creation_script. The KESTA folder goes with all it
// contains, and SilentlyContinue keeps a shortcut that is already gone from raising an error.
std::string shortcut_removal_script() {
  return "$desktop = [Environment]::GetFolderPath('Desktop');\n"
         "Remove-Item (Join-Path $desktop 'Corvane.lnk') -ErrorAction SilentlyContinue;\n"
         "$progDir = Join-Path ([Environment]::GetFolderPath('Programs')) 'KESTA';\n"
         "Remove-Item $progDir -Recurse -Force -ErrorAction SilentlyContinue;";
}

ShortcutSet installation_shortcuts(const fs::path& install_dir, const std::string& app_id,
                                   std::vector<ShortcutIcon> icons) {
  const fs::path launcher_path = install_dir / kLauncherFileName;
  ShortcutSet set;
  set.name = "Corvane";
  set.group = "KESTA";
  set.target = launcher_path;
  set.working_dir = install_dir;
  set.app_id = app_id;
  // The types behind ".ics", ".eml" and ".vcf".
  set.document_types = {"text/calendar", "message/rfc822", "text/vcard"};
  set.icons = std::move(icons);
  set.creation_script = shortcut_creation_script(launcher_path, install_dir);
  set.removal_script = shortcut_removal_script();
  return set;
}

void copy_running_launcher(const fs::path& launcher_path) {
  const std::optional<fs::path> running = own_executable_path();
  if (!running || *running == launcher_path) return;
  // A copy beside the target renamed over it: the old launcher may still be running from
  // there, and a half-written copy must never be what the shortcuts start.
  const fs::path temp = temp_path_beside(launcher_path);
  std::error_code ec;
  fs::copy_file(*running, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temp, launcher_path, ec);
  // Reached with an error from either the copy or the rename. The temporary file is removed, and
  // the launcher that was there before stays in place.
  if (ec) fs::remove(temp, ec);
}

void register_installation(const fs::path& install_dir, bool start_with_windows,
                           const std::string& app_id, std::vector<ShortcutIcon> icons) {
  const fs::path launcher_path = install_dir / kLauncherFileName;
  copy_running_launcher(launcher_path);

  const ShortcutSet shortcuts = installation_shortcuts(install_dir, app_id, std::move(icons));
  create_shortcuts(shortcuts);

  for (const RegistryKeyValues& key :
       registration_values(install_dir, launcher_path, start_with_windows)) {
    // A key that cannot be made is skipped with its values, a value that cannot be set
    // on its own.
    if (!reg_create_key(Hive::CurrentUser, key.key)) continue;
    for (const auto& [name, value] : key.values)
      (void)reg_set_value(Hive::CurrentUser, key.key, name, value);
  }
  // The desktops outside Windows find a program for a document type through their own lists
  // and start programs with the session through their own entries.
  set_default_for_documents(shortcuts);
  if (start_with_windows)
    add_session_autostart(shortcuts, std::string(kRunValueName), {"-minimized"});
}

}  // namespace corvane
