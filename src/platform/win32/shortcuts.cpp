// win32 backend: the desktop and start menu shortcuts, made and removed by the PowerShell
// texts of the caller and stamped with the application identity through the shell link's
// property store. Document types and the session start are registry values the caller
// writes. May use Windows headers.
#include "platform/shortcuts.h"

#include "platform/win32/win32_util.h"

#include <shlobj.h>
#include <shobjidl.h>

#include <system_error>

#include "platform/process.h"
#include "platform/win32/com_util.h"

namespace corvane {

namespace {

namespace fs = std::filesystem;

void run_powershell(const std::string& script) {
  if (script.empty()) return;
  ChildOptions options;
  options.program = "powershell";
  options.arguments = {"-NoProfile", "-NonInteractive", "-WindowStyle",
                       "Hidden",     "-Command",        script};
  options.no_window = true;
  options.empty_stdin = true;
  options.discard_output = true;
  (void)run_and_wait(options);
}

fs::path shell_folder(int csidl) {
  wchar_t path[MAX_PATH] = {};
  if (SUCCEEDED(::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path)))
    return fs::path(path);
  return {};
}

// The .lnk files the creation text makes: on the desktop and in the start menu's folder.
std::vector<fs::path> shortcut_files(const ShortcutSet& set) {
  std::vector<fs::path> files;
  const fs::path desktop = shell_folder(CSIDL_DESKTOPDIRECTORY);
  if (!desktop.empty()) files.push_back(desktop / (set.name + ".lnk"));
  const fs::path programs = shell_folder(CSIDL_PROGRAMS);
  if (!programs.empty()) files.push_back(programs / set.group / (set.name + ".lnk"));
  return files;
}

// Gives the shortcut the identity of the program's windows, so that the taskbar groups
// them under it and a pinned shortcut is the running program's button.
void stamp_app_id(const fs::path& file, const std::string& app_id) {
  win32::ComPtr<IShellLinkW> link;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                link.out())))
    return;
  win32::ComPtr<IPersistFile> persist;
  if (FAILED(link->QueryInterface(IID_IPersistFile, persist.out())) ||
      FAILED(persist->Load(file.c_str(), STGM_READWRITE)))
    return;
  win32::ComPtr<IPropertyStore> store;
  if (FAILED(link->QueryInterface(IID_IPropertyStore, store.out()))) return;
  if (win32::write_app_user_model_id(store.get(), app_id)) persist->Save(nullptr, TRUE);
}

}  // namespace

void create_shortcuts(const ShortcutSet& set) {
  run_powershell(set.creation_script);
  if (set.app_id.empty()) return;
  win32::ComScope com;
  if (!com.usable()) return;
  for (const fs::path& file : shortcut_files(set)) {
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) stamp_app_id(file, set.app_id);
  }
}

// The caller removes the document type's registry values before the shortcuts; Explorer
// keeps what it read of them until told that they changed.
void remove_shortcuts(const ShortcutSet& set) {
  run_powershell(set.removal_script);
  ::SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
}

// Windows finds the program for a document type in the registry values the caller writes
// before this call; Explorer is told to read them again, so that "Open with" offers it.
void set_default_for_documents(const ShortcutSet&) {
  ::SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
}

// The Run value the caller writes starts the launcher with the session. The shortcuts and
// the list of installed programs show the icon the program carries.
void add_session_autostart(const ShortcutSet&, const std::string&,
                           const std::vector<std::string>&) {}
void remove_session_autostart(const std::string&) {}

}  // namespace corvane
